#pragma once
// The container stack's status as the Docker daemon reports it: the project's containers, one container's
// log and the running containers' CPU and memory use. The desktop only observes the stack: the three
// stack-control commands are refused. Every call builds its own client and drops it at the end.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "common/json_text.hpp"
#include "common/url.hpp"
#include "desktop/core/commands.hpp"
#include "desktop/core/platform.hpp"
#include "desktop/core/state.hpp"

namespace mnemix::desktop {

inline constexpr const char* kComposeProject = "mnemix";
inline constexpr const char* kDockerApiPrefix = "/v1.45";
inline constexpr const char* kDockerSocketPath = "/var/run/docker.sock";
inline constexpr const char* kStackUnavailable = "Docker stack is not available in production builds";

// A transport failure (connection, timeout, read); the message is the transport's error text.
class DockerTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One client of the daemon, used by one command call.
class DockerClient {
 public:
  virtual ~DockerClient() = default;
  // GET of `target` (the path with its version prefix and the query). The body is handed to `on_body` piece
  // by piece as it arrives; returns the status. Throws DockerTransportError.
  virtual int get(const std::string& target, const std::function<void(std::string_view)>& on_body) = 0;
  // The Content-Type of the last answer, known from its first body piece on; "" when it had none.
  virtual std::string content_type() const = 0;
};

// Where the daemon listens, found as Docker's own client finds it: DOCKER_HOST when it is set (only its
// unix:// form can be read here), else a rootless daemon's $XDG_RUNTIME_DIR/docker.sock when that is a
// socket, else /var/run/docker.sock. The error text when DOCKER_HOST names something else.
std::variant<fs::path, std::string> docker_socket_path(const Environment& env,
                                                       const std::function<bool(const fs::path&)>& is_socket);

// Builds clients for the daemon's endpoint.
class DockerConnector {
 public:
  virtual ~DockerConnector() = default;
  // A fresh client, or the error text when the endpoint is missing or the client cannot be built. Nothing is
  // sent to the daemon.
  virtual std::variant<std::unique_ptr<DockerClient>, std::string> connect() = 0;
};

// A command's outcome: the JSON answer or the one message.
struct DockerOutcome {
  bool ok = true;
  Json value;
  std::string error;
};

DockerOutcome docker_get_status(DockerConnector& connector);
DockerOutcome docker_get_logs(DockerConnector& connector, const std::string& service, uint32_t lines);
DockerOutcome docker_get_resource_usage(DockerConnector& connector);

// The request targets, exactly as they are sent.
std::string container_list_target(bool all);
std::string container_logs_target(const std::string& service, uint32_t lines);
std::string container_stats_target(const std::string& id);

// Reads the daemon's log stream, split across pieces anyhow. The multiplexed form has frames of an 8-byte
// header (stream byte, three zero bytes, big-endian length) and that many bytes; each frame's bytes are
// decoded as UTF-8 with replacement and appended in arrival order; a frame of the daemon's error stream (3)
// ends the read with its text as the error. The raw form (a container with a TTY) is the output itself.
class LogFrameReader {
 public:
  enum class Form { kMultiplexed, kRaw };
  explicit LogFrameReader(Form form = Form::kMultiplexed) : form_(form) {}
  // The form the daemon names by the answer's content type: raw for "application/vnd.docker.raw-stream",
  // multiplexed otherwise.
  static Form form_of(std::string_view content_type);
  // False once the stream is malformed; later pieces are ignored.
  bool feed(std::string_view piece);
  // The error text when the stream is malformed or ends inside a frame; nullopt when it ended cleanly.
  std::optional<std::string> finish() const;
  std::string text() const;

 private:
  Form form_;
  std::string pending_;
  std::string text_;
  std::optional<std::string> error_;
};

// One statistics sample's usage, or nullopt when the sample is malformed.
struct UsageFigures {
  double cpu_percent = 0;
  double memory_mb = 0;
};
std::optional<UsageFigures> usage_from_sample(const Json& sample);

// get_status, get_logs, get_resource_usage (worker commands) and the three refused stack-control commands.
void register_docker_commands(CommandRouter& router, DockerConnector& connector);

}  // namespace mnemix::desktop

#pragma once
// The engine and MCP server children of the embedded mode: how they are found, started, watched and stopped.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json_text.hpp"
#include "desktop/core/platform.hpp"
#include "desktop/core/state.hpp"

namespace mnemix::desktop {

inline constexpr const char* kDefaultEnginePort = "9090";
inline constexpr const char* kDefaultMcpPort = "3100";

// The port in the variable (an optional "+" and digits, 1 to 65535) as plain decimal text, else the default.
std::string env_port(const Environment& env, std::string_view name, std::string_view default_port);

// The first "node" on PATH (split at ":", empty entries skipped) that is a regular file the user may execute.
std::optional<fs::path> find_node_on_path(const std::optional<std::string>& path_value);

struct SidecarStart {
  // The children that were started and must be stopped at exit, engine first.
  std::vector<std::unique_ptr<ChildProcess>> children;
  // Why the start failed; nullopt on success.
  std::optional<std::string> failure;
  // Where each child's output goes ("" when nowhere), where the engine listens and where agents are told to
  // reach the MCP server.
  std::string engine_log, mcp_log, engine_url, mcp_url;
  // The endpoint descriptor that holds both tokens, once published; "" while it is not.
  std::string descriptor;
  // What the engine was given to reach Loomwright: its base URL, else the endpoint file it reads ("" for
  // none).
  std::string loomwright_url, loomwright_endpoint_file;
};

// How this start's runtime mode was decided, and the start-up check's failure, for the window.
struct LaunchFacts {
  std::string mode = "embedded";
  // "MNEMIX_MODE", "runtime-mode file" or "default".
  std::string mode_source = "default";
  // The check that ran ("Loomwright" or "Docker") and its failure message, nullopt when it passed.
  std::string check;
  std::optional<std::string> check_failure;
};

// Records the install, resolves the data directory and starts the engine, then the MCP server, then publishes
// the endpoint descriptor.
SidecarStart spawn_sidecars(Platform& platform, const MnemixSecurityTokens& tokens);

// Asks the engine to checkpoint (its answer ignored), then ends every child in list order; the list is left
// empty. Nothing happens when it is empty.
void stop_sidecars(Platform& platform, const MnemixSecurityTokens& tokens, SidecarHandles& handles);

// The last line of a child's log that reports an error, "" when none does: the message of the last line the
// engine logged at level error or critical, else the last other line (not an indented continuation) that
// names an error, a failure or a refusal.
std::string last_error_line(std::string_view log_text);

// Asks the MCP server at a URL for an initialize; nullopt when it answered, else what went wrong, as a phrase
// that follows "it" (probe_mcp_server is the real one).
using McpProbe = std::function<std::optional<std::string>(const std::string& mcp_url, std::stop_token stop)>;

// What the desktop knows of its two children while it runs. A thread of its own notices when one ends,
// reads that child's last error line from its log and reports it once on the main thread; the dead child
// is left unreaped, so its process id stays taken until the exit handler stops it. With a probe, it also
// asks the MCP server for an initialize once its log says that it listens (so the request, token and all,
// goes to this start's own server and to nothing else on the port), and reports a server that cannot
// answer one. One lock of its own, never held with another.
class SidecarMonitor {
 public:
  // `report` runs on the main thread with the line for standard error, after the state has changed.
  SidecarMonitor(Platform& platform, std::function<void(const std::string& line)> report,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(200));
  // How long the MCP server may take to say that it listens before it counts as not answering.
  static constexpr std::chrono::seconds kMcpListenLimit{30};
  // Set before watch; without one the MCP server counts as running while its process runs.
  void set_mcp_probe(McpProbe probe) { mcp_probe_ = std::move(probe); }
  ~SidecarMonitor();
  SidecarMonitor(const SidecarMonitor&) = delete;
  SidecarMonitor& operator=(const SidecarMonitor&) = delete;

  // Records how this start runs and what the sidecar start left, and watches its children, which must stay
  // alive until stop() has returned.
  void watch(const LaunchFacts& launch, const SidecarStart& start);
  // Ends the watching; children that end after it (the exit handler's own doing) are not reported.
  void stop();
  // The answer of the command sidecar_state: {"mode", "mode_source", "startup_check", "start_failure",
  // "engine", "mcp_server", "descriptor", "loomwright", "notices"}; each child as {"state" ("not started",
  // "running", "exited"), "pid", "exit_code", "signal", "last_error", "log_file", "summary", "url"};
  // the MCP server that does not answer an initialize has the state "not answering" and its "failure";
  // "startup_check" is {"name", "failure"} or null when it passed; "loomwright" is {"base_url",
  // "endpoint_file"} as the engine was given them, null without an engine; "notices" holds one sentence for
  // each problem, the Docker mode's unusable Docker among them.
  Json state() const;

 private:
  struct Child {
    const char* title;  // how the user knows it: "engine", "MCP server"
    ChildProcess* process = nullptr;
    std::optional<ChildExit> exit;
    std::string last_error, log_file;
    // The MCP server's answer to the probe: true once it answered, the failure once it could not.
    bool answered = false;
    std::optional<std::string> not_answering;
  };
  void run(std::stop_token stop);
  // One step of the MCP probe; the line to report when the server turned out not to answer, else "".
  std::string probe_step(std::stop_token stop);
  static Json child_json(const Child& c);
  std::string notice(const Child& c) const;
  std::string docker_notice() const;

  Platform& p_;
  std::function<void(const std::string&)> report_;
  std::chrono::milliseconds interval_;
  McpProbe mcp_probe_;
  std::chrono::steady_clock::time_point watched_at_;
  mutable std::mutex mutex_;
  LaunchFacts launch_;
  std::optional<std::string> start_failure_;
  std::string engine_url_, mcp_url_, descriptor_, loomwright_url_, loomwright_endpoint_file_;
  Child engine_{"engine"}, mcp_{"MCP server"};
  std::jthread watcher_;
};

}  // namespace mnemix::desktop

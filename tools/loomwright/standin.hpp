#pragma once
// A local stand-in for the model-routing service Loomwright: the three routes the engine's model client
// calls, served on 127.0.0.1 from a thread of its own, with switches that tests and benchmarks turn at any
// time.
//
//   GET  /api/v1/capabilities   routing facts, registered models, providers
//   POST /api/v1/mnemix/embed   {"task"|"role"|"modelId", "text"} -> {"embeddings", "dimensions", "model"}
//   POST /api/v1/mnemix/generate {"task", "purpose", "prompt"} -> {"text", "model"}
//
// When a token is set every route wants it in "x-loomwright-token" and answers 401 otherwise. Errors are
// {"error": ..., "failureCategory": ...}. All members are safe to call from any thread while it serves.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.hpp"

namespace httplib {
class Server;
}

namespace mnemix::loomwright {

inline constexpr const char* CAPABILITIES_PATH = "/api/v1/capabilities";
inline constexpr const char* EMBED_PATH = "/api/v1/mnemix/embed";
inline constexpr const char* GENERATE_PATH = "/api/v1/mnemix/generate";
inline constexpr const char* CHAT_MODEL = "standin-chat";
inline constexpr const char* PROVIDER_ID = "standin";

// How the capabilities answer tells a client to address its embed requests.
enum class Routing {
  Task,   // "appTasks" with this app's embedding task assigned to the embedding model (and role routing)
  Role,   // no "appTasks"; "roleRouting": true and a role default for "embedding"
  Model,  // neither: the client must name a model id itself
};

struct StandinOptions {
  std::string token;                       // empty: no token is asked for
  std::string model = "nomic-embed-text";  // the embedding model served for the task and the role
  int dimensions = 768;
};

// One request as it arrived.
struct StandinRequest {
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> token;  // the x-loomwright-token header, when sent
};

class LoomwrightStandin {
 public:
  explicit LoomwrightStandin(StandinOptions options = {});
  ~LoomwrightStandin();
  LoomwrightStandin(const LoomwrightStandin&) = delete;
  LoomwrightStandin& operator=(const LoomwrightStandin&) = delete;

  // Binds 127.0.0.1:`port` (0: a free port) and serves until stop(). Throws when the port cannot be bound.
  void start(int port = 0);
  // Cuts short every delayed answer, stops serving and joins the thread. Safe to call twice.
  void stop();
  int port() const { return port_; }
  std::string base_url() const;
  std::string token() const;

  // Publishes loomwright-endpoint.json ({"baseUrl", "token", "pid"}) owner-only at `path`; pid defaults to
  // this process.
  void write_endpoint_file(const std::filesystem::path& path,
                           std::optional<int64_t> pid = std::nullopt) const;

  // --- switches ---
  // The embedding model behind the task and the role, registered if new; its vectors are `dimensions` wide.
  void set_model(const std::string& model_id, int dimensions = 768);
  // Registers a further model, addressable by "modelId" (an index migration's target, for instance).
  void add_model(const std::string& model_id, int dimensions = 768,
                 const std::string& model_type = "embedding");
  void set_routing(Routing routing);
  void set_token(const std::string& token);
  // Every request to `path` ("" for every route) is answered with this status and body instead.
  void set_fault(const std::string& path, int status, std::string body,
                 std::string content_type = "application/json");
  void clear_faults();
  // Every answer to `path` ("" for every route without a delay of its own) waits this long first
  // (interrupted by stop()); zero for none.
  void set_delay(std::chrono::milliseconds delay, const std::string& path = "");
  // Every answer to `path` goes out in `pieces` parts of its body, each sent `gap` after the one before
  // (the first `gap` after the request), as a model that trickles its answer; zero pieces for none. Cut
  // short by stop().
  void set_drip(const std::string& path, int pieces, std::chrono::milliseconds gap);
  // Replaces the whole capabilities answer (an old Loomwright, a malformed one); none restores the built one.
  void set_capabilities(std::optional<Json> answer);
  // Every generate answer carries this text instead of the rule-based one; none restores the rules.
  void set_generate_text(std::optional<std::string> text);
  // Queues answers for the next generate requests, one each, in order; after the last one the fixed text or
  // the rules answer again. A scripted answer still waits out the delay and yields to faults.
  void script_generate(std::vector<std::string> texts);
  void clear_script();
  size_t scripted_left() const;

  // --- observations ---
  std::vector<StandinRequest> requests() const;
  size_t request_count(const std::string& path) const;
  void clear_requests();
  // Requests to `path` ("" for any route) that are waiting out their delay right now; one still held after
  // its caller returned shows that the caller gave up on it.
  size_t held_answers(const std::string& path = "") const;
  // The capabilities answer as it would be served now.
  Json capabilities() const;

 private:
  struct Fault {
    int status;
    std::string body;
    std::string content_type;
  };
  struct Model {
    int dimensions;
    std::string type;
  };
  struct Drip {
    int pieces;
    std::chrono::milliseconds gap;
  };
  void install_routes();
  // The handler, then the answer it set sent in pieces when a drip is set for `path`.
  template <class Handler>
  auto dripping(const char* path, Handler handler);
  Json capabilities_locked() const;
  // Records the request, waits out the delay, checks the token and faults; true when the answer is already
  // set.
  template <class Req, class Res>
  bool intercept(const Req& req, Res& res, const char* path);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  StandinOptions options_;
  Routing routing_ = Routing::Task;
  std::map<std::string, Model> models_;  // registered models by id
  std::vector<std::string> model_order_;
  std::map<std::string, Fault> faults_;                      // by path; "" for every route
  std::map<std::string, std::chrono::milliseconds> delays_;  // by path; "" for every route
  std::map<std::string, size_t> held_;                       // requests waiting out a delay, by path
  std::map<std::string, Drip> drips_;                        // by path
  std::deque<std::string> script_;
  std::optional<Json> capabilities_override_;
  std::optional<std::string> generate_text_;
  std::vector<StandinRequest> requests_;
};

}  // namespace mnemix::loomwright

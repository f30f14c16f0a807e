#pragma once
// A stand-in for the Docker daemon's Engine API on a Unix socket: the container list, logs and one-shot
// statistics under /v1.45, answered from a JSON description of containers, with every request recorded.
//
// The description: {"containers": [{...}, ...], "log_piece_bytes": N}. Each container may hold
//   "id", "names" (list; absent: no Names member), "labels" (object), "state", "status", "image" (each left
//   out of the listing when absent), "logs": [{"stream": "stdout"|"stderr"|"systemerr", "text": "..."}] (one
//   frame each; "systemerr" is the daemon's own error stream), "tty": true (the log is answered raw, as the
//   daemon answers it for a container started with a TTY), "stats": the sample to answer, "stats_raw": a
//   text answered as is, "stats_status": a status to fail with.
// The top level may hold "list_raw": a text answered as is for every listing. With "log_piece_bytes" the log
// answer is sent in chunks of that many bytes (frames split across chunks), each written on its own.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.hpp"

namespace mnemix::docker_standin {

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, still percent-encoded
  std::string query;  // without "?"; "" when none
};

class DockerEngineStandin {
 public:
  explicit DockerEngineStandin(Json description = Json::object());
  ~DockerEngineStandin();
  DockerEngineStandin(const DockerEngineStandin&) = delete;
  DockerEngineStandin& operator=(const DockerEngineStandin&) = delete;

  // Listens on a new socket at `path` (mode 0600; an old socket there is replaced). Throws on failure.
  void start(const std::filesystem::path& path);
  void stop();
  void set_description(Json description);
  std::vector<RecordedRequest> requests() const;
  const std::filesystem::path& socket_path() const { return path_; }

 private:
  void accept_loop();
  void serve(int fd);
  void answer(int fd, const RecordedRequest& request);

  mutable std::mutex mutex_;
  Json description_;
  std::vector<RecordedRequest> requests_;
  std::filesystem::path path_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// The multiplexed log form of one frame: stream byte, three zero bytes, big-endian length, the bytes.
std::string log_frame(int stream, std::string_view bytes);

}  // namespace mnemix::docker_standin

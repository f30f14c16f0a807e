#pragma once
// A local stand-in for a Qdrant server's REST interface, in memory, on 127.0.0.1: the collection, alias,
// point, count, scroll, query, payload-index and snapshot routes the engine's Qdrant store calls, answering
// as Qdrant does ({"result", "status", "time"}, errors as {"status": {"error": ...}}) where the store's
// correctness depends on it: aliases resolved on every collection path and changed all-or-nothing, cosine
// vectors kept normalised, payload filters, `wait` honoured (writes without it are applied a little later),
// ids that are UUIDs or unsigned integers. Tests turn its switches at any time; every member is thread-safe.
#include <chrono>
#include <cstdint>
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
struct Request;
struct Response;
}  // namespace httplib

namespace mnemix::qdrant_standin {

inline constexpr const char* STANDIN_VERSION = "1.12.0";

// One request as it arrived.
struct LoggedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // as sent, without "?"; "" when none
  std::string body;
};

// Answers the n-th request (counted from 1 after the switch is set) whose method matches and whose path ends
// with `path_suffix` with this status and body instead of serving it.
struct InjectedFailure {
  std::string method;
  std::string path_suffix;
  int nth = 1;
  int status = 500;
  std::string body = R"({"status":{"error":"Service internal error: injected failure"},"time":0.0})";
};

class QdrantStandin {
 public:
  QdrantStandin();
  ~QdrantStandin();
  QdrantStandin(const QdrantStandin&) = delete;
  QdrantStandin& operator=(const QdrantStandin&) = delete;

  // Serves on 127.0.0.1:port (0 picks a free port) from a thread of its own; returns the port.
  int start(int port = 0);
  void stop();
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request then needs this key in "api-key" (or "Authorization: Bearer"); empty: none needed.
  void set_api_key(std::string key);
  // Each answer waits this long first.
  void set_delay(std::chrono::milliseconds delay);
  // How long a write sent without wait=true waits before it is applied.
  void set_unwaited_write_delay(std::chrono::milliseconds delay);
  void fail_request(InjectedFailure failure);
  void clear_failures();
  // Snapshot answers then carry no name.
  void set_snapshot_without_name(bool on);

  std::vector<LoggedRequest> requests() const;
  void clear_requests();
  // Everything dropped: collections, aliases, snapshots, switches stay.
  void reset();

  // For test set-up and checks, bypassing HTTP.
  bool has_collection(const std::string& name) const;
  std::vector<std::string> collection_names() const;
  std::map<std::string, std::string> aliases() const;
  // The payload-index field schemas created on a collection, by field name.
  std::map<std::string, std::string> payload_indexes(const std::string& collection) const;
  size_t point_count(const std::string& collection) const;
  std::optional<Json> point_payload(const std::string& collection, const std::string& id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace mnemix::qdrant_standin

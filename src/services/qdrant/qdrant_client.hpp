#pragma once
// A small client of Qdrant's REST interface: one JSON request at a time per pooled connection, answers
// unwrapped from {"result", "status", "time"}, failures as QdrantError. Thread-safe: requests from several
// threads never share one connection at once. The API key is sent as "api-key" and never appears in a
// message.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "services/qdrant/errors.hpp"

namespace httplib {
class Client;
}

namespace mnemix::qdrant {

struct QdrantClientOptions {
  std::string url;  // http(s)://host[:port][/prefix]
  std::string api_key;
  double timeout_seconds = 30.0;
};

class QdrantClient {
 public:
  // Throws std::invalid_argument for a URL that is not http(s)://host[:port][/path] (the URL is not
  // repeated).
  explicit QdrantClient(QdrantClientOptions options);
  ~QdrantClient();
  QdrantClient(const QdrantClient&) = delete;
  QdrantClient& operator=(const QdrantClient&) = delete;

  // Sends one request and returns the answer's "result". `path` begins with "/" and may carry a query.
  // `timeout_factor` stretches the time limit (snapshots). Throws QdrantError for an error answer (with
  // Qdrant's message) or an unreadable one, QdrantUnavailableError when no answer came.
  Json call(const std::string& operation, const std::string& method, const std::string& path,
            const std::optional<Json>& body = std::nullopt, double timeout_factor = 1.0);

  // Drops the pooled connections.
  void close();

 private:
  std::unique_ptr<httplib::Client> borrow(double timeout_factor);
  void give_back(std::unique_ptr<httplib::Client> client);

  std::string scheme_host_port_;
  std::string prefix_;
  std::string api_key_;
  double timeout_seconds_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<httplib::Client>> idle_;
};

// A collection or alias name as one URL path segment.
std::string path_segment(const std::string& name);

}  // namespace mnemix::qdrant

/*
 * Sends JSON requests to a Qdrant server over pooled httplib connections and returns the "result"
 * of each answer. The constructor splits the configured URL into a scheme-host-port base and a
 * path prefix that is put before every request path. `call` borrows an idle client or builds a new
 * one, and sets its time limits from the base timeout times the given factor. After an answer of
 * any kind it hands the client back to a pool capped at eight; when no answer arrived the client
 * is dropped. The idle list is the only state shared between threads, and one mutex guards it only
 * while clients are moved in or out.
 */
#include "services/qdrant/qdrant_client.hpp"

#include <httplib.h>

#include <cmath>

#include "common/http_deadline.hpp"
#include "common/url.hpp"

namespace mnemix::qdrant {

namespace {

// Clients handed back while this many are already idle are destroyed in `give_back` rather than
// kept.
constexpr size_t MAX_IDLE = 8;

// Prefers Qdrant's {"status":{"error":...}} text. Otherwise it uses the first 300 bytes of the
// body, or "HTTP <status>" when the body is empty. Parse errors are swallowed so the fallback
// applies.
std::string error_text(const httplib::Response& res) {
  try {
    Json j = parse_json(res.body);
    if (j.is_object() && j.contains("status") && j["status"].is_object() && j["status"].contains("error") &&
        j["status"]["error"].is_string())
      return j["status"]["error"].get<std::string>();
  } catch (const std::exception&) {
  }
  std::string text = res.body.substr(0, 300);
  return text.empty() ? "HTTP " + std::to_string(res.status) : text;
}

}  // namespace

std::string path_segment(const std::string& name) {
  return percent_encode(name);
}

// A timeout that is NaN, infinite, zero or negative falls back to 30 seconds.
QdrantClient::QdrantClient(QdrantClientOptions options)
    : api_key_(std::move(options.api_key)),
      timeout_seconds_(std::isfinite(options.timeout_seconds) && options.timeout_seconds > 0
                           ? options.timeout_seconds
                           : 30.0) {
  auto target = http::parse_http_url(options.url);
  if (!target) throw std::invalid_argument("the Qdrant URL is not an http(s)://host[:port] address");
  std::string host = target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host;
  scheme_host_port_ = (target->https ? "https://" : "http://") + host + ":" + std::to_string(target->port);
  // Trailing slashes are stripped, so a prefix of "/qdrant/" joined with "/collections" gives
  // "/qdrant/collections" without a double slash.
  prefix_ = target->path;
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
  if (prefix_.find('?') != std::string::npos)
    throw std::invalid_argument("the Qdrant URL must not carry a query");
}

QdrantClient::~QdrantClient() = default;

// Keep-alive, no redirects and the api-key header are set only when a client is built, and they
// persist while it is pooled. Timeouts are set again on every borrow because the factor differs
// between calls.
std::unique_ptr<httplib::Client> QdrantClient::borrow(double timeout_factor) {
  std::unique_ptr<httplib::Client> client;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      client = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!client) {
    client = std::make_unique<httplib::Client>(scheme_host_port_);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    client->set_follow_location(false);
    if (!api_key_.empty()) client->set_default_headers({{"api-key", api_key_}});
  }
  double seconds = timeout_seconds_ * timeout_factor;
  // Splits the limit into whole seconds and microseconds. For example, 30 × 2.5 = 75.0 gives (75,
  // 0), and 0.75 gives (0, 750000).
  auto whole = static_cast<time_t>(seconds);
  auto usec = static_cast<time_t>((seconds - static_cast<double>(whole)) * 1e6);
  client->set_connection_timeout(whole, usec);
  client->set_read_timeout(whole, usec);
  client->set_write_timeout(whole, usec);
  return client;
}

void QdrantClient::give_back(std::unique_ptr<httplib::Client> client) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < MAX_IDLE) idle_.push_back(std::move(client));
}

void QdrantClient::close() {
  std::lock_guard lock(mutex_);
  idle_.clear();
}

Json QdrantClient::call(const std::string& operation, const std::string& method, const std::string& path,
                        const std::optional<Json>& body, double timeout_factor) {
  auto client = borrow(timeout_factor);
  const std::string full = prefix_ + path;
  const std::string text = body ? dump_json_compact(*body, false) : std::string();
  httplib::Result res = method == "GET"      ? client->Get(full)
                        : method == "DELETE" ? client->Delete(full)
                        : method == "PUT"    ? client->Put(full, text, "application/json")
                                             : client->Post(full, text, "application/json");
  // The client is not given back here: the unique_ptr goes out of scope and takes a connection
  // that gave no answer with it.
  if (!res)
    throw QdrantUnavailableError(operation,
                                 "Qdrant did not answer (" + httplib::to_string(res.error()) + ")");
  // An HTTP error answer leaves the connection usable, so the client is returned before the throw.
  if (res->status < 200 || res->status >= 300) {
    std::string message = error_text(*res);
    give_back(std::move(client));
    throw QdrantError(res->status, operation, message);
  }
  Json answer;
  try {
    answer = parse_json(res->body);
  } catch (const std::exception&) {
    give_back(std::move(client));
    throw QdrantError(0, operation, "the answer is not JSON");
  }
  give_back(std::move(client));
  // This check runs after the client is back in the pool, since a JSON answer without "result" is
  // still a complete exchange on the connection.
  if (!answer.is_object() || !answer.contains("result"))
    throw QdrantError(0, operation, "the answer has no \"result\"");
  return answer["result"];
}

}  // namespace mnemix::qdrant

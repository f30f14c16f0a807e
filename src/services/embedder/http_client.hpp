#pragma once
// The HTTP client that carries the model client's requests: one time limit for each phase of an exchange
// (connecting, writing, reading), no redirects followed, nothing retried. Safe to share between threads.
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace mnemix::embedder {

// A failed exchange: no connection, a reset, a time limit reached, a protocol error, a scheme other than http
// or https. `kind` names the failure; the names of time-outs end in "Timeout".
class LoomwrightTransportError : public std::runtime_error {
 public:
  LoomwrightTransportError(std::string kind, std::string detail)
      : std::runtime_error(detail.empty() ? kind : kind + ": " + detail),
        kind(std::move(kind)),
        detail(std::move(detail)) {}
  bool is_timeout() const { return kind.size() >= 7 && kind.compare(kind.size() - 7, 7, "Timeout") == 0; }
  std::string kind;
  std::string detail;
};

struct HttpAnswer {
  int status = 0;
  std::string reason;  // the status line's reason phrase
  std::string body;
};

class LoomwrightHttpClient {
 public:
  using Headers = std::map<std::string, std::string>;

  explicit LoomwrightHttpClient(double timeout_seconds);

  // Sends one request to `url` (absolute). `timeout_seconds` replaces the client's own limit for this
  // request. Throws LoomwrightTransportError when the exchange fails, std::invalid_argument for a URL that
  // cannot be parsed (nothing was sent) and std::logic_error once the client is closed.
  HttpAnswer get(const std::string& url, const Headers& headers,
                 std::optional<double> timeout_seconds = std::nullopt) const;
  HttpAnswer post_json(const std::string& url, const Headers& headers, const std::string& body,
                       std::optional<double> timeout_seconds = std::nullopt) const;

  // As post_json, with one limit over the whole exchange: connecting, sending and reading together. Past it
  // the connection is closed and the call throws LoomwrightTransportError "ReadTimeout" at once, however the
  // peer trickles its answer.
  HttpAnswer post_json_within(const std::string& url, const Headers& headers, const std::string& body,
                              double timeout_seconds) const;

  // Refuses every later request; a closed client stays closed.
  void close() { closed_ = true; }
  bool is_closed() const { return closed_; }
  double timeout_seconds() const { return timeout_seconds_; }

 private:
  HttpAnswer send(bool post, const std::string& url, const Headers& headers, const std::string& body,
                  std::optional<double> timeout_seconds) const;

  double timeout_seconds_;
  std::atomic<bool> closed_{false};
};

}  // namespace mnemix::embedder

#pragma once
// The HTTP client that carries the model client's requests: its time limit bounds each whole exchange
// (connecting, sending and reading the complete answer), no redirects followed, nothing retried. Safe to
// share between threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace httplib {
class ClientImpl;
}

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

// The exchange was cut, or never started, because the client was cancelled.
class LoomwrightCanceledError : public LoomwrightTransportError {
 public:
  explicit LoomwrightCanceledError(const std::string& where)
      : LoomwrightTransportError("RequestCanceled", "the request to " + where + " was cancelled") {}
};

// An answer whose body would pass the client's limit; reading stopped there.
class LoomwrightAnswerTooLargeError : public LoomwrightTransportError {
 public:
  LoomwrightAnswerTooLargeError(const std::string& where, uint64_t limit, int status)
      : LoomwrightTransportError("AnswerTooLarge", "the answer from " + where + " is larger than " +
                                                       std::to_string(limit) + " bytes"),
        limit(limit),
        status(status) {}
  uint64_t limit;
  int status;  // the answer's status, 0 when unknown
};

struct HttpAnswer {
  int status = 0;
  std::string reason;  // the status line's reason phrase
  std::string body;
};

class LoomwrightHttpClient {
 public:
  using Headers = std::map<std::string, std::string>;

  // No answer of a model service comes near this; a larger one is a fault, not something to hold in memory.
  static constexpr uint64_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;

  explicit LoomwrightHttpClient(double timeout_seconds, uint64_t max_answer_bytes = MAX_ANSWER_BYTES);

  // Sends one request to `url` (absolute) and reads the whole answer within the client's time limit, or
  // `timeout_seconds` in its place: past it the connection is closed and the call throws
  // LoomwrightTransportError "ReadTimeout" at once, however the peer trickles its answer. Throws
  // LoomwrightTransportError when the exchange fails (LoomwrightAnswerTooLargeError past max_answer_bytes,
  // LoomwrightCanceledError after cancel()), std::invalid_argument for a URL that cannot be parsed (nothing
  // was sent) and std::logic_error once the client is closed.
  HttpAnswer get(const std::string& url, const Headers& headers) const;
  HttpAnswer post_json(const std::string& url, const Headers& headers, const std::string& body,
                       std::optional<double> timeout_seconds = std::nullopt) const;
  // As post_json with a limit of its own.
  HttpAnswer post_json_within(const std::string& url, const Headers& headers, const std::string& body,
                              double timeout_seconds) const;
  // As get, with `timeout_seconds` for each phase (connecting, each write, each read) instead: the health
  // check's short probe. An answer past max_answer_bytes still reports its status.
  HttpAnswer get_each_phase_within(const std::string& url, const Headers& headers,
                                   double timeout_seconds) const;

  // Refuses every later request; a closed client stays closed.
  void close() { closed_ = true; }
  bool is_closed() const { return closed_; }
  // Cuts every exchange under way and fails it, and every later one, with LoomwrightCanceledError; returns
  // once the exchanges under way have ended. For good: a stopping engine waits on no peer.
  void cancel();
  bool is_canceled() const { return cancel_.stop_requested(); }
  double timeout_seconds() const { return timeout_seconds_; }
  uint64_t max_answer_bytes() const { return max_answer_bytes_; }

 private:
  HttpAnswer send_within(bool post, const std::string& url, const Headers& headers, const std::string& body,
                         double timeout_seconds) const;
  HttpAnswer send_each_phase_within(const std::string& url, const Headers& headers,
                                    double timeout_seconds) const;

  double timeout_seconds_;
  uint64_t max_answer_bytes_;
  std::atomic<bool> closed_{false};
  std::stop_source cancel_;
  // The exchanges under way, for cancel() to cut (those under one deadline end on the stop token).
  mutable std::mutex in_flight_mutex_;
  mutable std::set<std::shared_ptr<httplib::ClientImpl>> in_flight_;
  mutable size_t in_flight_within_ = 0;
};

}  // namespace mnemix::embedder

/*
 * Runs one HTTP exchange through cpp-httplib under a single steady-clock deadline.
 * send_with_deadline first checks the method, the host, the stop token and the time left, then
 * builds a plain or TLS client whose own time-outs sit just past the deadline. A receiver counts
 * the body bytes and checks the deadline on each piece. A Watchdog thread lives for the length of
 * client->send and shuts the client down when the deadline passes or the stop is requested.
 * Afterwards, the flags set by the watchdog and the callbacks become one HttpRequestError, chosen
 * in a fixed order. parse_http_url produces the HttpTarget that a request carries.
 */
#include "common/http_deadline.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace mnemix::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // Lengths must match before any byte is compared. Casting to unsigned char keeps bytes above
  // 0x7F from reaching tolower as negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Shuts the client's connection down when the deadline passes or the stop is requested, unless cancelled
// first.
class Watchdog {
 public:
  Watchdog(httplib::ClientImpl& client, std::chrono::steady_clock::time_point deadline, std::stop_token stop)
      : thread_([this, &client, deadline, stop] {
          std::unique_lock lock(mutex_);
          // With a stop token, wait_until returns the predicate's value. True means cancel() set
          // done_ before the deadline or the stop, so the exchange is left alone.
          if (done_cv_.wait_until(lock, stop, deadline, [this] { return done_; })) return;
          (stop.stop_requested() ? stopped_ : fired_) = true;
          // A shutdown that reaches the client before it has opened its socket finds nothing to shut, so it
          // is repeated until the exchange has ended.
          do {
            // The lock is released around client.stop(), so cancel() can still take it to set
            // done_ while a shutdown is in progress.
            lock.unlock();
            client.stop();
            lock.lock();
          } while (!done_cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return done_; }));
        }) {}
  ~Watchdog() { cancel(); }
  // The thread is joined before returning, so fired() and stopped() are final once cancel()
  // returns. A second call, from the destructor, finds the thread no longer joinable and only sets
  // done_ again.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() const { return fired_; }
  bool stopped() const { return stopped_; }

 private:
  std::mutex mutex_;
  std::condition_variable_any done_cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::atomic<bool> stopped_{false};
  // Declared last: members are built in declaration order, so the thread starts only after the
  // mutex, the condition variable and the flags exist.
  std::thread thread_;
};

// The library's own per-phase limits sit a little past the deadline, so the watchdog is what ends a late
// exchange and the failure is always reported as the time-out it is.
void set_timeouts(httplib::ClientImpl& client, std::chrono::steady_clock::duration left,
                  std::optional<std::chrono::milliseconds> phase) {
  // Example: with 2 s left, this gives 2,050,000 µs, so sec 2 and usec 50000. A phase of 500 ms
  // lowers it to sec 0 and usec 500000.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 50000;
  if (phase)
    us = std::min<int64_t>(us, std::chrono::duration_cast<std::chrono::microseconds>(*phase).count());
  time_t sec = static_cast<time_t>(us / 1000000), usec = static_cast<time_t>(us % 1000000);
  client.set_connection_timeout(sec, usec);
  client.set_read_timeout(sec, usec);
  client.set_write_timeout(sec, usec);
}

}  // namespace

std::optional<std::string> DeadlineResponse::header(std::string_view name) const {
  // A linear scan that returns the first matching entry, so a repeated header yields its earliest
  // value.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<HttpTarget> parse_http_url(std::string_view url) {
  HttpTarget t;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  if (iequals(scheme, "https"))
    t.https = true;
  else if (!iequals(scheme, "http"))
    return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  // Blanks and control characters are refused anywhere after the scheme, in the path and query as
  // well as the host.
  for (char c : rest)
    if (std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20)
      return std::nullopt;
  // The authority ends at the first '/', '?' or '#'. For example, "h:8080?x" gives the authority
  // "h:8080" and the tail "?x".
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port_text;
  // For a bracketed IPv6 literal, the host is the text inside the brackets, and only ":port" may
  // follow the closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    // The last colon splits host from port. With no colon, substr(0, npos) keeps the whole
    // authority as the host.
    size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
  }
  if (t.host.empty()) return std::nullopt;
  t.port = t.https ? 443 : 80;
  if (!port_text.empty()) {
    // A limit of five digits keeps stoi within int. Leading zeros pass: "00080" is port 80.
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    t.port = std::stoi(std::string(port_text));
    if (t.port < 1 || t.port > 65535) return std::nullopt;
  }
  // The fragment is never sent. A bare query such as "?q" becomes "/?q".
  size_t hash = tail.find('#');
  if (hash != std::string_view::npos) tail = tail.substr(0, hash);
  t.path = tail.empty() ? "/" : std::string(tail);
  if (t.path.front() == '?') t.path.insert(t.path.begin(), '/');
  return t;
}

DeadlineResponse send_with_deadline(const DeadlineRequest& request) {
  const auto& t = request.target;
  if (t.host.empty()) throw std::invalid_argument("HTTP request without a host");
  const std::string& m = request.method;
  if (m != "GET" && m != "HEAD" && m != "POST" && m != "PUT" && m != "DELETE")
    throw std::invalid_argument("unsupported HTTP method '" + m + "'");
  // An IPv6 host is bracketed again for messages: host "::1" with port 8080 reads "[::1]:8080".
  const std::string where =
      (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);

  // Both checks run before any client is built, so a cancelled or expired request never touches
  // the network.
  if (request.stop.stop_requested())
    throw HttpRequestError(HttpFailure::Canceled, "the request to " + where + " was cancelled");
  auto left = request.deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero())
    throw HttpRequestError(HttpFailure::Timeout, "no answer from " + where + " before the deadline");

  std::unique_ptr<httplib::ClientImpl> client;
  if (t.https) {
    auto ssl = std::make_unique<httplib::SSLClient>(t.host, t.port);
    ssl->enable_server_certificate_verification(true);
    if (!request.ca_cert_file.empty()) ssl->set_ca_cert_path(request.ca_cert_file.c_str());
    client = std::move(ssl);
  } else {
    client = std::make_unique<httplib::ClientImpl>(t.host, t.port);
  }
  // Keep-alive is off, redirects are not followed, and URL encoding is off, so the path goes out
  // exactly as parsed.
  set_timeouts(*client, left, request.phase_timeout);
  client->set_keep_alive(false);
  client->set_tcp_nodelay(true);
  client->set_follow_location(false);
  client->set_url_encode(false);

  httplib::Request req;
  req.method = m;
  req.path = t.path;
  for (const auto& [k, v] : request.headers) req.headers.emplace(k, v);
  // POST and PUT always carry a body, even an empty one, and with it the Content-Type. Other
  // methods carry a body only when one is given.
  if (!request.body.empty() || m == "POST" || m == "PUT") {
    req.body = request.body;
    if (!request.content_type.empty()) req.headers.emplace("Content-Type", request.content_type);
  }

  DeadlineResponse out;
  bool too_large = false, canceled = false, late = false, stopped = false;
  uint64_t received = 0, total = 0;
  // This runs on the headers, before any body arrives. A declared length above the cap stops the
  // exchange before anything is read. An unparsable Content-Length counts as 0, the "unknown"
  // value that on_body receives.
  req.response_handler = [&](const httplib::Response& r) {
    if (auto it = r.headers.find("Content-Length"); it != r.headers.end()) {
      try {
        total = std::stoull(it->second);
      } catch (const std::exception&) {
        total = 0;
      }
    }
    if (total > request.max_body_bytes) {
      too_large = true;
      return false;
    }
    return true;
  };
  // The cap is also checked on the bytes actually received, so a body without a Content-Length is
  // still bounded.
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    if (std::chrono::steady_clock::now() >= request.deadline) {
      late = true;
      return false;
    }
    received += len;
    if (received > request.max_body_bytes) {
      too_large = true;
      return false;
    }
    if (request.on_body) {
      if (!request.on_body(std::string_view(data, len), received, total)) {
        canceled = true;
        return false;
      }
    } else {
      out.body.append(data, len);
    }
    return true;
  };

  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  bool ok;
  {
    // The watchdog is scoped to send alone. cancel() joins its thread before the flags are read.
    Watchdog watchdog(*client, request.deadline, request.stop);
    ok = client->send(req, res, error);
    watchdog.cancel();
    late = late || watchdog.fired();
    stopped = watchdog.stopped();
  }
  // Order of precedence: a stop request, then an oversized body, then lateness, then a refusal by
  // on_body, then the library's own error. A send that failed because the watchdog shut the socket
  // therefore reports Timeout, not Transport.
  if (stopped) throw HttpRequestError(HttpFailure::Canceled, "the request to " + where + " was cancelled");
  if (too_large)
    throw HttpRequestError(HttpFailure::TooLarge, "the answer from " + where + " is larger than " +
                                                      std::to_string(request.max_body_bytes) + " bytes");
  // A failure at or past the deadline counts as a time-out, whatever error the library gave.
  if (late || (!ok && std::chrono::steady_clock::now() >= request.deadline))
    throw HttpRequestError(HttpFailure::Timeout, "no complete answer from " + where + " before the deadline");
  if (canceled) throw HttpRequestError(HttpFailure::Canceled, "the request to " + where + " was cancelled");
  if (!ok) {
    switch (error) {
      case httplib::Error::Connection:
        throw HttpRequestError(HttpFailure::Connect, "cannot connect to " + where);
      case httplib::Error::ConnectionTimeout:
        throw HttpRequestError(HttpFailure::Timeout, "connecting to " + where + " timed out");
      case httplib::Error::SSLConnection:
      case httplib::Error::SSLLoadingCerts:
      case httplib::Error::SSLServerVerification:
        throw HttpRequestError(HttpFailure::Tls, httplib::to_string(error) + " with " + where);
      default:
        throw HttpRequestError(HttpFailure::Transport, httplib::to_string(error) + " with " + where);
    }
  }
  // The body was already collected by the receiver (or handed to on_body), so res.body is not
  // used.
  out.status = res.status;
  out.reason = res.reason;
  for (const auto& [k, v] : res.headers) out.headers.emplace_back(k, v);
  return out;
}

}  // namespace mnemix::http

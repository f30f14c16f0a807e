/*
 * Carries the model client's HTTP requests along two paths. get, post_json and post_json_within
 * use send_within, which gives http::send_with_deadline one deadline for the whole exchange plus
 * the cancel stop token. get_each_phase_within uses send_each_phase_within, which drives an
 * httplib client with per-phase time-outs and registers it in in_flight_ so cancel() can call
 * stop() on it. Both paths parse the URL into a Target, cap the body at max_answer_bytes_ and map
 * library failures onto LoomwrightTransportError kinds. cancel_, in_flight_ and in_flight_within_
 * are shared across threads under in_flight_mutex_.
 */
#include "services/embedder/http_client.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/http_deadline.hpp"
#include "common/json_text.hpp"
#include "services/embedder/endpoint.hpp"

namespace mnemix::embedder {

namespace {

struct Target {
  bool https = false;
  std::string host;
  int port = 0;
  std::string path;  // the request target: path and query
};

// A URL that cannot be split, or has no host, is an argument error. A missing or foreign scheme is
// reported as a transport error of kind UnsupportedProtocol. Userinfo and fragment are dropped.
Target target_of(const std::string& url) {
  std::optional<UrlParts> parts = split_url(url);
  if (!parts) throw std::invalid_argument("Invalid URL " + url);
  if (parts->scheme.empty())
    throw LoomwrightTransportError("UnsupportedProtocol",
                                   "Request URL is missing an 'http://' or 'https://' protocol.");
  if (parts->scheme != "http" && parts->scheme != "https")
    throw LoomwrightTransportError("UnsupportedProtocol",
                                   "Request URL has an unsupported protocol '" + parts->scheme + "://'.");
  if (parts->host.empty()) throw std::invalid_argument("Invalid URL " + url + ": no host");
  Target t;
  t.https = parts->scheme == "https";
  t.host = parts->host;
  t.port = parts->port.value_or(t.https ? 443 : 80);
  t.path = parts->path.empty() ? "/" : parts->path;
  if (t.path.front() != '/') t.path.insert(t.path.begin(), '/');
  if (!parts->query.empty()) t.path += "?" + parts->query;
  return t;
}

// A zero, negative or NaN limit becomes 1 ms. 2.5 gives 2 s and 500000 µs; 0.9999997 rounds to
// 1000000 µs, which is carried into 1 s and 0 µs.
void split_seconds(double seconds, time_t& sec, time_t& usec) {
  if (!(seconds > 0)) seconds = 0.001;
  double whole = std::floor(seconds);
  sec = static_cast<time_t>(whole);
  usec = static_cast<time_t>(std::llround((seconds - whole) * 1e6));
  if (usec >= 1000000) sec += 1, usec -= 1000000;
}

std::string where_of(const Target& t) {
  return t.host + ":" + std::to_string(t.port);
}

std::string seconds_text(double seconds) {
  return format_float(seconds);
}

// httplib reports a read or write that ran out of time like any other failed read or write; the time spent
// tells the two apart.
LoomwrightTransportError failure_of(httplib::Error error, const Target& t, double limit, double elapsed) {
  std::string where = where_of(t);
  // Elapsed time within 1 ms of the limit counts as running out of time. With a 2.0 s limit, a
  // failed read at 1.9995 s is ReadTimeout, while one at 0.3 s is ReadError.
  bool out_of_time = elapsed + 0.001 >= limit;
  switch (error) {
    case httplib::Error::Connection:
      return {"ConnectError", "cannot connect to " + where};
    case httplib::Error::ConnectionTimeout:
      return {"ConnectTimeout", "connecting to " + where + " took longer than " + seconds_text(limit) + " s"};
    case httplib::Error::Read:
      if (out_of_time)
        return {"ReadTimeout", "no answer from " + where + " within " + seconds_text(limit) + " s"};
      return {"ReadError", "the connection to " + where + " closed before a complete answer"};
    case httplib::Error::Write:
      if (out_of_time)
        return {"WriteTimeout", "sending to " + where + " took longer than " + seconds_text(limit) + " s"};
      return {"WriteError", "the connection to " + where + " closed while sending"};
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
      return {"TLSError", httplib::to_string(error) + " with " + where};
    case httplib::Error::Canceled:
      return {"RequestCanceled", "the request to " + where + " was cancelled"};
    default:
      return {"TransportError", httplib::to_string(error) + " with " + where};
  }
}

// Maps failures from the deadline path. There every time-out is reported as ReadTimeout whatever
// phase it hit, and unlisted failures become ReadError carrying the library's message.
LoomwrightTransportError failure_of(const http::HttpRequestError& error, const Target& t, double limit) {
  std::string where = where_of(t);
  switch (error.failure) {
    case http::HttpFailure::Connect:
      return {"ConnectError", "cannot connect to " + where};
    case http::HttpFailure::Timeout:
      return {"ReadTimeout", "no answer from " + where + " within " + seconds_text(limit) + " s"};
    case http::HttpFailure::Tls:
      return {"TLSError", error.what()};
    case http::HttpFailure::Canceled:
      return {"RequestCanceled", "the request to " + where + " was cancelled"};
    default:
      return {"ReadError", error.what()};
  }
}

}  // namespace

LoomwrightHttpClient::LoomwrightHttpClient(double timeout_seconds, uint64_t max_answer_bytes)
    : timeout_seconds_(timeout_seconds), max_answer_bytes_(max_answer_bytes) {}

void LoomwrightHttpClient::cancel() {
  // The stop token reaches every deadline exchange and every later call; the loop below handles
  // httplib clients that are already registered.
  cancel_.request_stop();
  // A client that has not opened its socket yet when stop() reaches it goes on unharmed, so the exchanges
  // still under way are stopped again until they have all ended (each ends within milliseconds of a stop
  // that finds its socket).
  for (int round = 0; round < 200; ++round) {
    // Each round takes a snapshot under the lock. The wait gives up after 200 rounds of about 10
    // ms, even if exchanges remain.
    std::vector<std::shared_ptr<httplib::ClientImpl>> cut;
    {
      std::lock_guard lock(in_flight_mutex_);
      cut.assign(in_flight_.begin(), in_flight_.end());
      // Done once no httplib client is registered and no deadline exchange is counted.
      if (cut.empty() && in_flight_within_ == 0) return;
    }
    // stop() is called outside the lock, so ending exchanges can remove themselves meanwhile.
    for (auto& client : cut) client->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

HttpAnswer LoomwrightHttpClient::get(const std::string& url, const Headers& headers) const {
  // Uses the limit set at construction.
  return send_within(false, url, headers, std::string(), timeout_seconds_);
}

HttpAnswer LoomwrightHttpClient::post_json(const std::string& url, const Headers& headers,
                                           const std::string& body,
                                           std::optional<double> timeout_seconds) const {
  return send_within(true, url, headers, body, timeout_seconds.value_or(timeout_seconds_));
}

HttpAnswer LoomwrightHttpClient::post_json_within(const std::string& url, const Headers& headers,
                                                  const std::string& body, double timeout_seconds) const {
  return send_within(true, url, headers, body, timeout_seconds);
}

HttpAnswer LoomwrightHttpClient::get_each_phase_within(const std::string& url, const Headers& headers,
                                                       double timeout_seconds) const {
  return send_each_phase_within(url, headers, timeout_seconds);
}

HttpAnswer LoomwrightHttpClient::send_within(bool post, const std::string& url, const Headers& headers,
                                             const std::string& body, double timeout_seconds) const {
  // Checked before the URL is parsed, so a closed client throws logic_error even for a bad URL.
  if (closed_) throw std::logic_error("Cannot send a request, as the Loomwright HTTP client has been closed");
  Target t = target_of(url);
  http::DeadlineRequest request;
  request.method = post ? "POST" : "GET";
  request.target = http::HttpTarget{.https = t.https, .host = t.host, .port = t.port, .path = t.path};
  for (const auto& [name, value] : headers) request.headers.emplace_back(name, value);
  if (post) {
    request.body = body;
    request.content_type = "application/json";
  }
  request.max_body_bytes = max_answer_bytes_;
  request.stop = cancel_.get_token();
  // A day stands in for a limit too large to add to the clock.
  double limit = timeout_seconds > 0 ? std::min(timeout_seconds, 86400.0) : 0.0;
  // A limit of 0, which comes from a non-positive or NaN timeout, puts the deadline at the current
  // instant.
  request.deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit));
  {
    // The stop check and the count happen under the lock cancel() reads. Either cancel() sees this
    // exchange counted and waits for it, or this call sees the stop and throws.
    std::lock_guard lock(in_flight_mutex_);
    if (cancel_.stop_requested()) throw LoomwrightCanceledError(where_of(t));
    ++in_flight_within_;
  }
  // Decrements on every exit, including exceptions, so cancel() does not wait on a finished
  // exchange.
  struct Ended {
    const LoomwrightHttpClient& client;
    ~Ended() {
      std::lock_guard lock(client.in_flight_mutex_);
      --client.in_flight_within_;
    }
  } ended{*this};
  try {
    http::DeadlineResponse answer = http::send_with_deadline(request);
    return HttpAnswer{answer.status, answer.reason, answer.body};
  } catch (const http::HttpRequestError& error) {
    if (error.failure == http::HttpFailure::TooLarge)
      throw LoomwrightAnswerTooLargeError(where_of(t), max_answer_bytes_, 0);
    // A cancellation counts as LoomwrightCanceledError only when this client's own stop was
    // requested; otherwise failure_of reports it.
    if (error.failure == http::HttpFailure::Canceled && cancel_.stop_requested())
      throw LoomwrightCanceledError(where_of(t));
    throw failure_of(error, t, limit);
  }
}

HttpAnswer LoomwrightHttpClient::send_each_phase_within(const std::string& url, const Headers& headers,
                                                        double timeout_seconds) const {
  if (closed_) throw std::logic_error("Cannot send a request, as the Loomwright HTTP client has been closed");
  Target t = target_of(url);
  std::shared_ptr<httplib::ClientImpl> client;
  if (t.https) {
    client = std::make_shared<httplib::SSLClient>(t.host, t.port);
  } else {
    client = std::make_shared<httplib::ClientImpl>(t.host, t.port);
  }
  double limit = timeout_seconds;
  time_t sec, usec;
  // The same limit is applied to connecting, each write and each read. A 2 s probe can therefore
  // take longer than 2 s in total.
  split_seconds(limit, sec, usec);
  client->set_connection_timeout(sec, usec);
  client->set_read_timeout(sec, usec);
  client->set_write_timeout(sec, usec);
  // One connection per request: nothing is left open for cancel() to miss.
  client->set_keep_alive(false);
  // Small request bodies must not wait on Nagle's algorithm against the peer's delayed ACK.
  client->set_tcp_nodelay(true);
  // A 3xx answer is returned as it is.
  client->set_follow_location(false);
  // The path goes out exactly as it was given.
  client->set_url_encode(false);

  httplib::Request req;
  req.method = "GET";
  req.path = t.path;
  for (const auto& [name, value] : headers) req.headers.emplace(name, value);
  HttpAnswer answer;
  bool too_large = false;
  // Runs on the headers, before any body byte arrives. A declared Content-Length above the cap
  // aborts the read there, with the status already recorded. A Content-Length with no leading
  // digits is ignored.
  req.response_handler = [&](const httplib::Response& r) {
    answer.status = r.status;
    if (auto it = r.headers.find("Content-Length"); it != r.headers.end()) {
      char* end = nullptr;
      unsigned long long declared = std::strtoull(it->second.c_str(), &end, 10);
      if (end != it->second.c_str() && declared > max_answer_bytes_) too_large = true;
    }
    return !too_large;
  };
  // Counts the bytes actually received, which also catches answers whose Content-Length is missing
  // or understated.
  req.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
    if (answer.body.size() + length > max_answer_bytes_) {
      too_large = true;
      return false;
    }
    answer.body.append(data, length);
    return true;
  };

  {
    // This follows the same lock pattern as send_within: the client is registered only if no stop
    // was seen, so cancel() either finds it or this call throws.
    std::lock_guard lock(in_flight_mutex_);
    if (cancel_.stop_requested()) throw LoomwrightCanceledError(where_of(t));
    in_flight_.insert(client);
  }
  auto started = std::chrono::steady_clock::now();
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  bool ok = client->send(req, res, error);
  {
    std::lock_guard lock(in_flight_mutex_);
    // Removed before the result is inspected, so cancel() can stop waiting.
    in_flight_.erase(client);
  }
  // Checked first, because an abort from either handler also makes send fail; the status seen so
  // far is reported.
  if (too_large) throw LoomwrightAnswerTooLargeError(where_of(t), max_answer_bytes_, answer.status);
  // A stop counts only if send failed, so an exchange that finished anyway is still returned.
  if (cancel_.stop_requested() && !ok) throw LoomwrightCanceledError(where_of(t));
  if (!ok) {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    throw failure_of(error, t, limit, elapsed);
  }
  // The body was already gathered by the content receiver; only status and reason come from res.
  answer.status = res.status;
  answer.reason = res.reason;
  return answer;
}

}  // namespace mnemix::embedder

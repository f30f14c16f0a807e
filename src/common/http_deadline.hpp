#pragma once
// One HTTP exchange bounded by a single deadline over connecting, sending and reading, so a peer that
// trickles its answer cannot keep the caller past its limit, and with a cap on the body it will read. Past
// the deadline the connection is shut down and the call throws at once; nothing is left running behind the
// caller.
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mnemix::http {

struct HttpTarget {
  bool https = false;
  std::string host;  // without brackets for an IPv6 literal
  int port = 0;
  std::string path = "/";  // the request target: path and query
};

// "http://host[:port][/path][?query]" or https; nullopt for any other scheme, no host, a bad port, user info
// or white space.
std::optional<HttpTarget> parse_http_url(std::string_view url);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct DeadlineRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT or DELETE
  HttpTarget target;
  Headers headers;
  std::string body;
  std::string content_type = "application/json";  // sent with a body
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // When set, connecting and each single read or write may also take no longer than this (the deadline
  // still bounds the whole exchange).
  std::optional<std::chrono::milliseconds> phase_timeout;
  // Bodies longer than this end the exchange with HttpFailure::TooLarge.
  uint64_t max_body_bytes = std::numeric_limits<uint64_t>::max();
  // When set, the body is handed over piece by piece instead of collected: (piece, bytes so far,
  // Content-Length or 0). Returning false ends the exchange with HttpFailure::Canceled.
  std::function<bool(std::string_view, uint64_t, uint64_t)> on_body;
  // https only: a CA bundle file to trust instead of the system's (tests use their own CA).
  std::string ca_cert_file;
  // Once requested, the exchange is cut at once and ends with HttpFailure::Canceled.
  std::stop_token stop;
};

struct DeadlineResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;  // empty when on_body took the body
  // The first value of a header, names compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpFailure { Connect, Timeout, TooLarge, Tls, Canceled, Transport };

class HttpRequestError : public std::runtime_error {
 public:
  HttpRequestError(HttpFailure failure, const std::string& message)
      : std::runtime_error(message), failure(failure) {}
  HttpFailure failure;
};

// Sends the request and reads the whole answer before the deadline. Throws HttpRequestError when the exchange
// fails (the message names host and port, never headers or bodies) and std::invalid_argument for an unknown
// method or an empty host (nothing sent). Redirects are not followed: a 3xx is an answer like any other.
DeadlineResponse send_with_deadline(const DeadlineRequest& request);

}  // namespace mnemix::http

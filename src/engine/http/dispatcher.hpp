#pragma once
// Turns one request as the server read it into one answer: routing (404, 405 with Allow; HEAD wherever GET
// is), the Bearer check for /api/, the route's body kind, the handler, the one error-to-status table, and one
// log line per request.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/http/http.hpp"

namespace mnemix::engine::http {

// The status and message an exception becomes. Errors outside the table are 500 "internal error", logged with
// their own text (never shown to the caller).
struct ErrorStatus {
  int status = 500;
  std::string message;
  bool unexpected = false;
  std::string logged;  // for the log: the failing service's name and the error's own text
  int retry_after =
      0;  // seconds the client should wait before it tries again (a Retry-After header); 0: none
};

// The Retry-After of a request that met the database's write lock held by another program.
inline constexpr int BUSY_RETRY_AFTER_SECONDS = 2;
ErrorStatus status_for_error(std::exception_ptr error);

// What the server read: method, request target (path and query as sent), headers, body.
struct IncomingRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // An Upload route's body, read into this file instead of `body`; the dispatcher removes it.
  std::filesystem::path body_file;
};

// A request target as the router reads it: the decoded path, its segments and the raw query.
struct RequestTarget {
  std::string path;                   // "/" followed by the decoded segments joined with "/"
  std::vector<std::string> segments;  // decoded; none is empty, "." or "..", or holds "/" or "\\"
  std::string query;                  // the raw text after the first '?', empty when there is none
  bool is_api() const { return !segments.empty() && segments.front() == "api"; }
};
// Reads a request target into the one path that the router, the token check and the upload guard all take.
// Refuses (HttpError 400) whatever is not a plain absolute path: a target that does not begin with "/" (the
// absolute form, a relative path, "*"), an empty segment ("//", a trailing "/"), a "." or ".." segment, an
// encoded "/" or "\\", or a path that is not valid UTF-8. "/" alone is the root, with no segment.
RequestTarget parse_target(std::string_view target);

// Whether a Host header value names the engine's own loopback address: 127.0.0.1, localhost or [::1], with
// no port or with `port` (any port when `port` is 0).
bool is_loopback_host(std::string_view host, int port);

// The origin of the desktop's own page: it alone gets CORS answers (preflights before the token check).
inline constexpr const char* DESKTOP_ORIGIN = "mnemix-ui://localhost";

class Dispatcher {
 public:
  // `token` is the engine token that every /api/ request must carry.
  Dispatcher(RouteList routes, std::string token);

  HttpResponse handle(IncomingRequest request) const;
  // What the server needs to know of the route that `method` and `target` name before it reads the body.
  struct RouteTraits {
    size_t body_limit = DEFAULT_BODY_LIMIT;
    bool quick = false;
    // Non-empty for a route whose body goes to a file in this folder.
    std::filesystem::path upload_dir;
  };
  RouteTraits traits_for(std::string_view method, std::string_view target) const;
  // The answer to a request that is refused on its request line and headers alone (a Host that is not the
  // engine's, a target the router refuses, an API route without the token), so that the server answers it
  // before reading the body; none for a request that may go on. `headers` in any case.
  std::optional<HttpResponse> refuse_at_headers(
      std::string_view method, std::string_view target,
      const std::vector<std::pair<std::string, std::string>>& headers) const;
  // The port the engine listens on, once bound: a Host header naming another port is refused. Set before
  // serving.
  void set_port(int port) { port_ = port; }
  // Called with every failure that becomes a 500, its method and route pattern; set before serving. What it
  // throws is dropped.
  using FailureReporter =
      std::function<void(std::exception_ptr error, const std::string& method, const std::string& route)>;
  void set_failure_reporter(FailureReporter reporter) { failure_reporter_ = std::move(reporter); }
  // Logs one answered request (also those the server answers itself, such as a body over the limit).
  static void log_request(std::string_view method, std::string_view route, int status,
                          std::chrono::steady_clock::time_point started);

 private:
  struct Compiled {
    Route route;
    std::vector<std::string> segments;  // "{name}" marks a parameter
  };
  const Compiled* match(std::string_view method, const std::vector<std::string>& segments,
                        std::map<std::string, std::string>* params, std::vector<std::string>* allowed) const;
  bool host_allowed(const std::string* host) const;
  // The checks that need only the request line and headers, in the order every request meets them; fills
  // the request's path and query. Throws the error that answers the request.
  RequestTarget check_head(HttpRequest& req, std::string_view target) const;
  void check_token(const HttpRequest& req, const RequestTarget& target) const;
  // The answer to the exception being handled, logged and reported as the error table says.
  HttpResponse error_response(const HttpRequest& req, const std::string& route_name) const;
  // The desktop page's CORS headers and the request's log line.
  void finish(const HttpRequest& req, HttpResponse& res, std::string_view route_name,
              std::chrono::steady_clock::time_point started) const;

  std::vector<Compiled> routes_;
  std::string token_;
  int port_ = 0;
  FailureReporter failure_reporter_;
};

}  // namespace mnemix::engine::http

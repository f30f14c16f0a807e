#pragma once
// The engine's own view of HTTP: the request a route handler reads, the answer it gives, how a route declares
// its body, and the errors that become statuses. Route files see only these types, never the server
// library's, so the server underneath can change without touching them.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.hpp"

namespace mnemix::engine::http {

// What a route takes as its body. JSON bodies are objects nested at most MAX_JSON_DEPTH levels deep (the
// common reader's limit).
enum class BodyKind {
  None,          // anything sent is ignored
  OptionalJson,  // an empty body means an empty object (the defaults)
  Json,          // a JSON object is required
  Multipart,     // multipart/form-data, split into parts
  Upload,        // multipart/form-data streamed to disk (see UploadedPart); needs the route's upload_dir
};

inline constexpr size_t DEFAULT_BODY_LIMIT = 8 * 1024 * 1024;

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

// One part of an Upload body. A part with a file name lives in `file` (owner-only, in the route's upload
// folder) until the answer is made; the others are held in `content`.
struct UploadedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::filesystem::path file;
  std::string content;
};

struct HttpRequest {
  std::string method;
  std::string path;   // decoded path without the query
  std::string route;  // the pattern that matched, such as "/api/v1/memories/{id}"
  // Header names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  // Decoded query parameters in the order given; a name may repeat.
  std::vector<std::pair<std::string, std::string>> query;
  // Values of the pattern's {name} segments.
  std::map<std::string, std::string> params;
  std::string body;
  // The parsed body of a JSON route (an empty object for an optional body left empty).
  Json json = Json::object();
  std::vector<MultipartPart> parts;
  std::vector<UploadedPart> uploads;

  // The first value of a header (name in any case), or empty.
  std::string header(std::string_view name) const;
  bool has_query(std::string_view name) const;
  // The first value of a query parameter.
  std::optional<std::string> query_value(std::string_view name) const;
  // Every value of a query parameter, in order.
  std::vector<std::string> query_values(std::string_view name) const;
  // A path parameter of the matched pattern (empty when the pattern has none of that name).
  const std::string& param(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is this file's content, streamed from disk; the server removes the file once the
  // answer is written or dropped.
  std::filesystem::path body_file;

  void set_header(std::string name, std::string value);
};

// A JSON answer written with the shared JSON writer.
HttpResponse json_answer(int status, const Json& body);
// The error form every failure takes: {"error": message}.
HttpResponse error_answer(int status, std::string_view message);

// An error that carries its own status; the message is shown to the caller.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

// Input that is wrong (400).
class BadRequestError : public HttpError {
 public:
  explicit BadRequestError(const std::string& message) : HttpError(400, message) {}
};

// A request naming something that does not exist (404).
class NotFoundError : public HttpError {
 public:
  explicit NotFoundError(const std::string& message) : HttpError(404, message) {}
};

// A service the request needs that cannot take it now (503).
class UnavailableError : public HttpError {
 public:
  explicit UnavailableError(const std::string& message) : HttpError(503, message) {}
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;

struct Route {
  std::string method;
  // Literal segments and {name} segments: "/api/v1/memories/{id}".
  std::string pattern;
  BodyKind body = BodyKind::None;
  Handler handler;
  // Routes outside /api/ need no token; those under it always do.
  size_t body_limit = DEFAULT_BODY_LIMIT;
  // A handler that never blocks (no store, no model service) is answered on the server's I/O thread, so it
  // stays fast while every worker waits on something slow.
  bool quick = false;
  // For an Upload body: the folder its files go to, removed again after the answer.
  std::filesystem::path upload_dir;
};

// The routes of every resource; each route file adds its own.
class RouteList {
 public:
  void add(Route route) { routes_.push_back(std::move(route)); }
  void get(std::string pattern, Handler handler) {
    add({.method = "GET",
         .pattern = std::move(pattern),
         .body = BodyKind::None,
         .handler = std::move(handler)});
  }
  void del(std::string pattern, Handler handler) {
    add({.method = "DELETE",
         .pattern = std::move(pattern),
         .body = BodyKind::None,
         .handler = std::move(handler)});
  }
  void post(std::string pattern, BodyKind body, Handler handler) {
    add({.method = "POST", .pattern = std::move(pattern), .body = body, .handler = std::move(handler)});
  }
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace mnemix::engine::http

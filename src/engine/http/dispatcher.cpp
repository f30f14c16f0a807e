/*
 * Turns a raw request into a response. parse_target checks and decodes the path, and check_head
 * enforces a loopback Host, valid UTF-8 query parameters and the token on API paths. match then
 * picks a route by segment pattern and method, the body is parsed according to the route's
 * BodyKind, and the handler runs. Any exception becomes a JSON error through error_response, and
 * finish adds the desktop origin's CORS headers and logs each request. The server can call
 * refuse_at_headers and traits_for before reading the body, to reject early or learn a route's
 * limits and upload directory. UploadFiles deletes upload temporaries however handle ends.
 */
#include "engine/http/dispatcher.hpp"

#include <algorithm>
#include <exception>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "engine/http/upload.hpp"
#include "engine/token.hpp"

namespace mnemix::engine::http {
namespace {

// Thrown past the routing once an answer is complete (a preflight).
struct Answered {};

auto dispatch_log() {
  return module_logger("engine.http");
}

// Lowercases ASCII only; other bytes pass unchanged, so UTF-8 text is not altered.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits a route pattern at its slashes.
std::vector<std::string> split_pattern(std::string_view pattern) {
  std::vector<std::string> out;
  size_t start = 0;
  // Empty pieces are dropped, so "/api/memories/{id}" and "api//memories/{id}/" both give ["api",
  // "memories", "{id}"].
  while (start < pattern.size()) {
    size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) slash = pattern.size();
    if (slash > start) out.emplace_back(pattern.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // The `<=` runs the loop once more after the last '&'. Empty items, as in "a=1&&b", are skipped,
  // and an item with no '=' gets an empty value, so "b" becomes ("b", ""). Keys and values are
  // decoded with true, while path segments pass false.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view item = query.substr(start, amp - start);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string_view key = item.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      out.emplace_back(percent_decode(key, true), percent_decode(value, true));
    }
    start = amp + 1;
  }
  return out;
}

// The media type of a Content-Type header, lower case, without parameters.
std::string media_type(std::string_view content_type) {
  // For example, " Application/JSON; charset=utf-8" becomes "application/json".
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  return lower(t);
}

bool is_json_type(const std::string& type) {
  // Also accepts structured suffixes such as "application/problem+json"; size > 5 requires
  // something before "+json".
  return type == "application/json" || (type.size() > 5 && type.compare(type.size() - 5, 5, "+json") == 0);
}

// Parses a JSON body with the depth-limited reader, so a deep body is refused before it costs more than its
// bytes.
Json parse_json_body(const std::string& body, bool declared_other_type) {
  std::string last_key;
  try {
    // on_key keeps the most recently read key, so an out-of-range number is blamed on the field
    // around it, as in "'limit' is out of range".
    return parse_json(body, {.on_key = [&last_key](int, const std::string& key) { last_key = key; }});
  } catch (const nlohmann::json::out_of_range&) {
    if (last_key.empty()) throw BadRequestError("request body holds a number out of range");
    throw BadRequestError("'" + last_key + "' is out of range");
  } catch (const nlohmann::json::exception& e) {
    if (json_nested_too_deep(e))
      throw BadRequestError("request body is nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                            " levels");
    // A body that fails to parse and was labelled with some other media type gets 415; an
    // unlabelled or JSON-labelled body gets 400.
    if (declared_other_type) throw HttpError(415, "request body must be application/json");
    throw BadRequestError("request body is not valid JSON");
  }
}

// Splits a multipart/form-data body at its boundary.
std::vector<MultipartPart> parse_multipart(const std::string& body, const std::string& content_type) {
  const std::string delimiter = "--" + multipart_boundary(content_type);
  std::vector<MultipartPart> parts;
  size_t pos = body.find(delimiter);
  if (pos == std::string::npos) throw BadRequestError("multipart body is malformed");
  // Each round starts at a delimiter. "--" right after it is the closing delimiter, and a CRLF
  // starts a part whose headers end at the blank line. For example,
  // "--b\r\nH\r\n\r\ndata\r\n--b--" gives one part with content "data".
  while (true) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") != 0) throw BadRequestError("multipart body is malformed");
    pos += 2;
    size_t header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string::npos) throw BadRequestError("multipart body is malformed");
    MultipartPart part;
    read_part_headers(std::string_view(body).substr(pos, header_end - pos), part.name, part.filename,
                      part.content_type);
    size_t content_start = header_end + 4;
    // The content ends at the CRLF before the next delimiter, and that CRLF is not kept in the
    // content.
    size_t next = body.find("\r\n" + delimiter, content_start);
    if (next == std::string::npos) throw BadRequestError("multipart body is malformed");
    part.content = body.substr(content_start, next - content_start);
    parts.push_back(std::move(part));
    // next + 2 lands on the next delimiter itself, which the loop's first step then skips.
    pos = next + 2;
  }
  return parts;
}

// The request's Host, if it has one: the server refuses a request with more than one before the dispatcher
// sees it.
const std::string* host_value(const std::vector<std::pair<std::string, std::string>>& headers) {
  // The first header named host in any letter case counts.
  for (const auto& [k, v] : headers)
    if (lower(k) == "host") return &v;
  return nullptr;
}

}  // namespace

RequestTarget parse_target(std::string_view target) {
  RequestTarget out;
  size_t question = target.find('?');
  std::string_view raw_path = target.substr(0, question);
  // The query is kept raw here; parse_query decodes it later.
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  // Targets such as "*" or a full URL are refused.
  if (raw_path.empty() || raw_path.front() != '/')
    throw BadRequestError("request target must be an absolute path");
  if (raw_path == "/") {
    out.path = "/";
    return out;
  }
  size_t start = 1;
  while (true) {
    size_t slash = raw_path.find('/', start);
    // With no further slash, substr takes the rest of the path.
    std::string_view raw = raw_path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // "//" and a trailing "/" are refused; "/a/" has an empty last segment.
    if (raw.empty()) throw BadRequestError("request path has an empty segment");
    std::string segment = percent_decode(raw, false);
    // The check runs after decoding, so "%2e%2e" is caught as well.
    if (segment == "." || segment == "..") throw BadRequestError("request path has a '.' or '..' segment");
    // Refusing encoded slashes keeps each decoded segment equal to one segment of the path as
    // sent.
    if (segment.find_first_of("/\\") != std::string::npos)
      throw BadRequestError("request path has an encoded '/' or '\\' in a segment");
    if (!is_valid_utf8(segment)) throw BadRequestError("request path is not valid UTF-8");
    // The path is rebuilt from the decoded segments, so req.path carries no percent escapes.
    out.path += "/" + segment;
    out.segments.push_back(std::move(segment));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_loopback_host(std::string_view host, int port) {
  std::string value = lower(host);
  std::string_view rest = value;
  bool named = false;
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.substr(0, name.size()) == name) {
      rest.remove_prefix(name.size());
      named = true;
      break;
    }
  }
  if (!named) return false;
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() == 1) return false;
  rest.remove_prefix(1);
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return port == 0 || rest == std::to_string(port);
}

std::string HttpRequest::header(std::string_view name) const {
  // Header keys were lowercased in request_head, so only the name is lowered here. An absent
  // header and an empty one both give "".
  std::string key = lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return {};
}

bool HttpRequest::has_query(std::string_view name) const {
  return std::any_of(query.begin(), query.end(), [&](const auto& kv) { return kv.first == name; });
}

std::optional<std::string> HttpRequest::query_value(std::string_view name) const {
  // The first occurrence wins; query_values returns all of them in order.
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> HttpRequest::query_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query)
    if (k == name) out.push_back(v);
  return out;
}

const std::string& HttpRequest::param(const std::string& name) const {
  // The function-local static lets a reference be returned for a missing name.
  static const std::string kEmpty;
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

void HttpResponse::set_header(std::string name, std::string value) {
  // Names compare without regard to case, so each header appears once and a replaced header keeps
  // its position.
  for (auto& [k, v] : headers)
    if (lower(k) == lower(name)) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

HttpResponse json_answer(int status, const Json& body) {
  HttpResponse res;
  res.status = status;
  res.body = dump_json(body);
  return res;
}

HttpResponse error_answer(int status, std::string_view message) {
  return json_answer(status, Json{{"error", std::string(message)}});
}

Dispatcher::Dispatcher(RouteList routes, std::string token) : token_(std::move(token)) {
  // Each pattern is split once here, not on every request.
  for (const auto& route : routes.routes()) routes_.push_back({route, split_pattern(route.pattern)});
}

const Dispatcher::Compiled* Dispatcher::match(std::string_view method,
                                              const std::vector<std::string>& segments,
                                              std::map<std::string, std::string>* params,
                                              std::vector<std::string>* allowed) const {
  // Among the patterns that fit the path, those with the fewest parameters win: ".../recall" is never read as
  // ".../{id}", whatever the method.
  std::vector<std::pair<const Compiled*, std::map<std::string, std::string>>> fitting;
  size_t fewest = SIZE_MAX;
  for (const auto& r : routes_) {
    if (r.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> values;
    bool ok = true;
    for (size_t i = 0; i < segments.size() && ok; ++i) {
      const std::string& s = r.segments[i];
      // A segment written "{name}", with at least one character inside the braces, captures the
      // decoded path segment; "{}" only matches a literal "{}".
      if (s.size() > 2 && s.front() == '{' && s.back() == '}')
        values[s.substr(1, s.size() - 2)] = segments[i];
      else
        ok = s == segments[i];
    }
    if (!ok) continue;
    fewest = std::min(fewest, values.size());
    fitting.emplace_back(&r, std::move(values));
  }
  // HEAD is GET without the body, which the server leaves out.
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  const Compiled* found = nullptr;
  // allowed collects, without duplicates, the methods of the fewest-parameter patterns only, with
  // HEAD added after each GET; it is filled even when a route is found.
  auto allow = [allowed](const std::string& m) {
    if (std::find(allowed->begin(), allowed->end(), m) == allowed->end()) allowed->push_back(m);
  };
  for (auto& [r, values] : fitting) {
    if (values.size() != fewest) continue;
    if (allowed) {
      allow(r->route.method);
      if (r->route.method == "GET") allow("HEAD");
    }
    // The first route in list order with the wanted method wins, and only its parameters are moved
    // out.
    if (!found && r->route.method == wanted) {
      found = r;
      if (params) *params = std::move(values);
    }
  }
  return found;
}

Dispatcher::RouteTraits Dispatcher::traits_for(std::string_view method, std::string_view target) const {
  RequestTarget parsed;
  try {
    parsed = parse_target(target);
  } catch (const HttpError&) {
    // Default traits let the server read the body as usual, since handle will refuse this target
    // anyway.
    return {};  // the dispatcher refuses it
  }
  const Compiled* r = match(method, parsed.segments, nullptr, nullptr);
  if (!r) return {};
  return {r->route.body_limit, r->route.quick,
          r->route.body == BodyKind::Upload ? r->route.upload_dir : std::filesystem::path()};
}

bool Dispatcher::host_allowed(const std::string* host) const {
  // A request without Host cannot come from a browser.
  return host == nullptr || is_loopback_host(*host, port_);
}

void Dispatcher::log_request(std::string_view method, std::string_view route, int status,
                             std::chrono::steady_clock::time_point started) {
  // The duration is truncated to whole milliseconds.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  dispatch_log()->info("{} {} {} {} ms", method, route, status, ms.count());
}

namespace {

// Removes the files of an upload once its answer is made, whatever happened.
struct UploadFiles {
  std::filesystem::path body;
  std::vector<std::filesystem::path> parts = {};
  ~UploadFiles() {
    // The error_code overloads keep a failed removal from throwing inside the destructor.
    std::error_code ec;
    if (!body.empty()) std::filesystem::remove(body, ec);
    for (const auto& p : parts) std::filesystem::remove(p, ec);
  }
};

}  // namespace

namespace {

// Whether this is the desktop page's preflight for an API path: those carry no token.
bool is_preflight(const HttpRequest& req, const RequestTarget& target) {
  // A preflight needs an OPTIONS method, an Origin header and an API path; handle rejects origins
  // other than the desktop's.
  return req.method == "OPTIONS" && !req.header("origin").empty() && target.is_api();
}

HttpRequest request_head(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest req;
  req.method = std::move(method);
  req.headers = std::move(headers);
  // Keys are lowercased once so header() can compare them directly.
  for (auto& [k, v] : req.headers) k = lower(k);
  return req;
}

}  // namespace

RequestTarget Dispatcher::check_head(HttpRequest& req, std::string_view target_text) const {
  // Pages on other sites may reach a loopback port through a name they rebind to 127.0.0.1; their requests
  // carry that name as Host.
  if (!host_allowed(host_value(req.headers))) throw HttpError(403, "host not allowed");
  // Host is checked before the target is parsed, so a request with a foreign Host gets 403 even
  // when its path is malformed.
  RequestTarget target = parse_target(target_text);
  req.path = target.path;
  req.query = parse_query(target.query);
  for (const auto& [key, value] : req.query)
    if (!is_valid_utf8(key) || !is_valid_utf8(value))
      throw BadRequestError("query parameter '" + to_valid_utf8(key) + "' is not valid UTF-8");
  if (!is_preflight(req, target)) check_token(req, target);
  return target;
}

void Dispatcher::check_token(const HttpRequest& req, const RequestTarget& target) const {
  // Paths outside the API need no token.
  if (target.is_api() && !authorization_matches(req.header("authorization"), token_))
    throw HttpError(401, "unauthorized");
}

HttpResponse Dispatcher::error_response(const HttpRequest& req, const std::string& route_name) const {
  // This is called only inside a catch block, which is what makes current_exception meaningful
  // here.
  ErrorStatus error = status_for_error(std::current_exception());
  if (error.unexpected) {
    dispatch_log()->error("{} {} failed: {}", req.method, route_name, error.message);
    // The client sees only "internal error"; the real message goes to the log and the reporter.
    error.message = "internal error";
    if (failure_reporter_) {
      // An exception from the reporter is dropped so that the error answer still goes out.
      try {
        failure_reporter_(std::current_exception(), req.method, route_name);
      } catch (...) {
      }
    }
  } else if (!error.logged.empty()) {
    dispatch_log()->error("{} {} failed: {} ({})", req.method, route_name, error.message, error.logged);
  }
  HttpResponse res = error_answer(error.status, error.message);
  if (error.retry_after > 0) res.set_header("Retry-After", std::to_string(error.retry_after));
  return res;
}

void Dispatcher::finish(const HttpRequest& req, HttpResponse& res, std::string_view route_name,
                        std::chrono::steady_clock::time_point started) const {
  if (req.header("origin") == DESKTOP_ORIGIN) {
    res.set_header("Access-Control-Allow-Origin", DESKTOP_ORIGIN);
    res.set_header("Vary", "Origin");
  }
  log_request(req.method, route_name, res.status, started);
}

std::optional<HttpResponse> Dispatcher::refuse_at_headers(
    std::string_view method, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& headers) const {
  // Returns nullopt when the head passes, or else a finished error response that is logged under a
  // placeholder route name, since no route was matched yet.
  auto started = std::chrono::steady_clock::now();
  HttpRequest req = request_head(std::string(method), headers);
  try {
    check_head(req, target);
    return std::nullopt;
  } catch (...) {
    HttpResponse res = error_response(req, "(refused at the headers)");
    finish(req, res, "(refused at the headers)", started);
    return res;
  }
}

HttpResponse Dispatcher::handle(IncomingRequest in) const {
  auto started = std::chrono::steady_clock::now();
  // Declared first so its destructor runs after the response is built, whichever path handle
  // takes; it removes the body file and any part files added below.
  UploadFiles upload_files{in.body_file};
  HttpRequest req = request_head(std::move(in.method), std::move(in.headers));
  req.body = std::move(in.body);
  std::string route_name = "(no route)";
  HttpResponse res;
  try {
    RequestTarget target = check_head(req, in.target);
    // The desktop's page is the one other origin that may call the API; its preflights carry no token.
    if (is_preflight(req, target)) {
      // A preflight from any other origin is refused with 403.
      if (req.header("origin") != DESKTOP_ORIGIN) throw HttpError(403, "origin not allowed");
      std::vector<std::string> methods;
      std::map<std::string, std::string> ignored;
      // A preflight is answered only when no route takes OPTIONS itself and the path fits some
      // route. For routes with GET then POST, the header reads "GET, HEAD, POST".
      if (!match(req.method, target.segments, &ignored, &methods) && !methods.empty()) {
        std::string allow;
        for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", allow);
        res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
        res.set_header("Access-Control-Max-Age", "600");
        route_name = "(preflight)";
        // Answered skips the routing below; its empty catch leaves res as built and goes straight
        // to finish.
        throw Answered{};
      }
      // An OPTIONS that no route answers is a request like any other.
      check_token(req, target);
    }
    std::vector<std::string> allowed;
    const Compiled* r = match(req.method, target.segments, &req.params, &allowed);
    if (!r) {
      // No pattern fits the path gives 404; a pattern that fits with no matching method gives 405
      // with an Allow header.
      if (allowed.empty()) throw NotFoundError("not found");
      std::string allow;
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      res = error_answer(405, "method not allowed");
      res.set_header("Allow", allow);
    } else {
      route_name = r->route.pattern;
      req.route = r->route.pattern;
      std::string type = media_type(req.header("content-type"));
      switch (r->route.body) {
        case BodyKind::None:
          break;
        case BodyKind::OptionalJson:
        case BodyKind::Json:
          // An OptionalJson route with an empty body leaves req.json as default-constructed.
          if (req.body.empty()) {
            if (r->route.body == BodyKind::Json) throw BadRequestError("request body must be a JSON object");
          } else {
            // A missing Content-Type is treated as JSON; only a declared non-JSON type can turn a
            // parse failure into 415.
            req.json = parse_json_body(req.body, !type.empty() && !is_json_type(type));
            // A valid JSON array or scalar is still refused.
            if (!req.json.is_object()) throw BadRequestError("request body must be a JSON object");
          }
          break;
        case BodyKind::Multipart:
          if (type != "multipart/form-data") throw HttpError(415, "request body must be multipart/form-data");
          req.parts = parse_multipart(req.body, req.header("content-type"));
          break;
        case BodyKind::Upload:
          if (type != "multipart/form-data") throw HttpError(415, "request body must be multipart/form-data");
          // Upload routes depend on the server having read the body into a file, using the
          // upload_dir that traits_for reported.
          if (in.body_file.empty()) throw std::logic_error("an upload route's body was not read into a file");
          req.uploads = split_multipart_file(in.body_file, req.header("content-type"), r->route.upload_dir);
          for (const auto& part : req.uploads)
            if (!part.file.empty()) upload_files.parts.push_back(part.file);
          break;
      }
      res = r->route.handler(req);
    }
  } catch (const Answered&) {
  } catch (...) {
    // Every other exception, including the body and multipart errors above, becomes a response
    // through error_response.
    res = error_response(req, route_name);
  }
  // finish runs for every outcome, including preflights, 405s and errors.
  finish(req, res, route_name, started);
  return res;
}

}  // namespace mnemix::engine::http

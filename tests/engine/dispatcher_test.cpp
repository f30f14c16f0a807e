// The shared HTTP part without a server: routing, the token, body kinds and the error table.
#include "engine/http/dispatcher.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "contracts/bus.hpp"
#include "services/backup/backup_error.hpp"
#include "services/postgres/errors.hpp"
#include "services/qdrant/errors.hpp"

namespace mnemix::engine::http {
namespace {

// The one token the dispatcher accepts; call() always sends it, and the token test varies the
// header around it to show that only the scheme word is matched without regard to case, never the
// token itself.
constexpr const char* kToken = "secret-token-0123";

// Most routes share one echo handler, so a test can tell from the answer which pattern matched,
// what the {id} segment held and what the body was parsed into.
Dispatcher make_dispatcher() {
  RouteList routes;
  auto echo = [](const HttpRequest& r) {
    // The answer's "route" is the registered pattern, not the requested path; the routing test
    // relies on this to prove that "/api/v1/items/abc-1" matched "/api/v1/items/{id}".
    return json_answer(200, Json{{"route", r.route}, {"id", r.param("id")}, {"body", r.json}});
  };
  routes.get("/health", echo);
  // Json requires an object body, while OptionalJson on the recall route lets an empty body
  // through; the BodyKinds cases show both, e.g. an empty body to /api/v1/items is 400 but to
  // /api/v1/items/recall is 200.
  routes.post("/api/v1/items", BodyKind::Json, echo);
  routes.post("/api/v1/items/recall", BodyKind::OptionalJson, echo);
  routes.get("/api/v1/items/{id}", echo);
  routes.del("/api/v1/items/{id}", echo);
  routes.post("/api/v1/upload", BodyKind::Multipart, [](const HttpRequest& r) {
    Json parts = Json::array();
    // Each part comes back as a [name, filename, content] triple, which SplitsMultipartBodies
    // compares against a literal array.
    for (const auto& p : r.parts) parts.push_back({p.name, p.filename, p.content});
    return json_answer(200, parts);
  });
  // Each {kind} throws one kind of error so the error-table test can check the status and text the
  // dispatcher gives it; any kind not listed reaches the runtime_error at the end.
  routes.get("/api/v1/fail/{kind}", [](const HttpRequest& r) -> HttpResponse {
    const std::string& kind = r.param("kind");
    if (kind == "model") throw LoomwrightClientError("model service is not reachable");
    if (kind == "mismatch") throw EmbedModelMismatch("index holds another model");
    if (kind == "missing") throw NotFoundError("no item 7");
    if (kind == "big") throw EventTooLargeError(2000000, 1048576);
    if (kind == "bus") throw BusUnavailableError("the NATS stream did not store the event: timeout");
    if (kind == "pgdown") throw postgres::PostgresConnectionError("no pooled connection within 30 s");
    if (kind == "unique")
      throw postgres::PostgresUniqueViolation("23505", "duplicate key value violates unique constraint");
    if (kind == "data") throw postgres::PostgresDataError("22P02", "invalid input syntax for type uuid");
    if (kind == "qdrant") throw qdrant::QdrantUnavailableError("search points", "connection refused");
    if (kind == "qdrant500") throw qdrant::QdrantError(500, "search points", "internal");
    // A failure with the one behind it nested inside (an import whose undo failed too): the inner kind
    // decides the status, the outer text is the answer.
    auto nested = [](auto inner, const char* outer) {
      // The inner error is thrown and caught here so that it is the current exception when
      // throw_with_nested runs, which wraps it inside the outer runtime_error.
      try {
        throw inner;
      } catch (...) {
        std::throw_with_nested(std::runtime_error(outer));
      }
    };
    if (kind == "nested-conflict")
      nested(backup::BackupConflictError("written meanwhile"), "written meanwhile; the undo failed too");
    if (kind == "nested-input") nested(backup::BackupError("bad line"), "bad line; the undo failed too");
    if (kind == "nested-http") nested(HttpError(409, "busy"), "busy; the undo failed too");
    if (kind == "nested-other") nested(std::logic_error("bug"), "bug; the undo failed too");
    // The text holds a path on purpose: the error-table test expects the log to contain it and the
    // answer to say only "internal error".
    throw std::runtime_error("disk on fire at /secret/path");
  });
  return Dispatcher(std::move(routes), kToken);
}

// The token header is appended after the caller's headers, so every request sent this way is
// authorised; tests that need a missing or wrong token call d.handle themselves. The request is
// built in the order method, target, headers, body.
HttpResponse call(const Dispatcher& d, std::string method, std::string target, std::string body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
  return d.handle({std::move(method), std::move(target), std::move(headers), std::move(body)});
}

TEST(Dispatcher, RoutesByPatternAndAnswersUnknownMethodsWithAllow) {
  Dispatcher d = make_dispatcher();
  auto res = call(d, "GET", "/api/v1/items/abc-1");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(parse_json(res.body)["id"], "abc-1");
  EXPECT_EQ(parse_json(res.body)["route"], "/api/v1/items/{id}");

  // A literal segment is never read as a parameter, whatever the method.
  res = call(d, "GET", "/api/v1/items/recall");
  // "recall" is a literal segment registered only for POST, so a GET there is not taken by the GET
  // {id} route: it gets 405, with an Allow header naming POST alone.
  EXPECT_EQ(res.status, 405);
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.headers[0], (std::pair<std::string, std::string>{"Allow", "POST"}));
  res = call(d, "PUT", "/api/v1/items/abc-1");
  EXPECT_EQ(res.status, 405);
  // HEAD is listed although only get and del were registered for this pattern, so a GET route
  // answers HEAD as well; the order is GET, HEAD, DELETE.
  EXPECT_EQ(res.headers[0].second, "GET, HEAD, DELETE");
  EXPECT_EQ(parse_json(res.body), Json({{"error", "method not allowed"}}));

  // A path that matches no pattern at all is 404, not 405.
  res = call(d, "GET", "/api/v1/nothing");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(parse_json(res.body), Json({{"error", "not found"}}));
}

TEST(Dispatcher, TokenGuardsApiRoutesAndTheSchemeIsCaseInsensitive) {
  Dispatcher d = make_dispatcher();
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {std::string("Bearer ") + kToken, 200},
      {std::string("bearer ") + kToken, 200},
      {std::string("BEARER ") + kToken, 200},
      {std::string("Bearer ") + "SECRET-TOKEN-0123", 401},
      {std::string("Basic ") + kToken, 401},
      {std::string("Bearer  ") + kToken, 401},
      {"", 401},
  };
  for (const auto& c : cases) {
    // handle is called directly so that the case's header is the only Authorization sent; an empty
    // string still sends the header, but with no value.
    auto res = d.handle({"GET", "/api/v1/items/1", {{"Authorization", c.header}}, ""});
    EXPECT_EQ(res.status, c.status) << c.header;
  }
  // Unknown /api/ paths need the token too; /health does not.
  EXPECT_EQ(d.handle({"GET", "/api/v1/nothing", {}, ""}).status, 401);
  EXPECT_EQ(d.handle({"GET", "/health", {}, ""}).status, 200);
}

TEST(Dispatcher, BodyKinds) {
  Dispatcher d = make_dispatcher();
  struct Case {
    const char* target;
    std::string body;
    std::string content_type;
    int status;
    const char* error;  // expected message, or null for success
  } cases[] = {
      {"/api/v1/items", R"({"a": 1})", "application/json", 200, nullptr},
      {"/api/v1/items", R"({"a": 1})", "", 200, nullptr},
      {"/api/v1/items", "", "application/json", 400, "request body must be a JSON object"},
      {"/api/v1/items", "[1, 2]", "application/json", 400, "request body must be a JSON object"},
      {"/api/v1/items", "{nope", "application/json", 400, "request body is not valid JSON"},
      {"/api/v1/items", "{nope", "", 400, "request body is not valid JSON"},
      // A JSON body is read whatever type it declares (curl -d without a type says form data); the declared
      // type is named only when the body is not JSON.
      {"/api/v1/items", R"({"a": 1})", "text/plain; charset=utf-8", 200, nullptr},
      {"/api/v1/items", R"({"a": 1})", "application/x-www-form-urlencoded", 200, nullptr},
      {"/api/v1/items", "a=1&b=2", "application/x-www-form-urlencoded", 415,
       "request body must be application/json"},
      {"/api/v1/items", "{nope", "text/plain", 415, "request body must be application/json"},
      {"/api/v1/items", R"({"importance": 1e400})", "application/json", 400, "'importance' is out of range"},
      {"/api/v1/items", "{\"a\": \"\xff\xc0\"}", "application/json", 400, "request body is not valid JSON"},
      {"/api/v1/items/recall", "", "", 200, nullptr},
      {"/api/v1/items/recall", "null", "application/json", 400, "request body must be a JSON object"},
      {"/api/v1/upload", R"({"a": 1})", "application/json", 415, "request body must be multipart/form-data"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // A Content-Type header is added only when the case names one, so the cases with "" send no
    // type at all and the body alone decides.
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    auto res = call(d, "POST", c.target, c.body, headers);
    EXPECT_EQ(res.status, c.status) << c.target << " " << c.body;
    // Success cases check only the status, because their answer is the echo of the body rather
    // than an error object.
    if (c.error) {
      EXPECT_EQ(parse_json(res.body), Json({{"error", c.error}})) << c.body;
    }
  }
}

TEST(Dispatcher, RefusesDeepNestingBeforeBuildingIt) {
  Dispatcher d = make_dispatcher();
  // nested(n) is an object whose "a" holds n-1 nested arrays, n levels in all: nested(3) is {"a":
  // [[]]}. So 64 levels pass, and 65 are refused with the message naming the limit of 64.
  auto nested = [](int levels) {
    return "{\"a\": " + std::string(static_cast<size_t>(levels - 1), '[') +
           std::string(static_cast<size_t>(levels - 1), ']') + "}";
  };
  EXPECT_EQ(call(d, "POST", "/api/v1/items", nested(64)).status, 200);
  auto res = call(d, "POST", "/api/v1/items", nested(65));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(parse_json(res.body)["error"], "request body is nested deeper than 64 levels");
  // Three million levels: refused at the 65th, without a stack overflow.
  EXPECT_EQ(call(d, "POST", "/api/v1/items", "{\"a\": " + std::string(3000000, '[')).status, 400);
}

TEST(Dispatcher, SplitsMultipartBodies) {
  Dispatcher d = make_dispatcher();
  // Two parts split by the boundary XyZ. The first has no filename, so it is answered with "". The
  // second part's content holds two raw bytes and a CRLF of its own, which must stay in the
  // content, because only the CRLF before a "--XyZ" line ends a part.
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.tar.gz\"\r\n"
      "Content-Type: application/gzip\r\n\r\n\x1f\x01\r\nbinary\r\n--XyZ--\r\n";
  auto res = call(d, "POST", "/api/v1/upload", body, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parse_json(res.body),
            Json::parse(R"([["note", "", "hello"], ["file", "a.tar.gz", "\u001f\u0001\r\nbinary"]])"));
  // A body with no boundary line in it cannot be split, and is refused with 400 rather than handed
  // to the route with no parts.
  EXPECT_EQ(
      call(d, "POST", "/api/v1/upload", "garbage", {{"Content-Type", "multipart/form-data; boundary=XyZ"}})
          .status,
      400);
}

TEST(Dispatcher, ErrorTableMapsErrorsAndHidesUnexpectedOnes) {
  Dispatcher d = make_dispatcher();
  // Made before any request, so the lines the requests log can be checked with log.contains once
  // the cases have run.
  LogCapture log;
  struct Case {
    const char* kind;
    int status;
    const char* message;
  } cases[] = {
      {"model", 503, "model service is not reachable"},
      {"mismatch", 409, "index holds another model"},
      {"missing", 404, "no item 7"},
      {"big", 413, "event too large for the bus (2000000 bytes, limit 1048576)"},
      {"bus", 503, "event bus unavailable"},
      {"pgdown", 503, "database unavailable"},
      {"unique", 409, "duplicate key value violates unique constraint [SQLSTATE 23505]"},
      {"data", 400, "invalid input syntax for type uuid [SQLSTATE 22P02]"},
      {"qdrant", 503, "vector store unavailable"},
      {"qdrant500", 500, "internal error"},
      {"nested-conflict", 409, "written meanwhile; the undo failed too"},
      {"nested-input", 400, "bad line; the undo failed too"},
      {"nested-http", 409, "busy; the undo failed too"},
      {"nested-other", 500, "internal error"},
      {"other", 500, "internal error"},
  };
  for (const auto& c : cases) {
    // The kinds are sent as path segments, and the bus, model, postgres and qdrant cases give a
    // generic answer while the log keeps the detail, as the checks after the loop show.
    auto res = call(d, "GET", std::string("/api/v1/fail/") + c.kind);
    EXPECT_EQ(res.status, c.status) << c.kind;
    EXPECT_EQ(parse_json(res.body), Json({{"error", c.message}})) << c.kind;
  }
  // The unexpected error is logged with its route, never shown; every request gets one line without its
  // query.
  EXPECT_TRUE(log.contains("GET /api/v1/fail/{kind} failed: disk on fire"));
  EXPECT_TRUE(log.contains("failed: event bus unavailable (nats: the NATS stream did not store the event"));
  EXPECT_TRUE(log.contains("failed: model service is not reachable (loomwright: model service"));
  EXPECT_TRUE(log.contains("failed: database unavailable (postgres: no pooled connection"));
  EXPECT_TRUE(log.contains("failed: vector store unavailable (qdrant: search points: connection refused)"));
  // The query string must not reach the log; the request's line names the route pattern and the
  // status only.
  call(d, "GET", "/api/v1/items/7?q=private-words");
  EXPECT_TRUE(log.contains("GET /api/v1/items/{id} 200"));
  EXPECT_FALSE(log.contains("private-words"));
}

TEST(Dispatcher, CorsOnlyForTheDesktopPage) {
  Dispatcher d = make_dispatcher();
  // Returns the value of the first header of that name, or nullopt when the answer has none, so a
  // test can check both the value and that a header is absent.
  auto header = [](const HttpResponse& r, const std::string& name) -> std::optional<std::string> {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return std::nullopt;
  };
  // raw sends exactly the headers given, with no token, so the preflight and the 401 checks see
  // requests without authorisation.
  auto raw = [&](std::string method, std::string target,
                 std::vector<std::pair<std::string, std::string>> headers) {
    return d.handle({std::move(method), std::move(target), std::move(headers), ""});
  };
  const std::pair<std::string, std::string> desktop{"Origin", "mnemix-ui://localhost"};
  const std::pair<std::string, std::string> preflight{"Access-Control-Request-Method", "DELETE"};

  // The preflight needs no token and lists the methods of that path, before the 405 rule.
  auto res = raw("OPTIONS", "/api/v1/items/abc", {desktop, preflight});
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(header(res, "Access-Control-Allow-Methods"), "GET, HEAD, DELETE");
  EXPECT_EQ(header(res, "Access-Control-Allow-Headers"), "Authorization, Content-Type");
  // Only the presence of Max-Age is checked, not its value.
  EXPECT_TRUE(header(res, "Access-Control-Max-Age"));
  EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "mnemix-ui://localhost");
  EXPECT_EQ(header(res, "Vary"), "Origin");

  // The real request still needs the token; its answers, errors included, carry the origin.
  res = raw("GET", "/api/v1/items/abc", {desktop});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "mnemix-ui://localhost");
  res = call(d, "GET", "/api/v1/items/abc", "", {desktop});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "mnemix-ui://localhost");

  // Other origins: no CORS headers, and their preflights are refused.
  for (const char* origin : {"http://evil.example", "mnemix-ui://localhost.evil", "null"}) {
    res = raw("OPTIONS", "/api/v1/items/abc", {{"Origin", origin}, preflight});
    EXPECT_EQ(res.status, 403) << origin;
    EXPECT_FALSE(header(res, "Access-Control-Allow-Origin")) << origin;
    res = call(d, "GET", "/api/v1/items/abc", "", {{"Origin", origin}});
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(header(res, "Access-Control-Allow-Origin")) << origin;
  }
  // Without an Origin an OPTIONS is an ordinary request: behind the token, then 405.
  EXPECT_EQ(raw("OPTIONS", "/api/v1/items/abc", {}).status, 401);
  // With the token it gets past the guard, and since no OPTIONS route is registered for this path
  // the answer is 405.
  EXPECT_EQ(call(d, "OPTIONS", "/api/v1/items/abc").status, 405);
}

}  // namespace
}  // namespace mnemix::engine::http

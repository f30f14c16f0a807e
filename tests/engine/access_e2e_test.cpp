// The token and Host guards of the real engine, over every route of its route table and odd ways of writing
// a request's target: a path written another way never passes the token check, and a request naming another
// host is refused whatever it asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "engine/engine.hpp"
#include "engine/routes/routes.hpp"
#include "support/engine_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace mnemix {
namespace {

using testing::EngineProcess;
using testing::kEngineToken;
using testing::raw_body;
using testing::raw_exchange;
using testing::raw_status;

struct RouteLine {
  std::string method;
  std::string path;  // the pattern with each {name} filled in
};

// The engine's own route table, read from an engine that is built but never started.
std::vector<RouteLine> route_table(const std::filesystem::path& dir) {
  auto settings = std::make_shared<MnemixEngineSettings>();
  settings->data_dir = dir;
  engine::Engine app(settings);
  std::vector<RouteLine> out;
  engine::http::RouteList routes = engine::all_routes(app);
  for (const auto& r : routes.routes())
    out.push_back({r.method, std::regex_replace(r.pattern, std::regex("\\{[a-z_]+\\}"),
                                                "00000000-0000-4000-a000-00000000abcd")});
  return out;
}

class AccessGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::free_port();
    engine_ = std::make_unique<EngineProcess>(data_.path().string(), port_, "");
    ASSERT_TRUE(engine_->wait_ready());
    routes_ = route_table(scratch_.path());
    ASSERT_GT(routes_.size(), 30u);
  }

  int send(const std::string& method, const std::string& target, bool token,
           const std::string& host = "127.0.0.1", const std::string& extra = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (token) request += std::string("Authorization: Bearer ") + kEngineToken + "\r\n";
    request += extra + "Content-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    return raw_status(raw_exchange(port_, request));
  }

  testing::TempDir data_;
  testing::TempDir scratch_;
  int port_ = 0;
  std::unique_ptr<EngineProcess> engine_;
  std::vector<RouteLine> routes_;
};

TEST_F(AccessGuards, NoWayOfWritingAnApiPathPassesWithoutTheToken) {
  // Forms the router must refuse outright (400), with or without the token.
  auto refused = [this](const std::string& p) {
    std::string rest = p.substr(1);  // without the leading "/"
    size_t second = p.find('/', 1);
    return std::vector<std::pair<std::string, std::string>>{
        {"a doubled leading slash", "/" + p},
        {"an encoded leading slash", "/%2F" + rest},
        {"an encoded slash between segments", p.substr(0, second) + "%2f" + p.substr(second + 1)},
        {"an encoded backslash", "/%5C" + rest},
        {"no leading slash", rest},
        {"an empty segment inside", p.substr(0, second) + "/" + p.substr(second)},
        {"a trailing slash", p + "/"},
        {"a dot segment", "/./" + rest},
        {"a dot-dot segment", "/x/../" + rest},
        {"an encoded dot-dot segment", "/x/%2e%2E/" + rest},
        {"the absolute form", "http://127.0.0.1:" + std::to_string(port_) + p},
        {"the absolute form with no host", "http:" + p},
    };
  };
  int checked = 0;
  for (const auto& route : routes_) {
    if (route.path.rfind("/api/", 0) != 0) continue;
    // The plain form needs the token.
    EXPECT_EQ(send(route.method, route.path, false), 401) << route.method << " " << route.path;
    // An encoded letter is the same path: still the token.
    EXPECT_EQ(send(route.method, "/%61pi" + route.path.substr(4), false), 401) << route.path;
    for (const auto& [form, target] : refused(route.path)) {
      EXPECT_EQ(send(route.method, target, false), 400) << form << ": " << route.method << " " << target;
      EXPECT_EQ(send(route.method, target, true), 400)
          << form << " (token): " << route.method << " " << target;
      ++checked;
    }
  }
  EXPECT_GT(checked, 30 * 12);
  // Nothing was written meanwhile, and no body reached the upload folder.
  auto stats = raw_exchange(port_, std::string("GET /api/v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               "Authorization: Bearer ") +
                                       kEngineToken + "\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(raw_status(stats), 200) << stats;
  EXPECT_EQ(parse_json(raw_body(stats))["memory_count"], 0);
  std::filesystem::path tmp = data_.path() / "backups" / "tmp";
  EXPECT_TRUE(!std::filesystem::exists(tmp) || std::filesystem::is_empty(tmp));
}

// A request without the token is answered 401 from its headers alone, on every API route and whatever its
// framing: before any of the body is sent, never with a 100 Continue; then the connection closes. A token
// given only in a chunked body's trailer is no token.
TEST_F(AccessGuards, EveryApiRouteRefusesARequestWithoutItsTokenAtTheHeaders) {
  struct Form {
    const char* name;
    std::string fields;
  } forms[] = {
      {"no token, a declared 8 MiB, Expect", "Content-Length: 8388608\r\nExpect: 100-continue\r\n"},
      {"a wrong token, chunked, Expect",
       "Authorization: Bearer wrong\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n"},
      {"the token under another scheme",
       std::string("Authorization: Basic ") + kEngineToken + "\r\nContent-Length: 8388608\r\n"},
  };
  int checked = 0;
  for (const auto& route : routes_) {
    if (route.path.rfind("/api/", 0) != 0) continue;
    for (const auto& form : forms) {
      testing::RawConnection c(port_);
      ASSERT_TRUE(c.send(route.method + " " + route.path +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + form.fields +
                         "\r\n"));
      std::string res = c.read_response(std::chrono::seconds(10));
      EXPECT_EQ(raw_status(res), 401)
          << form.name << ": " << route.method << " " << route.path << ": " << res.substr(0, 200);
      EXPECT_TRUE(c.closed_by_peer(std::chrono::seconds(10))) << form.name << ": " << route.path;
      ++checked;
    }
  }
  EXPECT_GT(checked, 30 * 3);
  const std::string memory = R"({"content": "late token", "memory_type": "fact"})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", memory.size());
  std::string trailer = raw_exchange(
      port_,
      std::string("POST /api/v1/memories HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n") +
          size + "\r\n" + memory + "\r\n0\r\nAuthorization: Bearer " + kEngineToken + "\r\n\r\n");
  EXPECT_EQ(raw_status(trailer), 401) << trailer.substr(0, 200);
  auto stats = raw_exchange(port_, std::string("GET /api/v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               "Authorization: Bearer ") +
                                       kEngineToken + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_json(raw_body(stats))["memory_count"], 0);
}

// With the token, a request that declares a body and Expect: 100-continue gets its 100 Continue as soon as
// its headers pass, on every route that reads a body (the upload route included), declared or chunked; the
// body sent after it is then answered.
TEST_F(AccessGuards, EveryRouteThatReadsABodyAnswers100ContinueOnceItsHeadersPass) {
  struct Form {
    const char* name;
    std::string fields;
    std::string body;
  } forms[] = {
      {"declared length", "Content-Type: application/json\r\nContent-Length: 2\r\n", "{}"},
      {"chunked", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"},
      {"declared multipart", "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: 8\r\n",
       "--B--\r\n\r\n"},
  };
  int checked = 0;
  for (const auto& route : routes_) {
    if (route.method == "GET") continue;
    for (const auto& form : forms) {
      testing::RawConnection c(port_);
      ASSERT_TRUE(c.send(route.method + " " + route.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                         "Authorization: Bearer " + kEngineToken + "\r\nExpect: 100-continue\r\n" +
                         form.fields + "Connection: close\r\n\r\n"));
      // Nothing of the body is sent until the 100 comes, as a client that waits for it does: without it the
      // read ends at its bound with no answer.
      std::string interim = c.read_response(std::chrono::seconds(20));
      EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u)
          << form.name << ": " << route.method << " " << route.path << ": " << interim.substr(0, 200);
      ASSERT_TRUE(c.send(form.body));
      std::string answer = c.read_response(std::chrono::seconds(20));
      EXPECT_GE(raw_status(answer), 200) << form.name << ": " << route.path << ": " << answer.substr(0, 200);
      ++checked;
    }
  }
  EXPECT_GT(checked, 20 * 3);
}

// HEAD is served wherever GET is: the same status, and no body, so that the GET sent right after it on the
// same connection is answered in full.
TEST_F(AccessGuards, HeadIsServedWhereverGetIsWithoutABody) {
  int checked = 0;
  for (const auto& route : routes_) {
    if (route.method != "GET") continue;
    const std::string auth = std::string("Authorization: Bearer ") + kEngineToken + "\r\n";
    const std::string get = "GET " + route.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth;
    testing::RawConnection c(port_);
    ASSERT_TRUE(c.send("HEAD " + route.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n" + get +
                       "Connection: close\r\n\r\n"));
    std::string all = c.read_all(std::chrono::seconds(20));
    size_t end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << route.path << ": " << all.substr(0, 200);
    std::string head = all.substr(0, end + 4), rest = all.substr(end + 4);
    EXPECT_NE(raw_status(head), 405) << route.path;
    EXPECT_EQ(raw_status(head), raw_status(rest)) << route.path << ": " << head << rest.substr(0, 200);
    EXPECT_NE(head.find("Content-Length: "), std::string::npos) << route.path;
    EXPECT_TRUE(parse_json(raw_body(rest)).is_object()) << route.path << ": " << rest.substr(0, 200);
    ++checked;
  }
  EXPECT_GT(checked, 10);
  // Without the token, HEAD is refused as GET is.
  testing::RawConnection refused(port_);
  ASSERT_TRUE(refused.send("HEAD /api/v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::string answer = refused.read_all(std::chrono::seconds(20));
  EXPECT_EQ(raw_status(answer), 401) << answer;
  EXPECT_EQ(raw_body(answer), "") << answer;
}

TEST_F(AccessGuards, AnUploadToAnOddPathIsNeverStoredOnDisk) {
  // A declared body within the default limit, to the import written another way and without a token: the
  // server refuses it without streaming it into backups/tmp.
  std::string body(4 * 1024 * 1024, 'x');
  for (const std::string target :
       {"//api/v1/backup/import", "/%2Fapi/v1/backup/import", "api/v1/backup/import"}) {
    std::string request = "POST " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::string res = raw_exchange(port_, request);
    EXPECT_EQ(raw_status(res), 400) << target << ": " << res.substr(0, 200);
    // Refused for its target, before any handler saw the body.
    EXPECT_NE(raw_body(res).find("request "), std::string::npos) << target << ": " << raw_body(res);
  }
  std::filesystem::path tmp = data_.path() / "backups" / "tmp";
  EXPECT_TRUE(!std::filesystem::exists(tmp) || std::filesystem::is_empty(tmp));
}

TEST_F(AccessGuards, OnlyTheEnginesOwnLoopbackNamesAreServed) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    bool served;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:" + port, true},
      {"localhost", true},
      {"LocalHost:" + port, true},
      {"[::1]", true},
      {"[::1]:" + port, true},
      {"evil.example.com", false},
      {"evil.example.com:" + port, false},
      {"localhost:1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1.evil.example.com", false},
      {"localhost.evil.example.com:" + port, false},
      {"localhost@evil.example.com", false},
      {"127.0.0.2", false},
      {"0.0.0.0:" + port, false},
      {"", false},
  };
  for (const auto& c : cases) {
    // /health needs no token, so only the Host decides; an API route with the token, the same.
    std::string health =
        raw_exchange(port_, "GET /health HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw_status(health), c.served ? 200 : 403) << "'" << c.host << "': " << health.substr(0, 200);
    if (!c.served) {
      EXPECT_EQ(raw_body(health), R"({"error": "host not allowed"})") << c.host;
    }
    int api = send("POST", "/api/v1/memories", true, c.host);
    EXPECT_EQ(api == 403, !c.served) << c.host << ": " << api;
  }
  // HTTP/1.1 requires a Host; HTTP/1.0 has none to give.
  std::string none = raw_exchange(port_, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw_status(none), 400) << none.substr(0, 200);
  EXPECT_EQ(raw_body(none), R"({"error": "request has no Host header"})");
  EXPECT_EQ(raw_status(raw_exchange(port_, "GET /health HTTP/1.0\r\n\r\n")), 200);
  // Two Host lines, one of them foreign, are refused too.
  std::string twice = raw_exchange(
      port_,
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example.com\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw_status(twice), 200) << twice.substr(0, 200);
}

}  // namespace
}  // namespace mnemix

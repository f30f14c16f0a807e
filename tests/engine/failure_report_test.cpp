// Unexpected route failures (500s) become crash reports, and a failing report never changes the answer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/logging.hpp"
#include "diagnostics/crash_reporting.hpp"
#include "engine/housekeeping.hpp"
#include "engine/http/dispatcher.hpp"

namespace mnemix::engine {
namespace {

// The Dispatcher is built with this token and request() sends it, so every request passes the auth
// check and reaches the route.
constexpr const char* kToken = "secret-token-0123";

// Keeps the events that pass the installed hook.
class KeepingClient final : public diagnostics::CrashReportClient {
 public:
  // Holds the events that passed settings.before_send. settings is whatever the reporter under
  // test passed to init.
  std::vector<Json> sent;
  diagnostics::CrashReportSettings settings;
  void init(const diagnostics::CrashReportSettings& s) override { settings = s; }
  void set_tag(const std::string&, const std::string&) override {}
  std::unique_ptr<diagnostics::CrashReportScope> push_scope() override {
    return std::make_unique<Scope>(*this);
  }

 private:
  struct Scope final : diagnostics::CrashReportScope {
    explicit Scope(KeepingClient& c) : client(c) {}
    void set_context(const std::string& name, const Json& value) override { contexts[name] = value; }
    // Builds an event from the error's kind and message plus this scope's contexts. It then runs
    // the event through the before_send hook the reporter installed, and keeps only what the hook
    // returns. The test therefore sees the event after scrubbing.
    void capture_exception(const diagnostics::ErrorPtr& error) override {
      Json event = {
          {"exception", {{"values", Json::array({{{"type", error->kind}, {"value", error->message}}})}}},
          {"contexts", contexts}};
      diagnostics::EventHint hint{error};
      if (auto kept = client.settings.before_send(event, &hint)) client.sent.push_back(*kept);
    }
    KeepingClient& client;
    Json contexts = Json::object();
  };
};

// A GET with the bearer token, handled in-process by the dispatcher, with no network involved.
http::HttpResponse request(const http::Dispatcher& d, const std::string& target) {
  return d.handle(
      {.method = "GET", .target = target, .headers = {{"Authorization", std::string("Bearer ") + kToken}}});
}

class FailureReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SENTRY_DIAGNOSTICS_ENABLED", "true", 1);
    ::setenv("SENTRY_DSN", "https://key@reports.invalid/1", 1);
    // Clears the one-time initialisation, so this test's environment and client are used. TearDown
    // clears it again so later tests start fresh.
    diagnostics::_reset_sentry_initialized();
    // The lambda holds a copy of the shared pointer, so every load returns the fixture's own
    // client.
    diagnostics::set_crash_report_client_loader([c = client] { return c; });
    http::RouteList routes;
    routes.get("/api/v1/fail/{kind}", [](const http::HttpRequest& r) -> http::HttpResponse {
      // "missing" throws an error that the dispatcher maps to 404. Any other kind throws a
      // runtime_error carrying a file path, which the scrubbing must hide.
      if (r.param("kind") == "missing") throw http::NotFoundError("no item 7");
      throw std::runtime_error("disk full at /home/me/.local/share/mnemix/mnemix.db");
    });
    dispatcher = std::make_unique<http::Dispatcher>(std::move(routes), kToken);
    // Forwards each route failure to the reporter with the method and the route pattern, not the
    // concrete path.
    dispatcher->set_failure_reporter(
        [this](std::exception_ptr error, const std::string& method, const std::string& route) {
          reporter.report(std::move(error), method, route);
        });
  }
  void TearDown() override {
    diagnostics::set_crash_report_client_loader(nullptr);
    diagnostics::_reset_sentry_initialized();
    ::unsetenv("SENTRY_DIAGNOSTICS_ENABLED");
    ::unsetenv("SENTRY_DSN");
    ::unsetenv("SENTRY_TRACES_SAMPLE_RATE");
  }
  std::shared_ptr<KeepingClient> client = std::make_shared<KeepingClient>();
  RouteFailureReporter reporter;
  // Members are destroyed in reverse order, so the dispatcher, whose hook uses reporter, goes
  // first.
  std::unique_ptr<http::Dispatcher> dispatcher;
};

TEST_F(FailureReportTest, A500IsReportedWithItsRouteAndScrubbed) {
  auto res = request(*dispatcher, "/api/v1/fail/boom");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error": "internal error"})");
  ASSERT_EQ(client->sent.size(), 1u);
  // The path becomes "[redacted]", and the contexts name the component and the route pattern.
  EXPECT_EQ(
      dump_json(client->sent[0]),
      R"({"exception": {"values": [{"type": "runtime_error", "value": "disk full at [redacted]"}]}, )"
      R"("contexts": {"diagnostics": {"component": "mnemix-engine", "route": "GET /api/v1/fail/{kind}"}}})");
  // Answers the error table knows are no crash.
  EXPECT_EQ(request(*dispatcher, "/api/v1/fail/missing").status, 404);
  // Still one event: the 404 was not reported.
  EXPECT_EQ(client->sent.size(), 1u);
}

TEST_F(FailureReportTest, AFailingReportIsLoggedOnceAndLeavesTheAnswerAlone) {
  ::setenv("SENTRY_TRACES_SAMPLE_RATE", "abc", 1);
  LogCapture capture;
  for (int i = 0; i < 3; ++i) {
    auto res = request(*dispatcher, "/api/v1/fail/boom");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"error": "internal error"})");
  }
  int logged = 0;
  for (const auto& l : capture.lines())
    if (l.message == "crash report failed: could not convert string to float: 'abc'") ++logged;
  // Three failing requests give a single log line, and no event reaches the client.
  EXPECT_EQ(logged, 1);
  EXPECT_TRUE(client->sent.empty());
}

}  // namespace
}  // namespace mnemix::engine

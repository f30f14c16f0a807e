// Crash reporting with a recording client: the start, reports, the hook's noise filters and the scrubber.
#include "diagnostics/crash_reporting.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "diagnostics/preference.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::diagnostics {
namespace {

// A client that keeps what it is given and passes each captured event through the installed hook, keeping
// what the hook returns.
class RecordingClient final : public CrashReportClient {
 public:
  // Guards every vector and counter below. capture_exception holds it for the whole send, so
  // concurrent reports append to sent one at a time.
  std::mutex mu;
  // Holds each settings object passed to init, in order. The last one supplies the before_send
  // hook that capture_exception applies.
  std::vector<CrashReportSettings> inits;
  // Holds name/value pairs in the order set_tag was called, with duplicates kept. Each event
  // copies them into one tags object, where a later pair with the same name overwrites an earlier
  // one.
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<Json> sent;
  // Counts the events for which the hook returned no value.
  int dropped = 0;

  void init(const CrashReportSettings& settings) override {
    std::lock_guard lock(mu);
    inits.push_back(settings);
  }
  void set_tag(const std::string& name, const std::string& value) override {
    std::lock_guard lock(mu);
    tags.emplace_back(name, value);
  }
  // Each scope keeps a reference to this client, so the client must outlive every scope it hands
  // out.
  std::unique_ptr<CrashReportScope> push_scope() override { return std::make_unique<Scope>(*this); }

 private:
  class Scope final : public CrashReportScope {
   public:
    explicit Scope(RecordingClient& client) : client_(client) {}
    // Contexts live in the scope rather than the client, so they reach only events captured
    // through this scope. A repeated name replaces the earlier value.
    void set_context(const std::string& name, const Json& value) override { contexts_[name] = value; }
    void capture_exception(const ErrorPtr& error) override {
      std::lock_guard lock(client_.mu);
      if (client_.inits.empty()) return;  // an uninitialised client sends nothing
      // The event has one exception value with type and value, then contexts and tags: the members
      // that the scrubber and noise filters read.
      Json event = {
          {"exception", {{"values", Json::array({{{"type", error->kind}, {"value", error->message}}})}}},
          {"contexts", contexts_},
          {"tags", Json::object()}};
      for (const auto& [k, v] : client_.tags) event["tags"][k] = v;
      // The hint carries the original error so the hook can walk its cause and context chain,
      // which the event JSON alone does not hold.
      EventHint hint{error};
      // Uses the hook from the most recent init. It may return a rewritten event, or nothing to
      // drop it.
      auto kept = client_.inits.back().before_send(event, &hint);
      if (kept)
        client_.sent.push_back(*kept);
      else
        ++client_.dropped;
    }

   private:
    RecordingClient& client_;
    Json contexts_ = Json::object();
  };
};

// Builds a shared error with the given kind and message and no cause or context. Tests link chains
// by assigning those fields afterwards.
ErrorPtr error(std::string kind, std::string message = "boom") {
  auto e = std::make_shared<ErrorInfo>();
  e->kind = std::move(kind);
  e->message = std::move(message);
  return e;
}

class CrashReportingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The started flag is process-wide state shared by all tests, so it is cleared both before and
    // after each one.
    _reset_sentry_initialized();
    // Counts each call in loads, so tests can check whether loading was even attempted. Every call
    // returns the same recording client.
    set_crash_report_client_loader([this] {
      ++loads;
      return client;
    });
  }
  void TearDown() override {
    // Removes the loader so that this lambda, which captures the fixture, cannot run after the
    // fixture is gone.
    set_crash_report_client_loader(nullptr);
    _reset_sentry_initialized();
  }

  mnemix::testing::TempDir home;
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  std::atomic<int> loads{0};
  // Opted in through the preference file, with a DSN.
  EnvMap env{{"HOME", home.path().string()},
             {"SENTRY_DIAGNOSTICS_PREF_PATH", (home.path() / "pref.json").string()},
             {"SENTRY_DSN", "https://key@reports.invalid/1"}};
  // Writes the choice to the file named by SENTRY_DIAGNOSTICS_PREF_PATH in env, which is read
  // again at each start and report.
  void opt(bool in) { write_diagnostics_preference(in, &env); }
};

TEST_F(CrashReportingTest, StartResolvesTheSettingsAndTagsTheClient) {
  struct Case {
    const char* name;
    EnvMap extra;
    std::string dsn, environment, release;
    double rate;
  };
  // Each case adds variables on top of the fixture env. SENTRY_DSN_MNEMIX wins over SENTRY_DSN
  // unless it is empty, and it is kept untrimmed. The environment comes from SENTRY_ENVIRONMENT,
  // then APP_ENV, then development, with empty values skipped. The sample rate is trimmed before
  // parsing but not bounded, so 7 is accepted.
  const Case cases[] = {
      {"defaults", {}, "https://key@reports.invalid/1", "development", "mnemix@unknown", 0.0},
      {"own dsn first", {{"SENTRY_DSN_MNEMIX", " own "}}, " own ", "development", "mnemix@unknown", 0.0},
      {"empty own dsn",
       {{"SENTRY_DSN_MNEMIX", ""}, {"APP_ENV", "staging"}},
       "https://key@reports.invalid/1",
       "staging",
       "mnemix@unknown",
       0.0},
      {"explicit values",
       {{"SENTRY_ENVIRONMENT", "prod"},
        {"APP_ENV", "staging"},
        {"SENTRY_RELEASE", "mnemix@1.2.3"},
        {"SENTRY_TRACES_SAMPLE_RATE", " 0.25\n"}},
       "https://key@reports.invalid/1",
       "prod",
       "mnemix@1.2.3",
       0.25},
      {"empty environment",
       {{"SENTRY_ENVIRONMENT", ""}, {"SENTRY_TRACES_SAMPLE_RATE", "7"}},
       "https://key@reports.invalid/1",
       "development",
       "mnemix@unknown",
       7.0},
  };
  opt(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset between cases, because a started client ignores later starts, as the final check
    // shows.
    _reset_sentry_initialized();
    client->inits.clear();
    client->tags.clear();
    // Works on a copy, so one case's extra variables never leak into the next.
    EnvMap e = env;
    for (const auto& [k, v] : c.extra) e[k] = v;
    init_sentry_if_enabled("watcher", &e);
    ASSERT_EQ(client->inits.size(), 1u);
    const auto& s = client->inits[0];
    EXPECT_EQ(s.dsn, c.dsn);
    EXPECT_EQ(s.environment, c.environment);
    EXPECT_EQ(s.release, c.release);
    EXPECT_FALSE(s.send_default_pii);
    EXPECT_EQ(s.traces_sample_rate, c.rate);
    EXPECT_TRUE(s.before_send);
    // The app tag comes first, then the component given to the start call, each set once.
    EXPECT_EQ(client->tags, (std::vector<std::pair<std::string, std::string>>{{"app", "mnemix"},
                                                                              {"component", "watcher"}}));
    EXPECT_TRUE(_sentry_initialized());
  }
  // Started once: a second call does nothing, whatever its component.
  init_sentry_if_enabled("other", &env);
  EXPECT_EQ(client->inits.size(), 1u);
}

TEST_F(CrashReportingTest, EachMissingPieceLeavesReportingOffAndTheFlagClear) {
  opt(true);
  EnvMap no_dsn = env;
  no_dsn.erase("SENTRY_DSN");
  // An empty own DSN counts as unset, so with SENTRY_DSN removed there is no DSN at all.
  no_dsn["SENTRY_DSN_MNEMIX"] = "";
  init_sentry_if_enabled("mnemix-engine", &no_dsn);
  // loads stays 0 here and after opting out: the DSN and preference checks come before any client
  // is loaded.
  EXPECT_EQ(loads, 0);

  opt(false);
  init_sentry_if_enabled("mnemix-engine", &env);
  EXPECT_EQ(loads, 0);

  opt(true);
  set_crash_report_client_loader(
      []() -> std::shared_ptr<CrashReportClient> { throw CrashReportClientUnavailable("not installed"); });
  EXPECT_NO_THROW(init_sentry_if_enabled("mnemix-engine", &env));
  set_crash_report_client_loader(nullptr);  // the engine's default: nothing installed
  EXPECT_NO_THROW(init_sentry_if_enabled("mnemix-engine", &env));
  // A report with no client started and none loadable is dropped quietly rather than thrown.
  EXPECT_NO_THROW(capture_diagnostics_exception(error("RuntimeError"), std::nullopt, &env));
  // The flag stays clear after every failed attempt.
  EXPECT_FALSE(_sentry_initialized());
  EXPECT_TRUE(client->inits.empty());
}

TEST_F(CrashReportingTest, AMalformedSampleRateFailsEveryStart) {
  opt(true);
  // Letters, the empty string and a hexadecimal float literal are each rejected.
  for (const char* rate : {"abc", "", "0x1p-2"}) {
    SCOPED_TRACE(rate);
    EnvMap e = env;
    e["SENTRY_TRACES_SAMPLE_RATE"] = rate;
    try {
      // A report triggers the start, so the parse error surfaces from the report call itself and
      // nothing is started.
      capture_diagnostics_exception(error("RuntimeError"), std::nullopt, &e);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& ex) {
      // The message quotes the raw value, so an empty rate gives empty quotes.
      EXPECT_EQ(std::string(ex.what()), std::string("could not convert string to float: '") + rate + "'");
    }
    EXPECT_FALSE(_sentry_initialized());
    EXPECT_TRUE(client->inits.empty());
  }
}

TEST_F(CrashReportingTest, ReportsCarryTheScrubbedContextAndFollowTheChoiceAtEveryReport) {
  opt(true);
  // The first report starts the client and uses the context's component as the component tag. The
  // path in the message and the token value get scrubbed, while component and route pass through.
  capture_diagnostics_exception(
      error("SqliteError", "disk I/O error at /home/u/.local/share/mnemix/mnemix.db"),
      Json{{"component", "mnemix-engine-http"}, {"route", "POST /api/v1/memories"}, {"token", "s3cret"}},
      &env);
  ASSERT_EQ(client->sent.size(), 1u);
  // Comparing the dumped text pins the whole event, including the order of its members.
  EXPECT_EQ(
      dump_json(client->sent[0]),
      R"({"exception": {"values": [{"type": "SqliteError", "value": "disk I/O error at [redacted]"}]}, )"
      R"("contexts": {"diagnostics": {"component": "mnemix-engine-http", "route": "POST /api/v1/memories", )"
      R"("token": "[redacted]"}}, "tags": {"app": "mnemix", "component": "mnemix-engine-http"}})");
  // Later reports keep the first component tag.
  capture_diagnostics_exception(error("RuntimeError"), Json{{"component", "other"}}, &env);
  // The second report reuses the started client, so there is no second init.
  EXPECT_EQ(client->inits.size(), 1u);
  EXPECT_EQ(client->sent[1]["tags"]["component"], "mnemix-engine-http");

  // Opting out takes effect at the next report: nothing is loaded or sent.
  opt(false);
  // Opting out is read at report time: the loader is not called again, and sent stays at the two
  // earlier events.
  int before = loads;
  capture_diagnostics_exception(error("RuntimeError"), std::nullopt, &env);
  EXPECT_EQ(loads, before);
  EXPECT_EQ(client->sent.size(), 2u);
}

TEST_F(CrashReportingTest, AFirstReportWithoutContextTagsTheEngine) {
  opt(true);
  // With no context, the component tag falls back to the engine's default name, and the
  // diagnostics context is an empty object rather than missing.
  capture_diagnostics_exception(error("RuntimeError"), std::nullopt, &env);
  EXPECT_EQ(client->tags.back(), (std::pair<std::string, std::string>{"component", "mnemix-engine"}));
  EXPECT_EQ(client->sent.at(0)["contexts"]["diagnostics"], Json::object());
}

TEST_F(CrashReportingTest, ConcurrentFirstReportsStartTheClientOnce) {
  opt(true);
  std::vector<std::thread> threads;
  // Eight threads race to send the first report. The start must run once, giving one init and its
  // two tags, while all eight reports are still sent.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { capture_diagnostics_exception(error("RuntimeError"), std::nullopt, &env); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(client->inits.size(), 1u);
  EXPECT_EQ(client->tags.size(), 2u);
  EXPECT_EQ(client->sent.size(), 8u);
}

TEST(CrashNoiseTest, TheThreeNoiseShapesAreDroppedAndNothingElse) {
  // Only the members asked for are set. A null logger or message leaves that member out. logentry
  // chooses between logentry.formatted and a plain message member. An empty kind list gives no
  // exception member.
  auto event = [](const char* logger, const char* message, std::vector<const char*> kinds,
                  bool logentry = true) {
    Json e = Json::object();
    if (logger) e["logger"] = logger;
    if (message) {
      if (logentry)
        e["logentry"] = {{"formatted", message}};
      else
        e["message"] = message;
    }
    if (!kinds.empty()) {
      Json values = Json::array();
      for (const char* k : kinds) values.push_back({{"type", k}});
      e["exception"] = {{"values", values}};
    }
    return e;
  };
  // Noise needs logger exactly nats.aio.client, this exact text in either message member, and an
  // exception value of kind UnexpectedEOF or TimeoutError, matched case-sensitively.
  const char* noise = "nats: encountered error while reading";
  auto timeout = error("TimeoutError");
  auto cancelled = error("CancelledError");
  // A cancel whose context is a timeout. The cancelled rule drops the event only when the hint's
  // error chain holds such a kind.
  cancelled->context = timeout;
  auto gai = error("gaierror");
  auto wraps_gai = error("RuntimeError");
  // gaierror only as the cause of a RuntimeError. That case is kept even though the event names
  // gaierror, so a gaierror sitting only in the cause does not trigger the DNS rule.
  wraps_gai->cause = gai;
  auto sub_timeout = error("ReadTimeout");
  // Extra kinds this error also counts as, so the chain match finds TimeoutError through it.
  sub_timeout->also_kinds = {"TimeoutError", "OSError"};
  auto cancelled_sub = error("CancelledError");
  cancelled_sub->cause = sub_timeout;

  struct Case {
    const char* name;
    Json event;
    ErrorPtr hint_error;
    bool has_hint;
    bool dropped;
  };
  const Case cases[] = {
      {"nats timeout log", event("nats.aio.client", noise, {"ValueError", "UnexpectedEOF"}), nullptr, false,
       true},
      {"nats message field", event("nats.aio.client", noise, {"TimeoutError"}, false), nullptr, false, true},
      {"kind in lower case", event("nats.aio.client", noise, {"unexpectedeof"}), nullptr, false, false},
      {"logger prefix only", event("nats.aio.client.x", noise, {"UnexpectedEOF"}), nullptr, false, false},
      {"no exception member", event("nats.aio.client", noise, {}), nullptr, false, false},
      {"other message", event("nats.aio.client", "nats: connected", {"UnexpectedEOF"}), nullptr, false,
       false},
      {"cancelled reconnect", event("asyncio", nullptr, {"CancelledError"}), cancelled, true, true},
      {"cancelled, a sub-kind in the cause", event("asyncio", nullptr, {"CancelledError"}), cancelled_sub,
       true, true},
      {"cancelled without hint", event("asyncio", nullptr, {"CancelledError"}), nullptr, false, false},
      {"cancelled, empty hint", event("asyncio", nullptr, {"CancelledError"}), nullptr, true, false},
      {"cancelled, unrelated chain", event("asyncio", nullptr, {"CancelledError"}), error("ValueError"), true,
       false},
      {"dns failure, any logger", event("whatever", nullptr, {"gaierror"}), gai, true, true},
      {"dns failure only as cause", event(nullptr, nullptr, {"gaierror"}), wraps_gai, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventHint hint{c.hint_error};
    // has_hint separates passing no hint from passing a hint whose error is null. The cancelled
    // event is kept in both cases.
    const EventHint* h = c.has_hint ? &hint : nullptr;
    EXPECT_EQ(is_expected_nats_noise(c.event, h), c.dropped);
    auto kept = before_send(c.event, h);
    EXPECT_EQ(!kept.has_value(), c.dropped);
    // A kept event comes back scrubbed, equal to sanitizing it directly.
    if (kept) EXPECT_EQ(*kept, sanitize_for_sentry(c.event));
  }
  // An event that is not a JSON object is rejected with invalid_argument instead of being passed
  // through.
  EXPECT_THROW(before_send(Json::array()), std::invalid_argument);
}

TEST(CrashNoiseTest, ChainWalksFollowCausesThenContextsAndEndOnACycle) {
  auto a = error("RuntimeError");
  auto b = error("ValueError");
  auto c = error("TimeoutError");
  a->cause = b;
  a->context = c;  // not followed: a has a cause
  EXPECT_FALSE(_exception_chain_contains(a.get(), {"TimeoutError"}));
  // Now c hangs off b, which is reached through a's cause, so the walk finds it.
  b->context = c;
  EXPECT_TRUE(_exception_chain_contains(a.get(), {"TimeoutError"}));
  b->context = nullptr;
  b->cause = a;  // a -> b -> a
  a->context = b;
  // With a and b pointing at each other, the walk must stop on returning to an error it has seen
  // and report no match.
  EXPECT_FALSE(_exception_chain_contains(a.get(), {"TimeoutError", "gaierror"}));
  a->cause = nullptr;  // break the cycle so the test frees what it made
  a->context = nullptr;
  // A null start is simply no match.
  EXPECT_FALSE(_exception_chain_contains(nullptr, {"TimeoutError"}));
}

TEST(CrashNoiseTest, CaughtExceptionsBecomeErrorsWithTheirNestedCauses) {
  ErrorPtr info;
  try {
    try {
      throw std::system_error(std::make_error_code(std::errc::timed_out), "connect");
    } catch (...) {
      // The thrown runtime_error carries the system_error nested inside it, and error_info_of
      // turns that into the cause.
      std::throw_with_nested(std::runtime_error("bus reconnect failed"));
    }
  } catch (...) {
    info = error_info_of(std::current_exception());
  }
  ASSERT_TRUE(info);
  // A standard exception's kind is its class name.
  EXPECT_EQ(info->kind, "runtime_error");
  EXPECT_EQ(info->message, "bus reconnect failed");
  ASSERT_TRUE(info->cause);
  // A timed_out system_error maps to TimeoutError and also counts as an OSError.
  EXPECT_EQ(info->cause->kind, "TimeoutError");
  EXPECT_TRUE(info->cause->is_a("OSError"));
  EXPECT_TRUE(_exception_chain_contains(info.get(), {"TimeoutError"}));
  // A null exception pointer gives a null result, not an empty error.
  EXPECT_EQ(error_info_of(nullptr), nullptr);
}

TEST(CrashScrubTest, KeysTextsAndContainersAreScrubbedIntoNewValues) {
  // Authorization is a sensitive key, so its whole object value becomes one string. Other strings
  // are scrubbed only for paths and secrets, and numbers and booleans pass through unchanged.
  const Json input = {{"Authorization", {{"scheme", "Bearer"}, {"value", "x"}}},
                      {"note", "failed reading C:\\Users\\me\\db.sqlite here"},
                      {"paths", {"/home/me/.mnemix/x.db", 42}},
                      {"context_line", "sk-abc123 at /tmp/x"},
                      {"message", "Authorization: bearer\tAbC.def-123/+= rest"},
                      {"level", 3},
                      {"ok", true}};
  // The copy checks that the input is left untouched and that a new value is returned.
  const Json copy = input;
  Json out = sanitize_for_sentry(input);
  EXPECT_EQ(input, copy);
  // In message the bearer token is rewritten as Bearer with a capital and one space. Because
  // message is not a sensitive key, its text is scrubbed rather than replaced whole.
  EXPECT_EQ(dump_json(out), R"({"Authorization": "[redacted]", "note": "failed reading [redacted] here", )"
                            R"("paths": ["[redacted]", 42], "context_line": "[redacted] at [redacted]", )"
                            R"("message": "Authorization: Bearer [redacted] rest", "level": 3, "ok": true})");

  // These mix cases and separator styles, and every one must count as sensitive.
  for (const char* key : {"content_hash", "memory_type", "tokens", "apiKey", "api-key", "model-payload",
                          "MODEL_REQUEST", "Body", "x-dsn", "user_prompt", "cookies"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(_is_sensitive_key(key));
  }
  // Plain names that must stay visible, model among them even though model-payload is sensitive.
  for (const char* key : {"context_line", "message", "model", "route", "component"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(_is_sensitive_key(key));
  }
}

TEST(CrashScrubTest, TextPatternsApplyInOrderWithoutWordBoundaries) {
  // A bearer match runs to the next whitespace and is rewritten as "Bearer [redacted]". Only http
  // is left of a URL. /srv keeps its first segment, /Users does not, and /usr/lib is untouched.
  // Prefix matches work inside words, so ask-me keeps only its a, while xoxz-1 and upper-case SK-1
  // stay.
  const std::pair<const char*, const char*> cases[] = {
      {"D:/work/repo/file.txt done", "[redacted] done"},
      {"see 'C:\\x\\y' now", "see '[redacted]' now"},
      {"BEARER   tok.en~1 and bearer\nz", "Bearer [redacted] and Bearer [redacted]"},
      {"Bearer sk-aaaa", "Bearer [redacted]"},
      {"fetch https://example.com/a", "fetch http[redacted]"},
      {"at /srv/app/run.py:3 and x/var/log/a<b", "at /srv[redacted] and x[redacted]<b"},
      {"/Users/me/a /usr/lib", "[redacted] /usr/lib"},
      {"ask-me ghp_AbC xoxb-1-2 xoxz-1 SK-1", "a[redacted] [redacted] [redacted] xoxz-1 SK-1"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(_sanitize_string(text), expected);
  }
}

TEST(CrashScrubTest, MalformedTextAndDeepValuesAreHandledWithoutErrors) {
  // Invalid UTF-8 becomes U+FFFD and is scrubbed like any text; the result can be written as JSON.
  Json bad = {{"message", std::string("caf\xe9 at /home/me/x \xff")}, {std::string("k\xff"), "v"}};
  Json out = sanitize_for_sentry(bad);
  EXPECT_EQ(out["message"], "caf\xef\xbf\xbd at [redacted] \xef\xbf\xbd");
  // Invalid bytes in keys are repaired the same way as in values.
  EXPECT_EQ(out["k\xef\xbf\xbd"], "v");
  EXPECT_NO_THROW(dump_json(out));

  Json deep = "/tmp/leaf";
  // Wraps the leaf in 100 nested arrays.
  for (int i = 0; i < 100; ++i) deep = Json::array({deep});
  Json scrubbed = sanitize_for_sentry(deep);
  const Json* node = &scrubbed;
  int depth = 0;
  while (node->is_array()) {
    node = &(*node)[0];
    ++depth;
  }
  // From 100 levels the result keeps 65 arrays, then the string [redacted]. Everything below that
  // depth is replaced whole rather than walked.
  EXPECT_EQ(depth, 65);
  EXPECT_EQ(*node, "[redacted]");
  Json shallow = Json::array({Json::array({"/tmp/leaf"})});
  // A shallow nesting is walked normally, and only the leaf text is scrubbed.
  EXPECT_EQ(sanitize_for_sentry(shallow), Json::array({Json::array({"[redacted]"})}));
}

}  // namespace
}  // namespace mnemix::diagnostics

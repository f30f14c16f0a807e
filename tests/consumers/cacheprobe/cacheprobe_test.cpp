/*
 * Checks how cacheprobe turns arbitrary JSON metadata into a model name, a context depth, a
 * threshold and a bypass flag, and how CacheprobeConsumer runs a cache lookup and reports it. The
 * fixture wires a CacheService to a scripted store and a fake embedder, and wires the consumer to
 * a publish callback that records each event, so each test can see what the lookup asked, what the
 * store counted and which metric event went out. Failure switches on the embedder and the publish
 * callback show which errors pass through and what has already happened when they do. The last
 * test runs the same consumer on InProcessBus and reads its metric back off the bus.
 */
#include "consumers/cacheprobe/cacheprobe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "services/localbus/in_process_bus.hpp"

namespace mnemix {
namespace {

using cacheprobe::to_bypass;
using cacheprobe::to_context_depth;
using cacheprobe::to_model;
using cacheprobe::to_threshold;

// Strings pass through unchanged, padding included; other values become text, with booleans and
// null written as "True", "False" and "None", a float keeping its ".0", and arrays and objects
// dumped with a space after each separator.
TEST(CacheprobeConversions, Model) {
  EXPECT_EQ(to_model(Json("gpt-4o")), "gpt-4o");
  EXPECT_EQ(to_model(Json(" padded ")), " padded ");
  EXPECT_EQ(to_model(Json(42)), "42");
  EXPECT_EQ(to_model(Json(-3)), "-3");
  EXPECT_EQ(to_model(Json(1.0)), "1.0");
  EXPECT_EQ(to_model(Json(true)), "True");
  EXPECT_EQ(to_model(Json(false)), "False");
  EXPECT_EQ(to_model(Json(nullptr)), "None");
  EXPECT_EQ(to_model(Json::array({1, "a"})), R"([1, "a"])");
  EXPECT_EQ(to_model(Json{{"k", 1}}), R"({"k": 1})");
}

// Integers and booleans (1 and 0) are accepted, floats are truncated toward zero (2.9 gives 2,
// -2.9 gives -2), and strings must hold an optionally signed decimal integer, with surrounding
// white space and leading zeros allowed.
TEST(CacheprobeConversions, ContextDepth) {
  struct Case {
    Json value;
    int64_t depth;
  };
  const Case ok[] = {{Json(3), 3},    {Json("2"), 2},   {Json(" -7\n"), -7},
                     {Json("+4"), 4}, {Json(2.9), 2},   {Json(-2.9), -2},
                     {Json(true), 1}, {Json(false), 0}, {Json("0012"), 12}};
  for (const auto& c : ok) EXPECT_EQ(to_context_depth(c.value), c.depth) << c.value.dump();

  // A decimal point or word in a string, an empty string, a lone sign, inner space, null,
  // containers, NaN, infinity, and a string too large for int64 all throw invalid_argument.
  const Json bad[] = {Json("2.5"),
                      Json("two"),
                      Json(""),
                      Json("+"),
                      Json("1 2"),
                      Json(nullptr),
                      Json::array(),
                      Json::object(),
                      Json(std::numeric_limits<double>::quiet_NaN()),
                      Json(std::numeric_limits<double>::infinity()),
                      Json("99999999999999999999")};
  for (const auto& v : bad) EXPECT_THROW(to_context_depth(v), std::invalid_argument) << v.dump();
}

// Strings are read as decimal floats: surrounding space, a leading or trailing dot, exponents, and
// INF, Infinity and NaN in any case. Overflow gives infinity instead of an error and underflow
// gives zero with its sign, while 1e-310 survives as a subnormal.
TEST(CacheprobeConversions, Threshold) {
  struct Case {
    Json value;
    double threshold;
  };
  const Case ok[] = {{Json(" 0.9 "), 0.9},
                     {Json("1e-1"), 0.1},
                     {Json("-.5"), -0.5},
                     {Json("+2."), 2.0},
                     {Json("7"), 7.0},
                     {Json(1), 1.0},
                     {Json(0.75), 0.75},
                     {Json(true), 1.0},
                     {Json(false), 0.0},
                     {Json("INF"), std::numeric_limits<double>::infinity()},
                     {Json("-Infinity"), -std::numeric_limits<double>::infinity()},
                     {Json("1e999"), std::numeric_limits<double>::infinity()},
                     {Json("1" + std::string(400, '0')), std::numeric_limits<double>::infinity()},
                     {Json("1e-400"), 0.0},
                     {Json("-0." + std::string(400, '0') + "1"), -0.0},
                     {Json("1e-310"), 1e-310}};
  // EXPECT_EQ compares doubles exactly, so each expected value must be the double nearest its
  // text; -0.0 compares equal to 0.0, so the sign of that case is not checked here.
  for (const auto& c : ok) EXPECT_EQ(to_threshold(c.value), c.threshold) << c.value.dump();
  // NaN never compares equal, even to itself, so it is checked with isnan.
  EXPECT_TRUE(std::isnan(to_threshold(Json("nan"))));
  EXPECT_TRUE(std::isnan(to_threshold(Json(" NaN "))));

  // Hex floats, a bare exponent, a lone dot, a comma used as the decimal mark, null and containers
  // are refused.
  const Json bad[] = {Json("high"), Json(""),      Json("0x1p3"),      Json("1e"),    Json("."),
                      Json("1,5"),  Json(nullptr), Json::array({0.9}), Json::object()};
  for (const auto& v : bad) EXPECT_THROW(to_threshold(v), std::invalid_argument) << v.dump();
}

// Bypass follows truthiness: any non-empty string (even "false", "0" or a space), non-zero
// numbers, NaN, true and non-empty containers bypass the cache, while the empty string, zero,
// false, null and empty containers do not.
TEST(CacheprobeConversions, Bypass) {
  for (const Json& v :
       {Json("false"), Json("0"), Json(" "), Json(1), Json(-1), Json(0.1),
        Json(std::numeric_limits<double>::quiet_NaN()), Json(true), Json::array({0}), Json{{"a", 1}}})
    EXPECT_TRUE(to_bypass(v)) << v.dump();
  for (const Json& v :
       {Json(""), Json(0), Json(0.0), Json(false), Json(nullptr), Json::array(), Json::object()})
    EXPECT_FALSE(to_bypass(v)) << v.dump();
}

// The service's own store interface, answering what the test sets and noting what the lookups asked.
class ScriptedCacheStore : public SemanticCacheStore {
 public:
  // Each query is recorded, and the answer the test set is returned; nullopt gives a miss.
  std::optional<CachedQueryResult> search_similar(const CacheSimilarQuery& query) override {
    searches.push_back(query);
    return answer;
  }
  void increment_hit_count(const std::string& entry_id) override { increments.push_back(entry_id); }
  // Only the hit flag of each lookup record is kept.
  void record_lookup(const CacheLookupRecord& record) override { lookups.push_back(record.hit); }
  // Returns the entry's "id" field without storing anything.
  std::string insert_entry(Json& entry) override { return entry["id"]; }

  std::optional<CachedQueryResult> answer;
  std::vector<CacheSimilarQuery> searches;
  std::vector<std::string> increments;
  std::vector<bool> lookups;
};

// Members are initialised in declaration order, so store, embedded and embed_fails exist before
// service's lambda captures this, and service exists before consumer is built from it.
class CacheprobeTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedCacheStore> store = std::make_shared<ScriptedCacheStore>();
  std::vector<std::string> embedded;
  bool embed_fails = false;
  std::shared_ptr<CacheService> service = std::make_shared<CacheService>(CacheServiceOptions{
      .cache_store = store,
      .embed_query =
          [this](const std::string& text) {
            // Lets a test make embedding fail with the same error type a client failure raises.
            if (embed_fails) throw LoomwrightClientError("Loomwright is not running");
            embedded.push_back(text);
            // Every query embeds to the same fixed vector; the scripted store never looks at it.
            return Embedding{1.0, 0.0};
          },
  });
  std::vector<std::pair<std::string, MnemixEventModel>> published;
  bool publish_fails = false;
  CacheprobeConsumer consumer{CacheprobeConsumerOptions{
      .cache_service = service,
      .publish =
          [this](const std::string& subject, const MnemixEventModel& event) {
            if (publish_fails) throw std::runtime_error("bus is gone");
            published.emplace_back(subject, event);
          },
      .generate_id = [] { return std::string("metric-1"); },
  }};

  // The content is padded to show that it is embedded unchanged, and content_hash is an arbitrary
  // string, so a metric that carries it must have copied it rather than computed it.
  static MnemixEventModel event(Json metadata = Json::object()) {
    MnemixEventModel e;
    e.id = "event-1";
    e.source = "mcp";
    e.event_type = "cache_check";
    e.content = "  how do I run the tests? ";
    e.content_hash = "not-a-hash-of-anything";
    e.token_count = 9;
    e.timestamp = "2026-03-02T12:00:00+00:00";
    e.metadata = std::move(metadata);
    return e;
  }
};

// With no metadata the lookup uses model "unknown", depth 1 and threshold 0.85. The metric reports
// model as null, copied as it arrived, but context_depth as the default 1; its token_count is 0,
// its id comes from generate_id, and content_hash, timestamp and source come from the checked
// event.
TEST_F(CacheprobeTest, EmptyMetadataUsesDefaultsAndPublishesAMiss) {
  auto result = consumer.process_event(event());
  EXPECT_FALSE(result.hit);
  EXPECT_EQ(embedded, std::vector<std::string>{"  how do I run the tests? "});
  ASSERT_EQ(store->searches.size(), 1u);
  EXPECT_EQ(store->searches[0].model, "unknown");
  EXPECT_EQ(store->searches[0].context_depth, 1);
  EXPECT_EQ(store->searches[0].threshold, 0.85);
  EXPECT_EQ(store->lookups, std::vector<bool>{false});

  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].first, "mnemix.metrics.cache");
  EXPECT_EQ(dump_json(published[0].second.to_json()),
            dump_json(Json{{"id", "metric-1"},
                           {"source", "mcp"},
                           {"event_type", "metric"},
                           {"content", "cache miss"},
                           {"content_hash", "not-a-hash-of-anything"},
                           {"token_count", 0},
                           {"timestamp", "2026-03-02T12:00:00+00:00"},
                           {"metadata",
                            {{"cache_hit", false},
                             {"model", nullptr},
                             {"context_depth", 1},
                             {"entry_id", nullptr},
                             {"similarity", nullptr},
                             {"source_event_id", "event-1"}}}}));
}

// A null model is converted to "None" for the search, yet the metric keeps the null; the depth
// string "2" is searched as 2 but reported as the string.
TEST_F(CacheprobeTest, MetadataIsConvertedForTheLookupButReportedAsItArrived) {
  consumer.process_event(event({{"model", nullptr}, {"context_depth", "2"}, {"threshold", " 0.9 "}}));
  ASSERT_EQ(store->searches.size(), 1u);
  EXPECT_EQ(store->searches[0].model, "None");
  EXPECT_EQ(store->searches[0].context_depth, 2);
  EXPECT_EQ(store->searches[0].threshold, 0.9);
  const Json& m = published.at(0).second.metadata;
  EXPECT_TRUE(m["model"].is_null());
  EXPECT_EQ(m["context_depth"], "2");
}

// Bypassing skips embedding, the search and the lookup record, but a miss metric is still
// published, and it carries the model.
TEST_F(CacheprobeTest, AnyNonEmptyBypassTextBypassesAndStillPublishesAMiss) {
  auto result = consumer.process_event(event({{"model", "m"}, {"bypass", "false"}}));
  EXPECT_FALSE(result.hit);
  EXPECT_TRUE(embedded.empty());
  EXPECT_TRUE(store->searches.empty());
  EXPECT_TRUE(store->lookups.empty());
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].second.content, "cache miss");
  EXPECT_EQ(published[0].second.metadata["model"], "m");
}

// On a hit the consumer returns the store's entry and its similarity, increments the hit count
// once for that entry's id, and the metric names the entry and its similarity.
TEST_F(CacheprobeTest, AHitReportsTheEntry) {
  store->answer = CachedQueryResult{.id = "entry-9",
                                    .query_hash = "h",
                                    .query_text = "q",
                                    .response_text = "run ctest",
                                    .model = "m",
                                    .context_depth = 1,
                                    .hit_count = 3,
                                    .created_at = "c",
                                    .expires_at = "x",
                                    .similarity = 0.97};
  auto result = consumer.process_event(event({{"model", "m"}}));
  EXPECT_TRUE(result.hit);
  ASSERT_TRUE(result.entry);
  EXPECT_EQ(*result.entry, *store->answer);
  EXPECT_EQ(result.similarity, 0.97);
  EXPECT_EQ(store->increments, std::vector<std::string>{"entry-9"});
  const auto& metric = published.at(0).second;
  EXPECT_EQ(metric.content, "cache hit");
  EXPECT_EQ(metric.token_count, 0);
  EXPECT_EQ(metric.content_hash, "not-a-hash-of-anything");
  EXPECT_EQ(metric.metadata["cache_hit"], true);
  EXPECT_EQ(metric.metadata["entry_id"], "entry-9");
  EXPECT_EQ(metric.metadata["similarity"], 0.97);
}

// Every conversion throws before embedding starts, so across all four inputs nothing is embedded,
// recorded or published.
TEST_F(CacheprobeTest, UnconvertibleMetadataFailsBeforeTheLookup) {
  for (const Json& metadata : {Json{{"threshold", "high"}}, Json{{"context_depth", nullptr}},
                               Json{{"context_depth", "deep"}}, Json{{"threshold", Json::array()}}}) {
    EXPECT_THROW(consumer.process_event(event(metadata)), std::invalid_argument) << metadata.dump();
  }
  EXPECT_TRUE(embedded.empty());
  EXPECT_TRUE(store->lookups.empty());
  EXPECT_TRUE(published.empty());
}

// An embedding failure propagates with its own type, and no metric is published.
TEST_F(CacheprobeTest, FailuresPassThrough) {
  embed_fails = true;
  EXPECT_THROW(consumer.process_event(event()), LoomwrightClientError);
  EXPECT_TRUE(published.empty());

  // A failing publish fails the call after the lookup was counted.
  embed_fails = false;
  // The lookup record is written before publishing, so a publish that throws still leaves one
  // counted miss.
  publish_fails = true;
  EXPECT_THROW(consumer.process_event(event()), std::runtime_error);
  EXPECT_EQ(store->lookups, std::vector<bool>{false});
}

// Construction fails without a cache service or without a publish callback; when generate_id is
// left out, a default is installed that yields 36-character ids.
TEST(CacheprobeConsumer, NeedsServiceAndPublish) {
  auto service = std::make_shared<CacheService>(CacheServiceOptions{
      .cache_store = std::make_shared<ScriptedCacheStore>(),
      .embed_query = [](const std::string&) { return Embedding{}; },
  });
  EXPECT_THROW(CacheprobeConsumer({.publish = [](const std::string&, const MnemixEventModel&) {}}),
               std::invalid_argument);
  EXPECT_THROW(CacheprobeConsumer({.cache_service = service}), std::invalid_argument);
  CacheprobeConsumer with_default_ids(
      {.cache_service = service, .publish = [](const std::string&, const MnemixEventModel&) {}});
  EXPECT_EQ(with_default_ids.generate_id().size(), 36u);
}

// Subscribed the way the engine host does it: the consumer on the bus, its metrics published back on it.
TEST(CacheprobeConsumer, RunsAsABusConsumer) {
  // Declared before the bus, so that no delivery outlives what its callback reads.
  std::mutex mutex;
  // The reader's callback may run on a delivery thread of the bus, so metrics is only touched
  // while mutex is held.
  std::vector<MnemixEventModel> metrics;
  InProcessBus bus;
  auto store = std::make_shared<ScriptedCacheStore>();
  auto service = std::make_shared<CacheService>(CacheServiceOptions{
      .cache_store = store,
      .embed_query = [](const std::string&) { return Embedding{1.0}; },
  });
  // The shared_ptr is captured by value, so the subscription keeps the consumer alive for as long
  // as the bus may call it.
  auto consumer = std::make_shared<CacheprobeConsumer>(
      CacheprobeConsumerOptions{.cache_service = service, .publish = bus.publisher()});
  bus.start_pull_consumer("mnemix.cache.check", "cacheprobe",
                          [consumer](const MnemixEventModel& e) { consumer->process_event(e); });
  bus.start_pull_consumer(SUBJECT_METRICS_CACHE, "metrics-reader", [&](const MnemixEventModel& e) {
    std::lock_guard lock(mutex);
    metrics.push_back(e);
  });

  MnemixEventModel check;
  check.id = "check-1";
  check.source = "api";
  check.event_type = "cache_check";
  check.content = "query";
  check.timestamp = "2026-03-02T12:00:00Z";
  bus.publish_event("mnemix.cache.check", check);
  // The metric is published from inside the consumer's callback, and the checks below rely on
  // wait_idle having waited for that second delivery as well; it returns false if the five seconds
  // run out.
  ASSERT_TRUE(bus.wait_idle(std::chrono::seconds(5)));

  std::lock_guard lock(mutex);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].event_type, "metric");
  EXPECT_EQ(metrics[0].content, "cache miss");
  EXPECT_EQ(metrics[0].metadata["source_event_id"], "check-1");
  // No generate_id was given, so the metric id comes from the default and has 36 characters.
  EXPECT_EQ(metrics[0].id.size(), 36u);
}

}  // namespace
}  // namespace mnemix

/*
 * Drives CacheService through a fake store, embed function and clock that all append to one log,
 * so each test checks both the result and the exact order of calls. As the log shows, check embeds
 * the query unless an embedding is given, reads the clock and searches; on a hit it increments the
 * entry and records a hit, otherwise it records a miss, and bypass calls nothing. store_response
 * reads the clock, embeds and inserts a full entry map. It returns that map without the embedding
 * and with embedding_id set to the stored id.
 */
#include "services/cache/cache_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/isotime.hpp"

namespace mnemix {
namespace {

using namespace std::chrono;

// A store that answers what the test sets and writes down every call, in one log shared with the clock and
// the embed function, so the order of the service's steps can be read back.
class RecordingCacheStore : public SemanticCacheStore {
 public:
  // Keeps a reference to the fixture's log, so the log must outlive the store.
  explicit RecordingCacheStore(std::vector<std::string>& log) : log_(log) {}

  std::optional<CachedQueryResult> search_similar(const CacheSimilarQuery& query) override {
    log_.push_back("search");
    searches.push_back(query);
    // An empty `answer` makes every search a miss.
    return answer;
  }
  void increment_hit_count(const std::string& entry_id) override { log_.push_back("increment " + entry_id); }
  void record_lookup(const CacheLookupRecord& record) override {
    log_.push_back(record.hit ? "record hit" : "record miss");
    records.push_back(record);
  }
  // The map is saved before query_embedding is erased from the caller's copy, so the `inserted`
  // entries keep it while the service's returned map does not.
  std::string insert_entry(Json& entry) override {
    log_.push_back("insert");
    inserted.push_back(entry);
    entry.erase("query_embedding");
    // A set existing_id stands in for a query already stored, and its id is returned instead of
    // the new one.
    return existing_id ? *existing_id : entry["id"].get<std::string>();
  }

  std::optional<CachedQueryResult> answer;
  std::optional<std::string> existing_id;
  std::vector<CacheSimilarQuery> searches;
  std::vector<CacheLookupRecord> records;
  std::vector<Json> inserted;

 private:
  std::vector<std::string>& log_;
};

// The .25 s fraction shows that sub-second time survives into the formatted timestamps.
const TimePoint T0 = parse_iso8601_utc("2026-03-02T12:00:00.250000Z");

class CacheServiceTest : public ::testing::Test {
 protected:
  std::vector<std::string> log;
  // `log` is declared first, so it is built before the store and service that write to it and
  // destroyed after them.
  std::shared_ptr<RecordingCacheStore> store = std::make_shared<RecordingCacheStore>(log);
  TimePoint clock = T0;
  std::vector<std::string> embedded;
  // Built last among the members, after store, clock and embedded, which the lambdas below reach
  // through `this`.
  CacheService service{CacheServiceOptions{
      .cache_store = store,
      .embed_query =
          [this](const std::string& text) {
            log.push_back("embed");
            embedded.push_back(text);
            return Embedding{0.25, 0.5};
          },
      .now =
          [this] {
            log.push_back("now");
            return clock;
          },
      .generate_id = [] { return std::string("new-id"); },
  }};

  static CachedQueryResult entry(const std::string& id, double similarity) {
    return CachedQueryResult{.id = id,
                             .query_hash = "h",
                             .query_text = "q",
                             .response_text = "answer",
                             .model = "m",
                             .context_depth = 2,
                             .hit_count = 4,
                             .created_at = "2026-03-01T00:00:00Z",
                             .expires_at = "2026-03-03T00:00:00Z",
                             .similarity = similarity};
  }
};

TEST_F(CacheServiceTest, BypassTouchesNothing) {
  auto result = service.check({.query = "q", .model = "m", .bypass = true});
  EXPECT_EQ(result, CacheLookupResult{});
  EXPECT_TRUE(log.empty());
}

TEST_F(CacheServiceTest, MissSearchesAfterEmbeddingAndCountsOneMiss) {
  // The spaces and question mark reach the embed function untouched, and threshold and context
  // depth are passed to the search as given.
  auto result = service.check({.query = "  What? ", .model = "gpt", .context_depth = 3, .threshold = 0.9});
  EXPECT_FALSE(result.hit);
  EXPECT_FALSE(result.entry);
  EXPECT_FALSE(result.similarity);
  // The embed step comes before the clock, and a miss writes one record and no increment.
  EXPECT_EQ(log, (std::vector<std::string>{"embed", "now", "search", "record miss"}));
  EXPECT_EQ(embedded, std::vector<std::string>{"  What? "});
  ASSERT_EQ(store->searches.size(), 1u);
  const auto& s = store->searches[0];
  EXPECT_EQ(s.vector, (Embedding{0.25, 0.5}));
  EXPECT_EQ(s.threshold, 0.9);
  EXPECT_EQ(s.model, "gpt");
  EXPECT_EQ(s.context_depth, 3);
  EXPECT_EQ(s.now, T0);
  EXPECT_EQ(store->records[0].now, T0);
}

TEST_F(CacheServiceTest, HitCountsTheEntryAndOneHit) {
  store->answer = entry("e-1", 0.93);
  auto result = service.check({.query = "q", .model = "m"});
  EXPECT_TRUE(result.hit);
  ASSERT_TRUE(result.entry);
  EXPECT_EQ(*result.entry, entry("e-1", 0.93));
  EXPECT_EQ(result.similarity, 0.93);
  EXPECT_EQ(log, (std::vector<std::string>{"embed", "now", "search", "increment e-1", "record hit"}));
  // Without explicit values, check searches with threshold 0.85 and context depth 1.
  EXPECT_EQ(store->searches[0].threshold, 0.85);
  EXPECT_EQ(store->searches[0].context_depth, 1);
}

// A given embedding is passed on even when empty, and neither call then uses the embed function.
TEST_F(CacheServiceTest, GivenEmbeddingIsUsedAsIsEvenWhenEmpty) {
  service.check({.query = "q", .model = "m", .embedding = Embedding{}});
  EXPECT_TRUE(store->searches[0].vector.empty());
  service.store_response({.query = "q", .response_text = "a", .model = "m", .embedding = Embedding{1.0}});
  EXPECT_EQ(store->inserted[0]["query_embedding"], Json::array({1.0}));
  EXPECT_TRUE(embedded.empty());
}

// ttl 60 moves 12:00:00.250000 to 12:01:00.250000; the hash is taken of the untrimmed query, and
// here the clock is read before the embed step.
TEST_F(CacheServiceTest, StoreResponseBuildsTheEntryMap) {
  Json result = service.store_response({.query = " Caf\u00e9? ",
                                        .response_text = "answer",
                                        .model = "m",
                                        .context_depth = 2,
                                        .ttl_seconds = 60});
  EXPECT_EQ(log, (std::vector<std::string>{"now", "embed", "insert"}));
  ASSERT_EQ(store->inserted.size(), 1u);
  Json expected_insert = Json::object();
  expected_insert["id"] = "new-id";
  expected_insert["query_hash"] = sha256_hex(" Caf\u00e9? ");
  expected_insert["query_text"] = " Caf\u00e9? ";
  expected_insert["response_text"] = "answer";
  expected_insert["embedding_id"] = nullptr;
  expected_insert["model"] = "m";
  expected_insert["context_depth"] = 2;
  expected_insert["hit_count"] = 0;
  expected_insert["created_at"] = "2026-03-02T12:00:00.250000+00:00";
  expected_insert["expires_at"] = "2026-03-02T12:01:00.250000+00:00";
  expected_insert["query_embedding"] = Json::array({0.25, 0.5});
  // The maps are compared through dump_json, so key order must also match.
  EXPECT_EQ(dump_json(store->inserted[0]), dump_json(expected_insert));

  // The return is the inserted map minus query_embedding, with embedding_id filled in with the id.
  Json expected = expected_insert;
  expected.erase("query_embedding");
  expected["embedding_id"] = "new-id";
  EXPECT_EQ(dump_json(result), dump_json(expected));
}

TEST_F(CacheServiceTest, StoringAStoredQueryAnswersWithTheExistingId) {
  store->existing_id = "old-id";
  clock = parse_iso8601_utc("2026-03-02T12:00:00Z");
  // ttl 0 makes expires_at equal to created_at.
  Json result = service.store_response({.query = "q", .response_text = "a", .model = "m", .ttl_seconds = 0});
  EXPECT_EQ(result["id"], "old-id");
  EXPECT_EQ(result["embedding_id"], "old-id");
  EXPECT_EQ(result["hit_count"], 0);
  // A whole second: no fraction; ttl 0 expires at once.
  EXPECT_EQ(result["created_at"], "2026-03-02T12:00:00+00:00");
  EXPECT_EQ(result["expires_at"], "2026-03-02T12:00:00+00:00");
  // Ten keys: the eleven inserted keys minus query_embedding.
  EXPECT_EQ(result.size(), 10u);
}

TEST_F(CacheServiceTest, FailuresPassThroughAndStopTheOperation) {
  CacheService failing_embed{CacheServiceOptions{
      .cache_store = store,
      .embed_query = [](const std::string&) -> Embedding {
        throw LoomwrightClientError("Loomwright is not running");
      },
  }};
  EXPECT_THROW(failing_embed.check({.query = "q", .model = "m"}), LoomwrightClientError);
  EXPECT_THROW(failing_embed.store_response({.query = "q", .response_text = "a", .model = "m"}),
               LoomwrightClientError);
  // The store logged nothing, so a failed embed stops both calls before any search or insert; this
  // service's default clock does not write to the log.
  EXPECT_TRUE(log.empty());
}

// With no clock or id function given, times end in +00:00, entries expire 86400 seconds after
// creation, and ids are 36 characters long, the length of a hyphenated UUID.
TEST(CacheService, DefaultsGiveUtcTimesAndUuids) {
  std::vector<std::string> log;
  auto store = std::make_shared<RecordingCacheStore>(log);
  CacheService service{CacheServiceOptions{.cache_store = store,
                                           .embed_query = [](const std::string&) { return Embedding{1.0}; }}};
  ASSERT_NE(service.settings, nullptr);
  Json result = service.store_response({.query = "q", .response_text = "a", .model = "m"});
  std::string created = result["created_at"], expires = result["expires_at"];
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
  EXPECT_EQ(parse_iso8601_utc(expires) - parse_iso8601_utc(created), seconds(86400));
  EXPECT_EQ(store->inserted[0]["id"].get<std::string>().size(), 36u);

  // A missing store or a missing embed function makes the constructor throw.
  EXPECT_THROW(
      CacheService(CacheServiceOptions{.embed_query = [](const std::string&) { return Embedding{}; }}),
      std::invalid_argument);
  EXPECT_THROW(CacheService(CacheServiceOptions{.cache_store = store}), std::invalid_argument);
}

// A miss shows null entry and similarity; a hit's entry gains "embedding_id": null after
// similarity, and dump_json separates items with ", " and keys with ": ".
TEST(CacheLookupResult, JsonForm) {
  CacheLookupResult miss;
  EXPECT_EQ(dump_json(miss.to_json()), R"({"hit": false, "entry": null, "similarity": null})");
  CachedQueryResult e{.id = "e",
                      .query_hash = "h",
                      .query_text = "q",
                      .response_text = "r",
                      .model = "m",
                      .context_depth = 1,
                      .hit_count = 2,
                      .created_at = "c",
                      .expires_at = "x",
                      .similarity = 0.5};
  CacheLookupResult hit{.hit = true, .entry = e, .similarity = 0.5};
  EXPECT_EQ(
      dump_json(hit.to_json()),
      R"({"hit": true, "entry": {"id": "e", "query_hash": "h", "query_text": "q", "response_text": "r", )"
      R"("model": "m", "context_depth": 1, "hit_count": 2, "created_at": "c", "expires_at": "x", )"
      R"("similarity": 0.5, "embedding_id": null}, "similarity": 0.5})");
}

}  // namespace
}  // namespace mnemix

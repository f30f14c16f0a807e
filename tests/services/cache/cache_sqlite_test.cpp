// The semantic cache end to end: CacheService over the runtime store, the real SQLite memory store and the
// real sqlite-vec vector store in one temporary database.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "common/isotime.hpp"
#include "services/cache/cache_service.hpp"
#include "services/cache/runtime_store.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "support/temp_dir.hpp"

namespace mnemix {
namespace {

// Builds a CacheService whose embedder turns a query written as "q:<angle>" into a unit vector at
// that angle in the first two dimensions. The cosine similarity of two queries is then the cosine
// of the gap between their angles, so each test knows in advance whether a lookup clears the
// threshold. SetUp gives one settings object for the temporary directory to both the SQLite memory
// store and the vector store, joins the two in a SemanticCacheRuntimeStore, and hands that to the
// service. check and store wrap the service calls with model "m", depth 1 and a one-hour TTL
// unless a test overrides them. Tests read hit and miss totals from the memory store and count
// embed calls to see what each lookup touched.
Embedding direction(double angle) {
  Embedding v(static_cast<size_t>(litevectors::EMBED_DIMS), 0.0);
  v[0] = std::cos(angle);
  v[1] = std::sin(angle);
  return v;
}

class SemanticCacheSqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir.path()));
    memories = std::make_shared<SqliteMemoryStore>(settings);
    vectors = std::make_shared<SqliteVectorStore>(settings);
    auto runtime = std::make_shared<SemanticCacheRuntimeStore>(
        SemanticCacheRuntimeStoreOptions{.metadata_store = memories, .vector_store = vectors});
    service = std::make_unique<CacheService>(CacheServiceOptions{
        .cache_store = runtime,
        .embed_query =
            [this](const std::string& text) {
              // Counting every embed call lets a test prove that a bypassed check never embeds its
              // query.
              ++embed_calls;
              // Queries name their direction: "q:<angle>".
              return direction(std::stod(text.substr(2)));
            },
    });
  }

  CacheLookupResult check(const std::string& query, const std::string& model = "m", int64_t depth = 1,
                          bool bypass = false) {
    return service->check({.query = query, .model = model, .context_depth = depth, .bypass = bypass});
  }
  Json store(const std::string& query, const std::string& answer, const std::string& model = "m",
             int64_t depth = 1, int64_t ttl = 3600) {
    return service->store_response({.query = query,
                                    .response_text = answer,
                                    .model = model,
                                    .context_depth = depth,
                                    .ttl_seconds = ttl});
  }
  // The totals come from the memory store's stats, so they show what the service recorded through
  // the runtime store rather than what the test observed.
  std::pair<int64_t, int64_t> counters() {
    auto stats = memories->get_cache_stats();
    return {stats.hit_count, stats.miss_count};
  }

  testing::TempDir dir;
  SettingsPtr settings;
  std::shared_ptr<SqliteMemoryStore> memories;
  std::shared_ptr<SqliteVectorStore> vectors;
  std::unique_ptr<CacheService> service;
  int embed_calls = 0;
};

TEST_F(SemanticCacheSqliteTest, StoredAnswerIsFoundByMeaningAndCounted) {
  Json stored = store("q:0.0", "run ctest");
  // The embedding id reported on store is the entry id itself, so the vector row and the metadata
  // row share one key.
  EXPECT_EQ(stored["embedding_id"], stored["id"]);

  auto first = check("q:0.1");  // cos(0.1) = 0.995, above the default 0.85
  ASSERT_TRUE(first.hit);
  EXPECT_EQ(first.entry->id, stored["id"]);
  EXPECT_EQ(first.entry->response_text, "run ctest");
  EXPECT_EQ(first.entry->query_text, "q:0.0");
  // hit_count is read before this hit is added: the first lookup sees 0 and the next lookup of the
  // same entry sees 1.
  EXPECT_EQ(first.entry->hit_count, 0);
  EXPECT_NEAR(*first.similarity, std::cos(0.1), 1e-6);
  EXPECT_EQ(first.similarity, first.entry->similarity);
  EXPECT_TRUE(first.entry->created_at.ends_with("Z")) << first.entry->created_at;
  // The row was written without an embedding id.
  EXPECT_FALSE(first.entry->embedding_id);

  auto second = check("q:0.0");
  ASSERT_TRUE(second.hit);
  EXPECT_EQ(second.entry->hit_count, 1);

  auto far = check("q:1.0");  // cos(1.0) = 0.54
  EXPECT_FALSE(far.hit);
  // Two hits come from the near queries and one miss from the far query.
  EXPECT_EQ(counters(), std::make_pair(int64_t{2}, int64_t{1}));
}

TEST_F(SemanticCacheSqliteTest, ModelAndContextDepthMustMatch) {
  store("q:0.0", "answer", "model-a", 2);
  EXPECT_FALSE(check("q:0.0", "model-b", 2).hit);
  EXPECT_FALSE(check("q:0.0", "model-a", 1).hit);
  EXPECT_TRUE(check("q:0.0", "model-a", 2).hit);
  // A lookup with an identical vector but a different model or depth is still a miss, and each of
  // those misses is counted.
  EXPECT_EQ(counters(), std::make_pair(int64_t{1}, int64_t{2}));
}

TEST_F(SemanticCacheSqliteTest, ExpiredAnswersAreNeverServed) {
  // A TTL of zero and a negative TTL are both treated as already expired, so the single check
  // below finds nothing and counts one miss.
  store("q:0.0", "stale", "m", 1, 0);
  store("q:0.05", "also stale", "m", 1, -60);
  EXPECT_FALSE(check("q:0.0").hit);
  EXPECT_EQ(counters(), std::make_pair(int64_t{0}, int64_t{1}));
}

TEST_F(SemanticCacheSqliteTest, StoringAQueryAgainKeepsItsEntry) {
  Json first = store("q:0.0", "old answer");
  ASSERT_TRUE(check("q:0.0").hit);
  // Storing the same query text again keeps the entry id and replaces the answer, and the hit
  // count carries over.
  Json second = store("q:0.0", "new answer");
  EXPECT_EQ(second["id"], first["id"]);
  auto found = check("q:0.0");
  ASSERT_TRUE(found.hit);
  EXPECT_EQ(found.entry->response_text, "new answer");
  EXPECT_EQ(found.entry->hit_count, 1);  // the hit from before the second store
}

TEST_F(SemanticCacheSqliteTest, BypassedChecksCountNothing) {
  store("q:0.0", "answer");
  int before = embed_calls;
  // A bypassed check neither embeds the query nor records a hit or a miss.
  auto result = check("q:0.0", "m", 1, true);
  EXPECT_FALSE(result.hit);
  EXPECT_EQ(embed_calls, before);
  EXPECT_EQ(counters(), std::make_pair(int64_t{0}, int64_t{0}));
}

}  // namespace
}  // namespace mnemix

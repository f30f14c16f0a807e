// The vector-store contract suite: the same cases against the embedded pair (SQLite memory store and
// sqlite-vec index) and the container pair (PostgreSQL memory store and Qdrant, here the in-memory stand-in,
// or the real server named by MNEMIX_TEST_QDRANT_URL). Each memory's row and vector are written as the memory
// write writes them: the row through the memory store, the vector with the record's payload.
#include <gtest/gtest.h>

#include <cmath>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/isotime.hpp"
#include "contracts/memory_payload.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "services/qdrant/qdrant_store.hpp"
#include "store_factory.hpp"
#include "tools/qdrant/standin.hpp"

namespace mnemix::contract_test {
namespace {

struct SqlitePair {
  static constexpr bool needs_postgres = false;
  SqliteFactory memories;
  // Declared after `memories`, so the factory and its temporary directory already exist when this
  // initializer runs; the memory store and the vector store are both built from this one settings
  // object.
  SettingsPtr settings = memories.make_settings();
  std::unique_ptr<MemoryStoreContract> memory_store() { return memories.make(settings); }
  std::unique_ptr<VectorStoreContract> vector_store() {
    // The sqlite-vec index is built from the same settings as the memory store, so both work on
    // the factory's temporary data directory.
    return std::make_unique<SqliteVectorStore>(settings);
  }
};

struct ContainerPair {
  static constexpr bool needs_postgres = true;
  PostgresFactory memories;
  qdrant_standin::QdrantStandin standin;
  // Members are built in declaration order, so `memories` has already created its PostgreSQL
  // database and `make_settings` can copy its URL into the settings.
  SettingsPtr settings = memories.make_settings();
  ContainerPair() {
    const char* real = std::getenv("MNEMIX_TEST_QDRANT_URL");
    if (real && *real) {
      settings->qdrant_url = real;
    } else {
      standin.start();
      settings->qdrant_url = standin.base_url();
    }
  }
  std::unique_ptr<MemoryStoreContract> memory_store() { return memories.make(settings); }
  std::unique_ptr<VectorStoreContract> vector_store() {
    return std::make_unique<QdrantMemoryStore>(settings);
  }
};

// Divides each component by the Euclidean length, e.g. along(0, 1.0) = (1, 1, 0, …) becomes
// (0.7071, 0.7071, 0, …). Comparing unit(want) with unit(got) makes a check hold whether or not a
// store keeps the vector at its written length.
Embedding unit(Embedding v) {
  double n = 0;
  for (double x : v) n += x * x;
  for (double& x : v) x /= std::sqrt(n);
  return v;
}

// A 768-wide vector along axis `a`, tilted towards axis `a + 1`.
Embedding along(int a, double tilt = 0.0, int64_t width = 768) {
  // Axis a + 1 is written too, so `a` must be at most width − 2. Against along(0), along(0, 0.2)
  // has cosine 1/√1.04 ≈ 0.981, along(0, 0.5) ≈ 0.894 and along(0, 1.0) ≈ 0.707; the tests below
  // rely on this order.
  Embedding v(static_cast<size_t>(width), 0.0);
  v[static_cast<size_t>(a)] = 1.0;
  v[static_cast<size_t>(a + 1)] = tilt;
  return v;
}

template <typename Pair>
class VectorContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if constexpr (Pair::needs_postgres) MNEMIX_REQUIRE_POSTGRES();
    memories = pair.memory_store();
    vectors = pair.vector_store();
  }
  void TearDown() override {
    if (vectors) vectors->close();
    if (memories) memories->close();
  }
  // Row and vector of memory n, as the memory write stores them.
  StoredMemoryRecord write(int n, Embedding vector, std::string project = P1, std::string type = "fact",
                           std::vector<std::string> tags = {}) {
    StoredMemoryRecord m = memory(n);
    m.project_id = project;
    m.memory_type = type;
    m.tags = tags;
    // The row goes in first, then the vector, whose payload is built from the same record and its
    // archive flag, so the vector-side filters see the same project, type and tags as the row.
    memories->insert_memory(m);
    vectors->upsert_memory_embedding(
        {.memory_id = m.id, .vector = std::move(vector), .payload = memory_vector_payload(m, m.is_archived)});
    return m;
  }
  std::vector<std::string> ids(const std::vector<VectorHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  }

  Pair pair;
  std::unique_ptr<MemoryStoreContract> memories;
  std::unique_ptr<VectorStoreContract> vectors;
};

using Pairs = ::testing::Types<SqlitePair, ContainerPair>;
TYPED_TEST_SUITE(VectorContractTest, Pairs);

TYPED_TEST(VectorContractTest, VectorsWrittenReplacedReadBackAndDeleted) {
  this->memories->resolve_project_id("p1");
  this->write(1, along(0, 1.0));
  this->write(2, along(2));
  // Memory 1 was written as (1, 1, 0, …); its direction is compared component by component within
  // 1e-6.
  auto back = this->vectors->get_memory_embedding(id(1));
  ASSERT_TRUE(back);
  Embedding want = unit(along(0, 1.0)), got = unit(*back);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6);
  // Upserting an existing memory id replaces its vector, so the count below stays at 2 and axis 4
  // now carries the whole length.
  this->vectors->upsert_memory_embedding(
      {.memory_id = id(1), .vector = along(4), .payload = memory_vector_payload(memory(1), false)});
  EXPECT_NEAR(unit(*this->vectors->get_memory_embedding(id(1)))[4], 1.0, 1e-6);
  EXPECT_FALSE(this->vectors->get_memory_embedding(id(3)));
  EXPECT_TRUE(this->vectors->has_memory_embedding(id(2)));
  EXPECT_EQ(this->vectors->count_vectors(), 2);
  // Id 9 was never written; deleting it alongside id 2 removes only the one vector that exists,
  // leaving a count of 1.
  this->vectors->delete_memory_embeddings({id(2), id(9)});
  EXPECT_EQ(this->vectors->count_vectors(), 1);
  EXPECT_FALSE(this->vectors->get_memory_embedding(id(2)));
  EXPECT_EQ(this->vectors->memory_embedding_width(), 768);
  // A vector of another width is refused (each store with its own error).
  EXPECT_ANY_THROW(this->vectors->upsert_memory_embedding({.memory_id = id(5), .vector = along(0, 0, 767)}));
}

TYPED_TEST(VectorContractTest, FilteredSearchAndNeighbours) {
  // Cosines to along(0) are 1.0, 0.981, 0.894 and 0.707 for memories 1 to 4, so every expected
  // list below is in that descending order, minus what the filter drops.
  this->write(1, along(0), P1, "fact", {"deploy"});
  this->write(2, along(0, 0.2), P1, "error", {"db"});
  this->write(3, along(0, 0.5), P2, "fact", {"deploy"});
  this->write(4, along(0, 1.0), P1, "fact", {});
  // Archiving touches both stores: the row through the memory store and the vector's payload flag,
  // which the is_archived filter below reads.
  this->memories->archive_memory(id(4), "2026-02-01T00:00:00Z");
  this->vectors->mark_memory_archived(id(4));
  using C = VectorCondition;
  struct Case {
    std::optional<VectorFilter> filter;
    std::vector<int> expected;
  };
  // An absent filter returns all four; P1 drops memory 3; fact and not archived keeps 1 and 3,
  // dropping 2 (an error) and 4 (archived); the deploy tag keeps 1 and 3.
  const Case cases[] = {
      {std::nullopt, {1, 2, 3, 4}},
      {VectorFilter{C::equals("project_id", P1)}, {1, 2, 4}},
      {VectorFilter{C::equals("memory_type", "fact"), C::equals("is_archived", false)}, {1, 3}},
      {VectorFilter{C::any_of("tags", {"deploy"})}, {1, 3}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (int n : c.expected) want.push_back(id(n));
    EXPECT_EQ(this->ids(this->vectors->search_memory_embeddings(
                  {.vector = along(0), .limit = 10, .query_filter = c.filter})),
              want);
  }
  // Neighbours: never the memory itself, none below the threshold, at most the limit, none without a vector.
  EXPECT_EQ(this->ids(this->vectors->find_similar({.memory_id = id(1), .limit = 5, .threshold = 0.85})),
            (std::vector<std::string>{id(2), id(3)}));
  // With threshold 0.85, memory 4 (cosine 0.707) is cut while 3 from another project stays; with
  // limit 1 only the nearest, memory 2 at 0.981, remains.
  EXPECT_EQ(this->ids(this->vectors->find_similar({.memory_id = id(1), .limit = 1, .threshold = 0.0})),
            (std::vector<std::string>{id(2)}));
  EXPECT_TRUE(this->vectors->find_similar({.memory_id = id(7), .limit = 5, .threshold = 0.0}).empty());
}

TYPED_TEST(VectorContractTest, CacheSearchAtTheExpiryBoundaryAcrossModelsAndDepths) {
  const TimePoint now = parse_iso8601_utc("2030-05-01T12:00:00Z");
  // Each entry writes the cache row first and then its vector under the id the row store returns;
  // the payload carries the model, depth and expiry, both as text and as epoch seconds.
  auto entry = [&](const char* hash, const char* model, int64_t depth, TimePoint expires, Embedding vector) {
    CacheEntryRow row{.id = uuid4(),
                      .query_hash = hash,
                      .query_text = "q",
                      .response_text = "{}",
                      .model = model,
                      .context_depth = depth,
                      .created_at = "2030-05-01T00:00:00Z",
                      .expires_at = format_iso8601(expires)};
    std::string entry_id = this->memories->upsert_cache_entry(row);
    this->vectors->upsert_cache_embedding({.entry_id = entry_id,
                                           .vector = std::move(vector),
                                           .payload = Json{{"query_hash", hash},
                                                           {"model", model},
                                                           {"context_depth", depth},
                                                           {"expires_at", row.expires_at},
                                                           {"expires_at_ts", to_epoch_seconds(expires)}}});
    return entry_id;
  };
  // The exact boundary differs (inclusive in Qdrant, exclusive locally): each store's own tests hold it.
  std::string at_now = entry("h1", "recall:m", 1, now + std::chrono::seconds(1), along(0));
  entry("h2", "recall:m", 1, now - std::chrono::seconds(1), along(0));
  entry("h3", "recall:other", 1, now + std::chrono::hours(1), along(0));
  entry("h4", "recall:m", 2, now + std::chrono::hours(1), along(0));
  // along(0, 0.1) has cosine 1/√1.01 ≈ 0.995 to the query, above the 0.9 threshold. h2 is expired,
  // h3 has another model and h4 another depth, so only h1 and h5 match, in that order of
  // similarity.
  std::string near = entry("h5", "recall:m", 1, now + std::chrono::hours(1), along(0, 0.1));
  auto hits = this->vectors->search_cache(
      {.vector = along(0), .threshold = 0.9, .model = "recall:m", .context_depth = 1, .now = now});
  std::vector<std::string> found;
  for (const auto& h : hits) found.push_back(h.id);
  EXPECT_EQ(found, (std::vector<std::string>{at_now, near}));
  // No entry was written at depth 3, so a search at that depth finds nothing even though every
  // vector is close.
  EXPECT_TRUE(
      this->vectors
          ->search_cache(
              {.vector = along(0), .threshold = 0.9, .model = "recall:m", .context_depth = 3, .now = now})
          .empty());
}

TYPED_TEST(VectorContractTest, ModelGuardMigrationAndBothRollbacks) {
  std::vector<StoredMemoryRecord> set;
  for (int n = 1; n <= 3; ++n) set.push_back(this->write(n, along(n)));
  this->vectors->observe_embed_model("model-a");
  EXPECT_EQ(this->vectors->recorded_embed_model(), "model-a");
  // A differing model is refused, and every search keeps throwing until a matching model is
  // observed again.
  EXPECT_THROW(this->vectors->observe_embed_model("model-b"), EmbedModelMismatch);
  EXPECT_THROW(this->vectors->search_memory_embeddings({.vector = along(0), .limit = 3}), EmbedModelMismatch);
  this->vectors->observe_embed_model("Model-A");  // the same identity ends the refusal
  EXPECT_NO_THROW(this->vectors->search_memory_embeddings({.vector = along(0), .limit = 3}));

  // The verification callback hands back the same set, so the migration sees the memories as
  // unchanged since it began.
  auto reread = [&] { return set; };
  // A 16-wide one-hot vector at the text's length modulo 16, deliberately of another width than
  // the 768 the index held.
  auto narrow = [](const std::string& text) {
    Embedding v(16, 0.0);
    v[text.size() % 16] = 1.0;
    return v;
  };
  // Migrating re-embeds each of the three memories with `narrow`; the result reports the new
  // model, its width and the number of vectors written.
  Json migrated = this->vectors->migrate_embedding_index(
      {.model_id = "model-b", .embed = narrow, .memories = set, .verify_current_memories = reread});
  EXPECT_EQ(migrated["modelId"], "model-b");
  EXPECT_EQ(migrated["dimensions"], 16);
  EXPECT_EQ(migrated["vectorCount"], 3);
  EXPECT_EQ(this->vectors->memory_embedding_width(), 16);
  EXPECT_EQ(this->vectors->search_memory_embeddings({.vector = narrow("x"), .limit = 5}).size(), 3u);

  // Back to the first model by re-embedding with its function.
  auto wide = [](const std::string& text) { return along(static_cast<int>(text.size() % 700)); };
  // Without a model id, rollback returns to the recorded first model, re-embedding every memory
  // with `wide` at 768 dimensions.
  Json reembedded = this->vectors->rollback_embedding_migration(
      {.embed = wide, .memories = set, .verify_current_memories = reread});
  EXPECT_EQ(reembedded["modelId"], "model-a");
  EXPECT_EQ(reembedded["dimensions"], 768);
  EXPECT_EQ(this->vectors->memory_embedding_width(), 768);

  // Forward once more, then back by switching to the kept index (no embed function, memories unchanged).
  this->vectors->migrate_embedding_index({.model_id = "model-b", .embed = narrow, .memories = set});
  Json back = this->vectors->rollback_embedding_migration({.memories = set});
  EXPECT_EQ(back["modelId"], "model-a");
  EXPECT_EQ(back["dimensions"], 768);
  EXPECT_EQ(this->vectors->memory_embedding_width(), 768);
  // After switching back to the kept index, a 768-wide query again finds all three memories.
  EXPECT_EQ(this->vectors->search_memory_embeddings({.vector = along(0), .limit = 5}).size(), 3u);
}

}  // namespace
}  // namespace mnemix::contract_test

/*
 * Checks SemanticCacheRuntimeStore against two scripted stores. ScriptedVectorStore returns a
 * fixed candidate list, logs each search and upsert, and can be made to throw. MapMetadataStore
 * keeps rows in a map keyed by id, logs every read, increment, lookup and upsert, and returns an
 * existing id when it already holds the query hash. search_similar asks the vector store once and
 * then reads candidates in list order until it finds a row that exists and has not expired.
 * insert_entry takes query_embedding out of the entry JSON, writes the metadata row, and then
 * upserts the vector under the id the metadata store returned.
 */
#include "services/cache/runtime_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/isotime.hpp"
#include "support/time_zone.hpp"

namespace mnemix {
namespace {

using namespace std::chrono;

// The vector store answers a fixed candidate list; the metadata store holds rows in a map and notes every
// read, so the order and the stopping point of a lookup can be checked.
class ScriptedVectorStore : public SemanticCacheVectorStore {
 public:
  // The options are ignored, so the order of this list alone decides the order in which the
  // runtime store reads rows.
  std::vector<CacheVectorHit> search_cache(const CacheSearchOptions& options) override {
    searches.push_back(options);
    return candidates;
  }
  void upsert_cache_embedding(const CacheEmbeddingUpsert& upsert) override {
    // Throwing before anything is recorded lets a test see that the row was written while no
    // vector was.
    if (fail_upsert) throw std::runtime_error("vector store is down");
    upserts.push_back(upsert);
  }
  std::vector<CacheVectorHit> candidates;
  std::vector<CacheSearchOptions> searches;
  std::vector<CacheEmbeddingUpsert> upserts;
  bool fail_upsert = false;
};

class MapMetadataStore : public SemanticCacheMetadataStore {
 public:
  std::optional<CacheEntryRow> fetch_cache_entry(std::string_view entry_id) override {
    reads.emplace_back(entry_id);
    auto it = rows.find(std::string(entry_id));
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  void increment_cache_hit_count(std::string_view entry_id) override { increments.emplace_back(entry_id); }
  void record_cache_lookup(const CacheLookupOptions& options) override { lookups.push_back(options); }
  std::string upsert_cache_entry(const CacheEntryRow& entry) override {
    upserted.push_back(entry);
    // A query hash acts as a unique key here: an entry with a known hash returns the earlier id
    // and leaves the map unchanged, although the attempt is still logged in upserted.
    for (const auto& [id, row] : rows)
      if (row.query_hash == entry.query_hash) return id;
    rows[entry.id] = entry;
    return entry.id;
  }
  std::map<std::string, CacheEntryRow> rows;
  std::vector<std::string> reads;
  std::vector<std::string> increments;
  std::vector<CacheLookupOptions> lookups;
  std::vector<CacheEntryRow> upserted;
};

// A fixed instant makes expiry comparisons exact to the microsecond.
const TimePoint NOW = parse_iso8601_utc("2026-03-02T12:00:00Z");

class RuntimeStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<MapMetadataStore> rows = std::make_shared<MapMetadataStore>();
  std::shared_ptr<ScriptedVectorStore> vectors = std::make_shared<ScriptedVectorStore>();
  SemanticCacheRuntimeStore store{{.metadata_store = rows, .vector_store = vectors}};

  void add_row(const std::string& id, const std::string& expires_at,
               std::optional<std::string> embedding_id = {}) {
    // Depth 2 and hit_count 7 differ from the defaults, so a returned result can be checked field
    // by field against its row.
    rows->rows[id] = CacheEntryRow{.id = id,
                                   .query_hash = "hash-" + id,
                                   .query_text = "q " + id,
                                   .response_text = "answer " + id,
                                   .embedding_id = std::move(embedding_id),
                                   .model = "m",
                                   .context_depth = 2,
                                   .hit_count = 7,
                                   .created_at = "2026-03-01T08:00:00Z",
                                   .expires_at = expires_at};
  }
  // The threshold, model, depth and time are passed straight through to the vector search, and the
  // first test checks that they arrive unchanged.
  std::optional<CachedQueryResult> search() {
    return store.search_similar(
        {.vector = {0.1, 0.2}, .threshold = 0.8, .model = "m", .context_depth = 2, .now = NOW});
  }
  // created_at uses a +00:00 offset and embedding_id is null; tests add query_embedding themselves
  // where they need it.
  static Json entry_map(const std::string& id, const std::string& expires_at) {
    Json e = Json::object();
    e["id"] = id;
    e["query_hash"] = "hash";
    e["query_text"] = "q";
    e["response_text"] = "a";
    e["embedding_id"] = nullptr;
    e["model"] = "m";
    e["context_depth"] = 3;
    e["hit_count"] = 0;
    e["created_at"] = "2026-03-02T11:00:00+00:00";
    e["expires_at"] = expires_at;
    return e;
  }
};

TEST_F(RuntimeStoreTest, NoCandidatesReadsNoRow) {
  EXPECT_FALSE(search());
  EXPECT_TRUE(rows->reads.empty());
  ASSERT_EQ(vectors->searches.size(), 1u);
  const auto& s = vectors->searches[0];
  EXPECT_EQ(s.vector, (Embedding{0.1, 0.2}));
  EXPECT_EQ(s.threshold, 0.8);
  EXPECT_EQ(s.model, "m");
  EXPECT_EQ(s.context_depth, 2);
  EXPECT_EQ(s.now, NOW);
  // The runtime store asks for at most 5 candidates, a limit the caller never passes.
  EXPECT_EQ(s.limit, 5);
}

TEST_F(RuntimeStoreTest, SkipsMissingRowsAndServesTheNextWithItsOwnSimilarity) {
  add_row("b", "2026-03-03T00:00:00Z", "b");
  // "a" has no row, so it is read and skipped. The result then carries b's own similarity of 0.91,
  // not the 0.99 of the skipped candidate.
  vectors->candidates = {{"a", 0.99}, {"b", 0.91}};
  auto found = search();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (CachedQueryResult{.id = "b",
                                       .query_hash = "hash-b",
                                       .query_text = "q b",
                                       .response_text = "answer b",
                                       .model = "m",
                                       .context_depth = 2,
                                       .hit_count = 7,
                                       .created_at = "2026-03-01T08:00:00Z",
                                       .expires_at = "2026-03-03T00:00:00Z",
                                       .similarity = 0.91,
                                       .embedding_id = "b"}));
  EXPECT_EQ(rows->reads, (std::vector<std::string>{"a", "b"}));
}

TEST_F(RuntimeStoreTest, ExpiryAtNowIsSkippedOneMicrosecondLaterIsServed) {
  // An expiry must fall strictly after now: one equal to NOW is skipped, and one a microsecond
  // later is served.
  add_row("at-now", "2026-03-02T12:00:00Z");
  add_row("later", "2026-03-02T12:00:00.000001Z");
  vectors->candidates = {{"at-now", 0.95}, {"later", 0.9}};
  auto found = search();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "later");
}

TEST_F(RuntimeStoreTest, StopsAtTheFirstValidCandidate) {
  add_row("x1", "2026-03-01T00:00:00Z");
  // The offset is applied before comparing, so 13:00 at +02:00 is 11:00 UTC, an hour before NOW.
  add_row("x2", "2026-03-02T13:00:00+02:00");  // 11:00 UTC: expired
  add_row("ok", "2026-03-02T12:30:00");        // no offset: UTC, still valid
  add_row("never", "2026-03-09T00:00:00Z");
  vectors->candidates = {{"x1", 0.99}, {"x2", 0.98}, {"ok", 0.97}, {"never", 0.96}};
  auto found = search();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "ok");
  // "never" is not read, because the search stops at the first row that is present and unexpired.
  EXPECT_EQ(rows->reads, (std::vector<std::string>{"x1", "x2", "ok"}));
}

TEST_F(RuntimeStoreTest, EmptyEmbeddingIdIsNoneAndTimesStayAsStored) {
  // An empty stored embedding id comes back as no id, and created_at is returned as the stored
  // text without reformatting.
  add_row("e", "2026-03-03T00:00:00Z", "");
  vectors->candidates = {{"e", 0.9}};
  auto found = search();
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->embedding_id);
  EXPECT_EQ(found->created_at, "2026-03-01T08:00:00Z");
}

TEST_F(RuntimeStoreTest, UnreadableExpiryFailsTheLookup) {
  add_row("bad", "next tuesday");
  vectors->candidates = {{"bad", 0.9}};
  // An expiry that cannot be parsed throws invalid_argument out of search_similar instead of
  // skipping the candidate.
  EXPECT_THROW(search(), std::invalid_argument);
}

TEST_F(RuntimeStoreTest, CountersGoToTheMetadataStore) {
  store.increment_hit_count("e-1");
  // record_lookup forwards the hit flag and passes the time on as happened_at.
  store.record_lookup({.hit = true, .now = NOW});
  store.record_lookup({.hit = false, .now = NOW + seconds(1)});
  EXPECT_EQ(rows->increments, std::vector<std::string>{"e-1"});
  ASSERT_EQ(rows->lookups.size(), 2u);
  EXPECT_TRUE(rows->lookups[0].hit);
  EXPECT_EQ(rows->lookups[0].happened_at, NOW);
  EXPECT_FALSE(rows->lookups[1].hit);
}

TEST_F(RuntimeStoreTest, InsertWritesTheRowThenTheVectorWithItsPayload) {
  Json e = entry_map("new", "2026-03-02T12:00:00.250000+00:00");
  // Integer and floating elements are both read as doubles, so 1 becomes 1.0.
  e["query_embedding"] = Json::array({0.5, 1});
  EXPECT_EQ(store.insert_entry(e), "new");
  // insert_entry removes query_embedding from the caller's JSON, so the metadata row never carries
  // the vector.
  EXPECT_FALSE(e.contains("query_embedding"));
  ASSERT_EQ(rows->upserted.size(), 1u);
  EXPECT_EQ(rows->upserted[0].expires_at, "2026-03-02T12:00:00.250000+00:00");
  ASSERT_EQ(vectors->upserts.size(), 1u);
  EXPECT_EQ(vectors->upserts[0].entry_id, "new");
  EXPECT_EQ(vectors->upserts[0].vector, (Embedding{0.5, 1.0}));
  // The payload holds the fields a search filters on, plus expires_at_ts: the expiry in epoch
  // seconds with the .250000 microseconds kept as a .25 fraction. The expiry text stays exactly as
  // written.
  EXPECT_EQ(dump_json(vectors->upserts[0].payload),
            R"({"query_hash": "hash", "model": "m", "context_depth": 3, )"
            R"("expires_at": "2026-03-02T12:00:00.250000+00:00", "expires_at_ts": 1772452800.25})");
}

TEST_F(RuntimeStoreTest, ExpiryStampOfEveryForm) {
  // All three forms name the same instant: Z, no offset (read as UTC), and +02:00 two hours ahead.
  // Each yields the same expires_at_ts, while the text is kept as given.
  for (const char* text : {"2026-03-02T12:00:00Z", "2026-03-02T12:00:00", "2026-03-02T14:00:00+02:00"}) {
    vectors->upserts.clear();
    // Every entry here has the same query hash, so a leftover row would make the store return the
    // old id.
    rows->rows.clear();
    Json e = entry_map("id", text);
    e["query_embedding"] = Json::array({1.0});
    store.insert_entry(e);
    ASSERT_EQ(vectors->upserts.size(), 1u);
    EXPECT_EQ(vectors->upserts[0].payload["expires_at_ts"].get<double>(), 1772452800.0) << text;
    EXPECT_EQ(vectors->upserts[0].payload["expires_at"], text);
  }
}

TEST_F(RuntimeStoreTest, WithoutEmbeddingOnlyTheRowIsWritten) {
  Json absent = entry_map("a", "2026-03-03T00:00:00Z");
  EXPECT_EQ(store.insert_entry(absent), "a");
  Json null_one = entry_map("b", "2026-03-03T00:00:00Z");
  // A different hash keeps "b" from being folded into the row for "a".
  null_one["query_hash"] = "other";
  // A null embedding is handled like an absent one: it is removed and no vector is written.
  null_one["query_embedding"] = nullptr;
  EXPECT_EQ(store.insert_entry(null_one), "b");
  EXPECT_FALSE(null_one.contains("query_embedding"));
  EXPECT_EQ(rows->upserted.size(), 2u);
  EXPECT_TRUE(vectors->upserts.empty());
}

TEST_F(RuntimeStoreTest, StoredHashKeepsItsIdForRowAndVector) {
  rows->rows["old"] = CacheEntryRow{.id = "old",
                                    .query_hash = "hash",
                                    .query_text = "q",
                                    .response_text = "before",
                                    .embedding_id = std::nullopt,
                                    .model = "m",
                                    .context_depth = 3,
                                    .created_at = "2026-03-01T00:00:00Z",
                                    .expires_at = "2026-03-02T00:00:00Z"};
  Json e = entry_map("fresh", "2026-03-03T00:00:00Z");
  e["query_embedding"] = Json::array({1.0});
  // The id returned by the metadata store wins over the entry's own id, so the vector is written
  // under "old".
  EXPECT_EQ(store.insert_entry(e), "old");
  ASSERT_EQ(vectors->upserts.size(), 1u);
  EXPECT_EQ(vectors->upserts[0].entry_id, "old");
}

TEST_F(RuntimeStoreTest, MalformedEntriesWriteNothing) {
  Json bad_vector = entry_map("a", "2026-03-03T00:00:00Z");
  bad_vector["query_embedding"] = "not a vector";
  // Even a failed vector parse removes query_embedding from the entry.
  EXPECT_THROW(store.insert_entry(bad_vector), std::invalid_argument);
  EXPECT_FALSE(bad_vector.contains("query_embedding"));
  Json bad_time = entry_map("b", "soon");
  bad_time["query_embedding"] = Json::array({1.0});
  EXPECT_THROW(store.insert_entry(bad_time), std::invalid_argument);
  // Neither a bad vector nor a bad expiry lets anything reach either store.
  EXPECT_TRUE(rows->upserted.empty());
  EXPECT_TRUE(vectors->upserts.empty());
}

TEST_F(RuntimeStoreTest, AFailedVectorWriteLeavesTheRow) {
  vectors->fail_upsert = true;
  Json e = entry_map("a", "2026-03-03T00:00:00Z");
  e["query_embedding"] = Json::array({1.0});
  // The row is written first, so a failing vector write leaves it in place and the error
  // propagates.
  EXPECT_THROW(store.insert_entry(e), std::runtime_error);
  EXPECT_TRUE(rows->rows.contains("a"));
}

TEST(ParseIsoTimestamp, NaiveIsUtcWhateverTheHostZone) {
  TimePoint naive;
  {
    // ScopedTimeZone changes the host zone only inside this block, and a timestamp with no offset
    // still parses as UTC.
    testing::ScopedTimeZone tokyo("Asia/Tokyo");
    naive = parse_iso_timestamp("2026-03-02T12:00:00");
  }
  EXPECT_EQ(naive, parse_iso_timestamp("2026-03-02T12:00:00Z"));
  EXPECT_EQ(parse_iso_timestamp("2026-03-02T14:00:00+02:00"), naive);
  // A date followed by a space and a word is rejected with invalid_argument.
  EXPECT_THROW(parse_iso_timestamp("2026-03-02 noon"), std::invalid_argument);
}

TEST(SemanticCacheRuntimeStore, NeedsBothStores) {
  // Leaving out either store makes construction throw.
  EXPECT_THROW(SemanticCacheRuntimeStore({.vector_store = std::make_shared<ScriptedVectorStore>()}),
               std::invalid_argument);
  EXPECT_THROW(SemanticCacheRuntimeStore({.metadata_store = std::make_shared<MapMetadataStore>()}),
               std::invalid_argument);
}

}  // namespace
}  // namespace mnemix

// Memory search with metadata filters, cache search, neighbours, and vectors without a direction.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace mnemix::testing {
namespace {

// Memory search tests on vectors eight wide, where each memory normally has both a row in the
// memory store and a vector, so metadata filters have rows to match.
class LitevectorsMemorySearch : public VectorStoreTest {
 protected:
  // Recording width 8 before the store first opens lets the tables take the short vectors built by
  // axis and at_cosine.
  void SetUp() override { set_meta("embedding_dimensions", "8"); }
  // Returns only the hit ids in rank order, so each case checks the order as well as the set.
  std::vector<std::string> search(const Embedding& v, int64_t limit, std::optional<VectorFilter> filter) {
    return ids_of(
        store().search_memory_embeddings({.vector = v, .limit = limit, .query_filter = std::move(filter)}));
  }
  // A memory with a vector at the given cosine from the first axis.
  void memory(MemoryRowSpec spec, double cosine) {
    // The memory row is added before its vector; a vector alone has no row and is dropped from
    // results, as VectorsWithoutAMemoryRowAreDropped shows.
    add_memory(spec);
    upsert(spec.id, at_cosine(cosine));
  }
};

TEST_F(LitevectorsMemorySearch, BestFirstWithSimilarityOneMinusCosineDistance) {
  memory({.id = "far"}, 0.2);
  memory({.id = "near"}, 0.9);
  memory({.id = "same"}, 1.0);
  // Three candidates against a limit of 2, so the farthest, at cosine 0.2, is cut.
  auto hits = store().search_memory_embeddings({.vector = axis(0), .limit = 2, .query_filter = std::nullopt});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "same");
  // Similarity is one minus cosine distance: an identical direction scores 1.0, and the vector at
  // cosine 0.9 scores 0.9.
  EXPECT_NEAR(hits[0].similarity, 1.0, 1e-6);
  EXPECT_EQ(hits[1].id, "near");
  EXPECT_NEAR(hits[1].similarity, 0.9, 1e-6);
  // A limit of zero gives an empty result rather than an error or every vector.
  EXPECT_TRUE(search(axis(0), 0, std::nullopt).empty());
}

TEST_F(LitevectorsMemorySearch, EachFilterConditionSelectsTheMatchingMemories) {
  const std::string p1 = "11111111-1111-4111-8111-111111111111";
  // The four memories rank a, b, c, d by cosine, and their fields are set so that each filter case
  // below picks a different subset.
  memory({.id = "a",
          .memory_type = "decision",
          .project_id = p1,
          .source_agent = "codex",
          .importance = 0.5,
          .tags = {"beta", "gamma"},
          .created_at = "2024-12-31T22:00:00.000000"},
         0.99);
  // b has no project, no agent and an importance just under 0.5, so it fails the inclusive
  // importance bound.
  memory({.id = "b",
          .memory_type = "fact",
          .importance = 0.49,
          .tags = {},
          .created_at = "2025-01-31T00:00:00.000000"},
         0.98);
  // c is created one microsecond after b, which puts it just past the inclusive date-only upper
  // bound below. It is also the only archived memory, and its tag is the capitalised Alpha.
  memory({.id = "c",
          .memory_type = "decision",
          .project_id = p1,
          .importance = 0.9,
          .tags = {"Alpha"},
          .created_at = "2025-01-31T00:00:00.000001",
          .is_archived = true},
         0.97);
  // d is created one microsecond before a. A lower bound given at +02:00 therefore lands exactly
  // on a, which passes, and d falls just outside.
  memory({.id = "d",
          .source_agent = "codex",
          .importance = 1.0,
          .tags = {"alpha"},
          .created_at = "2024-12-31T21:59:59.999999"},
         0.96);

  struct Case {
    std::string name;
    VectorFilter filter;
    std::vector<std::string> expected;
  };
  // Rules shown by the cases: equality and range bounds are inclusive, time offsets are turned
  // into UTC before comparing, a null or absent bound leaves that side open, and any_of matches
  // tags case-sensitively. An empty any_of list or an unknown key adds no condition, and every
  // condition must hold.
  const std::vector<Case> cases = {
      {"not archived", {VectorCondition::equals("is_archived", false)}, {"a", "b", "d"}},
      {"archived", {VectorCondition::equals("is_archived", true)}, {"c"}},
      {"type", {VectorCondition::equals("memory_type", "decision")}, {"a", "c"}},
      {"project", {VectorCondition::equals("project_id", p1)}, {"a", "c"}},
      {"agent", {VectorCondition::equals("source_agent", "codex")}, {"a", "d"}},
      {"importance inclusive", {VectorCondition::range("importance", 0.5, std::nullopt)}, {"a", "c", "d"}},
      {"dates with offset, inclusive",
       {VectorCondition::range("created_at", "2025-01-01T00:00:00+02:00", "2025-01-31")},
       {"a", "b"}},
      {"Z and +00:00 agree",
       {VectorCondition::range("created_at", "2024-12-31T22:00:00Z", "2025-01-31T00:00:00+00:00")},
       {"a", "b"}},
      {"lower bound only",
       {VectorCondition::range("created_at", "2025-01-31T00:00:00Z", Json(nullptr))},
       {"b", "c"}},
      {"any tag, exact case", {VectorCondition::any_of("tags", {"alpha", "beta"})}, {"a", "d"}},
      {"empty tag list", {VectorCondition::any_of("tags", {})}, {"a", "b", "c", "d"}},
      {"ignored keys",
       {VectorCondition::equals("content", "x"), VectorCondition::equals("tags", "alpha")},
       {"a", "b", "c", "d"}},
      {"all joined by AND",
       {VectorCondition::equals("is_archived", false), VectorCondition::equals("memory_type", "decision"),
        VectorCondition::equals("project_id", p1), VectorCondition::equals("source_agent", "codex"),
        VectorCondition::range("importance", 0.5, std::nullopt),
        VectorCondition::range("created_at", "2024-12-01", "2025-02-01"),
        VectorCondition::any_of("tags", {"gamma"})},
       {"a"}},
  };
  // Hits come back nearest first (a, b, c, d), so each expected list is written in that order.
  for (const auto& c : cases) EXPECT_EQ(search(axis(0), 10, c.filter), c.expected) << c.name;
  // With no filter at all, archived c is returned along with the rest.
  EXPECT_EQ(search(axis(0), 10, std::nullopt), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(LitevectorsMemorySearch, ArchiveStateIsReadFromTheMemoryStoreAtSearchTime) {
  memory({.id = "kept"}, 0.5);
  memory({.id = "archived"}, 0.9);
  const VectorFilter active = {VectorCondition::equals("is_archived", false)};
  // The archive is written only in the memory store. mark_memory_archived does nothing, as
  // ArchiveHooksDoNothingAndNeverOpen shows, so the exclusion below comes from reading the row at
  // search time.
  ASSERT_TRUE(memories_->archive_memory("archived", "2025-02-01T00:00:00Z"));
  store().mark_memory_archived("archived");
  EXPECT_EQ(search(axis(0), 5, active), std::vector<std::string>{"kept"});
  // The unfiltered search still returns the archived memory, nearest first.
  EXPECT_EQ(search(axis(0), 5, std::nullopt), (std::vector<std::string>{"archived", "kept"}));
  // Restoring in the memory store alone makes it pass the active filter again.
  ASSERT_TRUE(memories_->restore_memory("archived", "2025-02-02T00:00:00Z"));
  EXPECT_EQ(search(axis(0), 5, active), (std::vector<std::string>{"archived", "kept"}));
  // Once its memory row is deleted, the id no longer appears in results.
  memories_->delete_memories({"archived"});
  EXPECT_EQ(search(axis(0), 5, std::nullopt), std::vector<std::string>{"kept"});
}

TEST_F(LitevectorsMemorySearch, VectorsWithoutAMemoryRowAreDropped) {
  memory({.id = "kept"}, 0.5);
  // The orphan is nearer the query than the real memory but has no memory row, so it must not be
  // returned.
  upsert("orphan", at_cosine(0.99));
  EXPECT_EQ(search(axis(0), 5, std::nullopt), std::vector<std::string>{"kept"});
}

TEST_F(LitevectorsMemorySearch, AScopeFindsItsBestMatchesHoweverFarTheRestOfTheStoreIsNearer) {
  // 40 near memories of one project; far beyond the pool of 32, the 3 of a narrow project, a decision, a
  // tagged one and one archived. Vectors of removed memories crowd the pool of an unfiltered search.
  for (int i = 0; i < 40; ++i) memory({.id = "near" + std::to_string(i)}, 0.99 - i * 0.001);
  // This project id is used only by the far memories, so filtering on it must reach far down the
  // ranking.
  const std::string narrow = "22222222-2222-4222-8222-222222222222";
  for (int i = 0; i < 3; ++i) memory({.id = "far" + std::to_string(i), .project_id = narrow}, 0.1 - i * 0.01);
  memory({.id = "far-archived", .project_id = narrow, .is_archived = true}, 0.2);
  memory({.id = "decision", .memory_type = "decision", .tags = {"deploy"}}, 0.05);
  // Forty orphans at cosine 0.999 outrank every real memory, yet the unfiltered case still expects
  // near0 and near1.
  for (int i = 0; i < 40; ++i) upsert("orphan" + std::to_string(i), at_cosine(0.999));
  const VectorCondition active = VectorCondition::equals("is_archived", false);
  struct Case {
    const char* name;
    std::optional<VectorFilter> filter;
    int64_t limit;
    std::vector<std::string> expected;
  };
  // Each scope matches only memories ranked below the 40 near ones and the orphans, so a search
  // that looked only at the nearest few candidates would return nothing.
  const std::vector<Case> cases = {
      {"narrow project",
       VectorFilter{active, VectorCondition::equals("project_id", narrow)},
       3,
       {"far0", "far1", "far2"}},
      {"narrow project, fewer than the limit",
       VectorFilter{active, VectorCondition::equals("project_id", narrow)},
       10,
       {"far0", "far1", "far2"}},
      {"archived too",
       VectorFilter{VectorCondition::equals("project_id", narrow)},
       2,
       {"far-archived", "far0"}},
      {"type", VectorFilter{active, VectorCondition::equals("memory_type", "decision")}, 3, {"decision"}},
      {"tags", VectorFilter{VectorCondition::any_of("tags", {"deploy", "other"})}, 3, {"decision"}},
      {"a scope without matches", VectorFilter{VectorCondition::equals("project_id", "none")}, 3, {}},
      {"no filter, the pool taken by vectors without a memory", std::nullopt, 2, {"near0", "near1"}},
  };
  // A second store built from a copy of the settings with vector_memory_mb set to 0 must give the
  // same answer for every case; its messages are tagged sqlite-vec.
  auto without_copy = std::make_shared<MnemixEngineSettings>(*settings_);
  without_copy->vector_memory_mb = 0;
  SqliteVectorStore on_sqlite_vec(without_copy);
  for (const auto& c : cases) {
    const MemorySearchOptions options{.vector = axis(0), .limit = c.limit, .query_filter = c.filter};
    EXPECT_EQ(ids_of(store().search_memory_embeddings(options)), c.expected) << c.name;
    EXPECT_EQ(ids_of(on_sqlite_vec.search_memory_embeddings(options)), c.expected)
        << c.name << ", sqlite-vec";
  }
  // Without the archive condition, the best narrow-project match is the archived memory at cosine
  // 0.2, ahead of far0 at 0.1.
  const auto hits = store().search_memory_embeddings(
      {.vector = axis(0),
       .limit = 1,
       .query_filter = VectorFilter{VectorCondition::equals("project_id", narrow)}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].similarity, 0.2, 1e-6);
}

TEST_F(LitevectorsMemorySearch, ACallersCheckOfTheCandidatesStandsInForTheStoresOwnRead) {
  for (int i = 0; i < 6; ++i)
    memory({.id = "m" + std::to_string(i), .memory_type = i == 1 ? "decision" : "fact"}, 0.9 - i * 0.1);
  std::vector<std::vector<std::string>> asked;
  // Returns one flag per id, in the order given, passing ids whose last digit is odd. It ignores
  // memory_type, so its answer visibly replaces the store's own fact filter: m1 is the decision
  // memory, yet it is returned.
  auto odd_ones = [&](const std::vector<std::string>& ids) -> std::optional<std::vector<bool>> {
    asked.push_back(ids);
    std::vector<bool> passes;
    for (const auto& id : ids) passes.push_back((id.back() - '0') % 2 == 1);
    return passes;
  };
  struct Case {
    const char* name;
    CandidateCheck check;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"the caller's answer", odd_ones, {"m1", "m3"}},
      {"no answer: the store reads the rows", [](const auto&) { return std::nullopt; }, {"m0", "m2"}},
      {"no check", nullptr, {"m0", "m2"}},
  };
  for (const auto& c : cases) {
    const auto hits = store().search_memory_embeddings(
        {.vector = axis(0),
         .limit = 2,
         .query_filter = VectorFilter{VectorCondition::equals("memory_type", "fact")},
         .check_candidates = c.check});
    EXPECT_EQ(ids_of(hits), c.expected) << c.name;
  }
  ASSERT_FALSE(asked.empty());
  // The first batch the check receives is in rank order, starting with m0, the nearest.
  EXPECT_EQ(asked[0].front(), "m0") << "nearest first";
  // A check that answers with a single flag for a batch of several candidates raises logic_error
  // instead of being read short.
  EXPECT_THROW(
      store().search_memory_embeddings(
          {.vector = axis(0),
           .limit = 2,
           .check_candidates = [](const auto&) { return std::optional<std::vector<bool>>({true}); }}),
      std::logic_error);
}

TEST_F(LitevectorsMemorySearch, NeverMoreThanTheCapOf256) {
  // Three hundred memories and a limit of 300 still give exactly 256 hits.
  for (int i = 0; i < 300; ++i) memory({.id = "m" + std::to_string(i)}, 0.5 + i * 0.001);
  EXPECT_EQ(search(axis(0), 300, std::nullopt).size(), 256u);
}

TEST_F(LitevectorsMemorySearch, BadTimeBoundAndBadStoredTagsReachTheCaller) {
  memory({.id = "m"}, 0.9);
  // The tags are broken through the other connection, outside the memory store, so the stored
  // column no longer holds valid JSON.
  other_->exec("UPDATE memories SET tags = 'not json' WHERE id = 'm'");
  // A time bound that does not parse is the caller's error and comes back as invalid_argument.
  EXPECT_THROW(search(axis(0), 5, VectorFilter{VectorCondition::range("created_at", "soon", std::nullopt)}),
               std::invalid_argument);
  // A tag filter has to read the broken JSON and fails; only some std::exception is required.
  EXPECT_THROW(search(axis(0), 5, VectorFilter{VectorCondition::any_of("tags", {"x"})}), std::exception);
  // Without a filter the tags are never read, so the same row is still found.
  EXPECT_EQ(search(axis(0), 5, std::nullopt), std::vector<std::string>{"m"});
  EXPECT_THROW(search(axis(0, 9), 5, std::nullopt), sql::SqliteError);  // width differs from the table's
}

TEST_F(LitevectorsMemorySearch, ZeroVectorsAreNeverPerfectMatchesNorCrowdOutRealHits) {
  // Stored zero vectors (more than the whole pool) beside real ones.
  for (int i = 0; i < 40; ++i) {
    add_memory({.id = "zero" + std::to_string(i)});
    // Forty zero vectors, more than the candidate pool, each with a real memory row, so only their
    // missing direction can keep them out.
    upsert("zero" + std::to_string(i), Embedding(8, 0.0));
  }
  memory({.id = "real1"}, 0.9);
  memory({.id = "real2"}, 0.3);
  auto hits = store().search_memory_embeddings({.vector = axis(0), .limit = 3, .query_filter = std::nullopt});
  // The zero vectors are left out entirely rather than ranked last, so a limit of 3 gives only the
  // two real hits.
  ASSERT_EQ(ids_of(hits), (std::vector<std::string>{"real1", "real2"}));
  EXPECT_NEAR(hits[0].similarity, 0.9, 1e-6);
  // A zero query has no direction: nothing is near it.
  EXPECT_TRUE(search(Embedding(8, 0.0), 10, std::nullopt).empty());
  // Nor is anything near a stored zero vector, and it is no neighbour of anything.
  EXPECT_TRUE(store().find_similar({.memory_id = "zero0", .limit = 8, .threshold = -1.0}).empty());
  // A threshold of -1.0 admits any direction, so real1's only neighbour is real2; none of the
  // stored zero vectors is counted.
  EXPECT_EQ(ids_of(store().find_similar({.memory_id = "real1", .limit = 8, .threshold = -1.0})),
            std::vector<std::string>{"real2"});
}

// ---- cache search

class LitevectorsCacheSearch : public VectorStoreTest {
 protected:
  void SetUp() override { set_meta("embedding_dimensions", "8"); }
  // Adds a cache row and its vector with the model in the payload. The defaults make an entry that
  // matches every search below, so each test changes just one field to make it fail.
  void entry(const std::string& id, double cosine, const std::string& model = "m", int64_t depth = 1,
             const std::string& expires = "2030-01-01T00:00:00.000000") {
    add_cache_row(id, model, depth, expires);
    store().upsert_cache_embedding(
        {.entry_id = id, .vector = at_cosine(cosine), .payload = {{"model", model}}});
  }
  // Searches from the first axis for model m at depth 1; now is parsed as UTC, and the limit
  // defaults to 5.
  std::vector<CacheVectorHit> search(double threshold, const std::string& now = "2025-06-01T00:00:00Z",
                                     int64_t limit = 5) {
    return store().search_cache({.vector = axis(0),
                                 .threshold = threshold,
                                 .model = "m",
                                 .context_depth = 1,
                                 .now = parse_iso8601_utc(now),
                                 .limit = limit});
  }
  static std::vector<std::string> ids(const std::vector<CacheVectorHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  }
};

TEST_F(LitevectorsCacheSearch, SameModelDepthUnexpiredAndAboveThresholdBestFirst) {
  entry("best", 0.99);
  entry("other-model", 0.995, "m2");
  entry("other-depth", 0.995, "m", 2);
  entry("expired", 0.995, "m", 1, "2025-05-31T23:59:59.999999");
  entry("at-now", 0.995, "m", 1, "2025-06-01T00:00:00.000000");  // expiry equal to now is expired
  entry("good", 0.9);
  entry("low", 0.5);
  upsert("memory-vector", axis(0));  // memory vectors are not cache vectors
  auto hits = search(0.9);
  // Only entries with model m, depth 1, an expiry later than now and similarity of at least 0.9
  // remain. Each of the four nearer entries fails exactly one of these, and low fails the
  // threshold.
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"best", "good"}));
  EXPECT_NEAR(hits[0].similarity, 0.99, 1e-6);
  // The payload written with the entry does not come back in the hit, which carries an empty
  // object.
  EXPECT_EQ(hits[0].payload, Json::object());
  // A threshold of 0 with a limit of 1 keeps only the best entry.
  EXPECT_EQ(ids(search(0.0, "2025-06-01T00:00:00Z", 1)), std::vector<std::string>{"best"});
}

TEST_F(LitevectorsCacheSearch, ThresholdIsInclusiveAndNowIsComparedInUtc) {
  entry("e", 1.0, "m", 1, "2025-06-01T09:00:00.000000");
  // A threshold of -1 reads back the exact similarity stored, so the next search can use it as its
  // bound.
  double similarity = search(-1.0)[0].similarity;
  // A threshold equal to the similarity still matches, so the comparison is inclusive.
  EXPECT_EQ(ids(search(similarity)), std::vector<std::string>{"e"});
  EXPECT_EQ(ids(search(-1.0, "2025-06-01T10:00:00+02:00")), std::vector<std::string>{"e"});  // 08:00 UTC
  EXPECT_TRUE(search(-1.0, "2025-06-01T10:00:00").empty());  // no offset: taken as UTC
}

TEST_F(LitevectorsCacheSearch, MissingRowsAreSkippedAndAnEmptyIndexFindsNothing) {
  // A search on an empty index returns nothing rather than raising.
  EXPECT_TRUE(search(0.0).empty());
  // A vector whose cache row was never added; search skips it rather than failing.
  store().upsert_cache_embedding({.entry_id = "row-gone", .vector = axis(0)});
  entry("kept", 0.8);
  EXPECT_EQ(ids(search(0.0)), std::vector<std::string>{"kept"});
}

TEST_F(LitevectorsCacheSearch, LargeLimitsStayWithinWhatSqliteVecServes) {
  entry("only", 0.8);
  // A limit of 1000 does not raise, and the single qualifying entry comes back.
  EXPECT_EQ(ids(search(0.0, "2025-06-01T00:00:00Z", 1000)), std::vector<std::string>{"only"});
}

TEST_F(LitevectorsCacheSearch, PoolIsTenPerWantedItemWithNoCap) {
  // 260 nearer entries of another model take candidate places ahead of the one entry that qualifies.
  for (int i = 0; i < 260; ++i) entry("other" + std::to_string(i), 0.99 - i * 0.0001, "m2");
  entry("wanted", 0.5);
  // With a limit of 25, the 250 nearest candidates are all of model m2. The wanted entry ranks
  // 261st, so it is never seen.
  EXPECT_TRUE(search(0.0, "2025-06-01T00:00:00Z", 25).empty());  // 250 candidates
  // With a limit of 30, the 300 candidates reach it.
  EXPECT_EQ(ids(search(0.0, "2025-06-01T00:00:00Z", 30)), std::vector<std::string>{"wanted"});  // 300
}

TEST_F(LitevectorsCacheSearch, ZeroVectorsNeverMatch) {
  add_cache_row("zero", "m", 1, "2030-01-01T00:00:00.000000");
  store().upsert_cache_embedding({.entry_id = "zero", .vector = Embedding(8, 0.0)});
  entry("real", 0.7);
  // The zero-vector entry is left out even at threshold 0, and only the real entry is returned.
  EXPECT_EQ(ids(search(0.0)), std::vector<std::string>{"real"});
  // A zero query matches nothing, even at threshold -1.
  EXPECT_TRUE(store()
                  .search_cache({.vector = Embedding(8, 0.0),
                                 .threshold = -1.0,
                                 .model = "m",
                                 .context_depth = 1,
                                 .now = parse_iso8601_utc("2025-06-01T00:00:00Z")})
                  .empty());
}

// ---- neighbours and counts

class LitevectorsNeighbours : public VectorStoreTest {
 protected:
  void SetUp() override { set_meta("embedding_dimensions", "8"); }
};

TEST_F(LitevectorsNeighbours, ThresholdInclusiveSelfExcludedBestFirst) {
  upsert("self", axis(0));
  upsert("n95", at_cosine(0.95));
  upsert("n85", at_cosine(0.85, 8, 2));
  upsert("n79", at_cosine(0.79, 8, 3));
  // Threshold 0.8 keeps n95 and n85 but not n79, and the query's own vector is never its own
  // neighbour.
  auto hits = store().find_similar({.memory_id = "self", .limit = 8, .threshold = 0.8});
  ASSERT_EQ(ids_of(hits), (std::vector<std::string>{"n95", "n85"}));
  EXPECT_NEAR(hits[0].similarity, 0.95, 1e-6);
  // Using n85's exact similarity as the threshold still keeps it, so the bound is inclusive.
  auto exact = store().find_similar({.memory_id = "self", .limit = 8, .threshold = hits[1].similarity});
  EXPECT_EQ(ids_of(exact), (std::vector<std::string>{"n95", "n85"}));
  // An id with no stored vector has no neighbours and does not raise.
  EXPECT_TRUE(store().find_similar({.memory_id = "no-vector", .limit = 8, .threshold = 0.0}).empty());
}

TEST_F(LitevectorsNeighbours, IdenticalVectorsFillTheLimitExactly) {
  upsert("self", axis(0));
  for (int i = 0; i < 12; ++i) upsert("twin" + std::to_string(i), axis(0));
  // Twelve twins at similarity 1 exceed the limit of 8; exactly 8 come back, and self, though it
  // ties them, is none of them.
  auto hits = store().find_similar({.memory_id = "self", .limit = 8, .threshold = 0.99});
  EXPECT_EQ(hits.size(), 8u);
  for (const auto& h : hits) EXPECT_NE(h.id, "self");
}

TEST_F(LitevectorsNeighbours, CountIsTheActiveMemoryTable) {
  EXPECT_EQ(store().count_vectors(), 0);
  upsert("a", axis(0));
  upsert("b", axis(1));
  // Cache vectors go to their own table and are not counted.
  store().upsert_cache_embedding({.entry_id = "c", .vector = axis(2)});
  EXPECT_EQ(store().count_vectors(), 2);
}

}  // namespace
}  // namespace mnemix::testing

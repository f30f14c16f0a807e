// Recall and search over the real SQLite memory and vector stores on a temporary file. The stores are wrapped
// only where a test must see a call or make one fail.
#include "services/query/query_service.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/logging.hpp"
#include "host/settings.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "services/scorer/scorer.hpp"
#include "support/temp_dir.hpp"

namespace mnemix {
namespace {

using namespace std::chrono;

// The fixed clock for every recall, unless a test moves now_; add() dates memories 40 days before
// it.
const TimePoint RECALL_NOW = parse_iso8601_utc("2025-06-15T12:00:00Z");
const std::string NOW_TOUCHED = "2025-06-15T12:00:00Z";  // the touch time as the store returns it
// The warning text that the tests count in the captured log.
constexpr const char* WARNING = "Semantic recall unavailable; falling back to keyword search";
// Taken from the vector store so that direction() builds vectors of the width it accepts.
constexpr int64_t DIMS = litevectors::EMBED_DIMS;
const std::string OTHER_PROJECT = "11111111-1111-4111-8111-111111111111";

// A unit vector at `angle` radians from the first axis, in the plane of the first two axes: its similarity to
// the first axis is cos(angle).
Embedding direction(double angle) {
  Embedding v(static_cast<size_t>(DIMS), 0.0);
  v[0] = std::cos(angle);
  v[1] = std::sin(angle);
  return v;
}
// QUERY lies on the first axis, so a memory stored at angle a has similarity cos(a); for example,
// m00 at 0.01 has cos(0.01) ≈ 0.99995.
const Embedding QUERY = direction(0.0);

// Forwards to the real vector store; records each search, can add hits and fail on demand.
class VectorStoreProbe : public QueryVectorStore {
 public:
  explicit VectorStoreProbe(QueryVectorStore& inner) : inner_(inner) {}
  std::vector<VectorHit> search_memory_embeddings(const MemorySearchOptions& options) override {
    // Records the options before any failure, so a test can inspect the pool size even of a search
    // that throws.
    searches.push_back(options);
    if (fail) fail();
    MemorySearchOptions forwarded = options;
    // Dropping both the filter and check_candidates lets the real store return points the filter
    // would exclude, such as archived memories.
    if (ignore_filter) {
      forwarded.query_filter.reset();
      forwarded.check_candidates = nullptr;
    }
    auto hits = inner_.search_memory_embeddings(forwarded);
    // Extra hits come after the real ones and reach recall even though no memory row exists for
    // them.
    hits.insert(hits.end(), extra_hits.begin(), extra_hits.end());
    return hits;
  }
  std::vector<MemorySearchOptions> searches;
  std::function<void()> fail;
  bool ignore_filter = false;
  std::vector<VectorHit> extra_hits;

 private:
  QueryVectorStore& inner_;
};

// Forwards to the real memory store; records the calls recall makes and can fail any of them.
class MemoryStoreProbe : public QueryMemoryStore {
 public:
  explicit MemoryStoreProbe(QueryMemoryStore& inner) : inner_(inner) {}
  std::vector<StoredMemoryRecord> get_memories_by_ids(const std::vector<std::string>& ids) override {
    calls.push_back("get_memories_by_ids");
    // Records the ids before the hooks run. before_whole_read runs after the candidate read and
    // before the whole rows are loaded, so a test can change the database between those two steps.
    whole_reads.push_back(ids);
    if (fail_load) fail_load();
    if (before_whole_read) before_whole_read(ids);
    return inner_.get_memories_by_ids(ids);
  }
  std::optional<CandidateRead> read_candidates(const std::vector<std::string>& ids,
                                               const std::optional<VectorFilter>& filter) override {
    // Shares fail_load with get_memories_by_ids, so a load failure fires on whichever load step
    // comes first.
    calls.push_back("read_candidates");
    if (fail_load) fail_load();
    return inner_.read_candidates(ids, filter);
  }
  std::vector<StoredMemoryRecord> list_recent_memories(const ListRecentOptions& options) override {
    calls.push_back("list_recent_memories");
    recent_options.push_back(options);
    return inner_.list_recent_memories(options);
  }
  std::vector<StoredMemoryRecord> search_memories_by_keyword(const KeywordSearchOptions& options) override {
    calls.push_back("search_memories_by_keyword");
    keyword_options.push_back(options);
    return inner_.search_memories_by_keyword(options);
  }
  // The ids and time are recorded before fail_touch throws, so the attempt is visible even when it
  // fails.
  void touch_memories(const std::vector<std::string>& ids, std::string_view accessed_at) override {
    calls.push_back("touch_memories");
    touches.push_back(ids);
    touch_times.emplace_back(accessed_at);
    if (fail_touch) throw std::runtime_error("disk I/O error");
    inner_.touch_memories(ids, accessed_at);
  }
  std::vector<std::string> calls;
  std::vector<ListRecentOptions> recent_options;
  std::vector<KeywordSearchOptions> keyword_options;
  std::vector<std::vector<std::string>> touches;
  std::vector<std::string> touch_times;
  std::vector<std::vector<std::string>> whole_reads;
  std::function<void()> fail_load;
  std::function<void(const std::vector<std::string>&)> before_whole_read;
  bool fail_touch = false;

 private:
  QueryMemoryStore& inner_;
};

// Its type name ends in "Timeout", which is how _is_timeout_failure recognises it in TimeoutTest.
struct ReadTimeout : std::runtime_error {
  ReadTimeout() : std::runtime_error("read timed out") {}
};

// Types whose demangled names carry template arguments around or after the class name.
template <typename T>
struct Channel {
  // Nested in a class template, so the class's own name, WriteTimeout, comes after the template
  // arguments.
  struct WriteTimeout : std::exception {};
};
// ReadTimeout appears only as a template argument here; the class's own name is Failure.
template <typename T>
struct Failure : std::exception {};

class RecallTest : public ::testing::Test {
 protected:
  // Both real stores are connected before the probes wrap them, and the service sees only the
  // probes. embed_query records every text it is given and uses embed_ when one is set, otherwise
  // QUERY. now reads now_, so tests can move the clock.
  void SetUp() override {
    settings_ = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir_.path()));
    memories_ = std::make_unique<SqliteMemoryStore>(settings_);
    memories_->connect();
    vectors_ = std::make_unique<SqliteVectorStore>(settings_);
    vectors_->connect();
    memory_probe_ = std::make_unique<MemoryStoreProbe>(*memories_);
    vector_probe_ = std::make_unique<VectorStoreProbe>(*vectors_);
    service_ =
        std::make_unique<MemoryQueryService>(MemoryQueryService::Options{.memory_store = memory_probe_.get(),
                                                                         .vector_store = vector_probe_.get(),
                                                                         .embed_query =
                                                                             [this](const std::string& text) {
                                                                               embedded_.push_back(text);
                                                                               if (embed_)
                                                                                 return embed_(text);
                                                                               return QUERY;
                                                                             },
                                                                         .now = [this] { return now_; }});
  }

  // Stores a memory and its vector; `angle` sets its similarity to QUERY (cos(angle)).
  StoredMemoryRecord add(const std::string& id, double angle, const std::string& content = "",
                         std::function<void(StoredMemoryRecord&)> adjust = {}) {
    // adjust runs before the insert, so its changes are what gets stored. The vector goes straight
    // to vectors_, bypassing the probe, so setup does not show up in the recorded calls.
    StoredMemoryRecord m;
    m.id = id;
    m.content = content.empty() ? "memory " + id : content;
    m.content_hash = sha256_hex(m.content);
    m.memory_type = "fact";
    m.importance = 0.5;
    m.source_agent = "claude";
    m.project_id = DEFAULT_PROJECT_ID;
    m.created_at = format_iso8601(RECALL_NOW - days(40), IsoSuffix::Z);  // beyond the recency window
    m.updated_at = m.created_at;
    if (adjust) adjust(m);
    memories_->insert_memory(m);
    vectors_->upsert_memory_embedding({.memory_id = id, .vector = direction(angle)});
    return m;
  }
  // `count` memories "m00", "m01", ... each a little farther from QUERY than the one before.
  void add_series(int count, const std::string& prefix = "m") {
    // Ids are zero-padded to two digits so string order matches index order. Angles run 0.01 ×
    // (i+1): m00 at 0.01 up to m29 at 0.30.
    for (int i = 0; i < count; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%s%02d", prefix.c_str(), i);
      add(id, 0.01 * (i + 1));
    }
  }
  // Reads the real store and dereferences without a check, so the id must exist.
  StoredMemoryRecord stored(const std::string& id) { return *memories_->find_memory_by_id(id); }

  RecallResponse recall(const std::string& query, int64_t limit,
                        std::optional<MemoryFilterModel> filter = std::nullopt,
                        std::optional<Embedding> embedding = std::nullopt) {
    // When an embedding is given, the tests expect it to be searched as-is and embed_query not to
    // be called.
    return service_->recall({.query = query,
                             .limit = limit,
                             .filter_model = std::move(filter),
                             .embedding = std::move(embedding)});
  }
  SearchResponse search(const std::string& query, int64_t page, int64_t page_size,
                        std::optional<MemoryFilterModel> filter = std::nullopt) {
    return service_->search(
        {.query = query, .page = page, .page_size = page_size, .filter_model = std::move(filter)});
  }
  static std::vector<std::string> ids(const std::vector<ScoredMemoryRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
  }

  testing::TempDir dir_;
  SettingsPtr settings_;
  std::unique_ptr<SqliteMemoryStore> memories_;
  std::unique_ptr<SqliteVectorStore> vectors_;
  std::unique_ptr<MemoryStoreProbe> memory_probe_;
  std::unique_ptr<VectorStoreProbe> vector_probe_;
  std::unique_ptr<MemoryQueryService> service_;
  std::vector<std::string> embedded_;
  std::function<Embedding(const std::string&)> embed_;
  TimePoint now_ = RECALL_NOW;
};

TEST_F(RecallTest, SemanticRecallRanksCutsCountsAndTouchesTheReturned) {
  add_series(30);
  LogCapture log;
  // The surrounding whitespace is stripped before embedding. A pool of 5 × 10 = 50 exceeds the 30
  // stored, so all 30 are candidates.
  const auto r = recall("  where is the login handled \n", 10);
  EXPECT_EQ(r.retrieval_mode, "semantic");
  EXPECT_EQ(embedded_, (std::vector<std::string>{"where is the login handled"}));
  // total counts all 30 ranked candidates, not just the 10 returned.
  EXPECT_EQ(r.total, 30);
  ASSERT_EQ(r.memories.size(), 10u);
  EXPECT_EQ(ids(r.memories),
            (std::vector<std::string>{"m00", "m01", "m02", "m03", "m04", "m05", "m06", "m07", "m08", "m09"}));
  EXPECT_NEAR(r.memories[0].similarity, std::cos(0.01), 1e-6);
  // Equality with calculate_composite_score at RECALL_NOW shows the score uses the injected clock.
  EXPECT_EQ(r.memories[0].score,
            calculate_composite_score(r.memories[0], r.memories[0].similarity, RECALL_NOW));
  EXPECT_GE(r.query_ms, 0);
  EXPECT_FALSE(log.contains(WARNING));

  ASSERT_EQ(memory_probe_->touches.size(), 1u);
  EXPECT_EQ(memory_probe_->touches[0], ids(r.memories));
  // The touch time is passed with a +00:00 suffix, while the store hands back the Z form held in
  // NOW_TOUCHED.
  EXPECT_EQ(memory_probe_->touch_times[0], "2025-06-15T12:00:00+00:00");
  EXPECT_EQ(stored("m00").access_count, 1);
  EXPECT_EQ(stored("m00").last_accessed_at, NOW_TOUCHED);
  // m10 ranked 11th and was not returned, so it is not touched.
  EXPECT_EQ(stored("m10").access_count, 0);
  // The 30 candidates are read once, and whole only the 10 returned.
  EXPECT_EQ(memory_probe_->calls,
            (std::vector<std::string>{"read_candidates", "get_memories_by_ids", "touch_memories"}));
  ASSERT_EQ(memory_probe_->whole_reads.size(), 1u);
  EXPECT_EQ(memory_probe_->whole_reads[0], ids(r.memories));
}

TEST_F(RecallTest, RankingMixesImportanceAndTypeWithSimilarity) {
  // near is at cos(0.1) ≈ 0.995, fresh at cos(0.2) ≈ 0.980, and important at cos(0.3) ≈ 0.955. Yet
  // important (importance 1.0, decision) and fresh (created at RECALL_NOW) outrank near.
  add("near", 0.1);
  add("important", 0.3, "", [](StoredMemoryRecord& m) {
    m.importance = 1.0;
    m.memory_type = "decision";
  });
  add("fresh", 0.2, "",
      [](StoredMemoryRecord& m) { m.created_at = format_iso8601(RECALL_NOW, IsoSuffix::Z); });
  const auto r = recall("anything", 5);
  EXPECT_EQ(ids(r.memories), (std::vector<std::string>{"important", "fresh", "near"}));
}

TEST_F(RecallTest, CandidatePoolIsFiveTimesTheLimitAndAtLeastTwenty) {
  add_series(3);
  // Pool = max(5 × limit, 20): limits 1, 2 and 4 give 20, 5 gives 25, and 100 gives 500. Only 3
  // memories exist, so at most 3 come back.
  const std::vector<std::pair<int64_t, int64_t>> cases{{1, 20}, {2, 20},  {4, 20},
                                                       {5, 25}, {10, 50}, {100, 500}};
  for (const auto& [limit, pool] : cases) {
    vector_probe_->searches.clear();
    const auto r = recall("query", limit);
    ASSERT_EQ(vector_probe_->searches.size(), 1u);
    EXPECT_EQ(vector_probe_->searches[0].limit, pool) << limit;
    EXPECT_EQ(static_cast<int64_t>(r.memories.size()), std::min<int64_t>(limit, 3)) << limit;
  }
}

TEST_F(RecallTest, BlankQueryListsRecentMemoriesWithoutEmbeddingOrTouching) {
  add("low", 0.1, "", [](StoredMemoryRecord& m) { m.importance = 0.2; });
  add("high", 0.2, "", [](StoredMemoryRecord& m) { m.importance = 0.9; });
  add("mid", 0.3, "", [](StoredMemoryRecord& m) { m.importance = 0.5; });
  MemoryFilterModel filter;
  filter.include_archived = true;
  // A whitespace-only query reads the recent list instead of embedding. Of the 3 stored, the
  // result holds 2 (high, then mid), and total is that returned count.
  const auto r = recall(" \t\n ", 2, filter);
  EXPECT_EQ(r.retrieval_mode, "semantic");
  // The mode stays "semantic", but query_ms is 0 and nothing is embedded, searched or touched.
  EXPECT_EQ(r.query_ms, 0);
  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(ids(r.memories), (std::vector<std::string>{"high", "mid"}));
  for (const auto& m : r.memories) EXPECT_EQ(m.similarity, 0.0);
  EXPECT_TRUE(embedded_.empty());
  EXPECT_TRUE(vector_probe_->searches.empty());
  EXPECT_TRUE(memory_probe_->touches.empty());
  ASSERT_EQ(memory_probe_->recent_options.size(), 1u);
  EXPECT_EQ(memory_probe_->recent_options[0].limit, 2);
  EXPECT_TRUE(memory_probe_->recent_options[0].include_archived);
  EXPECT_EQ(stored("high").access_count, 0);
}

TEST_F(RecallTest, ArchivedMemoriesCountOnlyWhenAskedFor) {
  add("kept", 0.2);
  add("archived", 0.1);
  ASSERT_TRUE(memories_->archive_memory("archived", "2025-06-01T00:00:00Z"));
  MemoryFilterModel without;
  MemoryFilterModel with;
  with.include_archived = true;

  // No filter and a filter with include_archived unset both send is_archived = false as the first
  // vector condition.
  for (const auto& filter : std::vector<std::optional<MemoryFilterModel>>{std::nullopt, without}) {
    vector_probe_->searches.clear();
    const auto r = recall("query", 10, filter);
    EXPECT_EQ(ids(r.memories), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(r.total, 1);
    ASSERT_TRUE(vector_probe_->searches[0].query_filter);
    EXPECT_EQ((*vector_probe_->searches[0].query_filter)[0], VectorCondition::equals("is_archived", false));
  }
  const auto r = recall("query", 10, with);
  // archived is at angle 0.1, nearer than kept at 0.2, so it ranks first once included, and no
  // vector filter is sent at all.
  EXPECT_EQ(ids(r.memories), (std::vector<std::string>{"archived", "kept"}));
  EXPECT_FALSE(vector_probe_->searches.back().query_filter.has_value());

  // An archived memory that a vector store hands back anyway is dropped after ranking and not counted.
  vector_probe_->ignore_filter = true;
  const auto leaked = recall("query", 10);
  EXPECT_EQ(ids(leaked.memories), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(leaked.total, 1);
}

TEST_F(RecallTest, AMemoryLostBetweenTheCandidatesReadAndItsWholeRowGivesItsPlaceToTheNext) {
  add_series(8);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> lose;
  };
  const Case cases[] = {
      {"deleted", [&](const std::string& id) { memories_->delete_memories({id}); }},
      {"archived", [&](const std::string& id) { memories_->archive_memory(id, "2025-06-15T12:00:00Z"); }},
      {"no longer readable",
       [&](const std::string& id) {
         // A separate connection writes a timestamp that cannot be parsed, so the row can no
         // longer be read whole.
         sql::Database db(settings_->sqlite_db_path.string());
         db.execute("UPDATE memories SET updated_at = 'the year 10000' WHERE id = ?", id);
       }},
  };
  int lost = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The nearest memory still held is lost once its candidate row has been read.
    const std::string victim = "m0" + std::to_string(lost);
    bool done = false;
    memory_probe_->before_whole_read = [&](const std::vector<std::string>&) {
      // std::exchange makes the loss happen only at the first whole read of each recall.
      if (!std::exchange(done, true)) c.lose(victim);
    };
    const auto r = recall("query", 3);
    ++lost;
    std::vector<std::string> expected;
    // After k losses the result is m0k to m0(k+2), and total is 8 − k: for example, 7 after the
    // deletion.
    for (int i = lost; i < lost + 3; ++i) expected.push_back("m0" + std::to_string(i));
    EXPECT_EQ(ids(r.memories), expected);
    // The content check shows the memories returned are whole rows from get_memories_by_ids, even
    // for the memory that moved up to fill the gap.
    for (const auto& m : r.memories) EXPECT_EQ(m.content, "memory " + m.id) << "a whole row";
    EXPECT_EQ(r.total, 8 - lost);
  }
}

TEST_F(RecallTest, HitsWithoutAMemoryAreNeitherReturnedNorCounted) {
  add("real", 0.1);
  // A hit at 0.99 with no memory row outranks "real" by similarity, yet it is dropped and not
  // counted.
  vector_probe_->extra_hits = {{"deleted-memory", 0.99}};
  const auto r = recall("query", 10);
  EXPECT_EQ(ids(r.memories), (std::vector<std::string>{"real"}));
  EXPECT_EQ(r.total, 1);
}

TEST_F(RecallTest, GivenEmbeddingIsSearchedUnchanged) {
  add("a", 0.1);
  // b at 1.2 is far from QUERY but identical to the given embedding, so it ranks first only if
  // that embedding is the one searched.
  add("b", 1.2);
  const Embedding mine = direction(1.2);
  const auto r = recall("query", 10, std::nullopt, mine);
  EXPECT_TRUE(embedded_.empty());
  ASSERT_EQ(vector_probe_->searches.size(), 1u);
  EXPECT_EQ(vector_probe_->searches[0].vector, mine);
  EXPECT_EQ(r.memories.front().id, "b");
}

TEST_F(RecallTest, FiltersReachBothStores) {
  add("decision-here", 0.1, "login decision", [](StoredMemoryRecord& m) {
    m.memory_type = "decision";
    m.tags = {"auth", "web"};
  });
  add("fact-here", 0.2, "login fact", [](StoredMemoryRecord& m) { m.tags = {"auth"}; });
  add("decision-other-agent", 0.3, "login by codex", [](StoredMemoryRecord& m) {
    m.memory_type = "decision";
    m.source_agent = "codex";
    m.tags = {"web"};
  });
  add("unimportant", 0.4, "login minor", [](StoredMemoryRecord& m) {
    m.memory_type = "decision";
    m.importance = 0.1;
  });

  MemoryFilterModel decisions;
  decisions.memory_type = "decision";
  decisions.min_importance = 0.5;
  MemoryFilterModel by_agent;
  by_agent.source_agent = "codex";
  // Tags auth and web: the vector search matches any of them, giving three memories, while keyword
  // search requires both, matching only decision-here.
  MemoryFilterModel any_tag;  // the vector filter asks for any tag, the keyword search for all of them
  any_tag.tags = {"auth", "web"};
  MemoryFilterModel from_june;
  // Every memory was created 40 days before 2025-06-15, in early May, so this June range matches
  // none on either path.
  from_june.date_range = DateRange{"2025-06-01T00:00:00Z", "2025-07-01T00:00:00+02:00"};

  struct Case {
    const char* name;
    MemoryFilterModel filter;
    std::vector<std::string> semantic;
    std::vector<std::string> keyword;
  };
  const std::vector<Case> cases{
      {"type and importance",
       decisions,
       {"decision-here", "decision-other-agent"},
       {"decision-here", "decision-other-agent"}},
      {"agent", by_agent, {"decision-other-agent"}, {"decision-other-agent"}},
      {"tags", any_tag, {"decision-here", "fact-here", "decision-other-agent"}, {"decision-here"}},
      {"created after the memories", from_june, {}, {}},
  };
  for (const auto& c : cases) {
    // An empty embed_ makes the fixture embed as QUERY (semantic path); the throwing embed_ below
    // forces the keyword path with the same filter.
    embed_ = {};
    auto semantic = recall("login", 10, c.filter);
    EXPECT_EQ(semantic.retrieval_mode, "semantic") << c.name;
    auto got = ids(semantic.memories);
    std::sort(got.begin(), got.end());
    auto want = c.semantic;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;

    embed_ = [](const std::string&) -> Embedding {
      throw LoomwrightClientError("Loomwright is not running");
    };
    auto keyword = recall("login", 10, c.filter);
    EXPECT_EQ(keyword.retrieval_mode, "keyword") << c.name;
    got = ids(keyword.memories);
    std::sort(got.begin(), got.end());
    want = c.keyword;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
  }
}

// All 600 "big" memories, at angles 0 to 0.599, are nearer than small0–small2 (1.0 to 1.2) and
// decision (1.5). An unfiltered pool of max(25, 20) = 25 would hold only big ones, so finding the
// small ones means the filter is applied inside the search.
TEST_F(RecallTest, AScopedRecallFindsTheScopesMatchesBehindTheRestOfTheStore) {
  // 600 memories of one project nearer the query than any of the 3 of another, and than the one decision;
  // on the store's in-memory copy and on sqlite-vec alone.
  const std::string small = "33333333-3333-4333-8333-333333333333";
  std::vector<MemoryEmbeddingUpsert> vectors;
  for (int i = 0; i < 600; ++i) {
    StoredMemoryRecord m;
    m.id = "big" + std::to_string(i);
    m.content = "memory " + m.id;
    m.content_hash = sha256_hex(m.content);
    m.memory_type = "fact";
    m.importance = 0.5;
    m.source_agent = "claude";
    m.project_id = DEFAULT_PROJECT_ID;
    m.created_at = format_iso8601(RECALL_NOW - days(40), IsoSuffix::Z);
    m.updated_at = m.created_at;
    memories_->insert_memory(m);
    vectors.push_back({.memory_id = m.id, .vector = direction(0.001 * i)});
  }
  vectors_->upsert_memory_embeddings(vectors);
  for (int i = 0; i < 3; ++i)
    add("small" + std::to_string(i), 1.0 + 0.1 * i, "", [&](StoredMemoryRecord& m) { m.project_id = small; });
  add("decision", 1.5, "", [](StoredMemoryRecord& m) { m.memory_type = "decision"; });

  MemoryFilterModel in_small;
  in_small.project_id = small;
  MemoryFilterModel decisions;
  decisions.memory_type = "decision";
  // The settings are copied so the fixture's store keeps its own. vector_memory_mb = 0 gives the
  // sqlite-vec-only store, and plain uses the real stores with no probes.
  auto without_copy = std::make_shared<MnemixEngineSettings>(*settings_);
  without_copy->vector_memory_mb = 0;
  SqliteVectorStore on_sqlite_vec(without_copy);
  MemoryQueryService plain({.memory_store = memories_.get(),
                            .vector_store = &on_sqlite_vec,
                            .embed_query = [](const std::string&) { return QUERY; },
                            .now = [] { return RECALL_NOW; }});
  for (MemoryQueryService* service : {service_.get(), &plain}) {
    const auto scoped = service->recall({.query = "deploy", .limit = 5, .filter_model = in_small});
    EXPECT_EQ(scoped.retrieval_mode, "semantic");
    EXPECT_EQ(ids(scoped.memories), (std::vector<std::string>{"small0", "small1", "small2"}));
    EXPECT_EQ(scoped.total, 3);
    EXPECT_EQ(ids(service->recall({.query = "deploy", .limit = 5, .filter_model = decisions}).memories),
              std::vector<std::string>{"decision"});
  }
}

TEST_F(RecallTest, ModelFailuresTakeTheKeywordRoad) {
  add("about-login", 0.1, "The login form posts to /session",
      [](StoredMemoryRecord& m) { m.importance = 0.9; });
  add("about-tokens", 0.2, "Refresh tokens rotate daily");
  add("about-cache", 0.3, "Cache keys carry the project id");

  struct Case {
    const char* name;
    std::function<Embedding(const std::string&)> embed;
  };
  const std::vector<Case> cases{
      {"client error",
       [](const std::string&) -> Embedding { throw LoomwrightClientError("Loomwright is down"); }},
      {"unreadable answer",
       [](const std::string&) -> Embedding { return nlohmann::json::parse("{not json").get<Embedding>(); }},
      {"element that is not a number",
       [](const std::string&) -> Embedding { return nlohmann::json::parse(R"(["x"])").get<Embedding>(); }},
      {"transport error",
       [](const std::string&) -> Embedding { throw std::runtime_error("connection reset"); }},
      {"empty vector", [](const std::string&) { return Embedding{}; }},
      {"non-finite element",
       [](const std::string&) {
         Embedding v = QUERY;
         v[3] = std::nan("");
         return v;
       }},
      {"time-out", [](const std::string&) -> Embedding { throw ReadTimeout(); }},
  };
  for (const auto& c : cases) {
    // A minute apart, so each case's fallback is reported although the outage goes on.
    now_ += std::chrono::minutes(2);
    embed_ = c.embed;
    memory_probe_->touches.clear();
    memory_probe_->keyword_options.clear();
    vector_probe_->searches.clear();
    LogCapture log;
    // "for" and "the" are not kept as terms, leaving login, tokens and form. about-cache contains
    // none of them, so it is never returned or touched.
    const auto r = recall("login tokens for the form", 2);
    EXPECT_EQ(r.retrieval_mode, "keyword") << c.name;
    EXPECT_EQ(ids(r.memories), (std::vector<std::string>{"about-login", "about-tokens"})) << c.name;
    for (const auto& m : r.memories) EXPECT_EQ(m.similarity, 0.0) << c.name;
    EXPECT_TRUE(vector_probe_->searches.empty()) << c.name;
    ASSERT_EQ(memory_probe_->keyword_options.size(), 1u) << c.name;
    EXPECT_EQ(memory_probe_->keyword_options[0].terms, (std::vector<std::string>{"login", "tokens", "form"}))
        << c.name;
    // The keyword search gets the recall limit itself, 2, not the 5×/20 pool used for vector
    // search.
    EXPECT_EQ(memory_probe_->keyword_options[0].limit, 2) << c.name;
    ASSERT_EQ(memory_probe_->touches.size(), 1u) << c.name;
    EXPECT_EQ(memory_probe_->touches[0], ids(r.memories)) << c.name;
    int warnings = 0;
    for (const auto& line : log.lines())
      if (line.message.find(WARNING) != std::string::npos && line.level == spdlog::level::warn) ++warnings;
    EXPECT_EQ(warnings, 1) << c.name;
  }
  // about-login is returned in every case, once per case: seven times.
  EXPECT_EQ(stored("about-login").access_count, static_cast<int64_t>(cases.size()));
  EXPECT_EQ(stored("about-cache").access_count, 0);
}

TEST_F(RecallTest, AnOutageIsLoggedOnceAMinuteAndItsEndOnce) {
  add("about-login", 0.1, "login flow");
  LogCapture log;
  auto lines = [&](spdlog::level::level_enum level, const std::string& text) {
    int n = 0;
    for (const auto& line : log.lines())
      if (line.level == level && line.message.find(text) != std::string::npos) ++n;
    return n;
  };
  // Recalls 1 to 50 run one second apart from now_+1s; only the first logs a warning.
  embed_ = [](const std::string&) -> Embedding { throw LoomwrightClientError("Loomwright is not running"); };
  for (int i = 0; i < 50; ++i) {
    now_ += std::chrono::seconds(1);
    EXPECT_EQ(recall("login", 5).retrieval_mode, "keyword");
  }
  EXPECT_EQ(lines(spdlog::level::warn, WARNING), 1);
  // The 51st recall comes exactly 60 s after the first. The new warning reports 50 more keyword
  // recalls: recalls 2 through 51.
  now_ += std::chrono::seconds(11);  // a minute since the first line
  recall("login", 5);
  EXPECT_EQ(lines(spdlog::level::warn, WARNING), 2);
  EXPECT_EQ(lines(spdlog::level::warn, "50 more recalls in keyword mode"), 1);

  // The first semantic recall logs the recovery with the outage's full count of 51; the second
  // logs nothing.
  embed_ = nullptr;
  EXPECT_EQ(recall("login", 5).retrieval_mode, "semantic");
  EXPECT_EQ(recall("login", 5).retrieval_mode, "semantic");
  EXPECT_EQ(lines(spdlog::level::info, "Semantic recall works again after 51 recalls in keyword mode"), 1);

  // The next outage is reported from its first fallback again.
  embed_ = [](const std::string&) -> Embedding { throw LoomwrightClientError("Loomwright is not running"); };
  // Recovery resets the rate limit, so a new outage warns at once, although the last warning was
  // under a minute ago.
  recall("login", 5);
  EXPECT_EQ(lines(spdlog::level::warn, WARNING), 3);
}

TEST_F(RecallTest, TimeOutsOfLaterStepsFallBackOtherErrorsReachTheCaller) {
  add("about-login", 0.1, "login flow");
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool falls_back;
  };
  const std::vector<Case> cases{
      {"system time-out", [] { throw std::system_error(std::make_error_code(std::errc::timed_out)); }, true},
      {"type named ...Timeout", [] { throw ReadTimeout(); }, true},
      {"client error", [] { throw LoomwrightClientError("Loomwright timed out"); }, true},
      {"time-out among the causes",
       [] {
         try {
           try {
             throw ReadTimeout();
           } catch (...) {
             std::throw_with_nested(std::runtime_error("query failed"));
           }
         } catch (...) {
           std::throw_with_nested(std::logic_error("search failed"));
         }
       },
       true},
      {"model refusal", [] { throw EmbedModelMismatch("embedding model mismatch"); }, false},
      {"database error", [] { throw std::runtime_error("database disk image is malformed"); }, false},
  };
  for (const auto& c : cases) {
    // Each failure is raised once in the vector search and once in the first load step.
    // search_memories_by_keyword never calls fail_load, so the keyword path still works when
    // loading fails.
    for (const bool in_load : {false, true}) {
      vector_probe_->fail = in_load ? std::function<void()>() : c.raise;
      memory_probe_->fail_load = in_load ? c.raise : std::function<void()>();
      memory_probe_->touches.clear();
      now_ += std::chrono::minutes(2);
      LogCapture log;
      const std::string name = std::string(c.name) + (in_load ? " (loading)" : " (vector search)");
      if (c.falls_back) {
        const auto r = recall("login", 5);
        EXPECT_EQ(r.retrieval_mode, "keyword") << name;
        EXPECT_EQ(ids(r.memories), (std::vector<std::string>{"about-login"})) << name;
        EXPECT_TRUE(log.contains(WARNING)) << name;
        EXPECT_EQ(memory_probe_->touches.size(), 1u) << name;
      } else {
        // Errors that are neither time-outs nor client errors reach the caller with no warning and
        // no touch.
        EXPECT_ANY_THROW(recall("login", 5)) << name;
        EXPECT_FALSE(log.contains(WARNING)) << name;
        EXPECT_TRUE(memory_probe_->touches.empty()) << name;
      }
    }
  }
}

TEST_F(RecallTest, ModelRefusalDuringEmbeddingReachesTheCaller) {
  add("a", 0.1, "login");
  embed_ = [](const std::string&) -> Embedding { throw EmbedModelMismatch("embedding model mismatch"); };
  // A model mismatch while embedding is not a reason to fall back to keywords; it propagates.
  EXPECT_THROW(recall("login", 5), EmbedModelMismatch);
  EXPECT_TRUE(memory_probe_->touches.empty());
}

TEST_F(RecallTest, KeywordRoadWithoutTermsListsRecentMemories) {
  add("a", 0.1, "alpha", [](StoredMemoryRecord& m) { m.importance = 0.9; });
  add("b", 0.2, "beta");
  embed_ = [](const std::string&) -> Embedding { throw LoomwrightClientError("down"); };
  // Every word here is dropped as a term, so no keyword search runs. The recent list (a, with
  // importance 0.9, then b) is returned and touched.
  const auto r = recall("it is to be or an", 5);
  EXPECT_EQ(r.retrieval_mode, "keyword");
  EXPECT_EQ(ids(r.memories), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(memory_probe_->keyword_options.empty());
  ASSERT_EQ(memory_probe_->recent_options.size(), 1u);
  EXPECT_EQ(memory_probe_->recent_options[0].limit, 5);
  EXPECT_EQ(memory_probe_->touches.back(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(RecallTest, EmptyResultStillTouchesWithAnEmptyList) {
  const auto r = recall("nothing stored", 5);
  EXPECT_TRUE(r.memories.empty());
  EXPECT_EQ(r.total, 0);
  ASSERT_EQ(memory_probe_->touches.size(), 1u);
  // Even with nothing found, touch_memories is still called once, with an empty list.
  EXPECT_TRUE(memory_probe_->touches[0].empty());
}

TEST_F(RecallTest, ConcurrentRecallsCountEveryTouchOnceAndTheFileKeepsThemAfterClose) {
  add_series(5);
  const std::vector<std::string> all = {"m00", "m01", "m02", "m03", "m04"};
  // Straight on the store, so its own way of writing the marks is the one under test.
  MemoryQueryService direct({.memory_store = memories_.get(),
                             .vector_store = vectors_.get(),
                             .embed_query = [](const std::string&) { return QUERY; },
                             .now = [] { return RECALL_NOW; }});
  // 8 threads × 25 recalls = 200, and each recall returns and touches all five memories, so every
  // count must end at exactly 200.
  constexpr int kThreads = 8;
  constexpr int kRecalls = 25;
  constexpr int64_t kTotal = kThreads * kRecalls;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  // Loads by id while the recalls run never see a count go back, or past the number of recalls.
  std::thread watcher([&] {
    int64_t seen = 0;
    while (!done.load())
      for (const auto& m : memories_->get_memories_by_ids({"m00"})) {
        if (m.access_count < seen || m.access_count > kTotal) ++wrong;
        seen = m.access_count;
      }
  });
  std::vector<std::thread> recallers;
  for (int t = 0; t < kThreads; ++t)
    recallers.emplace_back([&] {
      for (int i = 0; i < kRecalls; ++i)
        if (ids(direct.recall({.query = "login", .limit = 5}).memories) != all) ++wrong;
    });
  for (auto& t : recallers) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& m : memories_->get_memories_by_ids(all)) {
    EXPECT_EQ(m.access_count, kTotal) << m.id;
    EXPECT_EQ(m.last_accessed_at, NOW_TOUCHED) << m.id;
  }
  // The store is closed and the file reopened to check the 200 touches were written to it.
  memories_->close();
  SqliteMemoryStore reopened(settings_);
  for (const auto& id : all) EXPECT_EQ(reopened.find_memory_by_id(id)->access_count, kTotal) << id;
}

TEST_F(RecallTest, FailingTouchFailsTheRecall) {
  add("a", 0.1);
  memory_probe_->fail_touch = true;
  // A failed touch throws out of recall, so no result is returned.
  EXPECT_THROW(recall("query", 5), std::runtime_error);
}

TEST_F(RecallTest, LimitsBelowOneAreRefused) {
  EXPECT_THROW(recall("query", 0), std::invalid_argument);
  EXPECT_THROW(search("query", 0, 10), std::invalid_argument);
  EXPECT_THROW(search("query", 1, 0), std::invalid_argument);
  // INT64_MAX / 2 × 4 does not fit in int64_t. Like the zero limits, this is refused before any
  // store call, as the empty calls list checks.
  EXPECT_THROW(search("query", INT64_MAX / 2, 4), std::invalid_argument);
  EXPECT_TRUE(memory_probe_->calls.empty());
}

TEST_F(RecallTest, SearchPagesAndTouchesOnlyThePage) {
  add_series(25);
  struct Case {
    int64_t page, page_size;
    std::vector<std::string> page_ids;
    bool has_more;
    int64_t recall_limit;
  };
  // Search recalls page × size + 1 memories (11, 21, 31, ...), so the extra one shows whether more
  // exist. Page 3 of size 10 finds 25 < 31, so has_more is false. 1 × 25 recalls 26, finds 25, and
  // returns all with no more.
  const std::vector<Case> cases{
      {1, 10, {"m00", "m01", "m02", "m03", "m04", "m05", "m06", "m07", "m08", "m09"}, true, 11},
      {2, 10, {"m10", "m11", "m12", "m13", "m14", "m15", "m16", "m17", "m18", "m19"}, true, 21},
      {3, 10, {"m20", "m21", "m22", "m23", "m24"}, false, 31},
      {4, 10, {}, false, 41},
      {1, 25, {}, false, 26},  // filled below: all 25, exactly the page
      {5, 5, {"m20", "m21", "m22", "m23", "m24"}, false, 26},
  };
  for (auto c : cases) {
    if (c.page_size == 25)
      for (int i = 0; i < 25; ++i) c.page_ids.push_back((i < 10 ? "m0" : "m") + std::to_string(i));
    vector_probe_->searches.clear();
    memory_probe_->touches.clear();
    embedded_.clear();
    const auto s = search("query", c.page, c.page_size);
    const std::string name = std::to_string(c.page) + "x" + std::to_string(c.page_size);
    EXPECT_EQ(ids(s.memories), c.page_ids) << name;
    EXPECT_EQ(s.has_more, c.has_more) << name;
    EXPECT_EQ(s.page, c.page) << name;
    EXPECT_EQ(s.page_size, c.page_size) << name;
    EXPECT_EQ(s.total, 25) << name;
    EXPECT_EQ(s.retrieval_mode, "semantic") << name;
    EXPECT_EQ(embedded_.size(), 1u) << name;
    // The vector pool follows recall's rule: 11 gives 55 and 26 gives 130.
    EXPECT_EQ(vector_probe_->searches[0].limit, std::max<int64_t>(5 * c.recall_limit, 20)) << name;
    ASSERT_EQ(memory_probe_->touches.size(), 1u) << name;
    EXPECT_EQ(memory_probe_->touches[0], c.page_ids) << name;
  }
  // Touched once for every page that returned it: never as the extra memory recalled beyond a page.
  for (const char* id : {"m00", "m09", "m10", "m19"}) EXPECT_EQ(stored(id).access_count, 2) << id;
  for (const char* id : {"m20", "m24"}) EXPECT_EQ(stored(id).access_count, 3) << id;
}

TEST_F(RecallTest, SearchHasMoreAtTheExactBoundary) {
  add_series(10);
  auto s = search("query", 1, 10);
  EXPECT_EQ(s.memories.size(), 10u);
  // Recalling 11 finds only 10, so there is no next page. After m10 is added, 11 are found and
  // has_more turns true.
  EXPECT_FALSE(s.has_more);
  add("m10", 0.5);
  s = search("query", 1, 10);
  EXPECT_EQ(s.memories.size(), 10u);
  EXPECT_TRUE(s.has_more);
  EXPECT_EQ(s.total, 11);
  EXPECT_EQ(stored("m10").access_count, 0);  // recalled as the extra one, not returned
}

TEST_F(RecallTest, SearchOnTheKeywordRoad) {
  for (int i = 0; i < 5; ++i)
    add("k" + std::to_string(i), 0.1 * i, "deploy step " + std::to_string(i),
        [i](StoredMemoryRecord& m) { m.importance = 0.9 - 0.1 * i; });
  embed_ = [](const std::string&) -> Embedding { throw LoomwrightClientError("down"); };
  const auto s = search("deploy", 2, 2);
  EXPECT_EQ(s.retrieval_mode, "keyword");
  EXPECT_EQ(ids(s.memories), (std::vector<std::string>{"k2", "k3"}));
  EXPECT_TRUE(s.has_more);
  EXPECT_EQ(s.total, 5);
  // Page 2 of size 2 recalls 2 × 2 + 1 = 5. All five match, more than the 4 that end page 2, so
  // has_more is true and only k2 and k3 are touched.
  EXPECT_EQ(memory_probe_->keyword_options[0].limit, 5);
  EXPECT_EQ(memory_probe_->touches[0], (std::vector<std::string>{"k2", "k3"}));
}

TEST(TimeoutTest, RecognisesTimeOutsByTypeNameAndCause) {
  struct ConnectTimeout : std::exception {};
  struct TimeoutError : std::runtime_error {  // the name must end in "Timeout", not contain it
    TimeoutError() : std::runtime_error("x") {}
  };
  // Rethrows inner so that std::throw_with_nested can attach it. The result is an exception of
  // outer's type carrying inner as its nested cause.
  auto nested = [](std::exception_ptr inner, auto outer) {
    try {
      std::rethrow_exception(inner);
    } catch (...) {
      try {
        std::throw_with_nested(outer);
      } catch (...) {
        return std::current_exception();
      }
    }
    return std::exception_ptr();
  };
  const auto timeout = std::make_exception_ptr(ReadTimeout());
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool expected;
  };
  const std::vector<Case> cases{
      {"errc::timed_out",
       std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::timed_out))), true},
      {"other system error",
       std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::connection_refused))),
       false},
      {"own name", timeout, true},
      {"own name, not derived from runtime_error", std::make_exception_ptr(ConnectTimeout()), true},
      {"name containing Timeout", std::make_exception_ptr(TimeoutError()), false},
      {"own name inside a class template", std::make_exception_ptr(Channel<std::vector<int>>::WriteTimeout()),
       true},
      {"template argument named ...Timeout", std::make_exception_ptr(Failure<ReadTimeout>()), false},
      {"plain error", std::make_exception_ptr(std::runtime_error("Timeout")), false},
      {"cause", nested(timeout, std::runtime_error("wrapped")), true},
      {"own name, raised with a nested cause",
       nested(std::make_exception_ptr(std::runtime_error("x")), ReadTimeout()), true},
      {"cause of a cause", nested(nested(timeout, std::runtime_error("a")), std::logic_error("b")), true},
      {"causes without a time-out",
       nested(std::make_exception_ptr(std::runtime_error("x")), std::runtime_error("y")), false},
      {"no error", std::exception_ptr(), false},
      {"not an exception class", std::make_exception_ptr(42), false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_timeout_failure(c.error), c.expected) << c.name;
}

TEST(SearchResponseTest, JsonFieldsInOrder) {
  SearchResponse s;
  s.total = 3;
  s.page = 2;
  s.page_size = 1;
  s.has_more = true;
  s.retrieval_mode = "keyword";
  // The compact dump fixes the key order, which puts memories first and retrieval_mode last.
  // from_json reads the same fields back.
  EXPECT_EQ(dump_json_compact(s.to_json()),
            R"({"memories":[],"total":3,"page":2,"page_size":1,"has_more":true,"retrieval_mode":"keyword"})");
  const auto back = SearchResponse::from_json(s.to_json());
  EXPECT_EQ(back.page, 2);
  EXPECT_TRUE(back.has_more);
  EXPECT_EQ(back.retrieval_mode, "keyword");
}

}  // namespace
}  // namespace mnemix

// Pruning on the real SQLite memory and vector stores, with chosen vectors so that similarities are exact
// and a fixed clock so that the stale cutoff is.
#include "services/pruner/pruner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <set>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/logging.hpp"
#include "common/sqlite.hpp"
#include "host/settings.hpp"
#include "redact/redact.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::pruner {
namespace {

constexpr const char* NOW = "2026-03-01T00:00:00Z";
constexpr const char* OLD = "2026-01-01T00:00:00Z";  // well past the 30-day cutoff
constexpr int WIDTH = 768;                           // the index's default width

// A unit vector at `degrees` in the plane of the first two axes.
Embedding at_angle(double degrees) {
  Embedding v(WIDTH, 0.0);
  double r = degrees * std::numbers::pi / 180.0;
  v[0] = std::cos(r);
  v[1] = std::sin(r);
  return v;
}
Embedding axis(int i) {
  Embedding v(WIDTH, 0.0);
  v[static_cast<size_t>(i)] = 1.0;
  return v;
}

struct Spec {
  std::string id;
  double importance = 0.5;
  std::string created_at = OLD;
  int64_t access_count = 0;
  std::vector<std::string> tags = {};
  std::string project_id = "p1";
  bool archived = false;
  std::optional<Embedding> vector = std::nullopt;  // none: the memory has no vector and its embedding fails
  std::string content = {};                        // empty: "memory <id>"
};

// The memory store as pruning sees it, forwarding to the real store and noting the calls it receives; ids in
// `refuse_archive` answer false as an unknown id would.
class NotingStore final : public BackupStore {
 public:
  explicit NotingStore(std::shared_ptr<SqliteMemoryStore> store) : store_(std::move(store)) {}
  std::vector<int64_t> list_limits;
  std::vector<std::string> archive_calls;
  std::set<std::string> refuse_archive;

  bool holds_memories() override { return store_->holds_memories(); }
  std::vector<StoredMemoryRecord> list_recent_memories(const ListRecentOptions& o) override {
    list_limits.push_back(o.limit);
    return store_->list_recent_memories(o);
  }
  bool archive_memory(std::string_view id, std::string_view at) override {
    archive_calls.emplace_back(id);
    if (refuse_archive.count(std::string(id))) return false;
    return store_->archive_memory(id, at);
  }
  MemorySequence iter_memories(const ExportScope& s) override { return store_->iter_memories(s); }
  ProjectSequence iter_projects(const ExportScope& s) override { return store_->iter_projects(s); }
  AuditRunSequence iter_audit_runs(const ExportScope& s) override { return store_->iter_audit_runs(s); }
  std::optional<StoredMemoryRecord> find_by_hash(std::string_view h) override {
    return store_->find_by_hash(h);
  }
  std::optional<StoredMemoryRecord> find_memory_by_id(std::string_view id) override {
    return store_->find_memory_by_id(id);
  }
  void insert_memory(const StoredMemoryRecord& r) override { store_->insert_memory(r); }
  std::vector<std::string> insert_replacing_memories(const StoredMemoryRecord& r,
                                                     const std::vector<std::string>& ids,
                                                     std::string_view at) override {
    return store_->insert_replacing_memories(r, ids, at);
  }
  void import_backup_rows(const BackupRowsFn& fill) override { store_->import_backup_rows(fill); }
  bool import_recorded(std::string_view id) override { return store_->import_recorded(id); }
  void forget_import(std::string_view id) override { store_->forget_import(id); }
  void set_memory_supersedes(std::string_view a, std::string_view b) override {
    store_->set_memory_supersedes(a, b);
  }
  std::optional<ProjectRecord> get_project(std::string_view id) override { return store_->get_project(id); }
  void upsert_project(const ProjectRecord& p) override { store_->upsert_project(p); }
  std::optional<AuditRunRecord> get_audit_run(std::string_view id) override {
    return store_->get_audit_run(id);
  }
  void save_audit_run(const SaveAuditRunOptions& o) override { store_->save_audit_run(o); }

 private:
  std::shared_ptr<SqliteMemoryStore> store_;
};

class PrunerTest : public ::testing::Test {
 protected:
  PrunerTest() {
    settings_ = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir_.path()));
    settings_->sqlite_db_path = dir_.file("mnemix.db");
    memories_ = std::make_shared<SqliteMemoryStore>(settings_);
    memories_->connect();
    vectors_ = std::make_shared<SqliteVectorStore>(settings_);
    noting_ = std::make_shared<NotingStore>(memories_);
  }

  void add(const Spec& s) {
    StoredMemoryRecord r;
    r.id = s.id;
    r.content = s.content.empty() ? "memory " + s.id : s.content;
    r.content_hash = sha256_hex(r.content);
    r.memory_type = "fact";
    r.importance = s.importance;
    r.source_agent = "claude-code";
    r.project_id = s.project_id;
    r.tags = s.tags;
    r.created_at = s.created_at;
    r.updated_at = s.created_at;
    r.access_count = s.access_count;
    r.is_archived = s.archived;
    memories_->insert_memory(r);
    if (s.vector) {
      vectors_->upsert_memory_embedding({.memory_id = s.id, .vector = *s.vector, .payload = Json::object()});
      embeddings_[r.content] = *s.vector;
    }
  }

  PruneService service() {
    return PruneService(
        noting_, vectors_,
        [this](const std::string& text) {
          ++embed_calls_;
          auto it = embeddings_.find(text);
          if (it == embeddings_.end()) throw LoomwrightClientError("Loomwright is not running");
          return it->second;
        },
        [] { return std::string("unused-id"); }, [] { return parse_iso8601_utc(NOW); });
  }

  StoredMemoryRecord get(const std::string& id) { return *memories_->find_memory_by_id(id); }

  static std::vector<std::string> ids(const std::vector<StoredMemoryRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
  }

  mnemix::testing::TempDir dir_;
  SettingsPtr settings_;
  std::shared_ptr<SqliteMemoryStore> memories_;
  std::shared_ptr<SqliteVectorStore> vectors_;
  std::shared_ptr<NotingStore> noting_;
  std::map<std::string, Embedding> embeddings_;
  int embed_calls_ = 0;
};

TEST_F(PrunerTest, AnEmptyStoreReportsNothingAndArchivesNothing) {
  PruneResult r = service().run();
  EXPECT_EQ(
      dump_json(r.to_json()),
      R"({"dry_run": false, "archived_stale_count": 0, "archived_dupes_count": 0, "archived_stale_ids": [], )"
      R"("archived_dupes_ids": [], "stale_previews": [], "dupe_previews": []})");
  EXPECT_EQ(noting_->list_limits, (std::vector<int64_t>{2000, 500}));  // no describing list
  EXPECT_TRUE(noting_->archive_calls.empty());
}

TEST_F(PrunerTest, StaleBoundsAreInclusiveAndTheCutoffStrict) {
  // The cutoff of the default 30 days is 2026-01-30T00:00:00Z.
  add({.id = "at-cutoff", .importance = 0.1, .created_at = "2026-01-30T00:00:00Z"});
  add({.id = "just-before", .importance = 0.1, .created_at = "2026-01-29T23:59:59.999999Z"});
  add({.id = "offset-before", .importance = 0.1, .created_at = "2026-01-30T00:59:59+01:00"});
  add({.id = "imp-min", .importance = 0.0});
  add({.id = "imp-max", .importance = 0.25});
  add({.id = "imp-above", .importance = 0.2500001});
  add({.id = "access-max", .importance = 0.2, .access_count = 1});
  add({.id = "access-above", .importance = 0.2, .access_count = 2});
  add({.id = "tagged", .importance = 0.15, .tags = {"agent-stack", "x"}});
  add({.id = "tag-case", .importance = 0.15, .created_at = "2025-12-31T00:00:00Z", .tags = {"Agent-Stack"}});
  add({.id = "recent", .importance = 0.1, .created_at = "2026-02-28T23:00:00Z"});
  add({.id = "archived", .importance = 0.1, .archived = true});

  struct Case {
    const char* name;
    PruneOptions options;
    std::vector<std::string> stale;
  };
  const std::vector<std::string> defaults = {"imp-max",     "access-max",    "tagged", "tag-case",
                                             "just-before", "offset-before", "imp-min"};
  const Case cases[] = {
      {"defaults", {.dry_run = true}, defaults},
      {"empty tag list is no condition",
       {.dry_run = true, .include_tags = std::vector<std::string>{}},
       defaults},
      {"one tag", {.dry_run = true, .include_tags = std::vector<std::string>{"agent-stack"}}, {"tagged"}},
      {"age zero takes everything older than now",
       {.min_age_days = 0, .dry_run = true},
       {"imp-max", "access-max", "tagged", "tag-case", "recent", "at-cutoff", "just-before", "offset-before",
        "imp-min"}},
      {"narrow band",
       {.min_importance = 0.15, .max_importance = 0.2, .max_access_count = 0, .dry_run = true},
       {"tagged", "tag-case"}},
      {"another project", {.dry_run = true, .project_id = "p2"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PruneResult r = service().run(c.options);
    EXPECT_EQ(ids(r.stale_records), c.stale);
    EXPECT_EQ(r.archived_stale, c.stale);
  }
  EXPECT_TRUE(noting_->archive_calls.empty());
}

TEST_F(PrunerTest, TimestampsReadAsOneInstantAndUnreadableOnesAsNow) {
  TimePoint now = parse_iso8601_utc(NOW);
  TimePoint instant = parse_iso8601_utc("2026-01-05T10:00:00Z");
  for (const char* text : {"2026-01-05T10:00:00Z", "2026-01-05T10:00:00+00:00", "2026-01-05T10:00:00",
                           "2026-01-05T11:00:00+01:00"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(_parse_dt(text, now), instant);
  }
  for (const char* text : {"", "yesterday", "2026-13-01T00:00:00Z"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(_parse_dt(text, now), now);
  }
}

TEST_F(PrunerTest, PairsFormOncePerCoupleWithTheSideRule) {
  embeddings_.clear();
  // Scan order: importance first, then the store's newest-first order.
  add({.id = "a", .importance = 0.9, .vector = at_angle(0)});
  add({.id = "b", .importance = 0.9, .created_at = "2025-12-01T00:00:00Z", .vector = at_angle(0)});
  add({.id = "c", .importance = 0.4, .vector = axis(2)});
  add({.id = "d", .importance = 0.8, .vector = axis(2)});
  add({.id = "e", .importance = 0.7, .vector = axis(3)});
  add({.id = "no-vector", .importance = 0.7, .created_at = "2025-12-01T00:00:00Z"});

  PruneResult r = service().run({.max_importance = 0.0, .dry_run = true});
  // a and b find each other: one pair, recorded by a (scanned first, equal importance: the examined one
  // stays). d outranks c, so c finds nothing new and d keeps itself; e's own vector is no pair.
  EXPECT_EQ(r.dupe_pairs, (std::vector<DupePair>{{"a", "b", 1.0}, {"d", "c", 1.0}}));
  EXPECT_EQ(r.archived_dupes, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(r.embedding_failures, 1);
  EXPECT_EQ(r.dupe_record_map.size(), 4u);
  EXPECT_TRUE(noting_->archive_calls.empty());
}

// Memories stored from texts that differ only in a password embed alike, yet neither is a duplicate of the
// other; a memory that says something else at the same place still is.
TEST_F(PrunerTest, MemoriesThatDifferOnlyInTheirSecretsAreNoDuplicates) {
  embeddings_.clear();
  add({.id = "a",
       .importance = 0.9,
       .vector = at_angle(0),
       .content = redact_sensitive_content("Set password=Sunrise-4096 for the summarizer").text});
  add({.id = "b",
       .importance = 0.8,
       .vector = at_angle(0),
       .content = redact_sensitive_content("Set password=Sunrise-8192 for the summarizer").text});
  PruneResult r = service().run({.max_importance = 0.0, .dry_run = true});
  EXPECT_TRUE(r.dupe_pairs.empty());

  add({.id = "c",
       .importance = 0.7,
       .vector = at_angle(0),
       .content = "Set the summarizer's password in the vault"});
  r = service().run({.max_importance = 0.0, .dry_run = true});
  EXPECT_EQ(r.dupe_pairs, (std::vector<DupePair>{{"a", "c", 1.0}, {"b", "c", 1.0}}));
}

TEST_F(PrunerTest, TheThresholdIsInclusive) {
  add({.id = "a", .importance = 0.9, .vector = at_angle(0)});
  add({.id = "b", .importance = 0.5, .vector = at_angle(5)});
  // The similarity as the store reports it, from either side.
  double reported =
      std::max(vectors_->search_memory_embeddings({.vector = at_angle(0), .limit = 2}).at(1).similarity,
               vectors_->search_memory_embeddings({.vector = at_angle(5), .limit = 2}).at(1).similarity);
  auto pairs_at = [&](double threshold) {
    return service().run({.dedup_threshold = threshold, .dry_run = true}).dupe_pairs;
  };
  EXPECT_EQ(pairs_at(reported), (std::vector<DupePair>{{"a", "b", reported}}));
  EXPECT_TRUE(pairs_at(std::nextafter(reported, 2.0)).empty());
}

TEST_F(PrunerTest, ARealRunSkipsPairsWhoseMemberIsAlreadyArchived) {
  // a ~ b and b ~ c, but a is not near c: pairs (a, b) then (b, c). Archiving b leaves c alone.
  add({.id = "a", .importance = 0.9, .vector = at_angle(0)});
  add({.id = "b", .importance = 0.8, .vector = at_angle(10)});
  add({.id = "c", .importance = 0.7, .vector = at_angle(20)});
  // s is stale and the keep side of (s, t): t stays. u is stale too, but its archive call answers false, so
  // its pair (u, w) is still acted on.
  add({.id = "s", .importance = 0.2, .vector = axis(3)});
  add({.id = "t", .importance = 0.2, .created_at = "2026-02-20T00:00:00Z", .vector = axis(3)});
  add({.id = "u", .importance = 0.2, .created_at = "2025-12-01T00:00:00Z", .vector = axis(4)});
  add({.id = "w", .importance = 0.1, .created_at = "2026-02-25T00:00:00Z", .vector = axis(4)});
  noting_->refuse_archive = {"u"};

  PruneResult dry = service().run({.dedup_threshold = 0.97, .dry_run = true});
  EXPECT_EQ(dry.dupe_pairs, (std::vector<DupePair>{{"a", "b", dry.dupe_pairs[0].similarity},
                                                   {"b", "c", dry.dupe_pairs[1].similarity},
                                                   {"t", "s", 1.0},
                                                   {"u", "w", 1.0}}));
  EXPECT_EQ(dry.archived_stale, (std::vector<std::string>{"s", "u"}));
  EXPECT_EQ(dry.archived_dupes, (std::vector<std::string>{"b", "c", "s", "w"}));
  EXPECT_TRUE(noting_->archive_calls.empty());

  PruneResult r = service().run({.dedup_threshold = 0.97});
  EXPECT_EQ(r.archived_stale, (std::vector<std::string>{"s"}));
  EXPECT_EQ(r.archived_dupes, (std::vector<std::string>{"b", "w"}));
  EXPECT_EQ(noting_->archive_calls, (std::vector<std::string>{"s", "u", "b", "w"}));
  for (const char* id : {"s", "b", "w"}) {
    EXPECT_TRUE(get(id).is_archived) << id;
    EXPECT_EQ(get(id).updated_at, "2026-03-01T00:00:00Z") << id;
  }
  for (const char* id : {"a", "c", "t", "u"}) EXPECT_FALSE(get(id).is_archived) << id;
  // Pairs that touch an archived stale memory are left out of the previews.
  auto report = r.to_json();
  ASSERT_EQ(report["dupe_previews"].size(), 3u);
  EXPECT_EQ(report["dupe_previews"][1]["keep_id"], "b");
}

TEST_F(PrunerTest, TheReportRoundsSimilaritiesAndPreviewsWholeRecords) {
  StoredMemoryRecord keep;
  keep.id = "k";
  keep.content = std::string(5000, 'x');
  keep.memory_type = "fact";
  keep.importance = 0.75;
  keep.project_id = "p1";
  keep.tags = {"t"};
  keep.created_at = "2026-01-01T00:00:00Z";
  keep.last_accessed_at = "2026-01-02T00:00:00Z";
  keep.access_count = 3;
  StoredMemoryRecord stale = keep;
  stale.id = "s";
  stale.content = "old";
  stale.last_accessed_at.reset();
  PruneResult r{.archived_stale = {"s"},
                .archived_dupes = {"d", "s"},
                .dry_run = true,
                .stale_records = {stale},
                .dupe_pairs = {{"k", "d", 0.987654}, {"k", "s", 0.99995}},
                .dupe_record_map = {{"k", keep}}};
  Json j = r.to_json();
  EXPECT_EQ(
      dump_json(j["stale_previews"]),
      R"([{"id": "s", "content": "old", "memory_type": "fact", "importance": 0.75, )"
      R"("created_at": "2026-01-01T00:00:00Z", "last_accessed_at": null, "access_count": 3, "tags": ["t"], )"
      R"("project_id": "p1"}])");
  ASSERT_EQ(j["dupe_previews"].size(), 1u);  // the pair with the stale memory is left out
  const Json& entry = j["dupe_previews"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"keep_id", "drop_id", "similarity", "keep"}));
  EXPECT_EQ(dump_json(entry["similarity"]), "0.9877");
  EXPECT_EQ(entry["keep"]["content"].get<std::string>().size(), 5000u);
  EXPECT_EQ(j["archived_dupes_count"], 2);
  EXPECT_EQ(r.archived_stale, (std::vector<std::string>{"s"}));  // to_json changes nothing

  // 0.12345 and 1.00005 lie just above their decimal spelling in binary, 0.30005 and 2.00005 just below.
  for (auto [value, rounded] : {std::pair{0.987654, 0.9877},
                                {0.12345, 0.1235},
                                {1.00005, 1.0001},
                                {0.30005, 0.3},
                                {2.00005, 2.0},
                                {0.5, 0.5},
                                {-0.00004, -0.0}}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(round_to_places(value, 4), rounded);
  }
}

TEST_F(PrunerTest, TheStaleScanFindsLowImportanceMemoriesBehindThousandsOfOthers) {
  // 2,500 memories at the default importance fill more than the 2,000 rows the scan examines.
  sql::Database db(settings_->sqlite_db_path.string());
  db.set_busy_timeout(std::chrono::milliseconds(5000));
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499) "
      "INSERT INTO memories (id, content, content_hash, memory_type, importance, source_agent, project_id, "
      "tags, created_at, updated_at, access_count, is_archived) "
      "SELECT 'busy-' || i, 'busy ' || i, 'hash-' || i, 'fact', 0.5, 'claude-code', 'p1', '[]', "
      "'2026-01-01T00:00:00.000000', '2026-01-01T00:00:00.000000', 0, 0 FROM n");
  add({.id = "stale-1", .importance = 0.1, .tags = {"agent-stack"}});
  add({.id = "stale-2", .importance = 0.2});
  LogCapture capture;
  PruneResult r = service().run(
      {.dry_run = true, .project_id = "p1", .include_tags = std::vector<std::string>{"agent-stack"}});
  EXPECT_EQ(ids(r.stale_records), (std::vector<std::string>{"stale-1"}));
  std::vector<std::string> lines;
  for (const auto& l : capture.lines())
    if (l.logger == "pruner") lines.push_back(l.message);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "prune_stale_scan project_id=p1 min_age_days=30 min_importance=0.0 max_importance=0.25 "
                "max_access_count=1 include_tags=['agent-stack'] loaded=2",
                "prune_stale_results project_id=p1 matched=1 sample_ids=['stale-1']"}));
  capture.clear();
  service().run({.dry_run = true});
  EXPECT_EQ(capture.lines().at(0).message,
            "prune_stale_scan project_id=None min_age_days=30 min_importance=0.0 max_importance=0.25 "
            "max_access_count=1 include_tags=None loaded=2");
}

TEST_F(PrunerTest, DuplicatesComeOnlyFromTheRunsProjectAndLiveMemories) {
  add({.id = "a1", .importance = 0.9, .project_id = "A", .vector = axis(0)});
  add({.id = "a2", .importance = 0.8, .project_id = "A", .vector = axis(0)});
  add({.id = "b1", .importance = 0.3, .project_id = "B", .vector = axis(0)});
  add({.id = "twin", .importance = 0.3, .project_id = "A", .archived = true, .vector = axis(0)});
  std::string twin_updated = get("twin").updated_at;

  PruneResult r = service().run({.project_id = "A"});
  EXPECT_EQ(r.dupe_pairs, (std::vector<DupePair>{{"a1", "a2", 1.0}}));
  EXPECT_EQ(r.archived_dupes, (std::vector<std::string>{"a2"}));
  EXPECT_FALSE(get("b1").is_archived);
  EXPECT_EQ(get("twin").updated_at, twin_updated);
  EXPECT_EQ(noting_->archive_calls, (std::vector<std::string>{"a2"}));

  // Without a project the live memories of every project pair up.
  PruneResult all = service().run({.dry_run = true});
  EXPECT_EQ(all.dupe_pairs, (std::vector<DupePair>{{"a1", "b1", 1.0}}));
}

TEST_F(PrunerTest, FailedEmbeddingsAreSkippedAndCounted) {
  add({.id = "a", .vector = axis(0)});
  add({.id = "b", .vector = axis(0)});
  embeddings_.clear();  // the model service is down
  LogCapture capture;
  PruneResult r = service().run();
  EXPECT_EQ(embed_calls_, 2);
  EXPECT_EQ(r.embedding_failures, 2);
  EXPECT_TRUE(r.dupe_pairs.empty());
  int pruner_lines = 0;
  for (const auto& l : capture.lines()) pruner_lines += l.logger == "pruner";
  EXPECT_EQ(pruner_lines, 2);  // the two scan lines, nothing for the failures
}

}  // namespace
}  // namespace mnemix::pruner

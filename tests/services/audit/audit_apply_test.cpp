// Applying stored findings and merging memories: only active memories are touched, nothing is deleted.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "fixture.hpp"
#include "tools/loomwright/standin_model.hpp"

namespace mnemix::testing {
namespace {

using namespace std::chrono_literals;

std::string long_text(const std::string& sentence) {
  std::string out;
  while (out.size() < 160) out += sentence + " ";
  return out;
}

// The real store with hooks: something stored between the hash look-up and the insert, or a failing archive.
class HookedStore : public AuditMemoryStore {
 public:
  explicit HookedStore(std::shared_ptr<MemoryStoreContract> inner) : inner(std::move(inner)) {}
  MemoryPage list_memories(const ListMemoriesOptions& o) override { return inner->list_memories(o); }
  std::optional<ProjectRecord> get_project(std::string_view id) override { return inner->get_project(id); }
  void save_audit_run(const SaveAuditRunOptions& o) override { inner->save_audit_run(o); }
  std::optional<AuditRunRecord> get_audit_run(std::string_view id) override {
    return inner->get_audit_run(id);
  }
  std::vector<StoredMemoryRecord> get_memories_by_ids(const std::vector<std::string>& ids) override {
    return inner->get_memories_by_ids(ids);
  }
  std::optional<StoredMemoryRecord> find_by_hash(std::string_view h) override {
    return inner->find_by_hash(h);
  }
  void insert_memory(const StoredMemoryRecord& r) override {
    if (before_insert) before_insert(r);
    inner->insert_memory(r);
  }
  std::vector<std::string> insert_replacing_memories(const StoredMemoryRecord& r,
                                                     const std::vector<std::string>& ids,
                                                     std::string_view at) override {
    if (before_insert) before_insert(r);
    return inner->insert_replacing_memories(r, ids, at);
  }
  bool archive_memory(std::string_view id, std::string_view at) override {
    if (id == failing_archive) throw std::runtime_error("disk I/O error");
    return inner->archive_memory(id, at);
  }
  bool restore_memory(std::string_view id, std::string_view at) override {
    return inner->restore_memory(id, at);
  }
  KeptMemory keep_replacing_memories(std::string_view kept, const std::vector<std::string>& ids,
                                     std::string_view at) override {
    return inner->keep_replacing_memories(kept, ids, at);
  }

  std::shared_ptr<MemoryStoreContract> inner;
  std::function<void(const StoredMemoryRecord&)> before_insert;
  std::string failing_archive;
};

class ApplyTest : public AuditTest {
 protected:
  // Stores a run holding these findings and returns its id.
  std::string stored_run(const std::vector<AuditFinding>& findings) {
    Json stored = Json::array();
    for (const auto& f : findings) stored.push_back(f.to_json());
    std::string id = uuid4();
    memory_store->save_audit_run({.run_id = id,
                                  .scope = "project",
                                  .project_id = PROJECT_A,
                                  .findings = stored,
                                  .memories_analyzed = 0,
                                  .suppressed_count = 0,
                                  .run_at = "2026-06-01T12:00:00Z"});
    return id;
  }
  static AuditFinding finding(std::string id, std::string category, std::vector<std::string> ids) {
    return AuditFinding{std::move(id), std::move(category), "medium", 0.9, std::move(ids), "f", "s"};
  }
  Json apply(const std::string& run, const std::vector<std::string>& ids) {
    Json out = Json::array();
    for (auto& e : service().apply_findings(run, ids)) out.push_back(e);
    return out;
  }
  static Json entry(std::string id, std::string action, std::vector<std::string> ids, std::string detail) {
    return Json{{"finding_id", id}, {"action", action}, {"memory_ids", ids}, {"detail", detail}};
  }
  // A trigger of the memory store's database refuses every change of this memory's row, as a database that
  // fails in the middle of a write would.
  void refuse_changes_of(const std::string& id) {
    if (pg)
      pg->exec(
          "CREATE FUNCTION refuse_archive() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'archive refused'; "
          "END "
          "$$ LANGUAGE plpgsql; CREATE TRIGGER refuse_archive BEFORE UPDATE ON memories FOR EACH ROW WHEN "
          "(OLD.id = '" +
          id + "') EXECUTE FUNCTION refuse_archive()");
    else
      sql::Database(settings->sqlite_db_path.string())
          .exec("CREATE TRIGGER refuse_archive BEFORE UPDATE ON memories WHEN OLD.id = '" + id +
                "' BEGIN SELECT RAISE(ABORT, 'archive refused'); END");
  }
  void allow_changes() {
    if (pg)
      pg->exec("DROP TRIGGER refuse_archive ON memories; DROP FUNCTION refuse_archive()");
    else
      sql::Database(settings->sqlite_db_path.string()).exec("DROP TRIGGER refuse_archive");
  }
};

TEST_P(ApplyTest, EntriesForEachKindOfFinding) {
  const std::string missing = uuid4();
  EXPECT_THROW(
      try { service().apply_findings(missing, {"R1"}); } catch (const AuditInputError& e) {
        EXPECT_EQ(std::string(e.what()), "Audit run '" + missing + "' not found");
        throw;
      },
      AuditInputError);
  auto stale = remember({.content = "stale one"});
  auto gone = uuid4();
  std::string run =
      stored_run({finding("S1", "staleness", {stale.id, gone}), finding("C1", "conflict", {stale.id}),
                  finding("R1", "redundancy", {stale.id}), finding("SZ1", "size", {gone})});
  EXPECT_EQ(apply(run, {"S1", "X9", "C1", "R1", "SZ1", "S1"}),
            Json::array({entry("S1", "archived", {stale.id}, "Archived 1 memory(s) (staleness)"),
                         entry("X9", "skipped", {}, "Finding ID not found in run"),
                         entry("C1", "skipped", {stale.id}, "Category 'conflict' has no automated fix"),
                         entry("R1", "skipped", {stale.id}, "Category 'redundancy' has no automated fix"),
                         entry("SZ1", "skipped", {gone},
                               "Nothing to apply: the finding's memories are archived or no longer exist"),
                         entry("S1", "skipped", {stale.id, gone},
                               "Nothing to apply: the finding's memories are archived or no longer exist")}));
  EXPECT_TRUE(fetch(stale.id).is_archived);
  EXPECT_TRUE(apply(run, {}).empty());

  Json broken = Json::array({Json{{"id", "S1"}, {"category", "staleness"}, {"confidence", "high"}}});
  const std::string broken_run = uuid4();
  memory_store->save_audit_run(
      {.run_id = broken_run, .scope = "project", .findings = broken, .run_at = "2026-06-01T12:00:00Z"});
  EXPECT_THROW(service().apply_findings(broken_run, {"S1"}), AuditStoredRunError);
}

TEST_P(ApplyTest, HollowClusterKeepsOneCopy) {
  auto keep = remember({.content = "Use tabs", .importance = 0.9});
  auto drop = remember({.content = "Use tabs.", .importance = 0.4});
  std::string run = stored_run({finding("R1", "redundancy", {drop.id, keep.id})});
  EXPECT_EQ(apply(run, {"R1"}),
            Json::array({entry(
                "R1", "archived", {keep.id, drop.id},
                "Archived 1 hollow duplicate(s) (content < 150 chars); skipped merge to avoid cascade")}));
  EXPECT_FALSE(fetch(keep.id).is_archived);
  EXPECT_TRUE(fetch(drop.id).is_archived);
  EXPECT_EQ(apply(run, {"R1"})[0]["action"], "skipped") << "one active memory is nothing to apply";
  EXPECT_EQ(generate_requests(), 0u);
}

TEST_P(ApplyTest, MergeStoresOneMemoryWithItsVectorAndArchivesTheCluster) {
  auto a = remember({.content = long_text("Run the migrations before deploying."),
                     .memory_type = "decision",
                     .importance = 0.6,
                     .tags = {"deploy", "db"}});
  auto b = remember(
      {.content = long_text("Deploys need the migration lock."), .importance = 0.8, .tags = {"db", "ops"}});
  std::string run = stored_run({finding("R1", "redundancy", {a.id, b.id})});
  Json results = apply(run, {"R1"});
  ASSERT_EQ(results[0]["action"], "merged") << results;
  std::string merged_id = results[0]["memory_ids"][0];
  EXPECT_EQ(results[0], entry("R1", "merged", {merged_id, a.id, b.id},
                              "Merged into " + merged_id + "; archived 2 originals"));

  StoredMemoryRecord merged = fetch(merged_id);
  EXPECT_EQ(merged.content, "Run the migrations before deploying. Deploys need the migration lock.");
  EXPECT_EQ(merged.content_hash, sha256_hex(merged.content));
  EXPECT_EQ(merged.memory_type, "decision");
  EXPECT_EQ(merged.importance, 0.8);
  EXPECT_EQ(merged.source_agent, "audit-merge");
  EXPECT_EQ(merged.project_id, PROJECT_A);
  EXPECT_EQ(merged.tags, (std::vector<std::string>{"deploy", "db", "ops"}));
  EXPECT_EQ(merged.embedding_id, merged_id);
  EXPECT_EQ(merged.created_at, merged.updated_at);
  auto vector = vector_store->get_memory_embedding(merged_id);
  ASSERT_TRUE(vector);
  EXPECT_NEAR((*vector)[0], loomwright::standin_embedding(merged.content, "nomic-embed-text")[0], 1e-6);
  EXPECT_TRUE(fetch(a.id).is_archived && fetch(b.id).is_archived);

  // Applying again finds nothing active to merge.
  EXPECT_EQ(apply(run, {"R1"})[0],
            entry("R1", "skipped", {a.id, b.id},
                  "Nothing to apply: the finding's memories are archived or no longer exist"));
}

// Without an embedding the merged memory is stored all the same; the entry says its vector is pending and
// the memory is handed to the repair.
TEST_P(ApplyTest, AMergeWithoutAnEmbeddingSaysItsVectorIsPending) {
  auto a = remember({.content = long_text("Tag every release image.")});
  auto b = remember({.content = long_text("Release images carry their tag.")});
  std::string run = stored_run({finding("R1", "redundancy", {a.id, b.id})});
  standin.set_fault(loomwright::EMBED_PATH, 503, R"({"error": "embedding model is loading"})");
  std::vector<std::string> noted;
  Json results = Json::array();
  for (auto& e : service({.note_missing_vector = [&](const StoredMemoryRecord& m) {
                   noted.push_back(m.id);
                 }}).apply_findings(run, {"R1"}))
    results.push_back(e);
  ASSERT_EQ(results[0]["action"], "merged") << results;
  const std::string merged_id = results[0]["memory_ids"][0];
  EXPECT_EQ(results[0]["detail"], "Merged into " + merged_id +
                                      "; archived 2 originals; stored without its vector for now: found by "
                                      "keyword until the model service gives it one");
  EXPECT_EQ(noted, std::vector<std::string>{merged_id});
  EXPECT_FALSE(vector_store->get_memory_embedding(merged_id));
  EXPECT_TRUE(fetch(a.id).is_archived && fetch(b.id).is_archived);
}

TEST_P(ApplyTest, MergeFallsBackOnATimeoutAndRedactsSecrets) {
  auto low = remember({.content = long_text("Low importance wording."), .importance = 0.3});
  auto high = remember({.content = std::string(170, 'h'), .importance = 0.9});
  auto longer = remember({.content = std::string(180, 'l'), .importance = 0.9});
  standin.set_delay(30s, loomwright::GENERATE_PATH);
  MergeOutcome outcome = service({.llm_timeout_seconds = 0.2}).merge_memories({low.id, high.id, longer.id});
  // The longest of the most important memories is the merged text: its own memory survives unchanged.
  EXPECT_EQ(outcome.memory_id, longer.id);
  EXPECT_EQ(outcome.archived_ids, (std::vector<std::string>{low.id, high.id}));
  EXPECT_FALSE(fetch(longer.id).is_archived);
  standin.set_delay(0ms, loomwright::GENERATE_PATH);

  auto c = remember({.content = long_text("Staging key rotation."), .project_id = PROJECT_B});
  auto d = remember({.content = long_text("Rotate staging keys monthly."), .project_id = PROJECT_B});
  standin.script_generate({"Rotate the staging key AKIAIOSFODNN7EXAMPLE monthly."});
  MergeOutcome redacted = service().merge_memories({c.id, d.id});
  StoredMemoryRecord stored = fetch(redacted.memory_id);
  EXPECT_EQ(stored.content.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << stored.content;
  EXPECT_EQ(stored.content_hash, sha256_hex(stored.content));
}

TEST_P(ApplyTest, MergedTextOfAnArchivedMemoryRestoresIt) {
  auto old = remember({.content = "The merged wording.", .is_archived = true});
  auto a = remember({.content = long_text("First wording.")});
  auto b = remember({.content = long_text("Second wording.")});
  standin.script_generate({"  The merged wording.  "});
  MergeOutcome outcome = service().merge_memories({a.id, b.id});
  EXPECT_EQ(outcome.memory_id, old.id);
  EXPECT_EQ(outcome.archived_ids, (std::vector<std::string>{a.id, b.id}));
  EXPECT_FALSE(fetch(old.id).is_archived) << "the survivor is active again";
}

TEST_P(ApplyTest, MergesAcrossProjectsAreRefused) {
  auto a = remember({.content = long_text("Project wording.")});
  auto g = remember({.content = long_text("Global wording."), .project_id = DEFAULT_PROJECT_ID});
  EXPECT_THROW(
      try {
        service().merge_memories({a.id, g.id});
      } catch (const AuditInputError& e) {
        EXPECT_STREQ(e.what(), "Memories of different projects cannot be merged");
        throw;
      },
      AuditInputError);
  // A hash hit in another project is refused the same way.
  remember({.content = "Elsewhere wording.", .project_id = PROJECT_B});
  auto b = remember({.content = long_text("Other project wording.")});
  standin.script_generate({"Elsewhere wording."});
  std::string run = stored_run({finding("R1", "redundancy", {a.id, b.id})});
  EXPECT_EQ(apply(run, {"R1"})[0], entry("R1", "skipped", {a.id, b.id},
                                         "Merge failed: Memories of different projects cannot be merged"));
  EXPECT_FALSE(fetch(a.id).is_archived || fetch(b.id).is_archived || fetch(g.id).is_archived);
  EXPECT_THROW(service().merge_memories({a.id}), AuditInputError);
}

TEST_P(ApplyTest, TwoApplicationsAtOnceMergeOnce) {
  auto a = remember({.content = long_text("Alpha wording.")});
  auto b = remember({.content = long_text("Beta wording.")});
  std::string run = stored_run({finding("R1", "redundancy", {a.id, b.id})});
  auto lock = std::make_shared<std::mutex>();
  std::vector<std::string> actions(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      actions[i] = service({.apply_lock = lock}).apply_findings(run, {"R1"})[0]["action"].get<std::string>();
    });
  for (auto& t : threads) t.join();
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"merged", "skipped"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE source_agent = 'audit-merge'"), 1);
}

TEST_P(ApplyTest, InsertRaceAndArchiveErrors) {
  auto hooked = std::make_shared<HookedStore>(memory_store);
  AuditService s(hooked, vector_store, client, AuditOptions{.now = [] { return NOW; }});
  auto a = remember({.content = long_text("Gamma wording.")});
  auto b = remember({.content = long_text("Delta wording.")});
  std::string rival_id;
  hooked->before_insert = [&](const StoredMemoryRecord& r) {
    StoredMemoryRecord rival = r;
    rival.id = uuid4();
    rival.source_agent = "memory-write";
    memory_store->insert_memory(rival);
    rival_id = rival.id;
    hooked->before_insert = nullptr;
  };
  MergeOutcome outcome = s.merge_memories({a.id, b.id});
  EXPECT_EQ(outcome.memory_id, rival_id) << "the memory the write stored survives";
  EXPECT_EQ(outcome.archived_ids, (std::vector<std::string>{a.id, b.id}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE source_agent = 'audit-merge'"), 0);

  auto c = remember({.content = "stale c"});
  auto d = remember({.content = "stale d"});
  auto e = remember({.content = "stale e"});
  std::string run =
      stored_run({finding("S1", "staleness", {c.id, d.id}), finding("S2", "staleness", {e.id})});
  hooked->failing_archive = d.id;
  std::vector<Json> entries = s.apply_findings(run, {"S1", "S2"});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], entry("S1", "skipped", {c.id}, "Archive failed: disk I/O error"));
  EXPECT_EQ(entries[1], entry("S2", "archived", {e.id}, "Archived 1 memory(s) (staleness)"));
}

// A merge whose archive of an original is refused stores nothing: no merged memory or vector, every original
// active; once the archive is allowed again, applying the finding again merges the whole cluster.
TEST_P(ApplyTest, AMergeThatFailsHalfWayLeavesTheStoreAsItWasAndItsRetryMergesWhole) {
  auto a = remember({.content = long_text("Pin the toolchain version.")});
  auto b = remember({.content = long_text("The toolchain version is pinned.")});
  std::string run = stored_run({finding("R1", "redundancy", {a.id, b.id})});
  // The first original's archive goes through, the second's is refused.
  refuse_changes_of(b.id);
  Json failed = apply(run, {"R1"});
  EXPECT_EQ(failed[0]["action"], "skipped") << failed;
  EXPECT_NE(failed[0]["detail"].get<std::string>().find("archive refused"), std::string::npos) << failed;
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE source_agent = 'audit-merge'"), 0);
  EXPECT_FALSE(fetch(a.id).is_archived || fetch(b.id).is_archived);
  EXPECT_EQ(fetch(a.id).updated_at, a.updated_at);
  EXPECT_EQ(vector_store->count_vectors(), 0) << "the merged memory's vector was taken back";

  allow_changes();
  Json retried = apply(run, {"R1"});
  ASSERT_EQ(retried[0]["action"], "merged") << retried;
  const std::string merged_id = retried[0]["memory_ids"][0];
  EXPECT_EQ(retried[0]["memory_ids"], Json::array({merged_id, a.id, b.id}));
  EXPECT_TRUE(fetch(a.id).is_archived && fetch(b.id).is_archived);
  EXPECT_FALSE(fetch(merged_id).is_archived);
  EXPECT_TRUE(vector_store->get_memory_embedding(merged_id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE source_agent = 'audit-merge'"), 1);
}

// A merged text that a memory holds already keeps that memory, made active in the transaction that archives
// the others: one whose archive is refused changes nothing, and applying the finding again does the whole.
TEST_P(ApplyTest, AMergeIntoAHeldMemoryThatFailsHalfWayChangesNothingAndItsRetryMergesWhole) {
  struct Case {
    const char* name;
    bool survivor_is_an_original;
  } cases[] = {{"the merged text is one original's", true},
               {"an archived memory holds the merged text", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = long_text(std::string("The wording held already, ") + c.name + ".");
    text.pop_back();  // the merged text is read without its surrounding white space
    auto holder = remember({.content = text, .is_archived = !c.survivor_is_an_original});
    std::vector<StoredMemoryRecord> originals;
    if (c.survivor_is_an_original) originals.push_back(holder);
    for (const char* wording : {"One more wording,", "Yet another wording,"})
      originals.push_back(remember({.content = long_text(std::string(wording) + " " + c.name)}));
    std::vector<std::string> ids;
    for (const auto& m : originals) ids.push_back(m.id);
    std::string run = stored_run({finding("R1", "redundancy", ids)});
    refuse_changes_of(ids.back());

    standin.script_generate({text});
    Json failed = apply(run, {"R1"});
    EXPECT_EQ(failed[0]["action"], "skipped") << failed;
    EXPECT_EQ(fetch(holder.id).is_archived, !c.survivor_is_an_original) << "the holder is as it was";
    for (const auto& m : originals) {
      EXPECT_FALSE(fetch(m.id).is_archived) << m.id;
      EXPECT_EQ(fetch(m.id).updated_at, m.updated_at) << m.id;
    }

    allow_changes();
    standin.script_generate({text});
    Json merged = apply(run, {"R1"});
    ASSERT_EQ(merged[0]["action"], "merged") << merged;
    EXPECT_EQ(merged[0]["memory_ids"][0], holder.id);
    EXPECT_FALSE(fetch(holder.id).is_archived);
    for (const auto& m : originals)
      if (m.id != holder.id) EXPECT_TRUE(fetch(m.id).is_archived) << m.id;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE source_agent = 'audit-merge'"), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, ApplyTest, ::testing::Values(Stores::EMBEDDED, Stores::CONTAINER),
                         stores_name);

}  // namespace
}  // namespace mnemix::testing

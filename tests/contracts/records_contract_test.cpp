// The other records of the contract: projects and snapshots, cache rows and counters, agents and shares,
// audit runs, and context artifacts with their excerpts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/isotime.hpp"
#include "common/logging.hpp"
#include "store_factory.hpp"

namespace mnemix::contract_test {
namespace {

// Each TYPED_TEST below runs once for every factory type in StoreFactories. It reaches the store,
// its settings and its factory through the StoreContractTest fixture, so each backend must meet
// the same expectations.
template <typename F>
using RecordContract = StoreContractTest<F>;
TYPED_TEST_SUITE(RecordContract, StoreFactories);

// Findings compared without regard to the order of object keys (a database may keep its own order).
nlohmann::json unordered(const Json& j) {
  // nlohmann::json keeps object keys sorted, so a round trip through text drops whatever key order
  // Json held. Two findings arrays then compare equal when their keys and values match, in
  // whatever order a store returned them.
  return nlohmann::json::parse(j.dump());
}

TYPED_TEST(RecordContract, Projects) {
  auto& store = *this->store;
  // Both an absent name and an empty name resolve to the default project rather than creating one
  // named "".
  EXPECT_EQ(store.resolve_project_id(std::nullopt), (ProjectResolution{DEFAULT_PROJECT_ID, "default"}));
  EXPECT_EQ(store.resolve_project_id(""), (ProjectResolution{DEFAULT_PROJECT_ID, "default"}));
  // An unknown name creates a project on the spot; a second lookup of the same name must return
  // the same id and not make another.
  auto made = store.resolve_project_id("mnemix");
  EXPECT_EQ(made.name, "mnemix");
  EXPECT_EQ(made.id.size(), 36u);
  EXPECT_EQ(store.resolve_project_id("mnemix"), made);
  // Names are matched exactly, so a name that differs only in capitalization resolves to a
  // separate project with its own id.
  EXPECT_NE(store.resolve_project_id("Mnemix").id, made.id);  // no case folding

  store.upsert_project({.id = P1, .name = "one", .path = "/src/one"});
  auto one = store.get_project(P1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->name, "one");
  EXPECT_EQ(one->path, "/src/one");
  ASSERT_TRUE(one->created_at);
  // The store stamps created_at itself; it ends in 'Z' and must lie within five minutes of
  // now_utc(), which catches a store writing local time.
  EXPECT_EQ(one->created_at->back(), 'Z');
  const auto created = parse_iso8601_utc(*one->created_at);
  EXPECT_LT(std::chrono::abs(created - now_utc()), std::chrono::minutes(5));  // UTC, not local time

  // An upsert on an existing id replaces the name and path: path is omitted here and comes back
  // empty. The original created_at is kept.
  store.upsert_project({.id = P1, .name = "renamed"});
  auto renamed = store.get_project(P1);
  EXPECT_EQ(renamed->name, "renamed");
  EXPECT_EQ(renamed->path, std::nullopt);
  EXPECT_EQ(renamed->created_at, one->created_at);
  // get_project accepts either an id or a name, so the renamed project is found by its new name
  // and "mnemix" still by its own.
  EXPECT_EQ(store.get_project("renamed")->id, P1);
  EXPECT_EQ(store.get_project("mnemix")->id, made.id);
  EXPECT_FALSE(store.get_project(P2));
  EXPECT_FALSE(store.get_project("nothing by that name"));

  std::vector<std::string> names;
  // Three rows come back although the since bound lies far in the future, because project listing
  // ignores time bounds.
  auto seq = store.iter_projects({.since = "2999-01-01T00:00:00Z"});  // projects ignore the time bounds
  while (auto p = seq->next()) names.push_back(p->name);
  EXPECT_EQ(names.size(), 3u);
  // project_filter limits the listing to the given ids, so only P1 comes back and the sequence
  // then ends.
  auto only = store.iter_projects({.project_filter = std::vector<std::string>{P1}});
  EXPECT_EQ(only->next()->name, "renamed");
  EXPECT_FALSE(only->next());
}

// Everything written inside one import_backup_rows callback is kept together or rolled back
// together, as the failing restores below show.
TYPED_TEST(RecordContract, RestoreWritesAllRowsOrNone) {
  auto& store = *this->store;
  auto older = memory(1);
  auto newer = memory(2);
  store.import_backup_rows([&](BackupRowWriter& w) {
    w.insert_project({.id = P1, .name = "restored", .path = "/p"});
    w.insert_memory(older);
    w.insert_memory(newer);
    // The supersedes link is set after both memories are inserted, so that the memory it names
    // already exists within the restore.
    w.set_memory_supersedes(id(2), id(1));
    w.save_audit_run(
        {.run_id = id(7), .scope = "global", .findings = Json::array(), .run_at = "2026-03-01T00:00:00Z"});
  });
  EXPECT_EQ(store.get_project(P1)->name, "restored");
  // The restored project was given no created_at, yet one is present after the restore.
  EXPECT_TRUE(store.get_project(P1)->created_at);
  EXPECT_EQ(store.find_memory_by_id(id(2))->supersedes, id(1));
  EXPECT_TRUE(store.get_audit_run(id(7)));

  // A failing write (a project id already stored) undoes every write of the restore.
  EXPECT_ANY_THROW(store.import_backup_rows([&](BackupRowWriter& w) {
    // memory(3) is written before the failing project insert, so its absence afterwards shows that
    // a write already made was undone.
    w.insert_memory(memory(3));
    w.insert_project({.id = P1, .name = "again"});
  }));
  EXPECT_FALSE(store.find_memory_by_id(id(3)));
  // A memory whose created_at cannot be parsed raises InvalidTimeError. The project inserted
  // before it in the same callback must then vanish too.
  auto bad_time = memory(4);
  bad_time.created_at = "whenever";
  EXPECT_THROW(store.import_backup_rows([&](BackupRowWriter& w) {
    w.insert_project({.id = P2, .name = "two"});
    w.insert_memory(bad_time);
  }),
               InvalidTimeError);
  EXPECT_FALSE(store.get_project(P2));
  // An exception thrown by the callback itself, not by the store, also rolls back what the
  // callback had written.
  EXPECT_THROW(store.import_backup_rows([&](BackupRowWriter& w) {
    w.insert_memory(memory(5));
    throw std::runtime_error("the archive ended early");
  }),
               std::runtime_error);
  EXPECT_FALSE(store.find_memory_by_id(id(5)));
  // Only the first restore's two memories remain. The older one, named by the newer one's
  // supersedes, still counts as active.
  EXPECT_EQ(store.count_active_memories(), 2);
}

TYPED_TEST(RecordContract, SnapshotSeesOneStateWhileAnotherThreadWrites) {
  auto& store = *this->store;
  store.insert_memory(memory(1));
  std::atomic<bool> written{false};
  std::thread writer;
  {
    // The snapshot lives in this block and is ended explicitly before the writer is joined below.
    auto snapshot = store.snapshot_transaction();
    EXPECT_EQ(store.count_active_memories(), 1);
    // The insert runs on another thread, so a store that blocks writers during a snapshot cannot
    // hold up this thread's checks.
    writer = std::thread([&] {
      store.insert_memory(memory(2));
      written = true;
    });
    // A store that lets the writer through does so at once; one that holds writers back until the
    // snapshot ends makes this wait run out. Either way the snapshot's reads must not change.
    for (int i = 0; i < 100 && !written; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(store.count_active_memories(), 1);
    EXPECT_FALSE(store.find_memory_by_id(id(2)));
    std::vector<std::string> exported;
    auto seq = store.iter_memories({});
    while (auto m = seq->next()) exported.push_back(m->id);
    EXPECT_EQ(exported, std::vector<std::string>{id(1)});
    EXPECT_ANY_THROW(store.insert_memory(memory(3)));  // the snapshot's own thread cannot write
    EXPECT_EQ(store.count_active_memories(), 1);       // and its reads go on
    // end() comes before the join: a store that holds writers back until the snapshot ends lets
    // the writer finish only now.
    snapshot->end();
  }
  // After the join the writer's memory is visible, and the insert rejected inside the snapshot
  // left no row behind.
  writer.join();
  EXPECT_EQ(store.count_active_memories(), 2);
  EXPECT_FALSE(store.find_memory_by_id(id(3)));
}

TYPED_TEST(RecordContract, CacheRowsAndCounters) {
  auto& store = *this->store;
  const auto now = now_utc();
  // The row expires an hour from now, so it counts as live in the statistics below.
  const std::string future = format_iso8601(now + std::chrono::hours(1));
  CacheEntryRow row{.id = id(1),
                    .query_hash = "q1",
                    .query_text = "what",
                    .response_text = "that",
                    .model = "recall:default",
                    .context_depth = 2,
                    .hit_count = 4,
                    .created_at = "2026-03-01T12:00:00+02:00",
                    .expires_at = future};
  EXPECT_EQ(store.upsert_cache_entry(row), id(1));
  auto again = row;
  again.id = id(2);
  again.response_text = "newer";
  again.embedding_id = "e2";
  again.hit_count = 0;
  again.created_at = "2026-04-01T00:00:00Z";
  // The second upsert has the same query_hash and model but a new id. It returns the existing
  // id(1) and replaces the response and embedding id. It keeps the first row's hit_count of 4 and
  // its created_at, and id(2) never becomes a row.
  EXPECT_EQ(store.upsert_cache_entry(again), id(1));
  auto stored = store.fetch_cache_entry(id(1));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->response_text, "newer");
  EXPECT_EQ(stored->embedding_id, "e2");
  EXPECT_EQ(stored->hit_count, 4);
  EXPECT_EQ(stored->created_at, "2026-03-01T10:00:00Z");
  EXPECT_FALSE(store.fetch_cache_entry(id(2)));
  store.increment_cache_hit_count(id(1));
  // Incrementing the count of an id that has no row does not throw, and it changes nothing.
  store.increment_cache_hit_count(id(404));
  EXPECT_EQ(store.fetch_cache_entry(id(1))->hit_count, 5);

  store.upsert_cache_entry({.id = id(3),
                            .query_hash = "q3",
                            .query_text = "old",
                            .response_text = "gone",
                            .model = "other",
                            .created_at = "2020-01-01T00:00:00Z",
                            .expires_at = "2020-01-02T00:00:00Z"});
  EXPECT_TRUE(store.fetch_cache_entry(id(3)));  // expired rows are still fetched

  // Without recorded lookups the rate comes from the live rows: 5 hits over 1 + 5 lookups.
  auto stats = store.get_mnemix_stats();
  // The expired row id(3) is left out of the entry count, so only id(1) is counted.
  EXPECT_EQ(stats.cache_entry_count, 1);
  EXPECT_DOUBLE_EQ(stats.cache_hit_rate, 5.0 / 6.0);
  auto cache = store.get_cache_stats();
  // With one live row, the oldest and newest entry times are both that row's normalized
  // created_at.
  EXPECT_EQ(cache, (CacheStatsResponse{.total_entries = 1,
                                       .oldest_entry_at = "2026-03-01T10:00:00Z",
                                       .newest_entry_at = "2026-03-01T10:00:00Z"}));

  // Once lookups are recorded, the rate is hits over hits plus misses, 3 / (3 + 1) = 0.75. It
  // replaces the row-derived 5/6 in both statistics calls.
  for (bool hit : {true, true, true, false}) store.record_cache_lookup({.hit = hit, .happened_at = now});
  cache = store.get_cache_stats();
  EXPECT_EQ(cache.hit_count, 3);
  EXPECT_EQ(cache.miss_count, 1);
  EXPECT_DOUBLE_EQ(cache.hit_rate, 0.75);
  EXPECT_DOUBLE_EQ(store.get_mnemix_stats().cache_hit_rate, 0.75);

  // Invalidation removes the live row id(1) but keeps id(3), which has another model and has
  // already expired. Neither row carries a project id.
  store.invalidate_recall_cache(P2);
  EXPECT_FALSE(store.fetch_cache_entry(id(1)));
  EXPECT_TRUE(store.fetch_cache_entry(id(3)));

  // Before any metrics are recorded, the expansion statistics equal a default-constructed
  // response.
  EXPECT_EQ(store.get_expansion_stats(), ExpansionStatsResponse{});
  store.record_expansion_metrics({.latency_ms = 100, .returned_tokens = 40});
  store.record_expansion_metrics({.latency_ms = 50, .returned_tokens = 20});
  auto expansions = store.get_expansion_stats();
  EXPECT_EQ(expansions.expansion_count, 2);
  EXPECT_EQ(expansions.total_latency_ms, 150);
  // The averages are the totals over the count: 150 ms / 2 = 75 and 60 tokens / 2 = 30.
  EXPECT_DOUBLE_EQ(expansions.average_latency_ms, 75.0);
  EXPECT_EQ(expansions.total_returned_tokens, 60);
  EXPECT_DOUBLE_EQ(expansions.average_returned_tokens, 30.0);
  ASSERT_TRUE(expansions.updated_at);
  EXPECT_LT(std::chrono::abs(parse_iso8601_utc(*expansions.updated_at) - now_utc()), std::chrono::minutes(5));
}

TYPED_TEST(RecordContract, StatisticsCountMemoriesProjectsAndAgents) {
  auto& store = *this->store;
  // An empty store yields default statistics, with every count at zero.
  EXPECT_EQ(store.get_mnemix_stats(), MnemixStatsModel{});
  store.insert_memory(memory(1));
  auto archived = memory(2);
  archived.is_archived = true;
  store.insert_memory(archived);
  store.upsert_project({.id = P1, .name = "one"});
  store.upsert_agent({.id = "agent-a", .agent_type = "claude", .display_name = "A"});
  auto stats = store.get_mnemix_stats();
  // The archived memory is counted only as archived, not in memory_count.
  EXPECT_EQ(stats.memory_count, 1);
  EXPECT_EQ(stats.archived_memory_count, 1);
  EXPECT_EQ(stats.project_count, 1);
  EXPECT_EQ(stats.agent_count, 1);
  EXPECT_EQ(stats.qdrant_vector_count, 0);
  // With no cache rows and no recorded lookups, the hit rate is 0.
  EXPECT_EQ(stats.cache_hit_rate, 0.0);
}

TYPED_TEST(RecordContract, AgentsAndShares) {
  auto& store = *this->store;
  store.upsert_agent({.id = "Agent-1",
                      .agent_type = "claude",
                      .display_name = "first",
                      .project_id = P1,
                      .host_kind = "cli"});
  // A second upsert with the same id replaces display_name and adds session_id. project_id and
  // host_kind, which it omits, keep their first values.
  store.upsert_agent({.id = "Agent-1", .agent_type = "claude", .display_name = "second", .session_id = "s"});
  auto agents = store.list_active_agents();
  ASSERT_EQ(agents.size(), 1u);
  // The stored agent id is uuid5_dns of the given id string, not the string itself.
  EXPECT_EQ(agents[0].id, uuid5_dns("Agent-1"));
  EXPECT_EQ(agents[0].display_name, "second");
  EXPECT_EQ(agents[0].project_id, P1);
  EXPECT_EQ(agents[0].session_id, "s");
  EXPECT_EQ(agents[0].host_kind, "cli");
  EXPECT_EQ(agents[0].client_version, std::nullopt);
  EXPECT_EQ(agents[0].registered_at, agents[0].last_seen_at);
  EXPECT_LT(std::chrono::abs(parse_iso8601_utc(agents[0].last_seen_at) - now_utc()), std::chrono::minutes(5));
  // An empty project_id clears the stored project, whereas an omitted one leaves it as it was.
  store.upsert_agent({.id = "Agent-1", .agent_type = "claude", .display_name = "second", .project_id = ""});
  EXPECT_EQ(store.list_active_agents()[0].project_id, std::nullopt);

  store.insert_memory(memory(1));
  store.insert_memory(memory(2));
  store.create_memory_shares(id(1), "src", {"t1", "t1", "src"});
  store.create_memory_shares(id(404), "src", {"t1"});  // its memory does not exist: never pending
  store.create_memory_shares(id(2), "src", {});
  auto pending = store.fetch_pending_shares("t1");
  // The three share calls leave two pending shares for t1, with distinct ids; the first carries
  // the full memory as find_memory_by_id returns it.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_NE(pending[0].share_id, pending[1].share_id);
  EXPECT_EQ(pending[0].memory, *store.find_memory_by_id(id(1)));
  EXPECT_EQ(store.fetch_pending_shares("src").size(), 1u);
  EXPECT_EQ(store.fetch_pending_shares("t1").size(), 2u);  // reading claims nothing
  // An empty acknowledgement list is accepted.
  store.acknowledge_shares({});
  // The unknown id(999) is ignored alongside a real share id, and only the real one is
  // acknowledged.
  store.acknowledge_shares({pending[0].share_id, id(999)});
  auto left = store.fetch_pending_shares("t1");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].share_id, pending[1].share_id);
}

TYPED_TEST(RecordContract, AuditRuns) {
  auto& store = *this->store;
  // There are four findings: two in category "conflict", one in "size" and one with no category at
  // all.
  Json findings = Json::array({Json{{"id", "f1"}, {"category", "conflict"}, {"finding", "caf\xc3\xa9"}},
                               Json{{"id", "f2"}, {"category", "conflict"}}, Json{{"category", "size"}},
                               Json{{"id", "f4"}}});
  store.save_audit_run({.run_id = id(1),
                        .scope = "project",
                        .project_id = P1,
                        .findings = findings,
                        .memories_analyzed = 12,
                        .suppressed_count = 2,
                        .run_at = "2026-03-01T12:00:00+02:00"});
  // A run_at without an offset is taken as UTC and comes back with a 'Z' added.
  store.save_audit_run(
      {.run_id = id(2), .scope = "global", .findings = Json::array(), .run_at = "2026-03-02T12:00:00"});
  auto run = store.get_audit_run(id(1));
  ASSERT_TRUE(run);
  EXPECT_EQ(unordered(run->findings), unordered(findings));
  EXPECT_EQ(run->run_at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(run->project_id, P1);
  EXPECT_EQ(run->memories_analyzed, 12);
  EXPECT_EQ(run->suppressed_count, 2);
  EXPECT_EQ(store.get_audit_run(id(2))->project_id, std::nullopt);
  EXPECT_EQ(store.get_audit_run(id(2))->run_at, "2026-03-02T12:00:00Z");
  EXPECT_FALSE(store.get_audit_run(id(3)));
  // Saving an existing run_id again throws and leaves the first run, with its scope "project",
  // untouched.
  EXPECT_ANY_THROW(
      store.save_audit_run({.run_id = id(1), .scope = "other", .run_at = "2026-03-03T00:00:00Z"}));
  EXPECT_EQ(store.get_audit_run(id(1))->scope, "project");
  EXPECT_THROW(store.save_audit_run({.run_id = id(3), .scope = "global", .run_at = "someday"}),
               InvalidTimeError);

  // History is newest first, so run id(2), a day later, leads.
  auto history = store.get_audit_history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].id, id(2));
  EXPECT_EQ(history[0].finding_counts, AuditFindingCounts{});
  // Only the two conflict findings show in the counts; the size finding and the one with no
  // category add nothing that differs from the defaults.
  EXPECT_EQ(history[1].finding_counts, (AuditFindingCounts{.conflict = 2}));
  EXPECT_EQ(history[1].memories_analyzed, 12);
  EXPECT_EQ(store.get_audit_history({.scope = "global"}).size(), 1u);
  EXPECT_EQ(store.get_audit_history({.project_id = P1}).size(), 1u);
  // An empty scope and an empty project_id act as no filter, so both runs return.
  EXPECT_EQ(store.get_audit_history({.scope = "", .project_id = ""}).size(), 2u);
  // A limit of 0 returns an empty history, not an unlimited one.
  EXPECT_TRUE(store.get_audit_history({.limit = 0}).empty());

  std::vector<std::string> exported;
  // Both bounds are inclusive. Run 1 at exactly 10:00Z and run 2 at exactly 12:00Z a day later are
  // both exported, oldest first.
  auto seq = store.iter_audit_runs({.since = "2026-03-01T10:00:00Z", .until = "2026-03-02T12:00:00Z"});
  while (auto r = seq->next()) exported.push_back(r->id);
  EXPECT_EQ(exported, (std::vector<std::string>{id(1), id(2)}));
  // The project filter returns only run 1, since run 2 was saved without a project.
  auto filtered = store.iter_audit_runs({.project_filter = std::vector<std::string>{P1}});
  EXPECT_EQ(unordered(filtered->next()->findings), unordered(findings));
  EXPECT_FALSE(filtered->next());
}

// An audit run whose stored time or findings no record can take costs the reads of many only that row,
// counted, and read alone names itself and the field; a project whose time cannot be read goes out with its
// id, name and path (the export's memories then still have their project) and is found by its id and name.
TYPED_TEST(RecordContract, ProjectsThatCannotBeReadGoOutWithTheirNameAndAuditRunsAreLeftOut) {
  auto& store = *this->store;
  store.upsert_project({.id = P1, .name = "kept"});
  store.upsert_project({.id = P2, .name = "late"});
  // Each factory type supplies stored times that it cannot parse back; the first one is used for
  // both the project and the run.
  const std::string late_time = TypeParam::unreadable_times()[0];
  // The value is written with raw SQL so that it reaches the row without the store's own parsing,
  // which would reject it.
  this->factory.exec(*this->settings, "UPDATE projects SET created_at = " +
                                          TypeParam::time_literal(late_time) + " WHERE id = '" + P2 + "'");
  // The runs that cannot be read are the newest: a history of one still holds the one that can.
  const auto bad_findings = TypeParam::unreadable_findings();
  // Run 1 stays readable, run 2 gets the unreadable time, and runs 3 onward each get one
  // unreadable findings value.
  const int run_count = 2 + static_cast<int>(bad_findings.size());
  std::vector<std::string> bad_runs;
  for (int n = 1; n <= run_count; ++n)
    store.save_audit_run({.run_id = id(n),
                          .scope = "global",
                          .findings = Json::array(),
                          .run_at = "2026-03-0" + std::to_string(n)});
  this->factory.exec(*this->settings, "UPDATE audit_runs SET run_at = " + TypeParam::time_literal(late_time) +
                                          " WHERE id = '" + id(2) + "'");
  bad_runs.push_back(id(2));
  for (size_t i = 0; i < bad_findings.size(); ++i) {
    const std::string run = id(3 + static_cast<int>(i));
    this->factory.exec(*this->settings,
                       "UPDATE audit_runs SET findings = " + bad_findings[i] + " WHERE id = '" + run + "'");
    bad_runs.push_back(run);
  }
  // LogCapture records log lines from here on, so the messages checked below come only from the
  // reads that follow.
  LogCapture logs;

  auto projects = store.iter_projects({});
  std::map<std::string, ProjectRecord> listed;
  while (auto p = projects->next()) listed[p->id] = *p;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[P1].created_at);
  // P2 comes back with only its id and name: the unreadable created_at is dropped, and path was
  // never set.
  EXPECT_EQ(listed[P2], (ProjectRecord{.id = P2, .name = "late"}));
  // A project with an unreadable time is still returned, so it does not count as left out.
  EXPECT_EQ(projects->left_out(), 0);
  EXPECT_TRUE(logs.contains("gave project " + P2 +
                            " without what cannot be read of its row: field "
                            "'created_at'"))
      << P2;
  // The project with the unreadable time is still found by name, with created_at empty, and by id.
  auto found = store.get_project("late");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, P2);
  EXPECT_EQ(found->created_at, std::nullopt);
  EXPECT_EQ(store.get_project(P2)->name, "late");

  auto runs = store.iter_audit_runs({});
  std::vector<std::string> exported;
  while (auto r = runs->next()) exported.push_back(r->id);
  EXPECT_EQ(exported, (std::vector<std::string>{id(1)}));
  // Every run with an unreadable time or unreadable findings is skipped and counted in left_out.
  EXPECT_EQ(runs->left_out(), static_cast<int64_t>(bad_runs.size()));
  EXPECT_EQ(store.get_audit_history().size(), 1u);
  // The limit applies to readable rows, so the newest entry is run 1 although the unreadable runs
  // are newer.
  const auto newest = store.get_audit_history({.limit = 1});
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].id, id(1));
  for (const auto& bad : bad_runs) {
    EXPECT_TRUE(logs.contains("left out audit run " + bad)) << bad;
    // Read alone, an unreadable run throws RecordError, and its message names the run and the
    // field.
    try {
      store.get_audit_run(bad);
      ADD_FAILURE() << "read " << bad;
    } catch (const RecordError& e) {
      EXPECT_NE(std::string(e.what()).find("audit run " + bad + " cannot be read: field '"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_TRUE(store.get_audit_run(id(1)));
}

// byte_count follows the content's size, but line_count stays 5 whatever content is passed. The
// receipt id is built from the digest.
ArtifactCreateOptions artifact(const std::string& project, const std::string& digest,
                               const std::string& content = "one\ntwo\nthree\nfour\nfive") {
  return ArtifactCreateOptions{.project_id = project,
                               .media_type = "text/plain",
                               .canonical_content = content,
                               .content_digest = digest,
                               .byte_count = static_cast<int64_t>(content.size()),
                               .line_count = 5,
                               .token_count = 6,
                               .redaction_count = 1,
                               .created_at = "2026-03-01T12:00:00Z",
                               .expires_at = "2026-03-08T14:00:00+02:00",
                               .source_receipt_id = "receipt-" + digest};
}

TYPED_TEST(RecordContract, ArtifactsAndExcerpts) {
  auto& store = *this->store;
  // A first create for a project and digest makes a new artifact, and deduplicated is false.
  auto [first, deduplicated] = store.create_or_get_artifact(artifact(P1, "d1"));
  EXPECT_FALSE(deduplicated);
  EXPECT_EQ(first.artifact_uri, "mnemix://artifact/" + first.artifact_id);
  EXPECT_EQ(first.project_id, P1);
  EXPECT_EQ(first.schema_version, "context-receipt.v1");
  EXPECT_EQ(first.redaction_policy_version, "2026-07-16");
  EXPECT_EQ(first.redaction_count, 1);
  EXPECT_EQ(first.availability, "available");
  EXPECT_EQ(parse_iso8601_utc(first.created_at), parse_iso8601_utc("2026-03-01T12:00:00Z"));
  // 14:00 at +02:00 is compared as the instant 12:00Z.
  EXPECT_EQ(parse_iso8601_utc(first.expires_at), parse_iso8601_utc("2026-03-08T12:00:00Z"));

  // Same project and digest with another body, media type and even an unparseable expiry: the hit
  // returns the first artifact unchanged. It only records the new source receipt.
  auto repeat = artifact(P1, "d1", "other body");
  repeat.media_type = "text/markdown";
  repeat.expires_at = "not even a time";  // a hit parses no time
  repeat.source_receipt_id = "second";
  auto hit = store.create_or_get_artifact(repeat);
  EXPECT_TRUE(hit.deduplicated);
  EXPECT_EQ(hit.artifact, first);
  // The same digest in another project creates a separate artifact.
  auto elsewhere = store.create_or_get_artifact(artifact(P2, "d1"));
  EXPECT_FALSE(elsewhere.deduplicated);
  EXPECT_NE(elsewhere.artifact.artifact_id, first.artifact_id);
  // Sources come back in the order they were recorded: the first create's receipt, then "second".
  auto sources = store.list_artifact_sources(first.artifact_id);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].source_receipt_id, "receipt-d1");
  EXPECT_EQ(sources[1].source_receipt_id, "second");
  EXPECT_EQ(sources[0].project_id, P1);
  EXPECT_EQ(sources[0].recorded_at.back(), 'Z');
  EXPECT_TRUE(store.list_artifact_sources(id(404)).empty());

  EXPECT_EQ(store.get_artifact_by_id(P1, first.artifact_id), first);
  // get_artifact_by_id is scoped to a project, so asking under P2 finds nothing.
  EXPECT_FALSE(store.get_artifact_by_id(P2, first.artifact_id));
  EXPECT_EQ(store.get_artifact_by_id_any_project(first.artifact_id), first);
  EXPECT_FALSE(store.get_artifact_by_id_any_project(id(404)));

  // P1 already holds d1, so d2 makes two. d3 then fails with limit 2 and current_count 2.
  this->settings->artifact_project_quota = 2;
  try {
    store.create_or_get_artifact(artifact(P1, "d2"));
    store.create_or_get_artifact(artifact(P1, "d3"));
    ADD_FAILURE() << "the project quota let a third artifact in";
  } catch (const ArtifactQuotaExceededError& e) {
    EXPECT_EQ(e.scope, "project");
    EXPECT_EQ(e.limit, 2);
    EXPECT_EQ(e.current_count, 2);
  }
  // A dedup hit creates nothing, so it still succeeds when the project is at its quota.
  EXPECT_TRUE(store.create_or_get_artifact(artifact(P1, "d2")).deduplicated);
  this->settings->artifact_project_quota = 100;
  // The global count is already 3: d1 and d2 in P1 plus d1 in P2. Any new artifact then fails in
  // scope "global".
  this->settings->artifact_global_quota = 3;
  try {
    store.create_or_get_artifact(artifact(P2, "d9"));
    ADD_FAILURE() << "the global quota let a fourth artifact in";
  } catch (const ArtifactQuotaExceededError& e) {
    EXPECT_EQ(e.scope, "global");
    EXPECT_EQ(e.current_count, 3);
  }

  // Lines are 1-based and inclusive, so 2 to 4 of "one..five" give "two\nthree\nfour".
  auto lines = store.expand_artifact_lines({.project_id = P1,
                                            .artifact_id = first.artifact_id,
                                            .start_line = 2,
                                            .end_line = 4,
                                            .max_lines = 100,
                                            .max_bytes = 1000,
                                            .max_tokens = 1000});
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->content, "two\nthree\nfour");
  EXPECT_EQ(lines->artifact, first);
  EXPECT_EQ(lines->end_line, 4);
  EXPECT_FALSE(lines->truncated);
  // One head line and one tail line give "one" and "five". truncated is set because lines two to
  // four are left out.
  auto ends = store.expand_artifact_head_tail({.project_id = P1,
                                               .artifact_id = first.artifact_id,
                                               .head_lines = 1,
                                               .tail_lines = 1,
                                               .max_lines = 100,
                                               .max_bytes = 1000,
                                               .max_tokens = 1000});
  EXPECT_EQ(ends->content, "one\nfive");
  EXPECT_TRUE(ends->truncated);
  // The query "T" matches "two" and "three", although neither has an uppercase T, so the search
  // ignores case. "one", "four" and "five" contain no t.
  auto found = store.expand_artifact_search({.project_id = P1,
                                             .artifact_id = first.artifact_id,
                                             .query = "T",
                                             .max_lines = 100,
                                             .max_bytes = 1000,
                                             .max_tokens = 1000});
  EXPECT_EQ(found->content, "two\nthree");
  // Expanding P1's artifact under P2 returns nothing.
  EXPECT_FALSE(
      store.expand_artifact_lines({.project_id = P2, .artifact_id = first.artifact_id, .end_line = 9}));

  // Clean-up: "expires_at" equal to now is expired, a microsecond later is not; offsets compare as instants.
  auto report = store.cleanup_expired_artifact_bodies("2026-03-08T11:59:59.999999Z");
  EXPECT_EQ(report.scanned, 3);
  EXPECT_EQ(report.cleaned, 0);
  // 13:00 at +01:00 is 12:00Z, equal to each artifact's expiry, so all three bodies are cleaned.
  report = store.cleanup_expired_artifact_bodies("2026-03-08T13:00:00+01:00");
  EXPECT_EQ(report.scanned, 3);
  EXPECT_EQ(report.cleaned, 3);
  EXPECT_EQ(report.expired.size(), 3u);
  EXPECT_EQ(report.already_deleted, 0);
  // A repeat run finds the bodies already gone. It counts them as already_deleted and reports none
  // as expired.
  report = store.cleanup_expired_artifact_bodies("2026-03-08T12:00:00Z");
  EXPECT_EQ(report.cleaned, 0);
  EXPECT_TRUE(report.expired.empty());
  EXPECT_EQ(report.already_deleted, 3);
  // A cleaned artifact still expands, with empty content, zero bytes and zero tokens, while its
  // availability still reads "available".
  auto blank = store.expand_artifact_lines({.project_id = P1,
                                            .artifact_id = first.artifact_id,
                                            .start_line = 1,
                                            .end_line = 9,
                                            .max_lines = 100,
                                            .max_bytes = 1000,
                                            .max_tokens = 1000});
  EXPECT_EQ(blank->content, "");
  EXPECT_EQ(blank->byte_count, 0);
  EXPECT_EQ(blank->token_count, 0);
  EXPECT_EQ(blank->artifact.availability, "available");
}

}  // namespace
}  // namespace mnemix::contract_test

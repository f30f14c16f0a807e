// Snapshots, concurrent writers, rows placed relative to the server's clock, and where this store differs
// from the local one.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "pg_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::postgres_test {
namespace {

using postgres::PostgresError;

// Another session that holds a lock on the memories table shutting every write out, until release().
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    run("BEGIN");
    run("LOCK TABLE memories IN EXCLUSIVE MODE");
  }
  ~WriteLockHolder() { release(); }
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;
  void release() {
    if (!conn_) return;
    run("COMMIT");
    PQfinish(conn_);
    conn_ = nullptr;
  }

 private:
  void run(const char* sql) {
    PGresult* res = PQexec(conn_, sql);
    EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(res);
    PQclear(res);
  }
  PGconn* conn_;
};

TEST_F(PgStoreTest, SnapshotIsRepeatableReadAndReadOnly) {
  store->insert_memory(memory(1));
  PostgresMemoryStore other(settings);  // another engine process on the same database
  {
    auto snapshot = store->open_snapshot();
    other.insert_memory(memory(2));
    other.archive_memory(id(1), "2026-02-01T00:00:00Z");
    // Both the caller's own statements and the store's operations from this thread see the opening state.
    EXPECT_EQ(snapshot->connection().exec("SELECT count(*) AS n FROM memories").integer(0, "n"), 1);
    EXPECT_EQ(store->count_active_memories(), 1);
    EXPECT_FALSE(store->find_memory_by_id(id(1))->is_archived);
    EXPECT_EQ(store->get_project(P1), std::nullopt);

    // Writes are refused with the server's read-only error; a failed read does not end the snapshot.
    for (auto write : std::vector<std::function<void()>>{
             [&] { store->insert_memory(memory(3)); }, [&] { store->resolve_project_id("new"); },
             [&] { store->record_cache_lookup({.hit = true}); }}) {
      try {
        write();
        ADD_FAILURE() << "written inside the snapshot";
      } catch (const PostgresError& e) {
        EXPECT_EQ(e.sqlstate(), "25006");
      }
    }
    EXPECT_THROW(store->find_memory_by_id("not-a-uuid"), postgres::PostgresDataError);
    EXPECT_EQ(store->get_project("a name"), std::nullopt);  // the refused id cast is caught inside
    EXPECT_EQ(store->count_active_memories(), 1);
    // Another thread is not held back and sees the present.
    std::thread([&] { EXPECT_EQ(store->count_active_memories(), 1); }).join();  // 1 archived, 2 new
    snapshot->end();
  }
  EXPECT_EQ(store->count_active_memories(), 1);
  EXPECT_EQ(count("SELECT count(*) FROM memories"), 2);

  // A scope that is dropped without end() rolls back and gives its connection back.
  {
    auto snapshot = store->snapshot_transaction();
    EXPECT_EQ(store->count_active_memories(), 1);
  }
  EXPECT_EQ(count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND state LIKE 'idle in transaction%'"),
            0);
  EXPECT_EQ(store->count_active_memories(), 1);
}

// As in the embedded store, no read waits for a writer and no access mark is dropped: while another session
// holds a lock that shuts every write out, reads answer at once (each reads its own snapshot), and the marks
// of a recall, written as it answers, wait for the lock and land once it goes.
TEST_F(PgStoreTest, ReadsAnswerBesideAHeldWriteLockAndMarksWaitForIt) {
  store->insert_memory(memory(1));
  WriteLockHolder holder(db->url());
  std::atomic<bool> marked{false};
  std::thread recall([&] {
    store->touch_memories_later({id(1)}, "2026-02-01T00:00:00Z");
    marked = true;
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(store->find_memory_by_id(id(1))->access_count, 0);
    EXPECT_EQ(store->list_recent_memories({.limit = 5}).size(), 1u);
    EXPECT_EQ(store->list_memories().total, 1);
  }
  EXPECT_FALSE(marked.load()) << "the mark was written past the lock";
  holder.release();
  recall.join();
  EXPECT_EQ(store->find_memory_by_id(id(1))->access_count, 1);
  EXPECT_EQ(store->find_memory_by_id(id(1))->last_accessed_at, "2026-02-01T00:00:00Z");
}

// A write that another session's lock shuts out waits the lock timeout, as a write beside SQLite's write lock
// waits the busy timeout, and is then refused as busy (it is not held without end); once the lock goes the
// same write goes in.
TEST_F(PgStoreTest, AWriteShutOutByAnotherSessionsLockIsRefusedAsBusy) {
  store->insert_memory(memory(1));
  WriteLockHolder holder(db->url());
  EXPECT_THROW(store->insert_memory(memory(2)), postgres::PostgresLockTimeout);
  holder.release();
  store->insert_memory(memory(2));
  EXPECT_EQ(store->count_active_memories(), 2);
}

TEST_F(PgStoreTest, RacingResolutionsAndCreationsStayConsistent) {
  store->connect();
  std::vector<std::thread> threads;
  std::vector<std::string> ids(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { ids[i] = store->resolve_project_id("raced").id; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM projects WHERE name = 'raced'"), 1);

  // Under a quota of 3, eight overlapping creations of new digests let exactly three in.
  settings->artifact_project_quota = 3;
  PostgresMemoryStore other(settings);
  threads.clear();
  std::atomic<int> created{0}, refused{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      try {
        (i % 2 ? other : *store)
            .create_or_get_artifact({.project_id = P1,
                                     .media_type = "text/plain",
                                     .canonical_content = "body " + std::to_string(i),
                                     .content_digest = "digest-" + std::to_string(i),
                                     .created_at = "2026-03-01T00:00:00Z",
                                     .expires_at = "2026-03-02T00:00:00Z"});
        ++created;
      } catch (const ArtifactQuotaExceededError& e) {
        EXPECT_EQ(e.current_count, 3);
        ++refused;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created, 3);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(count("SELECT count(*) FROM context_artifacts"), 3);

  // The same new digest from several threads: one row, one creation, the rest found it.
  settings->artifact_project_quota = 100;
  threads.clear();
  std::atomic<int> fresh{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      auto r = (i % 2 ? other : *store)
                   .create_or_get_artifact({.project_id = P1,
                                            .media_type = "text/plain",
                                            .canonical_content = "shared",
                                            .content_digest = "shared-digest",
                                            .created_at = "2026-03-01T00:00:00Z",
                                            .expires_at = "2026-03-02T00:00:00Z"});
      if (!r.deduplicated) ++fresh;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(count("SELECT count(*) FROM context_artifacts WHERE content_digest = 'shared-digest'"), 1);
}

TEST_F(PgStoreTest, PresenceAndExpiryFollowTheServerClock) {
  store->connect();
  // Rows placed relative to now(): the 15-minute window is open at its far end, cache expiry at now().
  db->exec("INSERT INTO agents (id, agent_type, display_name, last_seen) VALUES ('" + id(1) +
           "', 'claude', 'fresh', (now() AT TIME ZONE 'UTC') - interval '14 minutes'), ('" + id(2) +
           "', 'claude', 'stale', (now() AT TIME ZONE 'UTC') - interval '15 minutes'), ('" + id(3) +
           "', 'claude', 'future', (now() AT TIME ZONE 'UTC') + interval '1 minute');"
           "INSERT INTO semantic_cache "
           "(id, query_hash, query_text, response_text, model, hit_count, created_at, expires_at) VALUES ('" +
           id(4) +
           "', 'live', 'q', 'r', 'recall:x', 2, now() AT TIME ZONE 'UTC', "
           "(now() AT TIME ZONE 'UTC') + interval '1 minute'), ('" +
           id(5) +
           "', 'dead', 'q', 'r', 'recall:x', 7, now() AT TIME ZONE 'UTC', "
           "(now() AT TIME ZONE 'UTC') - interval '1 minute')");
  auto agents = store->list_active_agents();
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].display_name, "future");
  EXPECT_EQ(agents[1].display_name, "fresh");
  auto stats = store->get_mnemix_stats();
  EXPECT_EQ(stats.agent_count, 2);
  EXPECT_EQ(stats.cache_entry_count, 1);
  EXPECT_DOUBLE_EQ(stats.cache_hit_rate, 2.0 / 3.0);
  EXPECT_EQ(store->get_cache_stats().total_entries, 1);

  // A heartbeat stamps the server's clock in UTC, whatever the database's own zone.
  store->upsert_agent({.id = "agent", .agent_type = "claude", .display_name = "now"});
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE display_name = 'now' "
                  "AND abs(extract(epoch FROM last_seen - (now() AT TIME ZONE 'UTC'))) < 60"),
            1);
  store->record_expansion_metrics({.latency_ms = 1, .returned_tokens = 1});
  EXPECT_LT(std::chrono::abs(parse_iso8601_utc(*store->get_expansion_stats().updated_at) - now_utc()),
            std::chrono::minutes(1));
}

TEST_F(PgStoreTest, WhereThisStoreDiffersFromTheLocalOne) {
  // A UUID-shaped text is looked up as an id first, then as a name.
  store->upsert_project({.id = P1, .name = id(77)});
  EXPECT_EQ(store->get_project(id(77))->id, P1);
  EXPECT_EQ(store->get_project(P1)->name, id(77));
  store->upsert_project({.id = id(3), .name = P1});
  EXPECT_EQ(store->get_project(P1)->id, P1);
  EXPECT_EQ(store->get_project("33333333-3333-4333-8333-333333333333"), std::nullopt);
  store->upsert_project({.id = id(2), .name = "named"});
  EXPECT_EQ(store->get_project("named")->id, id(2));

  // Project names are filed under their canonical name: a temporary folder is ephemeral, a path that names
  // nothing on disk and a name of blanks are kept as given; letter case is not folded.
  mnemix::testing::TempDir folder;
  EXPECT_EQ(store->resolve_project_id(folder.path().string()).name, "_ephemeral");
  EXPECT_EQ(store->resolve_project_id("/no/such/project").name, "/no/such/project");
  EXPECT_EQ(store->resolve_project_id("  ").name, "  ");
  EXPECT_EQ(count("SELECT count(*) FROM projects WHERE name IN ('_ephemeral', '/no/such/project', '  ')"), 3);

  // Provenance rows only for calls that carry a source value; an attempt number of 0 counts.
  auto create = [&](const std::string& digest, ArtifactCreateOptions o) {
    o.project_id = P1;
    o.media_type = "text/plain";
    o.canonical_content = "body";
    o.content_digest = digest;
    o.created_at = "2026-03-01T00:00:00Z";
    o.expires_at = "2026-03-02T00:00:00Z";
    return store->create_or_get_artifact(o).artifact.artifact_id;
  };
  EXPECT_TRUE(store->list_artifact_sources(create("none", {})).empty());
  EXPECT_TRUE(store->list_artifact_sources(create("empty", {.source_receipt_id = ""})).empty());
  auto zero = store->list_artifact_sources(create("zero", {.source_attempt_number = 0}));
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].source_attempt_number, 0);
  EXPECT_EQ(zero[0].source_receipt_id, std::nullopt);
  auto mixed =
      store->list_artifact_sources(create("mixed", {.source_receipt_id = "", .source_run_id = "run"}));
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].source_receipt_id, "");

  // A provenance row that fails leaves no new artifact behind.
  db->exec("ALTER TABLE artifact_sources ADD CONSTRAINT no_boom CHECK (source_run_id <> 'boom')");
  EXPECT_THROW(create("doomed", {.source_run_id = "boom"}), PostgresError);
  EXPECT_EQ(count("SELECT count(*) FROM context_artifacts WHERE content_digest = 'doomed'"), 0);

  // Receipt times are instants in UTC ending in "+00:00".
  auto receipt = store->get_artifact_by_id(P1, create("zoned", {}));
  EXPECT_EQ(receipt->created_at, "2026-03-01T00:00:00+00:00");

  // The tag filter is part of the query: a tagged memory behind many more important ones is found.
  for (int n = 1; n <= 60; ++n) {
    auto m = memory(n);
    m.importance = 0.9;
    store->insert_memory(m);
  }
  auto tagged = memory(100);
  tagged.importance = 0.1;
  tagged.tags = {"rare"};
  store->insert_memory(tagged);
  MemoryFilterModel f;
  f.tags = {"rare"};
  auto found = store->list_recent_memories({.limit = 1, .filter_model = f});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, id(100));
}

TEST_F(PgStoreTest, ExportPagesByKeyWithFixedStatementCounts) {
  store->connect();
  auto drain = [&] {
    const auto before = store->statements_run();
    auto seq = store->iter_memories({});
    size_t n = 0;
    while (seq->next()) ++n;
    return std::make_pair(n, store->statements_run() - before);
  };
  EXPECT_EQ(drain(), std::make_pair(size_t{0}, uint64_t{1}));
  db->exec(
      "INSERT INTO memories (id, content, content_hash, memory_type, source_agent, project_id, created_at, "
      "updated_at) SELECT gen_random_uuid(), 'c' || i, 'h' || i, 'fact', 'a', '" +
      P1 + "', '2026-01-01', '2026-01-01' FROM generate_series(1, 1000) AS i");
  EXPECT_EQ(drain(), std::make_pair(size_t{1000}, uint64_t{3}));
  store->insert_memory(memory(1));
  EXPECT_EQ(drain(), std::make_pair(size_t{1001}, uint64_t{3}));

  // An export stopped early holds no connection.
  auto seq = store->iter_memories({});
  seq->next();
  EXPECT_EQ(
      count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state <> 'idle' "
            "AND application_name = 'mnemix-engine'"),
      0);
}

}  // namespace
}  // namespace mnemix::postgres_test

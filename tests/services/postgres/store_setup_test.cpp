// The pool, the store's own tables, opening and closing, and connection failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "pg_fixture.hpp"

namespace mnemix::postgres_test {
namespace {

using postgres::PostgresConnectionError;
using postgres::PostgresError;

TEST_F(PgStoreTest, SideTablesAreCreatedAsDeclared) {
  store->connect();
  // Column name, type, nullability and default of each side table, in column order.
  const std::string columns = db->query(
      "SELECT string_agg(table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable "
      "|| ' ' || coalesce(column_default, '-'), E'\\n' ORDER BY table_name, ordinal_position) "
      "FROM information_schema.columns "
      "WHERE table_name IN ('cache_metrics', 'memory_shares', "
      "'context_artifacts', 'expansion_metrics', 'artifact_sources')");
  EXPECT_EQ(columns,
            "artifact_sources.id uuid NO gen_random_uuid()\n"
            "artifact_sources.artifact_id uuid NO -\n"
            "artifact_sources.project_id uuid NO -\n"
            "artifact_sources.source_receipt_id text YES -\n"
            "artifact_sources.source_run_id text YES -\n"
            "artifact_sources.source_task_id text YES -\n"
            "artifact_sources.source_attempt_number integer YES -\n"
            "artifact_sources.recorded_at timestamp with time zone NO now()\n"
            "cache_metrics.scope text NO -\n"
            "cache_metrics.hit_count integer NO 0\n"
            "cache_metrics.miss_count integer NO 0\n"
            "cache_metrics.updated_at timestamp without time zone NO now()\n"
            "context_artifacts.id uuid NO gen_random_uuid()\n"
            "context_artifacts.project_id uuid NO -\n"
            "context_artifacts.content_digest text NO -\n"
            "context_artifacts.media_type text NO -\n"
            "context_artifacts.content text NO -\n"
            "context_artifacts.byte_count integer NO -\n"
            "context_artifacts.line_count integer NO -\n"
            "context_artifacts.token_count integer NO -\n"
            "context_artifacts.created_at timestamp with time zone NO -\n"
            "context_artifacts.expires_at timestamp with time zone NO -\n"
            "context_artifacts.redaction_policy_version text NO -\n"
            "context_artifacts.redaction_count integer NO 0\n"
            "expansion_metrics.scope text NO -\n"
            "expansion_metrics.expansion_count integer NO 0\n"
            "expansion_metrics.total_latency_ms bigint NO 0\n"
            "expansion_metrics.total_returned_tokens bigint NO 0\n"
            "expansion_metrics.updated_at timestamp without time zone NO now()\n"
            "memory_shares.id uuid NO gen_random_uuid()\n"
            "memory_shares.memory_id uuid NO -\n"
            "memory_shares.source_agent_id text NO -\n"
            "memory_shares.target_agent_id text NO -\n"
            "memory_shares.shared_at timestamp with time zone NO now()\n"
            "memory_shares.acknowledged_at timestamp with time zone YES -");
  EXPECT_EQ(
      db->query("SELECT string_agg(indexdef, E'\\n' ORDER BY indexname) FROM pg_indexes WHERE indexname IN "
                "('idx_memory_shares_target', 'context_artifacts_project_digest_idx', "
                "'idx_artifact_sources_artifact_id')"),
      "CREATE UNIQUE INDEX context_artifacts_project_digest_idx ON public.context_artifacts USING btree "
      "(project_id, content_digest)\n"
      "CREATE INDEX idx_artifact_sources_artifact_id ON public.artifact_sources USING btree (artifact_id)\n"
      "CREATE INDEX idx_memory_shares_target ON public.memory_shares USING btree (target_agent_id) WHERE "
      "(acknowledged_at IS NULL)");
  EXPECT_EQ(count("SELECT count(*) FROM pg_constraint WHERE contype = 'f'"), 0);

  // Every step again on a database that has it all changes nothing.
  store->close();
  store->connect();
  EXPECT_EQ(store->ready_flags(), std::vector<bool>(5, true));
}

TEST_F(PgStoreTest, OpensOnFirstUseOnceAndAnewAfterClose) {
  store->close();  // never connected: nothing to do
  store->close();
  EXPECT_FALSE(store->has_pool());
  EXPECT_THROW(store->_ensure_memory_shares_table(), AssertionError);
  EXPECT_TRUE(store->get_memories_by_ids({}).empty());
  store->touch_memories({}, "not a time");
  store->create_memory_shares(id(1), "a", {});
  store->acknowledge_shares({});
  EXPECT_EQ(store->resolve_project_id("").id, DEFAULT_PROJECT_ID);
  EXPECT_FALSE(store->has_pool());

  // Overlapping first uses build one pool.
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { store->count_active_memories(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->pools_opened(), 1u);
  EXPECT_EQ(store->ready_flags(), std::vector<bool>(5, true));
  const auto before = store->statements_run();
  store->connect();
  EXPECT_EQ(store->statements_run(), before);  // a ready store runs no table statement

  store->close();
  EXPECT_FALSE(store->has_pool());
  EXPECT_EQ(store->ready_flags(), std::vector<bool>(5, false));
  EXPECT_EQ(store->count_active_memories(), 0);
  EXPECT_EQ(store->pools_opened(), 2u);
  EXPECT_EQ(store->ready_flags(), std::vector<bool>(5, true));

  // Each connection names the engine and works in UTC whatever the database's zone.
  auto snapshot = store->open_snapshot();
  auto r = snapshot->connection().exec(
      "SELECT current_setting('TimeZone') AS zone, current_setting('application_name') AS app");
  EXPECT_EQ(r.text(0, "zone"), "UTC");
  EXPECT_EQ(r.text(0, "app"), "mnemix-engine");
}

TEST_F(PgStoreTest, FailedTableStepIsRetriedOnTheSamePool) {
  // The memory_shares table exists but belongs to another role, so the index statement is refused.
  const std::string app = "mnemix_app_" + db->name().substr(db->name().size() - 12);
  const std::string other = "mnemix_other_" + db->name().substr(db->name().size() - 12);
  mnemix::testing::PgDatabase::exec_admin("CREATE ROLE " + app + " LOGIN; CREATE ROLE " + other + " NOLOGIN");
  struct Roles {
    std::string app, other;
    ~Roles() {
      try {
        mnemix::testing::PgDatabase::exec_admin("DROP ROLE IF EXISTS " + app + "; DROP ROLE IF EXISTS " +
                                                other);
      } catch (...) {
      }
    }
  } roles{app, other};
  db->exec(
      "GRANT ALL ON SCHEMA public TO " + app + ", " + other +
      "; CREATE TABLE memory_shares (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), memory_id UUID NOT NULL, "
      "source_agent_id TEXT NOT NULL, target_agent_id TEXT NOT NULL, shared_at TIMESTAMPTZ NOT NULL DEFAULT "
      "now(), acknowledged_at TIMESTAMPTZ); ALTER TABLE memory_shares OWNER TO " +
      other);
  settings->database_url = db->url_as(app);
  try {
    store->connect();
    ADD_FAILURE() << "the index statement was not refused";
  } catch (const PostgresError& e) {
    EXPECT_EQ(e.sqlstate(), "42501");
    EXPECT_NE(std::string(e.what()).find("must be owner"), std::string::npos) << e.what();
  }
  EXPECT_EQ(store->ready_flags(), (std::vector<bool>{true, false, false, false, false}));
  EXPECT_TRUE(store->has_pool());

  db->exec("ALTER TABLE memory_shares OWNER TO " + app);
  db->exec("DROP TABLE cache_metrics");  // a step already done is not run again
  store->connect();
  EXPECT_EQ(store->ready_flags(), std::vector<bool>(5, true));
  EXPECT_EQ(store->pools_opened(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_memory_shares_target'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM pg_tables WHERE tablename = 'cache_metrics'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM pg_tables "
                  "WHERE tablename IN ('context_artifacts', 'expansion_metrics', 'artifact_sources')"),
            3);
  store->close();
  db->exec("REASSIGN OWNED BY " + app + ", " + other + " TO CURRENT_USER; DROP OWNED BY " + app + ", " +
           other);
}

class PgStoreWithoutBaseSchema : public PgStoreTest {
  bool with_base_schema() const override { return false; }
};

TEST_F(PgStoreWithoutBaseSchema, ConnectSucceedsAndOperationsReportTheMissingTable) {
  store->connect();
  EXPECT_EQ(store->ready_flags(), std::vector<bool>(5, true));
  for (auto op : std::vector<std::function<void()>>{[&] { store->count_active_memories(); },
                                                    [&] { store->find_by_hash("h"); },
                                                    [&] { store->list_active_agents(); }}) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const PostgresError& e) {
      EXPECT_EQ(e.sqlstate(), "42P01");
    }
  }
}

TEST_F(PgStoreTest, PoolHoldsAtMostFiveConnectionsAndAWaitEnds) {
  settings->database_pool_timeout_seconds = 0.3;
  store->connect();
  std::vector<std::unique_ptr<PostgresSnapshot>> held;
  std::vector<std::thread> threads;
  std::mutex m;
  for (int i = 0; i < 5; ++i)
    threads.emplace_back([&] {
      auto s = store->open_snapshot();
      std::lock_guard lock(m);
      held.push_back(std::move(s));
    });
  for (auto& t : threads) t.join();
  const std::string ours =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
      "application_name = 'mnemix-engine'";
  EXPECT_EQ(count(ours), 5);
  try {
    store->count_active_memories();
    ADD_FAILURE() << "a sixth connection was lent";
  } catch (const PostgresConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("pool is exhausted"), std::string::npos) << e.what();
  }
  EXPECT_EQ(count(ours), 5);

  // A waiting operation takes the connection that comes back.
  settings->database_pool_timeout_seconds = 30;
  store->close();
  store->connect();  // the new pool reads the longer wait
  held.clear();
  for (int i = 0; i < 5; ++i) held.push_back(store->open_snapshot());
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    store->count_active_memories();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  held.pop_back();
  waiter.join();
  EXPECT_TRUE(done);
}

TEST_F(PgStoreTest, BrokenConnectionsAreReplaced) {
  store->insert_memory(memory(1));
  EXPECT_GE(count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                  "application_name = 'mnemix-engine'"),
            1);
  db->exec(
      "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE datname = current_database() AND "
      "application_name = 'mnemix-engine'");
  EXPECT_EQ(store->count_active_memories(), 1);
  EXPECT_TRUE(store->find_memory_by_id(id(1)));

  // A connection lost inside a transaction is not lent again either.
  auto snapshot = store->open_snapshot();
  const std::string pid = snapshot->connection().exec("SELECT pg_backend_pid() AS pid").text(0, "pid");
  db->exec("SELECT pg_terminate_backend(" + pid + ", 5000)");
  EXPECT_THROW(snapshot->connection().exec("SELECT 1"), PostgresConnectionError);
  EXPECT_ANY_THROW(snapshot->end());
  snapshot.reset();
  EXPECT_EQ(store->count_active_memories(), 1);
}

TEST(PgStoreConnection, MalformedOrUnreachableUrlsFailWithoutShowingThem) {
  MNEMIX_REQUIRE_POSTGRES();
  const int port = mnemix::testing::free_port();
  const std::vector<std::string> urls = {
      "postgresql://app:s3cret-pw@127.0.0.1:" + std::to_string(port) + "/db?connect_timeout=2",
      "host=127.0.0.1 password=s3cret-pw port",
      "postgresql://app:s3cret-pw@127.0.0.1:" + std::to_string(port) + "/db?sslmode=bogus",
      "",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto settings = std::make_shared<MnemixEngineSettings>();
    settings->database_url = url;
    PostgresMemoryStore store(settings);
    for (int attempt = 0; attempt < 2; ++attempt) {  // each call tries again
      try {
        store.count_active_memories();
        ADD_FAILURE() << "connected";
      } catch (const PostgresConnectionError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
        if (!url.empty()) {
          EXPECT_EQ(text.find(url), std::string::npos) << text;
        }
        EXPECT_FALSE(text.empty());
      }
      EXPECT_FALSE(store.has_pool());
    }
    // The default project needs no server.
    EXPECT_EQ(store.resolve_project_id(std::nullopt).id, DEFAULT_PROJECT_ID);
  }
}

}  // namespace
}  // namespace mnemix::postgres_test

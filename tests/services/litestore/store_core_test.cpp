// Times, schema and migration, the store's lifecycle, and the memory operations.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "store_fixture.hpp"

namespace mnemix::litestore_test {
namespace {

using litestore::_fmt;
using litestore::_fmt_dt;
using litestore::_iso;

// _fmt gives the stored form, converted to UTC with six fractional digits. _iso keeps the input's
// clock digits, drops an all-zero fraction and appends Z. An offset input therefore reads as the
// same instant only after passing through _fmt first, which is what the last check in the loop
// tests.
TEST(LitestoreTimes, StoredAndReturnedForms) {
  struct Case {
    const char* in;
    const char* stored;    // _fmt
    const char* returned;  // _iso of the input itself
  };
  const Case cases[] = {
      {"2025-03-01T12:00:00Z", "2025-03-01T12:00:00.000000", "2025-03-01T12:00:00Z"},
      {"2025-03-01T12:00:00+00:00", "2025-03-01T12:00:00.000000", "2025-03-01T12:00:00Z"},
      {"2025-03-01T14:30:00+02:00", "2025-03-01T12:30:00.000000", "2025-03-01T14:30:00Z"},
      {"2025-03-01", "2025-03-01T00:00:00.000000", "2025-03-01T00:00:00Z"},
      {"2025-03-01T12:00:00.123456", "2025-03-01T12:00:00.123456", "2025-03-01T12:00:00.123456Z"},
      {"2025-03-01T12:00:00.000000", "2025-03-01T12:00:00.000000", "2025-03-01T12:00:00Z"},
      {"2026-01-02T03:04:05-05:30", "2026-01-02T08:34:05.000000", "2026-01-02T03:04:05Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(_fmt(c.in), c.stored);
    // 19 characters of date and time, a dot, and six fractional digits.
    EXPECT_EQ(_fmt(c.in).size(), 26u);
    EXPECT_EQ(_iso(c.in), c.returned);
    // The returned form of the stored form denotes the same instant as the input.
    EXPECT_EQ(parse_iso8601_utc(_iso(_fmt(c.in))), parse_iso8601_utc(c.in));
  }
  // Text that is not a time is refused by both forms rather than stored or returned as it is.
  EXPECT_THROW(_fmt("yesterday"), InvalidTimeError);
  EXPECT_THROW(_iso("not a time"), InvalidTimeError);
  // _fmt_dt converts a value with an offset to UTC and takes a value without one as already UTC.
  EXPECT_EQ(_fmt_dt(parse_iso8601("2025-03-01T14:30:00+02:00")), "2025-03-01T12:30:00.000000");
  EXPECT_EQ(_fmt_dt(parse_iso8601("2025-03-01T14:30:00")), "2025-03-01T14:30:00.000000");
  EXPECT_EQ(litestore::_now().size(), 26u);
}

// ---- Schema ----

TEST_F(LitestoreTest, FreshFileGetsEveryTableAndIndexInWalMode) {
  // The first call on a new file creates the whole schema; nothing else was called before it.
  EXPECT_EQ(store->count_active_memories(), 0);
  auto db = raw();
  std::vector<std::string> tables, indexes;
  {
    // Rows come in rowid order, so creation order is compared too. Every entry that is not a table
    // goes to the second list, not only indexes.
    auto st =
        db.prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
    while (st.step()) (st.get_text(0) == "table" ? tables : indexes).push_back(st.get_text(1));
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"projects", "memories", "memory_rank_notes", "semantic_cache",
                                              "cache_metrics", "audit_runs", "agents", "memory_shares",
                                              "context_artifacts", "expansion_metrics", "artifact_sources",
                                              "backup_imports"}));
  EXPECT_EQ(indexes,
            (std::vector<std::string>{
                "memories_content_hash_idx", "memories_project_id_idx", "memories_memory_type_idx",
                "memories_is_archived_idx", "memory_rank_notes_after_update", "memory_rank_notes_after_time",
                "memory_rank_notes_after_delete", "cache_query_hash_idx", "cache_expires_at_idx",
                "cache_model_idx", "audit_runs_scope_idx", "audit_runs_project_id_idx",
                "audit_runs_run_at_idx", "idx_memory_shares_target", "context_artifacts_project_digest_idx",
                "idx_artifact_sources_artifact_id"}));
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  // The streamed << table names the table whose count fails.
  for (const auto& table : tables) EXPECT_EQ(count("SELECT count(*) FROM " + table), 0) << table;

  // Unique, partial and descending indexes as declared.
  EXPECT_EQ(
      count("SELECT \"unique\" FROM pragma_index_list('memories') WHERE name = 'memories_content_hash_idx'"),
      1);
  EXPECT_EQ(
      count("SELECT partial FROM pragma_index_list('memory_shares') WHERE name = 'idx_memory_shares_target'"),
      1);
  EXPECT_EQ(count("SELECT \"desc\" FROM pragma_index_xinfo('audit_runs_run_at_idx') WHERE name = 'run_at'"),
            1);
  // The artifact lookup index covers two columns.
  EXPECT_EQ(count("SELECT count(*) FROM pragma_index_info('context_artifacts_project_digest_idx')"), 2);
}

TEST_F(LitestoreTest, ColumnsAreDeclaredInTableOrder) {
  store->connect();
  auto db = raw();
  struct Column {
    std::string name, type;
    bool not_null;
    std::string dflt;
    bool pk;
  };
  // Reads each column's declared name, type, NOT NULL flag, default text (empty when there is
  // none) and primary-key flag, in declared order.
  auto columns = [&](const std::string& table) {
    std::vector<Column> out;
    auto st = db.prepare("PRAGMA table_info(" + table + ")");
    while (st.step())
      out.push_back({st.get_text("name"), st.get_text("type"), st.get_int("notnull") != 0,
                     st.get_optional_text("dflt_value").value_or(""), st.get_int("pk") != 0});
    return out;
  };
  auto names = [&](const std::string& table) {
    std::string joined;
    for (const auto& c : columns(table)) joined += (joined.empty() ? "" : ", ") + c.name;
    return joined;
  };
  // MEMORY_COLUMNS must list the columns in the order the table declares them, joined with ", ".
  EXPECT_EQ(names("memories"), litestore::MEMORY_COLUMNS);
  EXPECT_EQ(names("projects"), "id, name, path, created_at");
  EXPECT_EQ(names("semantic_cache"),
            "id, query_hash, query_text, response_text, embedding_id, model, context_depth, hit_count, "
            "created_at, expires_at");
  EXPECT_EQ(names("cache_metrics"), "scope, hit_count, miss_count, updated_at");
  EXPECT_EQ(names("audit_runs"),
            "id, scope, project_id, findings, memories_analyzed, suppressed_count, run_at");
  EXPECT_EQ(names("agents"),
            "id, agent_type, display_name, last_seen, project_id, session_id, host_kind, client_version, "
            "session_count, memory_count");
  EXPECT_EQ(names("memory_shares"),
            "id, memory_id, source_agent_id, target_agent_id, shared_at, acknowledged_at");
  EXPECT_EQ(
      names("context_artifacts"),
      "id, project_id, content_digest, media_type, content, byte_count, line_count, token_count, created_at, "
      "expires_at, redaction_policy_version, redaction_count");
  EXPECT_EQ(names("expansion_metrics"),
            "scope, expansion_count, total_latency_ms, total_returned_tokens, updated_at");
  EXPECT_EQ(names("artifact_sources"),
            "id, artifact_id, project_id, source_receipt_id, source_run_id, source_task_id, "
            "source_attempt_number, recorded_at");

  // These checks pick columns by position, so they also fail if a column moves.
  auto mem = columns("memories");
  EXPECT_TRUE(mem[0].pk);
  EXPECT_EQ(mem[4].type, "REAL");
  EXPECT_EQ(mem[4].dflt, "0.5");
  EXPECT_EQ(mem[6].not_null, false);  // source_session
  EXPECT_EQ(mem[10].dflt, "'[]'");
  EXPECT_EQ(mem[15].type, "INTEGER");
  EXPECT_TRUE(mem[15].not_null);
  EXPECT_EQ(mem[15].dflt, "0");
  EXPECT_EQ(columns("semantic_cache")[6].dflt, "1");
}

// A file made before the agents table had its four newer columns. It also has a projects table
// with an extra column.
TEST_F(LitestoreTest, OldAgentsTableIsMigratedInOrder) {
  {
    auto db = raw();
    db.exec(
        "CREATE TABLE agents (id TEXT PRIMARY KEY, agent_type TEXT NOT NULL, display_name TEXT NOT NULL, "
        "last_seen TEXT NOT NULL, session_count INTEGER NOT NULL DEFAULT 0, "
        "memory_count INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO agents (id, agent_type, display_name, last_seen) VALUES ('a', 'claude', 'A', "
        "'2026-01-01T00:00:00.000000');"
        "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT, "
        "created_at TEXT NOT NULL, extra TEXT)");
  }
  store->connect();
  auto db = raw();
  std::vector<std::string> names;
  auto st = db.prepare("SELECT name, type FROM pragma_table_info('agents')");
  while (st.step()) {
    names.push_back(st.get_text(0));
    // Positions past the sixth are the appended columns, each of which must be TEXT.
    if (names.size() > 6) {
      EXPECT_EQ(st.get_text(1), "TEXT");
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"id", "agent_type", "display_name", "last_seen", "session_count",
                                             "memory_count", "project_id", "session_id", "host_kind",
                                             "client_version"}));
  // The row that was already there gets NULL in the added columns.
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE project_id IS NULL AND client_version IS NULL"), 1);
  // Other tables are not compared with the script.
  EXPECT_EQ(count("SELECT count(*) FROM pragma_table_info('projects') WHERE name = 'extra'"), 1);
}

// Three of the four newer columns already exist in another order. Connecting must append host_kind
// alone, at the end, and leave the existing order as it is.
TEST_F(LitestoreTest, MigrationAddsOnlyTheMissingColumn) {
  {
    auto db = raw();
    db.exec(
        "CREATE TABLE agents (id TEXT PRIMARY KEY, agent_type TEXT NOT NULL, display_name TEXT NOT NULL, "
        "last_seen TEXT NOT NULL, project_id TEXT, session_id TEXT, client_version TEXT, "
        "session_count INTEGER NOT NULL DEFAULT 0, memory_count INTEGER NOT NULL DEFAULT 0)");
  }
  store->connect();
  EXPECT_EQ(text("SELECT group_concat(name, ',') FROM pragma_table_info('agents')"),
            "id,agent_type,display_name,last_seen,project_id,session_id,client_version,session_count,"
            "memory_count,host_kind");
  // A second store on the migrated file changes nothing.
  SqliteMemoryStore again(settings);
  again.connect();
  // Still ten columns, so the second connect added no duplicate.
  EXPECT_EQ(count("SELECT count(*) FROM pragma_table_info('agents')"), 10);
}

// ---- Lifecycle ----

TEST_F(LitestoreTest, OpensLazilyAndReopensAfterClose) {
  // A new store is closed, and calls with nothing to do must not open it. An empty touch returns
  // before it reads its time, so the bad time text does not throw. resolve_project_id with no id
  // answers without the file, since no file is created.
  EXPECT_FALSE(store->is_open());
  store->close();  // never opened: nothing to do
  store->close();
  EXPECT_TRUE(store->get_memories_by_ids({}).empty());
  store->touch_memories({}, "not even a time");
  store->acknowledge_shares({});
  EXPECT_EQ(store->resolve_project_id(std::nullopt).id, DEFAULT_PROJECT_ID);
  EXPECT_FALSE(store->is_open());
  EXPECT_FALSE(std::filesystem::exists(db_file()));

  // The first write opens the store. After close, any call reopens it on demand.
  store->insert_memory(make_memory("m1"));
  EXPECT_TRUE(store->is_ready());
  store->close();
  EXPECT_FALSE(store->is_open());
  EXPECT_FALSE(store->is_ready());
  EXPECT_TRUE(store->find_memory_by_id("m1").has_value());
  EXPECT_TRUE(store->is_ready());
}

TEST_F(LitestoreTest, MissingFolderFailsUntilItExists) {
  // A private copy of the settings, so changing the path below reaches this store only through a
  // copy it may have made.
  auto s = std::make_shared<MnemixEngineSettings>(*settings);
  s->sqlite_db_path = dir.path() / "later" / "mnemix.db";
  SqliteMemoryStore missing(s);
  s->sqlite_db_path = dir.path() / "elsewhere.db";  // the store keeps the path it was built with
  // Opening fails while the folder is missing, and the store stays closed rather than half open.
  EXPECT_THROW(missing.count_active_memories(), sql::SqliteError);
  EXPECT_FALSE(missing.is_open());
  EXPECT_THROW(missing.connect(), sql::SqliteError);
  std::filesystem::create_directories(dir.path() / "later");
  // Once the folder exists, the next call opens the file at the path the store was built with.
  EXPECT_EQ(missing.count_active_memories(), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "later" / "mnemix.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere.db"));
}

TEST_F(LitestoreTest, ConnectionWaitsForOtherConnectionsAndLimitsTheJournal) {
  auto snapshot = store->open_snapshot();
  auto& db = snapshot->connection();
  EXPECT_EQ(db.query_int("PRAGMA busy_timeout"), litestore::BUSY_TIMEOUT_MS);
  // 67108864 bytes is 64 MiB.
  EXPECT_EQ(db.query_int("PRAGMA journal_size_limit"), 67108864);
  EXPECT_EQ(db.query_int("PRAGMA foreign_keys"), 1);
}

// The trace callback counts every statement run on the store's connection. It is reached through a
// snapshot, so the store's calls must use that same connection. With the store ready, connect runs
// no statement, and a count runs exactly one.
TEST_F(LitestoreTest, ReadyStoreConnectRunsNothing) {
  store->connect();
  int statements = 0;
  {
    auto snapshot = store->open_snapshot();
    sqlite3_trace_v2(
        snapshot->connection().raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* counter, void*, void*) {
          ++*static_cast<int*>(counter);
          return 0;
        },
        &statements);
  }
  statements = 0;
  store->connect();
  store->connect();
  EXPECT_EQ(statements, 0);
  store->count_active_memories();
  EXPECT_EQ(statements, 1);
}

TEST(LitestoreDefaults, DefaultSettingsGiveTheDefaultPath) {
  SqliteMemoryStore s;
  EXPECT_EQ(s.db_path(), MnemixEngineSettings{}.sqlite_db_path);
  EXPECT_NE(s.settings(), nullptr);
  EXPECT_FALSE(s.is_open());
}

TEST_F(LitestoreTest, ScalarReadsTheFirstColumn) {
  // _scalar requires an open store and does not open it. It returns the first column of the first
  // row as an integer: 0 when there is no row, for NULL or for an empty string, a truncated value
  // for a real (2.9 gives 2), and bound parameters are used.
  EXPECT_THROW(store->_scalar("SELECT 1"), AssertionError);  // it never opens the store itself
  store->connect();
  EXPECT_EQ(store->_scalar("SELECT 1 WHERE 0"), 0);
  EXPECT_EQ(store->_scalar("SELECT NULL"), 0);
  EXPECT_EQ(store->_scalar("SELECT 7"), 7);
  EXPECT_EQ(store->_scalar("SELECT 2.9"), 2);
  EXPECT_EQ(store->_scalar("SELECT ''"), 0);
  EXPECT_EQ(store->_scalar("SELECT ? + 1", {int64_t{41}}), 42);
}

// Eight threads make the first call at the same time. If the store opened twice or a thread saw it
// half open, an insert would fail or be lost.
TEST_F(LitestoreTest, ConcurrentFirstCallsOpenOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      try {
        store->insert_memory(make_memory("t" + std::to_string(i)));
      } catch (...) {
        ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(store->count_active_memories(), 8);
}

// ---- Memory rows ----

TEST_F(LitestoreTest, RowsBecomeRecords) {
  store->connect();
  {
    auto db = raw();
    // Written past the store to cover stored forms the store's insert would not produce itself: an
    // empty tags string, is_archived = 2, and a fractional updated_at.
    db.exec(
        "INSERT INTO memories (id, content, content_hash, memory_type, source_agent, project_id, tags, "
        "created_at, updated_at, is_archived) VALUES "
        "('bare-tags', 'c1', 'h1', 'fact', 'a', 'p', '[]', '2026-01-01T00:00:00.000000', "
        "'2026-01-01T00:00:00.250000', 0),"
        "('empty-tags', 'c2', 'h2', 'fact', 'a', 'p', '', '2026-01-01T00:00:00.000000', "
        "'2026-01-01T00:00:00.000000', 1),"
        "('list-tags', 'c3', 'h3', 'fact', 'a', 'p', '[\"b\", \"a\"]', '2026-01-01T00:00:00.000000', "
        "'2026-01-01T00:00:00.000000', 2)");
  }
  auto records = store->get_memories_by_ids({"bare-tags", "empty-tags", "list-tags"});
  ASSERT_EQ(records.size(), 3u);
  // Both '[]' and an empty string read as no tags. Any nonzero is_archived reads as archived.
  EXPECT_TRUE(records[0].tags.empty());
  EXPECT_TRUE(records[1].tags.empty());
  EXPECT_EQ(records[2].tags, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(records[0].is_archived);
  EXPECT_TRUE(records[1].is_archived);
  EXPECT_TRUE(records[2].is_archived);
  // Times come back with Z. An all-zero fraction is dropped and a nonzero one kept; NULL columns
  // read as nullopt.
  EXPECT_EQ(records[0].created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(records[0].updated_at, "2026-01-01T00:00:00.250000Z");
  EXPECT_EQ(records[0].last_accessed_at, std::nullopt);
  EXPECT_EQ(records[0].source_session, std::nullopt);
  EXPECT_DOUBLE_EQ(records[0].importance, 0.5);

  // Malformed stored tags fail the read instead of reading as no tags.
  raw().exec("UPDATE memories SET tags = '[oops' WHERE id = 'list-tags'");
  EXPECT_ANY_THROW(store->find_memory_by_id("list-tags"));
}

TEST_F(LitestoreTest, InsertStoresEveryFieldInItsForm) {
  auto m = make_memory("m1");
  m.content = "caf\xc3\xa9";
  m.tags = {"\xc3\xa9t\xc3\xa9", "x"};
  m.source_session = "s1";
  m.embedding_id = "m1";
  m.supersedes = "m0";
  m.created_at = "2026-01-02T03:04:05+02:00";
  m.updated_at = "2026-01-02T01:04:05Z";
  m.last_accessed_at = "";
  m.access_count = 3;
  m.is_archived = true;
  store->insert_memory(m);
  EXPECT_EQ(text("SELECT tags FROM memories"), "[\"\\u00e9t\\u00e9\", \"x\"]");
  EXPECT_EQ(text("SELECT created_at || '|' || updated_at FROM memories"),
            "2026-01-02T01:04:05.000000|2026-01-02T01:04:05.000000");
  EXPECT_EQ(count("SELECT count(*) FROM memories WHERE last_accessed_at IS NULL AND is_archived = 1"), 1);

  auto back = store->find_by_hash("hash-m1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tags, m.tags);
  EXPECT_EQ(back->created_at, "2026-01-02T01:04:05Z");
  EXPECT_EQ(back->supersedes, "m0");
  EXPECT_EQ(back->access_count, 3);
  EXPECT_TRUE(back->is_archived);

  auto empty = make_memory("m2");
  store->insert_memory(empty);
  EXPECT_EQ(text("SELECT tags FROM memories WHERE id = 'm2'"), "[]");
}

// The content hash is unique just as the id is. Each clash raises a constraint error and leaves
// the table with its one row.
TEST_F(LitestoreTest, DuplicateIdOrHashIsRefusedAndWritesNothing) {
  store->insert_memory(make_memory("m1"));
  auto same_hash = make_memory("m2");
  same_hash.content_hash = "hash-m1";
  auto same_id = make_memory("m1");
  same_id.content_hash = "other";
  for (const auto& bad : {same_hash, same_id}) {
    try {
      store->insert_memory(bad);
      ADD_FAILURE() << "insert of " << bad.id << " succeeded";
    } catch (const sql::SqliteError& e) {
      EXPECT_TRUE(e.is_constraint());
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM memories"), 1);
  // A bad time is refused as InvalidTimeError, apart from the SQL errors above.
  EXPECT_THROW(store->insert_memory([] {
    auto m = make_memory("m3");
    m.created_at = "soon";
    return m;
  }()),
               InvalidTimeError);
}

// Lookups return archived memories too. get_memories_by_ids follows the caller's order, skips
// unknown ids and returns a repeated id once for each time it is asked.
TEST_F(LitestoreTest, LookupsFindArchivedMemoriesAndFollowTheCallersOrder) {
  for (const char* id : {"a", "b", "c"}) store->insert_memory(make_memory(id));
  store->archive_memory("a", "2026-02-01T00:00:00Z");
  EXPECT_TRUE(store->find_by_hash("hash-a")->is_archived);
  EXPECT_TRUE(store->find_memory_by_id("a").has_value());
  EXPECT_FALSE(store->find_by_hash("hash-zzz").has_value());
  EXPECT_FALSE(store->find_memory_by_id("zzz").has_value());
  EXPECT_EQ(ids(store->get_memories_by_ids({"b", "x", "a"})), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids(store->get_memories_by_ids({"c", "c"})), (std::vector<std::string>{"c", "c"}));
  // Ids are compared exactly.
  EXPECT_TRUE(store->get_memories_by_ids({"A"}).empty());
}

// One call adds one to access_count however often it names a memory, and ignores unknown ids. Its
// time is stored in UTC as both last_accessed_at and updated_at. A bad time throws before anything
// is written.
TEST_F(LitestoreTest, TouchCountsOncePerCallInUtc) {
  store->insert_memory(make_memory("a"));
  store->insert_memory(make_memory("b"));
  store->touch_memories({"a", "a", "missing"}, "2026-01-02T03:04:05+02:00");
  EXPECT_EQ(
      text(
          "SELECT last_accessed_at || '|' || updated_at || '|' || access_count FROM memories WHERE id = 'a'"),
      "2026-01-02T01:04:05.000000|2026-01-02T01:04:05.000000|1");
  EXPECT_EQ(count("SELECT access_count FROM memories WHERE id = 'b'"), 0);
  EXPECT_EQ(store->find_memory_by_id("a")->last_accessed_at, "2026-01-02T01:04:05Z");
  EXPECT_THROW(store->touch_memories({"a"}, "later"), InvalidTimeError);
  EXPECT_EQ(count("SELECT access_count FROM memories WHERE id = 'a'"), 1);
}

// touch_memories_later only queues marks. Duplicates within a call count once, and each call
// counts once, so "a" waits with 2 and the latest time. Loads by id add the waiting marks.
TEST_F(LitestoreTest, MarksWaitingToBeWrittenCountInLoadsByIdAsTheFileWillHoldThem) {
  store->insert_memory(make_memory("a"));
  store->insert_memory(make_memory("b"));
  store->insert_memory(make_memory("c"));
  store->touch_memories_later({"a", "a", "b"}, "2026-01-02T00:00:00Z");
  store->touch_memories_later({"a"}, "2026-01-03T00:00:00Z");
  auto loaded = [&] {
    std::map<std::string, std::pair<int64_t, std::optional<std::string>>> out;
    for (const auto& m : store->get_memories_by_ids({"a", "b", "c", "a"}))
      out[m.id] = {m.access_count, m.last_accessed_at};
    return out;
  };
  const auto waiting = loaded();
  EXPECT_EQ(waiting.at("a"), std::make_pair(int64_t{2}, std::optional<std::string>("2026-01-03T00:00:00Z")));
  EXPECT_EQ(waiting.at("b"), std::make_pair(int64_t{1}, std::optional<std::string>("2026-01-02T00:00:00Z")));
  EXPECT_EQ(waiting.at("c").first, 0);
  // A write writes them first: then the file holds what the loads showed, counted once.
  store->insert_memory(make_memory("d"));
  EXPECT_EQ(count("SELECT access_count FROM memories WHERE id = 'a'"), 2);
  EXPECT_EQ(loaded(), waiting);
  store->touch_memories_later({"b"}, "2026-01-04T00:00:00Z");
  EXPECT_EQ(loaded().at("b"), std::make_pair(int64_t{2}, std::optional<std::string>("2026-01-04T00:00:00Z")));
}

// Polls `done` until it holds or a generous bound passes; true when it held.
template <class Done>
bool eventually(Done done) {
  // Sixty seconds, checked every 20 ms.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Text logged when a write of the waiting marks fails and the marks are kept; the tests wait for
// it to know the writer has tried.
constexpr const char* kMarksKept = "could not be written yet and are kept to try again";

// Another program holds the file's write lock for longer than the busy timeout: every read answers at once
// with the waiting marks counted in, the marks outlive the failed write, and land once the lock is free.
TEST_F(LitestoreTest, ReadsAnswerBesideAHeldWriteLockAndWaitingMarksAreKeptUntilWritten) {
  auto first = make_memory("a");
  first.importance = 0.9;  // listed first
  store->insert_memory(first);
  store->insert_memory(make_memory("b"));
  store->insert_memory(make_memory("c"));
  LogCapture logs;
  // holder is a second connection whose BEGIN IMMEDIATE takes the file's write lock until its
  // COMMIT below.
  auto holder = raw();
  holder.exec("BEGIN IMMEDIATE");
  store->touch_memories_later({"a", "b"}, "2026-01-02T00:00:00Z");
  store->touch_memories_later({"a"}, "2026-01-03T00:00:00Z");

  const auto of_a = [](const std::vector<StoredMemoryRecord>& records) {
    for (const auto& r : records)
      if (r.id == "a") return std::make_pair(r.access_count, r.last_accessed_at.value_or(""));
    // A record list without "a" yields -1 and "<missing>", so the comparison fails instead of the
    // test crashing.
    return std::make_pair(int64_t{-1}, std::string("<missing>"));
  };
  struct Read {
    const char* name;
    std::function<std::vector<StoredMemoryRecord>()> run;
  };
  const std::vector<Read> reads = {
      {"find_memory_by_id", [&] { return std::vector{*store->find_memory_by_id("a")}; }},
      {"find_by_hash", [&] { return std::vector{*store->find_by_hash("hash-a")}; }},
      {"get_memories_by_ids",
       [&] {
         return store->get_memories_by_ids({"c", "a"});
       }},
      {"list_recent_memories",
       [&] { return store->list_recent_memories({.limit = 10, .include_archived = false}); }},
      {"list_recent_memories under an access ceiling",
       [&] {
         return store->list_recent_memories({.limit = 10, .include_archived = false, .max_access_count = 2});
       }},
      {"search_memories_by_keyword",
       [&] { return store->search_memories_by_keyword({.terms = {"content of a"}, .limit = 5}); }},
      {"list_memories", [&] { return store->list_memories().records; }},
      {"iter_memories",
       [&] {
         std::vector<StoredMemoryRecord> out;
         auto seq = store->iter_memories({});
         while (auto m = seq->next()) out.push_back(*m);
         return out;
       }},
      {"a snapshot",
       [&] {
         auto snapshot = store->open_snapshot();
         auto out = store->list_recent_memories({.limit = 10, .include_archived = false});
         snapshot->end();
         return out;
       }},
  };
  const auto marked = std::make_pair(int64_t{2}, std::string("2026-01-03T00:00:00Z"));
  const auto check_reads = [&](const char* when) {
    for (const auto& read : reads) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(of_a(read.run()), marked) << read.name << ", " << when;
      // A read that waited for the lock would take the whole busy timeout.
      EXPECT_LT(std::chrono::steady_clock::now() - started,
                std::chrono::milliseconds(litestore::BUSY_TIMEOUT_MS))
          << read.name << ", " << when;
    }
    // The count ignores access marks and only checks that reads still work.
    EXPECT_EQ(store->count_active_memories(), 3) << when;
  };
  check_reads("before the writer gave up on the lock");
  // One more mark than the ceiling allows leaves the memory out, as it will be once written.
  auto under_one =
      ids(store->list_recent_memories({.limit = 10, .include_archived = false, .max_access_count = 1}));
  std::sort(under_one.begin(), under_one.end());
  EXPECT_EQ(under_one, (std::vector<std::string>{"b", "c"}));
  // The statement reads a row more for each memory with marks waiting, so the limit is still filled.
  EXPECT_EQ(
      store->list_recent_memories({.limit = 2, .include_archived = false, .max_access_count = 1}).size(), 2u);

  ASSERT_TRUE(eventually([&] { return logs.contains(kMarksKept); })) << "the writer never tried";
  check_reads("after the writer gave up on the lock");
  // The writer has failed and the file still has no marks; the reads above had to come from the
  // queue.
  EXPECT_EQ(count("SELECT access_count FROM memories WHERE id = 'a'"), 0);
  // A write of this store would land before the waiting marks: it fails as its own wait for the lock would.
  try {
    // The marks must land before this write. The write fails busy because the lock is still held.
    store->archive_memory("c", "2026-01-04T00:00:00Z");
    ADD_FAILURE() << "the write went in before the marks";
  } catch (const sql::SqliteError& e) {
    EXPECT_TRUE(e.is_busy()) << e.what();
  }

  holder.exec("COMMIT");
  // After the lock is freed, the kept marks are written in the background; a reaches 2 and takes
  // the later time.
  ASSERT_TRUE(eventually([&] { return count("SELECT access_count FROM memories WHERE id = 'a'") == 2; }));
  EXPECT_EQ(text("SELECT last_accessed_at || '|' || updated_at FROM memories WHERE id = 'a'"),
            "2026-01-03T00:00:00.000000|2026-01-03T00:00:00.000000");
  EXPECT_EQ(count("SELECT access_count FROM memories WHERE id = 'b'"), 1);
  check_reads("once written");
  EXPECT_TRUE(eventually([&] { return logs.contains("The access marks waiting are written again"); }));
}

// While writes fail, marks wait for at most MARK_LIMIT memories: a call that brings more waits a moment for
// room and is then refused, its caller never held longer; none of the marks waiting is dropped.
TEST_F(LitestoreTest, WaitingMarksStayWithinTheirLimitAndACallBeyondItIsRefusedWithinAMoment) {
  store->insert_memory(make_memory("last"));
  store->insert_memory(make_memory("gone-0"));
  LogCapture logs;
  auto holder = raw();
  holder.exec("BEGIN IMMEDIATE");
  constexpr size_t kChunk = 10000;
  static_assert(litestore::MARK_LIMIT % kChunk == 0);
  // Fills the queue to exactly MARK_LIMIT memories, in calls of kChunk ids. The static_assert
  // keeps the last chunk full. Apart from gone-0, these ids match no row, yet they still take
  // room.
  for (size_t from = 0; from < litestore::MARK_LIMIT; from += kChunk) {
    std::vector<std::string> chunk;
    for (size_t i = from; i < from + kChunk; ++i) chunk.push_back("gone-" + std::to_string(i));
    store->touch_memories_later(chunk, "2026-01-02T00:00:00Z");
  }
  // Memories already waiting take no room.
  store->touch_memories_later({"gone-0"}, "2026-01-02T00:00:00Z");
  ASSERT_TRUE(eventually([&] { return logs.contains(kMarksKept); }));
  // However long the writes fail, a call beyond the limit comes back refused while they still fail (the
  // write lock is held throughout), never waiting for room to come.
  for (int i = 0; i < 3; ++i) {
    // Run on its own thread so that a call which blocked can be detected after 60 seconds instead
    // of hanging the test.
    auto call = std::async(std::launch::async,
                           [&] { store->touch_memories_later({"last"}, "2026-01-03T00:00:00Z"); });
    const bool returned = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Frees the lock so the stuck call can finish and the future can be destroyed before the
    // assertion ends the test.
    if (!returned) holder.exec("COMMIT");  // let the call out before the test fails
    ASSERT_TRUE(returned) << "the call waited for room";
    EXPECT_THROW(call.get(), AccessMarksFullError);
  }
  // The refused calls left nothing: "last" has no mark, and gone-0 keeps its two queued marks.
  EXPECT_EQ(store->find_memory_by_id("last")->access_count, 0);
  EXPECT_EQ(store->find_memory_by_id("gone-0")->access_count, 2);
  holder.exec("COMMIT");
  ASSERT_TRUE(
      eventually([&] { return count("SELECT access_count FROM memories WHERE id = 'gone-0'") == 2; }));
  // Room again: the next call's marks wait to be written as before.
  store->touch_memories_later({"last"}, "2026-01-04T00:00:00Z");
  // Close writes the marks still waiting, which is why the count read after it shows 1.
  store->close();
  EXPECT_EQ(count("SELECT access_count FROM memories WHERE id = 'last'"), 1);
}

TEST_F(LitestoreTest, TouchesOfManyThreadsAreWrittenTogetherAndEachCounts) {
  store->insert_memory(make_memory("a"));
  store->insert_memory(make_memory("b"));
  store->insert_memory(make_memory("refused"));
  auto holder = raw();
  // The trigger makes every update of "refused" fail, so the marks of that memory can never be
  // written.
  holder.exec(
      "CREATE TRIGGER refuse_marks BEFORE UPDATE ON memories WHEN NEW.id = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'marks refused'); END");
  // Another program holds the write lock at first, so the touches queue up and go in shared transactions.
  holder.exec("BEGIN IMMEDIATE");
  std::vector<std::thread> threads;
  // The marks of one recall that fail fail that recall alone, not the others written with them.
  threads.emplace_back([this] {
    for (int i = 0; i < 25; ++i)
      EXPECT_THROW(store->touch_memories({"refused"}, "2026-02-09T00:00:00Z"), sql::SqliteError);
  });
  std::set<std::string> times;
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 25; ++i)
      times.insert("2026-02-0" + std::to_string(1 + t) + "T00:00:" + (i < 10 ? "0" : "") + std::to_string(i) +
                   ".000000");
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string when =
            "2026-02-0" + std::to_string(1 + t) + "T00:00:" + (i < 10 ? "0" : "") + std::to_string(i) + "Z";
        EXPECT_NO_THROW(store->touch_memories(
            t % 2 ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"a"}, when));
      }
    });
  }
  // Only lets the threads queue; nothing below depends on how long it takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  holder.exec("COMMIT");
  for (auto& t : threads) t.join();
  // Eight threads times 25 calls give a count of 200. Only the four odd-numbered threads name "b",
  // giving 100.
  EXPECT_EQ(count("SELECT access_count FROM memories WHERE id = 'a'"), 200);
  EXPECT_EQ(count("SELECT access_count FROM memories WHERE id = 'b'"), 100);
  EXPECT_TRUE(times.count(text("SELECT last_accessed_at FROM memories WHERE id = 'a'")));
  // A thread inside a snapshot is refused, as for every write.
  auto snapshot = store->open_snapshot();
  // While this thread holds a snapshot, writes are refused with logic_error, touches included.
  EXPECT_THROW(store->touch_memories({"a"}, "2026-03-01T00:00:00Z"), std::logic_error);
}

TEST_F(LitestoreTest, ArchiveAndRestoreFollowTheLifecycle) {
  store->insert_memory(make_memory("m"));
  struct Step {
    const char* op;
    const char* id;
    const char* when;
    bool result;
    int archived_after;
    const char* updated_after;
  };
  const Step steps[] = {
      {"restore", "m", "2026-03-01T00:00:00Z", false, 0, "2026-01-01T00:00:00.000000"},  // active: untouched
      {"archive", "m", "2026-03-02T00:00:00Z", true, 1, "2026-03-02T00:00:00.000000"},
      {"archive", "m", "2026-03-03T02:00:00+02:00", true, 1, "2026-03-03T00:00:00.000000"},  // again: true
      {"restore", "m", "2026-03-04T00:00:00Z", true, 0, "2026-03-04T00:00:00.000000"},
      {"archive", "nobody", "2026-03-05T00:00:00Z", false, 0, "2026-03-04T00:00:00.000000"},
      {"restore", "nobody", "2026-03-05T00:00:00Z", false, 0, "2026-03-04T00:00:00.000000"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.op) + " " + s.id + " " + s.when);
    bool r = std::string(s.op) == "archive" ? store->archive_memory(s.id, s.when)
                                            : store->restore_memory(s.id, s.when);
    EXPECT_EQ(r, s.result);
    EXPECT_EQ(count("SELECT is_archived FROM memories WHERE id = 'm'"), s.archived_after);
    EXPECT_EQ(text("SELECT updated_at FROM memories WHERE id = 'm'"), s.updated_after);
  }
}

// The target is not checked, an unknown id changes nothing without an error, and updated_at keeps
// its inserted value.
TEST_F(LitestoreTest, SupersedesLinkIsSetWithoutChecks) {
  store->insert_memory(make_memory("new"));
  store->set_memory_supersedes("new", "not-a-memory");
  store->set_memory_supersedes("nobody", "new");
  auto m = store->find_memory_by_id("new");
  EXPECT_EQ(m->supersedes, "not-a-memory");
  EXPECT_EQ(m->updated_at, "2026-01-01T00:00:00Z");
}

TEST_F(LitestoreTest, DeleteReportsWhatItRemoved) {
  store->insert_memory(make_memory("a"));
  store->insert_memory(make_memory("b"));
  // Delete returns each id it removed once. Repeated and unknown ids do not appear.
  EXPECT_EQ(store->delete_memories({"a", "a", "x"}), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(store->delete_memories({}).empty());
  EXPECT_EQ(ids(store->get_memories_by_ids({"a", "b"})), (std::vector<std::string>{"b"}));
}

TEST_F(LitestoreTest, CountActiveLeavesArchivedOut) {
  EXPECT_EQ(store->count_active_memories(), 0);
  store->insert_memory(make_memory("a"));
  store->insert_memory(make_memory("b"));
  store->archive_memory("b", "2026-01-02T00:00:00Z");
  EXPECT_EQ(store->count_active_memories(), 1);
}

// A write that fails part-way leaves nothing that a later commit could make durable.
TEST_F(LitestoreTest, FailedWriteIsRolledBackBeforeTheNextCommit) {
  for (const char* id : {"a", "b", "c"}) store->insert_memory(make_memory(id));
  raw().exec(
      "CREATE TRIGGER refuse_b BEFORE DELETE ON memories WHEN old.id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'b is kept'); END");
  EXPECT_THROW(store->delete_memories({"a", "b"}), sql::SqliteError);
  store->insert_memory(make_memory("d"));  // commits on the same connection
  store->close();
  EXPECT_EQ(ids(store->get_memories_by_ids({"a", "b", "c", "d"})),
            (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace mnemix::litestore_test

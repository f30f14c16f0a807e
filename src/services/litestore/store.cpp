// The SQLite memory store's schema, its connections and its read pool.
#include "services/litestore/store_internal.hpp"

#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "common/sqlite_pool.hpp"
#include "services/walkeeper/walkeeper.hpp"

namespace mnemix {

using namespace litestore_detail;

namespace litestore {

namespace {

// Tables, then each table's indexes right after it. Every statement is idempotent, so the script runs on
// every open.
constexpr const char* SCHEMA_SCRIPT = R"SQL(
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    path TEXT,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memories (
    id TEXT PRIMARY KEY,
    content TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    memory_type TEXT NOT NULL,
    importance REAL NOT NULL DEFAULT 0.5,
    source_agent TEXT NOT NULL,
    source_session TEXT,
    project_id TEXT NOT NULL,
    embedding_id TEXT,
    supersedes TEXT,
    tags TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_accessed_at TEXT,
    access_count INTEGER NOT NULL DEFAULT 0,
    is_archived INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS memories_content_hash_idx ON memories (content_hash);
CREATE INDEX IF NOT EXISTS memories_project_id_idx ON memories (project_id);
CREATE INDEX IF NOT EXISTS memories_memory_type_idx ON memories (memory_type);
CREATE INDEX IF NOT EXISTS memories_is_archived_idx ON memories (is_archived);
-- The rows whose fields recall keeps may have changed (ranked_rows.hpp): any update but an access mark's
-- (access and update times, access count), and every delete.
CREATE TABLE IF NOT EXISTS memory_rank_notes (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE
);
CREATE TRIGGER IF NOT EXISTS memory_rank_notes_after_update AFTER UPDATE OF id, content, content_hash,
    memory_type, importance, source_agent, source_session, project_id, embedding_id, supersedes, tags,
    created_at, is_archived ON memories BEGIN
  INSERT OR REPLACE INTO memory_rank_notes (id) SELECT old.id WHERE old.id IS NOT NULL;
  INSERT OR REPLACE INTO memory_rank_notes (id) SELECT new.id WHERE new.id IS NOT NULL AND new.id IS NOT old.id;
END;
-- An access mark adds to the access count as it sets the times; times set without it may leave the row
-- unreadable.
CREATE TRIGGER IF NOT EXISTS memory_rank_notes_after_time AFTER UPDATE OF updated_at, last_accessed_at
    ON memories WHEN old.id IS NOT NULL AND new.access_count IS old.access_count BEGIN
  INSERT OR REPLACE INTO memory_rank_notes (id) VALUES (old.id);
END;
CREATE TRIGGER IF NOT EXISTS memory_rank_notes_after_delete AFTER DELETE ON memories
    WHEN old.id IS NOT NULL BEGIN
  INSERT OR REPLACE INTO memory_rank_notes (id) VALUES (old.id);
END;
CREATE TABLE IF NOT EXISTS semantic_cache (
    id TEXT PRIMARY KEY,
    query_hash TEXT NOT NULL,
    query_text TEXT NOT NULL,
    response_text TEXT NOT NULL,
    embedding_id TEXT,
    model TEXT NOT NULL,
    context_depth INTEGER NOT NULL DEFAULT 1,
    hit_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS cache_query_hash_idx ON semantic_cache (query_hash);
CREATE INDEX IF NOT EXISTS cache_expires_at_idx ON semantic_cache (expires_at);
CREATE INDEX IF NOT EXISTS cache_model_idx ON semantic_cache (model);
CREATE TABLE IF NOT EXISTS cache_metrics (
    scope TEXT PRIMARY KEY,
    hit_count INTEGER NOT NULL DEFAULT 0,
    miss_count INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_runs (
    id TEXT PRIMARY KEY,
    scope TEXT NOT NULL,
    project_id TEXT,
    findings TEXT NOT NULL,
    memories_analyzed INTEGER NOT NULL DEFAULT 0,
    suppressed_count INTEGER NOT NULL DEFAULT 0,
    run_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_runs_scope_idx ON audit_runs (scope);
CREATE INDEX IF NOT EXISTS audit_runs_project_id_idx ON audit_runs (project_id);
CREATE INDEX IF NOT EXISTS audit_runs_run_at_idx ON audit_runs (run_at DESC);
CREATE TABLE IF NOT EXISTS agents (
    id TEXT PRIMARY KEY,
    agent_type TEXT NOT NULL,
    display_name TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    project_id TEXT,
    session_id TEXT,
    host_kind TEXT,
    client_version TEXT,
    session_count INTEGER NOT NULL DEFAULT 0,
    memory_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS memory_shares (
    id TEXT PRIMARY KEY,
    memory_id TEXT NOT NULL,
    source_agent_id TEXT NOT NULL,
    target_agent_id TEXT NOT NULL,
    shared_at TEXT NOT NULL,
    acknowledged_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_memory_shares_target ON memory_shares (target_agent_id) WHERE acknowledged_at IS NULL;
CREATE TABLE IF NOT EXISTS context_artifacts (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    content_digest TEXT NOT NULL,
    media_type TEXT NOT NULL,
    content TEXT NOT NULL,
    byte_count INTEGER NOT NULL,
    line_count INTEGER NOT NULL,
    token_count INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    redaction_policy_version TEXT NOT NULL,
    redaction_count INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS context_artifacts_project_digest_idx ON context_artifacts (project_id, content_digest);
CREATE TABLE IF NOT EXISTS expansion_metrics (
    scope TEXT PRIMARY KEY,
    expansion_count INTEGER NOT NULL DEFAULT 0,
    total_latency_ms INTEGER NOT NULL DEFAULT 0,
    total_returned_tokens INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_sources (
    id TEXT PRIMARY KEY,
    artifact_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    source_receipt_id TEXT,
    source_run_id TEXT,
    source_task_id TEXT,
    source_attempt_number INTEGER,
    recorded_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_artifact_sources_artifact_id ON artifact_sources (artifact_id);
CREATE TABLE IF NOT EXISTS backup_imports (
    id TEXT PRIMARY KEY,
    committed_at TEXT NOT NULL
);
)SQL";

// The columns that an older agents table lacks, in the order they are added.
constexpr std::pair<const char*, const char*> AGENT_MIGRATIONS[] = {
    {"project_id", "ALTER TABLE agents ADD COLUMN project_id TEXT"},
    {"session_id", "ALTER TABLE agents ADD COLUMN session_id TEXT"},
    {"host_kind", "ALTER TABLE agents ADD COLUMN host_kind TEXT"},
    {"client_version", "ALTER TABLE agents ADD COLUMN client_version TEXT"},
};

}  // namespace

}  // namespace litestore

namespace {

// Every connection of the store waits the same time for a lock and keeps the same journal bound.
void configure_connection(sql::Database& db) {
  db.set_busy_timeout(std::chrono::milliseconds(litestore::BUSY_TIMEOUT_MS));
  db.exec("PRAGMA journal_size_limit=" + std::to_string(walkeeper::JOURNAL_SIZE_LIMIT));
  db.exec("PRAGMA foreign_keys=ON");
  litestore_detail::register_row_checks(db);
}

}  // namespace

SqliteMemoryStore::SqliteMemoryStore(SettingsPtr settings)
    : settings_(settings_or_default(std::move(settings))),
      db_path_(settings_->sqlite_db_path),
      pool_(std::make_unique<sql::ReadPool>(db_path_.string(), sql::ReadPool::default_capacity(),
                                            configure_connection)),
      mark_writer_({.mutex = mutex_,
                    .connection = [this] { return db_.get(); },
                    .transaction =
                        [this](const std::function<void(sql::Database&)>& body) {
                          auto lock = write_lock();
                          auto& db = writable_db_locked();
                          sql::WriteScope tx(db, "BEGIN IMMEDIATE");
                          body(db);
                          tx.commit();
                        }}) {}

SqliteMemoryStore::~SqliteMemoryStore() {
  // Marks still waiting are written, as on a close.
  try {
    close();
  } catch (const std::exception& e) {
    module_logger("litestore")->warn("The memory store did not close cleanly: {}", e.what());
  }
  mark_writer_.stop();
}

bool SqliteMemoryStore::is_open() const {
  Lock lock(mutex_);
  return db_ != nullptr;
}

bool SqliteMemoryStore::is_ready() const {
  return ready_.load();
}

void SqliteMemoryStore::connect() {
  Lock lock(mutex_);
  connect_locked();
}

void SqliteMemoryStore::connect_locked() {
  if (!db_) {
    // The connection is kept as soon as it exists, so a failing pragma is not repeated on the next call.
    db_ = std::make_unique<sql::Database>(db_path_.string());
    // The file may not be the one whose rows were kept.
    ranked_.clear();
    // Before the pragmas, which a full disk can fail.
    variable_limit_ = db_->variable_limit();
    // The vector store, the WAL checkpoint and the launch backup open the same file on connections of their
    // own.
    db_->set_busy_timeout(std::chrono::milliseconds(litestore::BUSY_TIMEOUT_MS));
    db_->exec("PRAGMA journal_mode=WAL");
    configure_connection(*db_);
    // Marks that a close could not write are written now that the store is open again.
    mark_writer_.resume();
  }
  if (!ready_) {
    ensure_schema();
    ready_ = true;
  }
}

void SqliteMemoryStore::ensure_schema() {
  if (!db_) throw AssertionError();
  if (db_->in_transaction()) db_->exec("COMMIT");
  db_->exec(litestore::SCHEMA_SCRIPT);
  std::set<std::string> columns;
  {
    auto st = db_->prepare("PRAGMA table_info(agents)");
    while (st.step()) columns.insert(st.get_text("name"));
  }
  for (const auto& [column, statement] : litestore::AGENT_MIGRATIONS)
    if (!columns.count(column)) db_->exec(statement);
}

void SqliteMemoryStore::close() {
  if (own_snapshot()) throw std::logic_error("the memory store cannot close while a snapshot of it is open");
  // Its reads would keep the pool from closing.
  stop_ranked_loader();
  // Before the lock: the writer may be waiting for it.
  mark_writer_.stop();
  Lock lock(mutex_);
  // A clean stop writes every mark still waiting. Marks that cannot be written now (another program holds
  // the write lock past the busy timeout) stay queued for the next open.
  if (auto error = mark_writer_.write_queued_locked()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      module_logger("litestore")
          ->warn("The access marks of {} memories were not written before the store closed: {}",
                 mark_writer_.waiting(), e.what());
    }
  }
  // Waits for the reads and snapshots of other threads to end.
  pool_->close();
  if (!db_) return;
  db_->close();
  db_.reset();
  vectors_loaded_ = false;
  ready_ = false;
}

SqliteSnapshot* SqliteMemoryStore::own_snapshot_scope() const {
  if (snapshot_count_.load() == 0) return nullptr;
  std::lock_guard lock(snapshots_mutex_);
  auto found = snapshots_.find(std::this_thread::get_id());
  return found == snapshots_.end() ? nullptr : found->second;
}

sql::Database* SqliteMemoryStore::own_snapshot() const {
  auto* scope = own_snapshot_scope();
  return scope ? &scope->lease_->db() : nullptr;
}

SqliteMemoryStore::ReadConnection SqliteMemoryStore::reader(bool one_state) {
  ReadConnection read;
  if (auto* own = own_snapshot_scope()) {
    read.db_ = &own->lease_->db();
    read.snapshot_marks_ = &own->marks_;
    return read;
  }
  if (!ready_.load()) {
    Lock lock(mutex_);
    connect_locked();
  }
  read.lease_.emplace(pool_->acquire());
  read.db_ = &read.lease_->db();
  // Rolled back when the lease goes back to the pool.
  if (one_state) read.db_->exec("BEGIN");
  return read;
}

SqliteMemoryStore::Lock SqliteMemoryStore::write_lock() {
  // Checked before the lock is taken: a close waiting for this thread's snapshot holds it.
  if (own_snapshot()) throw std::logic_error("the memory store cannot write while a snapshot of it is open");
  Lock lock(mutex_);
  // In their own transaction, so that a write that fails takes no marks with it. Written first, so that no
  // mark of an earlier recall lands after a later write (and its update time before the write's).
  if (auto error = mark_writer_.write_queued_locked()) {
    try {
      std::rethrow_exception(error);
    } catch (const sql::SqliteError& e) {
      if (e.is_busy()) throw;
    } catch (...) {
    }
  }
  return lock;
}

sql::Database& SqliteMemoryStore::db_locked() {
  connect_locked();
  if (!db_) throw AssertionError();
  return *db_;
}

sql::Database& SqliteMemoryStore::writable_db_locked() {
  // A write by the thread holding a snapshot would stay unseen by the snapshot's reads; it is refused
  // rather than left to surprise.
  if (own_snapshot()) throw std::logic_error("the memory store cannot write while a snapshot of it is open");
  return db_locked();
}

int64_t SqliteMemoryStore::_scalar(std::string_view sql, const std::vector<sql::Value>& args) {
  Lock lock(mutex_);
  if (!db_) throw AssertionError();
  return scalar(*db_, sql, args);
}

}  // namespace mnemix

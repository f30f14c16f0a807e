// The PostgreSQL memory store's pool, its own tables and the frame every operation runs in.
#include "services/postgres/store_internal.hpp"

#include <algorithm>

namespace mnemix {

using namespace pgstore;

namespace postgres {
// The memories columns in the same order that INSERT_MEMORY lists them, so a select naming this
// list reads columns in the order the insert writes them.
const char* const MEMORY_COLUMNS =
    "id, content, content_hash, memory_type, importance, source_agent, source_session, project_id, "
    "embedding_id, supersedes, tags, created_at, updated_at, last_accessed_at, access_count, is_archived";
}  // namespace postgres

namespace {

// ---- Table steps ----

constexpr const char* CACHE_METRICS_TABLE =
    "CREATE TABLE IF NOT EXISTS cache_metrics ("
    "scope text PRIMARY KEY, "
    "hit_count integer NOT NULL DEFAULT 0, "
    "miss_count integer NOT NULL DEFAULT 0, "
    "updated_at timestamp NOT NULL DEFAULT now())";

// One row per share of a memory from a source agent to a target agent; acknowledged_at stays NULL
// until the share is acknowledged. IF NOT EXISTS lets the step run again after a close and a new
// connect without error.
constexpr const char* MEMORY_SHARES_TABLE =
    "CREATE TABLE IF NOT EXISTS memory_shares ("
    "id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
    "memory_id UUID NOT NULL, "
    "source_agent_id TEXT NOT NULL, "
    "target_agent_id TEXT NOT NULL, "
    "shared_at TIMESTAMPTZ NOT NULL DEFAULT now(), "
    "acknowledged_at TIMESTAMPTZ)";
// A partial index: only unacknowledged shares are indexed, so a look-up of a target agent's
// pending shares skips the acknowledged ones.
constexpr const char* MEMORY_SHARES_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_memory_shares_target ON memory_shares(target_agent_id) "
    "WHERE acknowledged_at IS NULL";

constexpr const char* CONTEXT_ARTIFACTS_TABLE =
    "CREATE TABLE IF NOT EXISTS context_artifacts ("
    "id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
    "project_id UUID NOT NULL, "
    "content_digest TEXT NOT NULL, "
    "media_type TEXT NOT NULL, "
    "content TEXT NOT NULL, "
    "byte_count INTEGER NOT NULL, "
    "line_count INTEGER NOT NULL, "
    "token_count INTEGER NOT NULL, "
    "created_at TIMESTAMPTZ NOT NULL, "
    "expires_at TIMESTAMPTZ NOT NULL, "
    "redaction_policy_version TEXT NOT NULL, "
    "redaction_count INTEGER NOT NULL DEFAULT 0)";
// Unique per project and digest, so a second insert of the same content digest into the same
// project fails instead of adding a copy.
constexpr const char* CONTEXT_ARTIFACTS_INDEX =
    "CREATE UNIQUE INDEX IF NOT EXISTS context_artifacts_project_digest_idx "
    "ON context_artifacts(project_id, content_digest)";

// Running totals per scope; an average latency or token count per expansion is total_latency_ms or
// total_returned_tokens divided by expansion_count.
constexpr const char* EXPANSION_METRICS_TABLE =
    "CREATE TABLE IF NOT EXISTS expansion_metrics ("
    "scope text PRIMARY KEY, "
    "expansion_count integer NOT NULL DEFAULT 0, "
    "total_latency_ms bigint NOT NULL DEFAULT 0, "
    "total_returned_tokens bigint NOT NULL DEFAULT 0, "
    "updated_at timestamp NOT NULL DEFAULT now())";

// Where an artifact came from; every source column is nullable, so a row may record only some of
// the receipt, run, task and attempt.
constexpr const char* ARTIFACT_SOURCES_TABLE =
    "CREATE TABLE IF NOT EXISTS artifact_sources ("
    "id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
    "artifact_id UUID NOT NULL, "
    "project_id UUID NOT NULL, "
    "source_receipt_id TEXT, "
    "source_run_id TEXT, "
    "source_task_id TEXT, "
    "source_attempt_number INTEGER, "
    "recorded_at TIMESTAMPTZ NOT NULL DEFAULT now())";
constexpr const char* ARTIFACT_SOURCES_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_artifact_sources_artifact_id ON artifact_sources(artifact_id)";

}  // namespace

// ---- Lifecycle ----

PostgresMemoryStore::PostgresMemoryStore(SettingsPtr settings)
    : settings_(settings_or_default(std::move(settings))) {}

// The pool is taken out under state_mutex_ but closed after the lock is released, so the close
// never holds the lock that current_pool() and ready_flags() wait on.
PostgresMemoryStore::~PostgresMemoryStore() {
  std::shared_ptr<postgres::Pool> pool;
  {
    std::lock_guard lock(state_mutex_);
    pool = std::move(pool_);
  }
  if (pool) pool->close();
}

// Returns a shared copy, so a caller keeps using the pool it got even if close() clears pool_
// meanwhile.
std::shared_ptr<postgres::Pool> PostgresMemoryStore::current_pool() const {
  std::lock_guard lock(state_mutex_);
  return pool_;
}

bool PostgresMemoryStore::has_pool() const {
  return current_pool() != nullptr;
}

// One flag per table step, in the order connect() runs them (index 0 is cache_metrics, 4 is
// artifact_sources).
std::vector<bool> PostgresMemoryStore::ready_flags() const {
  std::lock_guard lock(state_mutex_);
  return std::vector<bool>(std::begin(ready_), std::end(ready_));
}

uint64_t PostgresMemoryStore::statements_run() const {
  auto pool = current_pool();
  return pool ? pool->statements_run() : 0;
}

// The acquire load pairs with the release store at the end: once every step has succeeded, later
// calls return without locking. connect_mutex_ keeps concurrent connects and close() from
// interleaving. A step that throws leaves its flag and all_ready_ false, so the next connect()
// skips the steps already done and retries from the one that failed.
void PostgresMemoryStore::connect() {
  if (all_ready_.load(std::memory_order_acquire)) return;
  std::lock_guard connecting(connect_mutex_);
  if (!current_pool()) {
    postgres::PoolOptions options;
    options.database_url = settings_->database_url;
    options.min_size = postgres::POOL_MIN_SIZE;
    options.max_size = postgres::POOL_MAX_SIZE;
    // A negative timeout becomes zero; 2.5 seconds gives 2500 ms, and fractions of a millisecond
    // are cut off.
    double wait = std::max(0.0, settings_->database_pool_timeout_seconds);
    options.borrow_timeout = std::chrono::milliseconds(static_cast<int64_t>(wait * 1000.0));
    auto pool = postgres::Pool::open(std::move(options));
    std::lock_guard lock(state_mutex_);
    pool_ = std::move(pool);
    pools_opened_.fetch_add(1);
  }
  using Step = void (PostgresMemoryStore::*)();
  // The position of each step here must match the index it passes to table_step, and the loop
  // bound of 5 must match the array's length.
  const Step steps[] = {&PostgresMemoryStore::_ensure_cache_metrics_table,
                        &PostgresMemoryStore::_ensure_memory_shares_table,
                        &PostgresMemoryStore::_ensure_context_artifacts_table,
                        &PostgresMemoryStore::_ensure_expansion_metrics_table,
                        &PostgresMemoryStore::_ensure_artifact_sources_table};
  for (int i = 0; i < 5; ++i) {
    bool done;
    {
      std::lock_guard lock(state_mutex_);
      done = ready_[i];
    }
    if (!done) (this->*steps[i])();
  }
  all_ready_.store(true, std::memory_order_release);
}

// The flag is set only after every statement has run and the lease has been returned; a statement
// that throws leaves the step not ready. Without a pool it throws AssertionError.
void PostgresMemoryStore::table_step(int index, std::initializer_list<const char*> statements) {
  auto pool = current_pool();
  if (!pool) throw AssertionError();
  {
    auto lease = pool->borrow();
    // Each statement by itself, outside any transaction.
    for (const char* statement : statements) lease->exec(statement);
  }
  std::lock_guard lock(state_mutex_);
  ready_[index] = true;
}

void PostgresMemoryStore::_ensure_cache_metrics_table() {
  table_step(0, {CACHE_METRICS_TABLE});
}
void PostgresMemoryStore::_ensure_memory_shares_table() {
  table_step(1, {MEMORY_SHARES_TABLE, MEMORY_SHARES_INDEX});
}
void PostgresMemoryStore::_ensure_context_artifacts_table() {
  table_step(2, {CONTEXT_ARTIFACTS_TABLE, CONTEXT_ARTIFACTS_INDEX});
}
void PostgresMemoryStore::_ensure_expansion_metrics_table() {
  table_step(3, {EXPANSION_METRICS_TABLE});
}
void PostgresMemoryStore::_ensure_artifact_sources_table() {
  table_step(4, {ARTIFACT_SOURCES_TABLE, ARTIFACT_SOURCES_INDEX});
}

// Clearing every ready flag makes the next connect() open a new pool and run all five table steps
// again. With no pool there is nothing to do. The pool is closed outside state_mutex_, but
// connect_mutex_ is still held, so no connect can begin until the close ends.
void PostgresMemoryStore::close() {
  std::lock_guard connecting(connect_mutex_);
  std::shared_ptr<postgres::Pool> pool;
  {
    std::lock_guard lock(state_mutex_);
    if (!pool_) return;
    pool = std::move(pool_);
    pool_.reset();
    std::fill(std::begin(ready_), std::end(ready_), false);
    all_ready_.store(false, std::memory_order_release);
  }
  pool->close();
}

// ---- The operation frame ----

namespace pgstore {

// The savepoint needs an open transaction. When work throws, the rollback and release are
// attempted and any error from them is swallowed, so the caller sees the original exception.
void in_savepoint(Connection& c, const std::function<void(Connection&)>& work) {
  c.exec("SAVEPOINT mnemix_operation");
  try {
    work(c);
  } catch (...) {
    try {
      c.exec("ROLLBACK TO SAVEPOINT mnemix_operation");
      c.exec("RELEASE SAVEPOINT mnemix_operation");
    } catch (...) {
    }
    throw;
  }
  c.exec("RELEASE SAVEPOINT mnemix_operation");
}

}  // namespace pgstore

// The innermost snapshot of the calling thread, that is, the one registered last, or null when
// this thread has none.
PostgresSnapshot* PostgresMemoryStore::thread_snapshot() const {
  std::lock_guard lock(snapshots_mutex_);
  auto it = snapshots_.find(std::this_thread::get_id());
  if (it == snapshots_.end() || it->second.empty()) return nullptr;
  return it->second.back();
}

// Keyed by the snapshot's owner_ and not by the calling thread, so the snapshot is found from the
// owner's thread.
void PostgresMemoryStore::register_snapshot(PostgresSnapshot* snapshot) {
  std::lock_guard lock(snapshots_mutex_);
  snapshots_[snapshot->owner_].push_back(snapshot);
}

// Removes every entry for this snapshot and drops a thread's list once it is empty, so the map
// holds only threads with live snapshots.
void PostgresMemoryStore::unregister_snapshot(PostgresSnapshot* snapshot) {
  std::lock_guard lock(snapshots_mutex_);
  auto it = snapshots_.find(snapshot->owner_);
  if (it == snapshots_.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), snapshot), list.end());
  if (list.empty()) snapshots_.erase(it);
}

// Inside a snapshot, work runs on the snapshot's connection within a savepoint, so a failure
// undoes only this operation. Otherwise it gets a borrowed connection that is held until work
// returns.
void PostgresMemoryStore::run(const Work& work) {
  connect();
  if (PostgresSnapshot* snapshot = thread_snapshot()) {
    in_savepoint(snapshot->connection(), work);
    return;
  }
  auto pool = current_pool();
  if (!pool) throw AssertionError();
  auto lease = pool->borrow();
  work(*lease);
}

// `begin` is the statement that opens the transaction. A connection already in a transaction
// belongs to a snapshot, and run() has already put work inside a savepoint. Otherwise the work is
// committed, or on a throw rolled back (a failing rollback is ignored) and the exception rethrown.
void PostgresMemoryStore::transact(const Work& work, const char* begin) {
  run([&](Connection& c) {
    if (c.in_transaction()) {
      work(c);  // already inside the snapshot's savepoint
      return;
    }
    c.exec(begin);
    try {
      work(c);
    } catch (...) {
      try {
        c.exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
    c.exec("COMMIT");
  });
}

}  // namespace mnemix

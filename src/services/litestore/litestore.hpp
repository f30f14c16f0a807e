#pragma once
// The embedded mode's memory store: projects, memories, semantic-cache rows, audit runs, agents and shares,
// and context artifacts in one SQLite file (mnemix.db), which the local vector store shares.
//
// Writes run one at a time on one connection, opened on the first operation, each in a transaction of its
// own that rolls back when it fails. Reads run beside them and beside each other on a pool of read-only
// connections (WAL mode: a read sees the last commit before it began and never waits for a writer). A
// snapshot scope is a read transaction on a pooled connection of its own: the owning thread's reads run on it
// and see one state, its writes are refused, and other threads read and write as usual, unseen by it.
//
// Recall's access marks (touch_memories_later) wait in memory for one background writer (mark_writer.hpp).
// Every read that returns memories counts the marks still waiting, so no read waits for them to be
// written; writes and close write them first.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/isotime.hpp"
#include "common/sqlite.hpp"
#include "common/sqlite_pool.hpp"
#include "contracts/memory_store.hpp"
#include "host/records.hpp"
#include "host/settings.hpp"
#include "host/store_records.hpp"
#include "services/litestore/mark_writer.hpp"
#include "services/litestore/ranked_rows.hpp"

namespace mnemix {

namespace litestore {

// The sixteen columns of `memories` in table order: the select list of every memory read and the column list
// of the memory insert.
extern const char* const MEMORY_COLUMNS;

// How long a statement waits for a lock held by another connection to the file.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// A memory row (columns read by name; extra columns are ignored) as a record with times in the returned form.
StoredMemoryRecord _to_memory(const sql::Statement& row);
// The current UTC time in the stored form.
std::string _now();
// The stored form "%Y-%m-%dT%H:%M:%S.%f" (26 characters) of a UTC instant.
std::string _fmt_dt(TimePoint utc);
// The stored form of a parsed time: an offset is applied, a naive time is taken as UTC.
std::string _fmt_dt(const IsoTime& time);
// The stored form of ISO-8601 text ("Z", an offset or none); InvalidTimeError when it does not parse.
std::string _fmt(std::string_view value);
// The returned form of a stored time: UTC ending in "Z", a fraction only when it is not zero. An offset that
// the text carries is dropped, not applied.
std::string _iso(std::string_view stored);

}  // namespace litestore

class SqliteSnapshot;

class SqliteMemoryStore final : public MemoryStoreContract {
 public:
  // Null settings means a default set. The database path is taken now; nothing is opened yet.
  explicit SqliteMemoryStore(SettingsPtr settings = nullptr);
  ~SqliteMemoryStore() override;
  SqliteMemoryStore(const SqliteMemoryStore&) = delete;
  SqliteMemoryStore& operator=(const SqliteMemoryStore&) = delete;

  const SettingsPtr& settings() const { return settings_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  // Whether the connection is open, and whether the schema step has completed on it.
  bool is_open() const;
  bool is_ready() const;

  void connect() override;
  void close() override;

  // The first column of the first row as an integer: 0 for no row, NULL, 0 or empty text; a REAL is cut
  // toward zero. Requires an open connection and opens none.
  int64_t _scalar(std::string_view sql, const std::vector<sql::Value>& args = {});

  // Memories.
  std::optional<StoredMemoryRecord> find_by_hash(std::string_view content_hash) override;
  void insert_memory(const StoredMemoryRecord& record) override;
  // Inserts the record (and archives the active memories among `replaced_ids`, as insert_replacing_memories
  // does), then runs `beside` on the write connection in the same transaction, with sqlite-vec loaded on that
  // connection: what `beside` writes (the memory's vector, for the vector store of this file) lands with the
  // row or not at all, at the cost of one commit. Returns the ids the archive changed. Fails as insert_memory
  // does, before `beside` runs; an error of `beside` takes the row back and passes through.
  std::vector<std::string> insert_memory_with(const StoredMemoryRecord& record,
                                              const std::vector<std::string>& replaced_ids,
                                              std::string_view archived_at,
                                              const std::function<void(sql::Database&)>& beside);
  std::vector<std::string> insert_replacing_memories(const StoredMemoryRecord& record,
                                                     const std::vector<std::string>& replaced_ids,
                                                     std::string_view archived_at) override;
  void set_memory_supersedes(std::string_view memory_id, std::string_view supersedes) override;
  std::optional<StoredMemoryRecord> find_memory_by_id(std::string_view memory_id) override;
  std::vector<StoredMemoryRecord> get_memories_by_ids(const std::vector<std::string>& memory_ids) override;
  // Reads the ranked fields only (whole stays false), in one statement with the filter; under a filter of
  // equalities alone, those of rows read before and unchanged since come from what the store keeps.
  std::optional<CandidateRead> read_candidates(const std::vector<std::string>& ids,
                                               const std::optional<VectorFilter>& filter) override;
  // Waits until the background read of what recall ranks by, which the first recall starts, has ended.
  void wait_for_ranked_rows();
  void touch_memories(const std::vector<std::string>& memory_ids, std::string_view accessed_at) override;
  // Queued for the mark writer. While writes fail for lack of space new marks are refused with an error
  // that is_disk_full knows; the marks already waiting stay until there is room to write them. With
  // MARK_LIMIT memories waiting, marks for others wait at most MARK_ROOM_WAIT for room and are then refused
  // with AccessMarksFullError.
  void touch_memories_later(const std::vector<std::string>& memory_ids,
                            std::string_view accessed_at) override;
  bool archive_memory(std::string_view memory_id, std::string_view archived_at) override;
  bool restore_memory(std::string_view memory_id, std::string_view restored_at) override;
  KeptMemory keep_replacing_memories(std::string_view kept_id, const std::vector<std::string>& replaced_ids,
                                     std::string_view at) override;
  std::vector<std::string> delete_memories(const std::vector<std::string>& memory_ids) override;
  int64_t count_active_memories() override;
  int64_t count_unreadable_memories() override;
  int64_t count_source_agents() override;

  // Listing and search.
  std::vector<StoredMemoryRecord> list_recent_memories(const ListRecentOptions& options) override;
  std::vector<StoredMemoryRecord> search_memories_by_keyword(const KeywordSearchOptions& options) override;
  int64_t count_project_memories(std::string_view project_id) override;
  MemoryPage list_memories(const ListMemoriesOptions& options = {}) override;
  std::vector<DayCount> memories_by_day(int64_t days = 30) override;

  // Projects and snapshots. The scope returned is a SqliteSnapshot.
  SnapshotPtr snapshot_transaction() override;
  // The same scope with its connection; BEGIN has run when it returns.
  std::unique_ptr<SqliteSnapshot> open_snapshot();
  void upsert_project(const ProjectRecord& project) override;
  ProjectResolution resolve_project_id(const std::optional<std::string>& project_name) override;
  std::optional<ProjectRecord> get_project(std::string_view project_id) override;

  // Export.
  MemorySequence iter_memories(const ExportScope& scope) override;
  ProjectSequence iter_projects(const ExportScope& scope) override;
  AuditRunSequence iter_audit_runs(const ExportScope& scope) override;
  bool holds_memories() override;
  void import_backup_rows(const BackupRowsFn& fill) override;
  bool import_recorded(std::string_view import_id) override;
  void forget_import(std::string_view import_id) override;

  // Context artifacts.
  ArtifactCreateResult create_or_get_artifact(const ArtifactCreateOptions& options) override;
  std::optional<ArtifactCreateResponse> get_artifact_by_id(std::string_view project_id,
                                                           std::string_view artifact_id) override;
  std::optional<ArtifactCreateResponse> get_artifact_by_id_any_project(std::string_view artifact_id) override;
  ArtifactCleanupReport cleanup_expired_artifact_bodies(std::string_view now) override;
  std::vector<ArtifactSourceModel> list_artifact_sources(std::string_view artifact_id) override;
  std::optional<ArtifactExpansionResult> expand_artifact_lines(const ExpandLinesOptions& options) override;
  std::optional<ArtifactExpansionResult> expand_artifact_head_tail(
      const ExpandHeadTailOptions& options) override;
  std::optional<ArtifactExpansionResult> expand_artifact_search(const ExpandSearchOptions& options) override;

  // Semantic-cache rows.
  std::optional<CacheEntryRow> fetch_cache_entry(std::string_view entry_id) override;
  void increment_cache_hit_count(std::string_view entry_id) override;
  std::string upsert_cache_entry(const CacheEntryRow& entry) override;
  void invalidate_recall_cache(std::string_view project_id) override;

  // Statistics and metrics.
  MnemixStatsModel get_mnemix_stats() override;
  CacheStatsResponse get_cache_stats() override;
  void record_cache_lookup(const CacheLookupOptions& options) override;
  void record_expansion_metrics(const ExpansionMetricsOptions& options) override;
  ExpansionStatsResponse get_expansion_stats() override;

  // Agents and shares.
  void create_memory_shares(std::string_view memory_id, std::string_view source_agent,
                            const std::vector<std::string>& target_agents) override;
  std::vector<PendingShare> fetch_pending_shares(std::string_view agent_id) override;
  void acknowledge_shares(const std::vector<std::string>& share_ids) override;
  void upsert_agent(const AgentHeartbeatRequest& req) override;
  std::vector<AgentRegistrationModel> list_active_agents() override;

  // Audit runs.
  void save_audit_run(const SaveAuditRunOptions& options) override;
  std::vector<AuditHistoryEntry> get_audit_history(const AuditHistoryOptions& options = {}) override;
  std::optional<AuditRunRecord> get_audit_run(std::string_view run_id) override;

 private:
  friend class SqliteSnapshot;
  friend class SqliteMemorySequence;
  friend class SqliteProjectSequence;
  friend class SqliteAuditRunSequence;

  using Lock = std::unique_lock<std::recursive_mutex>;

  // The connection of one read: the calling thread's snapshot while it holds one, else a pooled one.
  class ReadConnection {
   public:
    sql::Database& operator*() const { return *db_; }
    sql::Database* operator->() const { return db_; }

   private:
    friend class SqliteMemoryStore;
    friend class SqliteSnapshot;
    sql::Database* db_ = nullptr;
    std::optional<sql::ReadPool::Lease> lease_;
    const litestore::WaitingMarks* snapshot_marks_ =
        nullptr;  // the marks that waited when the snapshot began
  };
  // Opens the store when it is not ready, then a connection to read on. `one_state`: the reads made on it
  // see one state (a read transaction, ended with the connection's lease), for reads of several statements.
  // Nothing waits for the write lock: access marks still waiting are counted in by a MarkView.
  ReadConnection reader(bool one_state = false);

  // The access marks not yet in the file that a read on this connection counts in: a snapshot's of its
  // moment, else the live ones.
  litestore::MarkView marks_view(const ReadConnection& read);
  // The memories a listing selects with `sql` and `params`, by importance, then newest first, cut to `limit`,
  // with the waiting marks counted in; `max_access_count` holds for the counts with those marks.
  std::vector<StoredMemoryRecord> ranked_memories(const ReadConnection& read, std::string sql,
                                                  std::vector<sql::Value> params, int64_t limit,
                                                  std::optional<int64_t> max_access_count);
  // The record of the first row `sql` selects with `args`, read by `row`, if there is one.
  template <class Row, class... Args>
  auto read_first(std::string_view sql, Row row, const Args&... args)
      -> std::optional<decltype(row(std::declval<const sql::Statement&>()))>;
  // The memory of the first row `sql` selects with `args`, its waiting marks counted in.
  template <class... Args>
  std::optional<StoredMemoryRecord> read_first_memory(std::string_view sql, const Args&... args);
  // The write lock, with the waiting access marks written; refused (std::logic_error) while this thread
  // holds a snapshot. When the marks cannot be written because another connection holds the file's write
  // lock, that error is thrown: the write would wait for the same lock, and no write may land before the
  // marks of an earlier recall.
  Lock write_lock();
  // The connection of this thread's open snapshot, if it holds one.
  sql::Database* own_snapshot() const;
  SqliteSnapshot* own_snapshot_scope() const;

  // Starts load_ranked_rows in the background unless it has run since the store opened.
  void start_ranked_loader();
  // Reads what recall ranks by of every memory (up to RankedRows::MOST) into ranked_, a slice of rows at a
  // time, until done or asked to stop.
  void load_ranked_rows(std::stop_token stop);
  // Stops the background read of load_ranked_rows and waits for it.
  void stop_ranked_loader();

  // Opens the connection and runs the schema step when needed; the caller holds the mutex.
  void connect_locked();
  void ensure_schema();
  // connect_locked, then the connection; AssertionError when there is none.
  sql::Database& db_locked();
  // As db_locked, for operations that write: refused while this thread holds an open snapshot.
  sql::Database& writable_db_locked();

  SettingsPtr settings_;
  std::filesystem::path db_path_;
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<sql::Database> db_;
  std::unique_ptr<sql::ReadPool> pool_;
  std::atomic<bool> ready_ = false;
  mutable std::mutex snapshots_mutex_;
  std::unordered_map<std::thread::id, SqliteSnapshot*> snapshots_;
  std::atomic<int> snapshot_count_ = 0;
  std::atomic<int> variable_limit_ = 0;  // of the write connection, once open
  bool vectors_loaded_ = false;          // sqlite-vec is loaded on the write connection; under mutex_
  // What recall ranks its candidates by: the rows its reads found, and those that load_ranked_rows read in
  // the background from the first recall on.
  litestore::RankedRows ranked_;
  std::mutex ranked_loader_mutex_;
  std::jthread ranked_loader_;  // under ranked_loader_mutex_
  std::atomic<bool> ranked_loader_started_ = false;
  // Last, so that its thread ends before what it uses of the store goes.
  litestore::AccessMarkWriter mark_writer_;
};

// A read snapshot of a SqliteMemoryStore: a read transaction on a pooled connection held until it ends,
// begun and first read on entry, rolled back on exit.
class SqliteSnapshot final : public SnapshotScope {
 public:
  ~SqliteSnapshot() override;
  // The snapshot's read-only connection, inside its transaction.
  sql::Database& connection();
  // Runs ROLLBACK and releases the store; the ROLLBACK's error is thrown. Ending twice does nothing.
  void end() override;

 private:
  friend class SqliteMemoryStore;
  explicit SqliteSnapshot(SqliteMemoryStore& store);
  SqliteMemoryStore* store_;
  std::thread::id owner_;
  std::optional<sql::ReadPool::Lease> lease_;
  bool open_ = false;
  // The access marks that waited when the snapshot began: its reads count them in, as the file will.
  litestore::WaitingMarks marks_;
};

using SqliteMemoryStorePtr = std::shared_ptr<SqliteMemoryStore>;

}  // namespace mnemix

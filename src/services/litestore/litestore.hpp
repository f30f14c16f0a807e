#pragma once
// The embedded mode's memory store: projects, memories, semantic-cache rows, audit runs, agents and shares,
// and context artifacts in one SQLite file (mnemix.db), which the local vector store shares.
//
// One connection, opened on the first operation. One mutex is held for each whole operation, so operations
// never interleave on the connection; every writing operation runs in a transaction of its own that rolls
// back when it fails. A snapshot scope holds the mutex while it lives: other threads' operations wait for it
// to end, and the owning thread may read through the store but not write (a write would be undone by the
// snapshot's rollback).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/isotime.hpp"
#include "common/sqlite.hpp"
#include "contracts/memory_store.hpp"
#include "host/records.hpp"
#include "host/settings.hpp"
#include "host/store_records.hpp"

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
  void set_memory_supersedes(std::string_view memory_id, std::string_view supersedes) override;
  std::optional<StoredMemoryRecord> find_memory_by_id(std::string_view memory_id) override;
  std::vector<StoredMemoryRecord> get_memories_by_ids(const std::vector<std::string>& memory_ids) override;
  void touch_memories(const std::vector<std::string>& memory_ids, std::string_view accessed_at) override;
  bool archive_memory(std::string_view memory_id, std::string_view archived_at) override;
  bool restore_memory(std::string_view memory_id, std::string_view restored_at) override;
  std::vector<std::string> delete_memories(const std::vector<std::string>& memory_ids) override;
  int64_t count_active_memories() override;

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
  void import_backup_rows(const BackupRowsFn& fill) override;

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
  bool ready_ = false;
  bool snapshot_open_ = false;
};

// A read snapshot of a SqliteMemoryStore: BEGIN on entry, ROLLBACK on exit, the store's mutex held
// throughout.
class SqliteSnapshot final : public SnapshotScope {
 public:
  ~SqliteSnapshot() override;
  // The store's connection inside the snapshot's transaction; what is written through it is rolled back.
  sql::Database& connection();
  // Runs ROLLBACK and releases the store; the ROLLBACK's error is thrown. Ending twice does nothing.
  void end() override;

 private:
  friend class SqliteMemoryStore;
  explicit SqliteSnapshot(SqliteMemoryStore& store);
  SqliteMemoryStore* store_;
  std::unique_lock<std::recursive_mutex> lock_;
  bool open_ = false;
};

using SqliteMemoryStorePtr = std::shared_ptr<SqliteMemoryStore>;

}  // namespace mnemix

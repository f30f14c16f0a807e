#pragma once
// The container mode's memory store: the whole memory-store contract over a PostgreSQL database that holds
// the base schema (base_schema.sql), shared by any number of engine processes.
//
// A pool of at most 5 connections, opened on first use together with the store's own tables. Every
// operation borrows one connection for its statements; those that run several statements run them in one
// transaction. A snapshot scope holds a connection inside a read-only repeatable-read transaction: while it
// is open, the store's operations called from the thread that opened it run on that connection (each
// inside a savepoint) and see its one state; writes there fail with the server's read-only error. Other
// threads go on using other connections.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "contracts/memory_store.hpp"
#include "host/settings.hpp"
#include "services/postgres/errors.hpp"
#include "services/postgres/pg_text.hpp"
#include "services/postgres/pool.hpp"

namespace mnemix {

namespace postgres {
// The sixteen memory columns in table order: the select list of every memory read and the insert's columns.
extern const char* const MEMORY_COLUMNS;
inline constexpr int POOL_MIN_SIZE = 1;
inline constexpr int POOL_MAX_SIZE = 5;
inline constexpr int EXPORT_BATCH_SIZE = 500;
}  // namespace postgres

class PostgresSnapshot;

class PostgresMemoryStore final : public MemoryStoreContract {
 public:
  // Null settings means a default set. Opens nothing.
  explicit PostgresMemoryStore(SettingsPtr settings = nullptr);
  ~PostgresMemoryStore() override;
  PostgresMemoryStore(const PostgresMemoryStore&) = delete;
  PostgresMemoryStore& operator=(const PostgresMemoryStore&) = delete;

  const SettingsPtr& settings() const { return settings_; }

  // Opens the pool when there is none, then runs each table step not yet done, in order; a failing step
  // ends connect with its error and leaves it and the later ones to the next call, on the same pool.
  void connect() override;
  // Closes the pool and clears the ready flags; a store without a pool is left as it is.
  void close() override;

  // The table steps, in the order connect runs them. Each needs the pool (AssertionError without one).
  void _ensure_cache_metrics_table();
  void _ensure_memory_shares_table();
  void _ensure_context_artifacts_table();
  void _ensure_expansion_metrics_table();
  void _ensure_artifact_sources_table();

  // State for diagnostics and tests.
  bool has_pool() const;
  // The five ready flags, in step order.
  std::vector<bool> ready_flags() const;
  uint64_t pools_opened() const { return pools_opened_.load(); }
  // Statements sent on the current pool's connections so far (0 without a pool).
  uint64_t statements_run() const;

  // Memories.
  std::optional<StoredMemoryRecord> find_by_hash(std::string_view content_hash) override;
  void insert_memory(const StoredMemoryRecord& record) override;
  std::vector<std::string> insert_replacing_memories(const StoredMemoryRecord& record,
                                                     const std::vector<std::string>& replaced_ids,
                                                     std::string_view archived_at) override;
  void set_memory_supersedes(std::string_view memory_id, std::string_view supersedes) override;
  std::optional<StoredMemoryRecord> find_memory_by_id(std::string_view memory_id) override;
  std::vector<StoredMemoryRecord> get_memories_by_ids(const std::vector<std::string>& memory_ids) override;
  void touch_memories(const std::vector<std::string>& memory_ids, std::string_view accessed_at) override;
  bool archive_memory(std::string_view memory_id, std::string_view archived_at) override;
  bool restore_memory(std::string_view memory_id, std::string_view restored_at) override;
  KeptMemory keep_replacing_memories(std::string_view kept_id, const std::vector<std::string>& replaced_ids,
                                     std::string_view at) override;
  std::vector<std::string> delete_memories(const std::vector<std::string>& memory_ids) override;
  int64_t count_active_memories() override;
  int64_t count_unreadable_memories() override;
  int64_t count_source_agents() override;

  // Listing and search. A negative limit, page size or day count, or a page below 1, is refused with
  // std::invalid_argument before anything is read.
  std::vector<StoredMemoryRecord> list_recent_memories(const ListRecentOptions& options) override;
  std::vector<StoredMemoryRecord> search_memories_by_keyword(const KeywordSearchOptions& options) override;
  int64_t count_project_memories(std::string_view project_id) override;
  MemoryPage list_memories(const ListMemoriesOptions& options = {}) override;
  std::vector<DayCount> memories_by_day(int64_t days = 30) override;

  // Projects and snapshots. The scope returned is a PostgresSnapshot.
  SnapshotPtr snapshot_transaction() override;
  std::unique_ptr<PostgresSnapshot> open_snapshot();
  void upsert_project(const ProjectRecord& project) override;
  ProjectResolution resolve_project_id(const std::optional<std::string>& project_name) override;
  // By id when the text is a UUID, else by name.
  std::optional<ProjectRecord> get_project(std::string_view project_id) override;

  // Export.
  MemorySequence iter_memories(const ExportScope& scope) override;
  ProjectSequence iter_projects(const ExportScope& scope) override;
  AuditRunSequence iter_audit_runs(const ExportScope& scope) override;
  bool holds_memories() override;
  // The restore's writes in one transaction (a savepoint inside a snapshot, where they fail as read-only).
  void import_backup_rows(const BackupRowsFn& fill) override;
  bool import_recorded(std::string_view import_id) override;
  void forget_import(std::string_view import_id) override;

  // Context artifacts. Receipt times end in "+00:00".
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
  friend class PostgresSnapshot;
  friend class PostgresMemorySequence;

  using Work = std::function<void(postgres::Connection&)>;
  // The operation frame: connect, then `work` on this thread's snapshot connection (in a savepoint) or on a
  // borrowed one.
  void run(const Work& work);
  // As run, with the statements inside one transaction opened by `begin` (a savepoint inside a snapshot).
  void transact(const Work& work, const char* begin = "BEGIN");
  // The record of the first row `sql` selects, read by `row`, if there is one.
  template <class Row>
  auto select_first(std::string_view sql, const std::vector<postgres::Param>& params, Row row)
      -> std::optional<decltype(row(std::declval<const postgres::Result&>(), 0))>;
  std::shared_ptr<postgres::Pool> current_pool() const;
  void table_step(int index, std::initializer_list<const char*> statements);
  PostgresSnapshot* thread_snapshot() const;
  // The receipt and body of an artifact of the project.
  std::optional<std::pair<ArtifactCreateResponse, std::string>> read_artifact_body(
      std::string_view project_id, std::string_view artifact_id);
  void register_snapshot(PostgresSnapshot* snapshot);
  void unregister_snapshot(PostgresSnapshot* snapshot);

  SettingsPtr settings_;
  std::mutex connect_mutex_;  // serialises opening the pool and the table steps
  mutable std::mutex state_mutex_;
  std::shared_ptr<postgres::Pool> pool_;
  bool ready_[5] = {false, false, false, false, false};
  std::atomic<bool> all_ready_{false};
  std::atomic<uint64_t> pools_opened_{0};
  mutable std::mutex snapshots_mutex_;
  std::unordered_map<std::thread::id, std::vector<PostgresSnapshot*>> snapshots_;
};

// A read-only repeatable-read transaction on a connection of its own, held until end() (commit) or the
// destructor (rollback).
class PostgresSnapshot final : public SnapshotScope {
 public:
  ~PostgresSnapshot() override;
  // The snapshot's connection, for statements of the caller's own.
  postgres::Connection& connection();
  // Commits and gives the connection back; the commit's error is thrown. Ending twice does nothing.
  void end() override;

 private:
  friend class PostgresMemoryStore;
  PostgresSnapshot(PostgresMemoryStore& store, postgres::Lease lease);
  void finish(const char* statement);
  PostgresMemoryStore* store_;
  std::optional<postgres::Lease> lease_;
  std::thread::id owner_;
};

using PostgresMemoryStorePtr = std::shared_ptr<PostgresMemoryStore>;

}  // namespace mnemix

#pragma once
// The memory-store contract that both memory stores (SQLite, PostgreSQL) implement, and the narrow interfaces
// that its callers hold: `MemoryStore` (the memory write), `QueryMemoryStore` (recall),
// `ReasoningMemoryStore` (reasoning), `SemanticCacheMetadataStore` (the semantic cache) and `BackupStore`
// (backup, restore and pruning).
//
// Every operation is a blocking call that opens the store on first use, runs as one unit (it sees one state
// of the store and its writes land together or not at all; reads run beside each other and beside writes)
// and throws on failure: database errors pass through, a store without
// a connection after opening throws AssertionError. Times passed in are ISO-8601 text ("Z", an offset, or
// none for UTC); memory-record times come back as ISO-8601 UTC ending in "Z". Implementations are
// thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/isotime.hpp"
#include "common/json_text.hpp"
#include "contracts/types.hpp"
#include "host/records.hpp"
#include "host/store_records.hpp"

namespace mnemix {

// A lazily read sequence: next() gives the next item, or nullopt once the sequence has ended. The first call
// opens the store and runs the first query; no cursor stays open between calls, so a sequence may be dropped
// at any point. The store must outlive its sequences.
template <typename T>
class Sequence {
 public:
  virtual ~Sequence() = default;
  virtual std::optional<T> next() = 0;
  // The items left out so far because their stored rows cannot be read (each with a warning in the log).
  virtual int64_t left_out() const { return 0; }
};

using MemorySequence = std::unique_ptr<Sequence<StoredMemoryRecord>>;
using ProjectSequence = std::unique_ptr<Sequence<ProjectRecord>>;
using AuditRunSequence = std::unique_ptr<Sequence<AuditRunRecord>>;

// An open read snapshot of a store: a read transaction on a connection of its own. While the scope lives,
// every read of the store made by the thread that opened it sees one state of the database, and that thread's
// writes are refused. Operations of other threads never wait for it: they run beside it and stay unseen by
// it. end() closes it and reports a failure to do so; the destructor ends a scope not yet ended and swallows
// such a failure.
class SnapshotScope {
 public:
  virtual ~SnapshotScope() = default;
  virtual void end() = 0;
};

using SnapshotPtr = std::unique_ptr<SnapshotScope>;

// ---- Options of the operations that take named arguments ----

struct ListRecentOptions {
  int64_t limit = 0;
  std::optional<MemoryFilterModel> filter_model{};  // the filter's own include_archived is not read
  bool include_archived = false;
  // Further bounds, each applied before the order and the limit when set: importance at most this (the
  // filter's min_importance is the lower bound), created strictly before this ISO-8601 time, an access count
  // of at most this.
  std::optional<double> max_importance{};
  std::optional<std::string> created_before{};
  std::optional<int64_t> max_access_count{};
};

struct KeywordSearchOptions {
  std::vector<std::string> terms{};  // at least one; a memory matches when its content holds any of them
  int64_t limit = 0;
  std::optional<MemoryFilterModel> filter_model{};
  bool include_archived = false;
};

struct ListMemoriesOptions {
  std::optional<std::string> project_id{};  // none or empty: every project
  bool global_only = false;                 // true: the default project only, whatever project_id says
  int64_t page = 1;                         // counted from 1
  int64_t page_size = 50;
};

struct ArtifactCreateOptions {
  std::string project_id{};
  std::string media_type{};
  std::string canonical_content{};
  std::string content_digest{};
  int64_t byte_count = 0;
  int64_t line_count = 0;
  int64_t token_count = 0;
  int64_t redaction_count = 0;
  std::string created_at{};  // ISO-8601
  std::string expires_at{};  // ISO-8601
  std::optional<std::string> source_receipt_id{};
  std::optional<std::string> source_run_id{};
  std::optional<std::string> source_task_id{};
  std::optional<int64_t> source_attempt_number{};
};

struct ExpandLinesOptions {
  std::string project_id{};
  std::string artifact_id{};
  int64_t start_line = 1;
  int64_t end_line = 0;
  int64_t max_lines = 0;
  int64_t max_bytes = 0;
  int64_t max_tokens = 0;
};

struct ExpandHeadTailOptions {
  std::string project_id{};
  std::string artifact_id{};
  int64_t head_lines = 0;
  int64_t tail_lines = 0;
  int64_t max_lines = 0;
  int64_t max_bytes = 0;
  int64_t max_tokens = 0;
};

struct ExpandSearchOptions {
  std::string project_id{};
  std::string artifact_id{};
  std::string query{};
  int64_t max_lines = 0;
  int64_t max_bytes = 0;
  int64_t max_tokens = 0;
};

struct CacheLookupOptions {
  bool hit = false;
  TimePoint happened_at{};  // the caller's clock (UTC)
};

struct ExpansionMetricsOptions {
  int64_t latency_ms = 0;
  int64_t returned_tokens = 0;
};

struct SaveAuditRunOptions {
  std::string run_id{};
  std::string scope{};
  std::optional<std::string> project_id{};
  Json findings = Json::array();  // a list of finding objects
  int64_t memories_analyzed = 0;
  int64_t suppressed_count = 0;
  std::string run_at{};  // ISO-8601
};

struct AuditHistoryOptions {
  std::optional<std::string> scope{};       // none or empty: any scope
  std::optional<std::string> project_id{};  // none or empty: any project
  int64_t limit = 20;
};

// The writes of one restore, made inside the transaction of BackupStore::import_backup_rows. Each writes as
// the store operation of the same name does, without committing; a failed write fails the whole restore.
class BackupRowWriter {
 public:
  virtual ~BackupRowWriter() = default;
  // Inserts a new project with the current time as its creation time; an id already stored fails with the
  // database's constraint error.
  virtual void insert_project(const ProjectRecord& project) = 0;
  virtual void insert_memory(const StoredMemoryRecord& record) = 0;
  virtual void set_memory_supersedes(std::string_view memory_id, std::string_view supersedes) = 0;
  virtual void save_audit_run(const SaveAuditRunOptions& options) = 0;
  // Records that the restore known by this id committed (see BackupStore::import_recorded).
  virtual void record_import(std::string_view import_id) = 0;
};

using BackupRowsFn = std::function<void(BackupRowWriter&)>;

// What AuditMemoryStore::keep_replacing_memories changed.
struct KeptMemory {
  bool restored = false;              // the kept memory was archived and is active again
  std::vector<std::string> archived;  // the replaced memories it archived, in the order given, each once
};

// ---- The narrow interfaces ----

// What every writer of memories needs of a memory store (the write road of contracts/memory_write.hpp). The
// narrow interfaces of the writers derive from it, so a store is one of these whichever of them it is held
// by.
class MemoryWriteStore {
 public:
  virtual ~MemoryWriteStore() = default;
  // The memory with this content hash, archived or not.
  virtual std::optional<StoredMemoryRecord> find_by_hash(std::string_view content_hash) = 0;
  // Inserts the record with every field as given; an id or content hash already stored fails with the
  // database's constraint error and writes nothing.
  virtual void insert_memory(const StoredMemoryRecord& record) = 0;
  // Inserts the record and archives the active memories among those it replaces (setting their update
  // time), in one transaction: all land or none does. Returns the ids the archive changed, in the order
  // given, each once (an unknown, removed or already archived id changes none, and the record is inserted all
  // the same). Fails as insert_memory does.
  virtual std::vector<std::string> insert_replacing_memories(const StoredMemoryRecord& record,
                                                             const std::vector<std::string>& replaced_ids,
                                                             std::string_view archived_at) = 0;
};

// What the memory write needs of a memory store.
class MemoryStore : public virtual MemoryWriteStore {
 public:
  ~MemoryStore() override = default;
  // The records with these ids in the order of the ids (repeats repeated, unknown ids skipped), archived ones
  // included. An empty list is answered without opening the store.
  virtual std::vector<StoredMemoryRecord> get_memories_by_ids(const std::vector<std::string>& memory_ids) = 0;
  // Archives the memory and sets its update time; true when exactly one row changed.
  virtual bool archive_memory(std::string_view memory_id, std::string_view archived_at) = 0;
  // Restores an archived memory and sets its update time; false when it is not archived or not held.
  virtual bool restore_memory(std::string_view memory_id, std::string_view restored_at) = 0;
  // Removes the rows; returns the ids whose row this call removed, in the caller's order, each once.
  virtual std::vector<std::string> delete_memories(const std::vector<std::string>& memory_ids) = 0;
};

// Recall's read of its candidates (QueryMemoryStore::read_candidates).
struct CandidateRead {
  std::vector<StoredMemoryRecord> memories;
  bool whole = false;  // every field read; else only those recall ranks by
};

// What recall needs of a memory store.
class QueryMemoryStore {
 public:
  virtual ~QueryMemoryStore() = default;
  // As MemoryStore::get_memories_by_ids.
  virtual std::vector<StoredMemoryRecord> get_memories_by_ids(const std::vector<std::string>& memory_ids) = 0;
  // Recall's read of its candidates: the readable memories among `ids` that pass `filter` (as a vector store
  // applies it: rows that the vector store's search would keep), in no particular order, each with at least
  // its id, memory_type, importance, created_at and is_archived. None when this store cannot apply the
  // filter. This default reads whole records, and applies no filter.
  virtual std::optional<CandidateRead> read_candidates(const std::vector<std::string>& ids,
                                                       const std::optional<VectorFilter>& filter) {
    if (filter) return std::nullopt;
    return CandidateRead{.memories = get_memories_by_ids(ids), .whole = true};
  }
  // At most `limit` memories under the filter, by importance descending, then newest first. The filter's tags
  // must all be carried.
  virtual std::vector<StoredMemoryRecord> list_recent_memories(const ListRecentOptions& options) = 0;
  // As list_recent_memories, restricted to memories whose content contains at least one term (ASCII letters
  // compared without case).
  virtual std::vector<StoredMemoryRecord> search_memories_by_keyword(const KeywordSearchOptions& options) = 0;
  // Sets the last access time and adds one to the access count of each id once; unknown ids are ignored. An
  // empty list returns without opening the store.
  virtual void touch_memories(const std::vector<std::string>& memory_ids, std::string_view accessed_at) = 0;
  // The same marks, which a store may write a little later, together with the marks of other calls in one
  // transaction, in the order they came. Whatever the store answers afterwards counts them, and none is lost
  // when the store closes. A time that does not parse, or more ids than one statement binds, is refused now;
  // the later write's own failure is logged, not thrown. A store that holds as many waiting marks as it may
  // (their writes failing) refuses more within a moment with AccessMarksFullError, never holding its caller
  // longer. This default writes them at once, as touch_memories.
  virtual void touch_memories_later(const std::vector<std::string>& memory_ids,
                                    std::string_view accessed_at) {
    touch_memories(memory_ids, accessed_at);
  }
};

// What reasoning needs of a memory store: the recent memories it reasons over, and the write of one memory
// with the same look-up by content hash as the memory write.
class ReasoningMemoryStore : public virtual MemoryWriteStore {
 public:
  ~ReasoningMemoryStore() override = default;
  // As QueryMemoryStore::list_recent_memories.
  virtual std::vector<StoredMemoryRecord> list_recent_memories(const ListRecentOptions& options) = 0;
};

// What the corpus audit needs of a memory store: the scope's memories, projects and stored runs for a run,
// and the reads and writes that applying findings and merging make.
class AuditMemoryStore : public virtual MemoryWriteStore {
 public:
  ~AuditMemoryStore() override = default;
  // One page of unarchived memories, newest first, and the number in the whole selection (rows that cannot be
  // read counted apart).
  virtual MemoryPage list_memories(const ListMemoriesOptions& options = {}) = 0;
  // The project with this id, else the first with this name, else none.
  virtual std::optional<ProjectRecord> get_project(std::string_view project_id) = 0;
  virtual void save_audit_run(const SaveAuditRunOptions& options) = 0;
  virtual std::optional<AuditRunRecord> get_audit_run(std::string_view run_id) = 0;
  // As MemoryStore's operations of the same names.
  virtual std::vector<StoredMemoryRecord> get_memories_by_ids(const std::vector<std::string>& memory_ids) = 0;
  virtual bool archive_memory(std::string_view memory_id, std::string_view archived_at) = 0;
  virtual bool restore_memory(std::string_view memory_id, std::string_view restored_at) = 0;
  // Makes `kept_id` active (restoring it when archived) and archives the active memories among
  // `replaced_ids` (the kept one passed over), setting the update time of each it changes, in one
  // transaction: all land or none does.
  virtual KeptMemory keep_replacing_memories(std::string_view kept_id,
                                             const std::vector<std::string>& replaced_ids,
                                             std::string_view at) = 0;
};

// The cache rows and lookup counters that the semantic cache keeps in a memory store.
class SemanticCacheMetadataStore {
 public:
  virtual ~SemanticCacheMetadataStore() = default;
  // The row with this id (times ISO-8601 ending in "Z"), expired or not; none when no row has it.
  virtual std::optional<CacheEntryRow> fetch_cache_entry(std::string_view entry_id) = 0;
  // Adds one to the row's hit count; an unknown id changes nothing.
  virtual void increment_cache_hit_count(std::string_view entry_id) = 0;
  // Counts one lookup as a hit or a miss in the global counters.
  virtual void record_cache_lookup(const CacheLookupOptions& options) = 0;
  // Writes the row keyed by its query hash. A row already holding the hash keeps its id, hit count and
  // creation time and takes the rest. Returns the id of the row that now holds the hash.
  virtual std::string upsert_cache_entry(const CacheEntryRow& entry) = 0;
};

// What backup, restore and pruning need of a memory store.
class BackupStore : public virtual MemoryWriteStore {
 public:
  ~BackupStore() override = default;
  // Every memory under the scope's project filter and since/until bounds, archived included, by created_at
  // then id, read 500 at a time.
  virtual MemorySequence iter_memories(const ExportScope& scope) = 0;
  // Every project under the scope's project filter, oldest first.
  virtual ProjectSequence iter_projects(const ExportScope& scope) = 0;
  // Every audit run under the scope's project filter and since/until bounds, oldest first.
  virtual AuditRunSequence iter_audit_runs(const ExportScope& scope) = 0;
  // Whether the store holds any memory row at all (archived, or one that cannot be read, included).
  virtual bool holds_memories() = 0;
  // The memory with this id, archived or not.
  virtual std::optional<StoredMemoryRecord> find_memory_by_id(std::string_view memory_id) = 0;
  // Runs `fill` with a writer inside one write transaction and commits what it wrote; when `fill` or one of
  // its writes throws, nothing of it stays and the error passes through.
  virtual void import_backup_rows(const BackupRowsFn& fill) = 0;
  // Whether a restore's rows recorded this id (BackupRowWriter::record_import) and so were committed.
  virtual bool import_recorded(std::string_view import_id) = 0;
  // Drops the record of that id; an unknown id changes nothing.
  virtual void forget_import(std::string_view import_id) = 0;
  // Sets the memory's supersedes link without checking either memory.
  virtual void set_memory_supersedes(std::string_view memory_id, std::string_view supersedes) = 0;
  // The project with this id, else the first with this name, else none.
  virtual std::optional<ProjectRecord> get_project(std::string_view project_id) = 0;
  // Inserts the project with the current time as its creation time, or replaces the name and path of the
  // project with that id. The record's created_at is not used.
  virtual void upsert_project(const ProjectRecord& project) = 0;
  virtual std::optional<AuditRunRecord> get_audit_run(std::string_view run_id) = 0;
  // Inserts a new audit run; an id already stored fails with the database's constraint error.
  virtual void save_audit_run(const SaveAuditRunOptions& options) = 0;
  virtual std::vector<StoredMemoryRecord> list_recent_memories(const ListRecentOptions& options) = 0;
  virtual bool archive_memory(std::string_view memory_id, std::string_view archived_at) = 0;
};

// ---- The whole contract ----

// Every operation of a memory store. The operations of the narrow interfaces are declared again here so that
// calls through this class are unambiguous; one override in an implementation serves all declarations.
class MemoryStoreContract : public MemoryStore,
                            public QueryMemoryStore,
                            public ReasoningMemoryStore,
                            public AuditMemoryStore,
                            public SemanticCacheMetadataStore,
                            public BackupStore {
 public:
  ~MemoryStoreContract() override = default;

  // Opens the store when it is not open (idempotent); close() makes it unopened again.
  virtual void connect() = 0;
  virtual void close() = 0;

  // Memories.
  std::optional<StoredMemoryRecord> find_by_hash(std::string_view content_hash) override = 0;
  void insert_memory(const StoredMemoryRecord& record) override = 0;
  std::vector<std::string> insert_replacing_memories(const StoredMemoryRecord& record,
                                                     const std::vector<std::string>& replaced_ids,
                                                     std::string_view archived_at) override = 0;
  void set_memory_supersedes(std::string_view memory_id, std::string_view supersedes) override = 0;
  std::optional<StoredMemoryRecord> find_memory_by_id(std::string_view memory_id) override = 0;
  std::vector<StoredMemoryRecord> get_memories_by_ids(const std::vector<std::string>& memory_ids) override =
      0;
  void touch_memories(const std::vector<std::string>& memory_ids, std::string_view accessed_at) override = 0;
  bool archive_memory(std::string_view memory_id, std::string_view archived_at) override = 0;
  bool restore_memory(std::string_view memory_id, std::string_view restored_at) override = 0;
  KeptMemory keep_replacing_memories(std::string_view kept_id, const std::vector<std::string>& replaced_ids,
                                     std::string_view at) override = 0;
  std::vector<std::string> delete_memories(const std::vector<std::string>& memory_ids) override = 0;
  virtual int64_t count_active_memories() = 0;
  // The memories rows, archived ones included, that cannot be read as records: every read of many memories
  // leaves them out.
  virtual int64_t count_unreadable_memories() = 0;
  // The distinct non-empty source agents of the unarchived memories.
  virtual int64_t count_source_agents() = 0;

  // Listing and search.
  std::vector<StoredMemoryRecord> list_recent_memories(const ListRecentOptions& options) override = 0;
  std::vector<StoredMemoryRecord> search_memories_by_keyword(const KeywordSearchOptions& options) override =
      0;
  // Memories of the project, archived ones included.
  virtual int64_t count_project_memories(std::string_view project_id) = 0;
  // One page of unarchived memories, newest first, and the number in the whole selection (rows that cannot be
  // read counted apart).
  MemoryPage list_memories(const ListMemoriesOptions& options = {}) override = 0;
  // Unarchived memories per UTC creation date, from the start of the date `days` days ago, earliest first.
  virtual std::vector<DayCount> memories_by_day(int64_t days = 30) = 0;

  // Projects and snapshots.
  // A read snapshot held until the scope ends; see SnapshotScope.
  virtual SnapshotPtr snapshot_transaction() = 0;
  void upsert_project(const ProjectRecord& project) override = 0;
  // The project of this name, created on first sight; none or empty: the default project, without opening.
  virtual ProjectResolution resolve_project_id(const std::optional<std::string>& project_name) = 0;
  std::optional<ProjectRecord> get_project(std::string_view project_id) override = 0;

  // Export.
  MemorySequence iter_memories(const ExportScope& scope) override = 0;
  ProjectSequence iter_projects(const ExportScope& scope) override = 0;
  AuditRunSequence iter_audit_runs(const ExportScope& scope) override = 0;
  bool holds_memories() override = 0;
  void import_backup_rows(const BackupRowsFn& fill) override = 0;
  bool import_recorded(std::string_view import_id) override = 0;
  void forget_import(std::string_view import_id) override = 0;

  // Context artifacts. A new digest in a project fails with ArtifactQuotaExceededError when the project or
  // the whole store is at its quota; a known one is a hit and records only a provenance row.
  virtual ArtifactCreateResult create_or_get_artifact(const ArtifactCreateOptions& options) = 0;
  virtual std::optional<ArtifactCreateResponse> get_artifact_by_id(std::string_view project_id,
                                                                   std::string_view artifact_id) = 0;
  virtual std::optional<ArtifactCreateResponse> get_artifact_by_id_any_project(
      std::string_view artifact_id) = 0;
  // Blanks the bodies of the artifacts expired at `now` (ISO-8601) and reports what it did.
  virtual ArtifactCleanupReport cleanup_expired_artifact_bodies(std::string_view now) = 0;
  // Provenance rows of the artifact, oldest first.
  virtual std::vector<ArtifactSourceModel> list_artifact_sources(std::string_view artifact_id) = 0;
  // Excerpts of an artifact of the project; none when the project holds no artifact with that id.
  virtual std::optional<ArtifactExpansionResult> expand_artifact_lines(const ExpandLinesOptions& options) = 0;
  virtual std::optional<ArtifactExpansionResult> expand_artifact_head_tail(
      const ExpandHeadTailOptions& options) = 0;
  virtual std::optional<ArtifactExpansionResult> expand_artifact_search(
      const ExpandSearchOptions& options) = 0;

  // Semantic-cache rows.
  std::optional<CacheEntryRow> fetch_cache_entry(std::string_view entry_id) override = 0;
  void increment_cache_hit_count(std::string_view entry_id) override = 0;
  std::string upsert_cache_entry(const CacheEntryRow& entry) override = 0;
  // Deletes every recall-cache row (model beginning with "recall:"), in every project.
  virtual void invalidate_recall_cache(std::string_view project_id) = 0;

  // Statistics and metrics.
  virtual MnemixStatsModel get_mnemix_stats() = 0;
  virtual CacheStatsResponse get_cache_stats() = 0;
  void record_cache_lookup(const CacheLookupOptions& options) override = 0;
  virtual void record_expansion_metrics(const ExpansionMetricsOptions& options) = 0;
  virtual ExpansionStatsResponse get_expansion_stats() = 0;

  // Agents and shares.
  // One pending share per target agent.
  virtual void create_memory_shares(std::string_view memory_id, std::string_view source_agent,
                                    const std::vector<std::string>& target_agents) = 0;
  // The agent's pending shares whose memory exists, oldest first.
  virtual std::vector<PendingShare> fetch_pending_shares(std::string_view agent_id) = 0;
  virtual void acknowledge_shares(const std::vector<std::string>& share_ids) = 0;
  virtual void upsert_agent(const AgentHeartbeatRequest& req) = 0;
  // Agents seen within the last 15 minutes, most recent first.
  virtual std::vector<AgentRegistrationModel> list_active_agents() = 0;

  // Audit runs.
  void save_audit_run(const SaveAuditRunOptions& options) override = 0;
  // The newest runs first, with their finding counts.
  virtual std::vector<AuditHistoryEntry> get_audit_history(const AuditHistoryOptions& options = {}) = 0;
  std::optional<AuditRunRecord> get_audit_run(std::string_view run_id) override = 0;
};

using MemoryStoreContractPtr = std::shared_ptr<MemoryStoreContract>;

// The id of the existing project that `project` names, by its id or else by its name; none when no project
// has it. The default project counts as existing by its id and its name although it has no row of its own
// (memories written without a project land there), unless a row holds that id or name. Any store with the
// contract's get_project.
template <typename Store>
std::optional<std::string> existing_project_id(Store& store, std::string_view project) {
  if (auto found = store.get_project(project)) return found->id;
  if (project == DEFAULT_PROJECT_ID || project == DEFAULT_PROJECT_NAME)
    return std::string(DEFAULT_PROJECT_ID);
  return std::nullopt;
}

}  // namespace mnemix

#pragma once
// The vector index of the embedded mode: memory and semantic-cache vectors in sqlite-vec tables inside the
// memory store's SQLite file, with metadata filters answered by the memory store's own tables, guarded by the
// recorded embedding model, movable to a new model and back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json_text.hpp"
#include "common/rw_lock.hpp"
#include "common/sqlite.hpp"
#include "common/sqlite_pool.hpp"
#include "contracts/types.hpp"
#include "contracts/vector_store.hpp"
#include "host/settings.hpp"
#include "services/litestore/shared_tables.hpp"
#include "services/litevectors/copy_keeper.hpp"
#include "services/litevectors/model_identity.hpp"
#include "services/litevectors/table_scan.hpp"

namespace mnemix {

class SqliteMemoryStore;

namespace litevectors {

inline constexpr const char* MEMORY_VEC_TABLE = "vec_memories";
inline constexpr const char* CACHE_VEC_TABLE = "vec_cache";
inline constexpr const char* META_TABLE = "vec_meta";
inline constexpr int64_t EMBED_DIMS = 768;

// Nearest neighbours asked for per wanted result, the smallest pool, and the largest pool of a memory search.
inline constexpr int64_t CANDIDATE_MULTIPLIER = 10;
inline constexpr int64_t CANDIDATE_FLOOR = 32;
inline constexpr int64_t CANDIDATE_CAP = 256;
// sqlite-vec refuses a nearest-neighbour query for more rows than this.
inline constexpr int64_t KNN_K_LIMIT = 4096;
// Widest index a migration builds.
inline constexpr int64_t MAX_EMBED_DIMS = 16384;
// Staged vectors committed per transaction during a migration.
inline constexpr size_t MIGRATION_BATCH = 100;

// A vector as the bytes sqlite-vec stores: IEEE-754 32-bit little-endian floats, no header. A finite
// component beyond the range of a 32-bit float is refused (std::invalid_argument); infinities and NaN are
// kept.
std::string pack_vector(const Embedding& vector);
// The inverse of pack_vector; a length that is not a multiple of 4 is refused (std::invalid_argument).
Embedding unpack_vector(std::string_view raw);

// Throws std::invalid_argument "invalid embedding index table name in database metadata" unless the name is
// non-empty, lower case, and letters, digits and underscores with at least one letter or digit.
void validate_table_name(const std::string& name);

// A VectorFilter translated into conditions on the memory store's rows (litestore::memory_conditions).
using ParsedFilter = litestore::MemoryConditions;
// Whether the conditions admit only memories that are not archived.
bool excludes_archived(const ParsedFilter& conditions);

// A time as the memory store keeps it: naive UTC "%Y-%m-%dT%H:%M:%S.%f".
std::string naive_utc(TimePoint time);

// The file name of a pre-migration copy: "mnemix-embedding-<UTC %Y%m%dT%H%M%SZ>-<8 hex>.db".
std::string migration_backup_name(TimePoint now, std::string_view hex8);

}  // namespace litevectors

// The embedded vector store. Thread-safe. Writes run one at a time on one connection; searches and other
// reads run beside each other on a pool of read-only connections and scan the in-memory copy under a shared
// lock, which a write takes exclusively only to bring the copy in step after its commit, and a migration's or
// rollback's table switch takes for the switch, so no search mixes two indexes. A migration or rollback holds
// the write connection only while it touches the database, not while it waits for embeddings, and at most one
// migration or rollback runs at a time.
class SqliteVectorStore final : public VectorStoreContract {
 public:
  // Reads the database path from the settings (null: defaults); opens nothing.
  explicit SqliteVectorStore(SettingsPtr settings = nullptr);
  ~SqliteVectorStore() override;
  SqliteVectorStore(const SqliteVectorStore&) = delete;
  SqliteVectorStore& operator=(const SqliteVectorStore&) = delete;

  void connect() override;
  std::optional<std::string> recorded_embed_model() override;
  Json embedding_index_status() override;
  Json migrate_embedding_index(const EmbeddingMigrationOptions& options) override;
  Json rollback_embedding_migration(const EmbeddingRollbackOptions& options = {}) override;
  void observe_embed_model(const std::string& model_id) override;
  void close() override;

  void upsert_memory_embedding(const MemoryEmbeddingUpsert& upsert) override;
  // With a SqliteMemoryStore of this database: the vector and the row in one transaction on the memory
  // store's write connection, whose cache then keeps the vectors' chunk from one write to the next.
  std::optional<std::vector<std::string>> upsert_memory_with_row(const VectorWithRow& write,
                                                                 MemoryWriteStore& rows) override;
  void upsert_cache_embedding(const CacheEmbeddingUpsert& upsert) override;
  std::optional<Embedding> get_memory_embedding(const std::string& memory_id) override;
  void prepare_memory_reads() override;
  // Begins loading the in-memory copy of the memory vectors in the background (the engine's start).
  void start_memory_copy();
  // Waits until the copy is loaded, or is known not to be kept (over the ceiling); true when loaded.
  bool wait_for_memory_copy();
  // From the in-memory copy (loaded first when it is not yet); one lookup per id only where the copy is
  // refused for its size.
  std::vector<std::optional<Embedding>> get_memory_embeddings(
      const std::vector<std::string>& memory_ids) override;
  bool has_memory_embedding(const std::string& memory_id) override;
  // The start-up repair's notes. From track_unpaired() on, every memory row added, deleted or brought
  // back from the archive (by whichever program), every vector removed from a memory that remains and every
  // vector stored for a memory without a row notes the memory's id with a sequence number; true when that was
  // so already before this call (false: a repair must compare the whole table once, then call
  // mark_unpaired_tracked()).
  bool track_unpaired();
  void mark_unpaired_tracked();
  struct Unpaired {
    int64_t seq;
    std::string id;
  };
  // The notes after sequence number `after`, in order, at most `limit`: those of memories without a row
  // (`without_memory`) or with one.
  std::vector<Unpaired> unpaired(bool without_memory, int64_t after, int64_t limit);
  // Drops these notes (a later note of the same id has another number and stays).
  void settle_unpaired(const std::vector<int64_t>& seqs);
  // Ids of active (not archived) memories that have no vector, in id order after `after`, at most `limit`.
  std::vector<std::string> memories_without_embedding(const std::string& after, int64_t limit);
  // Ids of the memory index whose memory row does not exist, in no particular order.
  std::vector<std::string> embeddings_without_memory();
  int64_t memory_embedding_width() override;
  void upsert_memory_embeddings(const std::vector<MemoryEmbeddingUpsert>& upserts) override;
  // The memory's fields live in the memories table beside the index: a vector here carries no payload.
  bool keeps_memory_payloads() const override { return false; }
  std::vector<CacheVectorHit> search_cache(const CacheSearchOptions& options) override;
  std::vector<VectorHit> search_memory_embeddings(const MemorySearchOptions& options) override;
  void delete_memory_embeddings(const std::vector<std::string>& memory_ids) override;
  void mark_memory_archived(const std::string& memory_id) override;
  void mark_memory_restored(const std::string& memory_id) override;
  std::vector<VectorHit> find_similar(const FindSimilarOptions& options) override;
  int64_t count_vectors() override;

  const std::filesystem::path& db_path() const { return db_path_; }
  const MnemixEngineSettings& settings() const { return *settings_; }
  bool is_open() const;
  // The active index and the pending refusal, as the store holds them.
  std::string memory_table() const;
  std::string cache_table() const;
  int64_t embedding_dimensions() const;
  std::optional<std::string> pending_model_refusal() const;
  // Tests only: called on the loading thread once a load has read the copy, before it takes the writes
  // made meanwhile.
  void set_copy_load_hook_for_testing(std::function<void()> hook) {
    copy_.set_load_hook_for_testing(std::move(hook));
  }
  // Tests only: a load from a table of more than this many floats is not waited for by searches.
  void set_quick_copy_load_floats_for_testing(uint64_t floats) {
    copy_.set_quick_load_floats_for_testing(floats);
  }
  // For benchmarks: a search of the in-memory copy splits over threads only when each part would hold at
  // least this many floats (litevectors::VectorCopy::PARALLEL_MIN_FLOATS unless set).
  void set_scan_split_floats(size_t floats);

 private:
  struct MemoryRow {
    std::string id, content, content_hash;
  };
  using Signature = std::vector<std::pair<std::string, std::string>>;

  // A read: the shared hold on the store's state and a pooled connection, released in that order reversed.
  struct Reader {
    std::shared_lock<WriterFirstSharedMutex> hold;
    sql::ReadPool::Lease lease;
    sql::Database& db() const { return lease.db(); }
  };

  using CopyRead = litevectors::CopyKeeper::Read;
  using CopyChange = litevectors::CopyKeeper::Change;
  using CopyLive = litevectors::CopyKeeper::Live;

  // The write connection, opened on first use; the caller holds mutex_ (and not state_).
  sql::Database& open_locked();
  // Opens the store when needed, then holds its state shared and leases a read connection.
  Reader reader();
  void require_same_model() const;
  static std::vector<VectorHit> knn(sql::Database& db, const std::string& table, const std::string& packed,
                                    int64_t k);
  // These three read the copy when it is usable, else the table (and the table also when they find the copy
  // damaged, which they report to its keeper).
  // The stored (float32) vector of a memory.
  std::optional<std::string> stored_memory_vector(const Reader& read, const CopyRead& copy,
                                                  const std::string& memory_id);
  // The k nearest memory vectors. With `active_only`, the copy passes over the vectors of memories it knows
  // to be archived.
  std::vector<VectorHit> nearest_memories(const Reader& read, const CopyRead& copy, const std::string& packed,
                                          int64_t k, bool active_only = false);
  // Drops the copy and the confirmed model (the active index changed); the copy is loaded again (at once
  // when it was asked for before) while the store is open, the next report reads the recorded model. The
  // caller holds mutex_ and state_ exclusively.
  void forget_index_locked();
  // The `limit` nearest vectors among the memories that pass the filter, whatever lies nearer.
  std::vector<VectorHit> nearest_passing(const Reader& read, const CopyRead& copy, const std::string& packed,
                                         int64_t limit, const litevectors::ParsedFilter& conditions);
  Json index_status(sql::Database& db) const;
  // ----- The copy's marks of archived memories (archive_marks.cpp) -----
  // Marks the rows of a copy about to be used, and has the memory table note every later change of an
  // archive state; a copy left unmarked (no memory table yet, or a failure, logged) marks none.
  static void mark_archived_rows(sql::Database& db, litevectors::VectorCopy& copy);
  // Takes in the archive changes noted since the copy last did, reading them on `db`; false when the copy's
  // marks cannot be used (none kept, or the notes cannot be read).
  bool catch_up_archived(sql::Database& db, const std::shared_ptr<CopyLive>& live) const;
  // The same for the copy in use, if there is one, on a read connection of the store's.
  void take_in_archive_changes();
  // Notes the memories whose vectors `db`'s transaction removes while their rows remain, or stores while
  // they have none (`removed` false).
  void note_unpaired_locked(sql::Database& db, const std::vector<std::string>& memory_ids, bool removed);
  static void forget_unpaired_tracking(sql::Database& db);
  void upsert_locked(const std::string& table, const std::string& point_id, const Embedding& vector);
  Json migrate_unserialised(const EmbeddingMigrationOptions& options);
  std::filesystem::path backup_database_locked();
  static Signature read_signature(sql::Database& db, std::vector<MemoryRow>* rows);

  SettingsPtr settings_;
  std::filesystem::path db_path_;
  // Order: migration_mutex_, then mutex_ (the write connection), then state_ (what searches read: the tables,
  // the width, the refusal and the in-memory copy; changed only with both held).
  mutable std::mutex mutex_;
  mutable WriterFirstSharedMutex state_;
  std::mutex migration_mutex_;
  std::unique_ptr<sql::Database> db_;
  std::unique_ptr<sql::ReadPool> pool_;
  std::atomic<bool> open_ = false;
  std::optional<std::string> model_mismatch_;
  bool unpaired_noted_ = false;  // vec_unpaired is known to exist; under mutex_
  std::string memory_table_ = litevectors::MEMORY_VEC_TABLE;
  std::string cache_table_ = litevectors::CACHE_VEC_TABLE;
  int64_t embedding_dimensions_ = litevectors::EMBED_DIMS;
  // The model last reported and found to be the recorded one, since the index last changed (empty: none).
  // Set under state_ held shared or exclusive, cleared under it exclusive.
  mutable std::mutex confirmed_mutex_;
  std::string confirmed_model_;

  // The searches answered from the table's chunks while no copy can answer them share its scan.
  litevectors::TableScan table_scan_;

  // The copy of the active memory table that searches scan: changed only after the database write it
  // mirrors has committed. Only this store writes the vector tables (one engine per database); the stamp of
  // every change tells the copy's files apart from a table that changed without them. Last: its thread stops
  // before anything it uses goes.
  litevectors::CopyKeeper copy_;
};

}  // namespace mnemix

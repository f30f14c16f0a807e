#pragma once
// The vector-store contract: the vectors of memories (stored under the memory id) and of semantic-cache
// entries (stored under the cache entry id), searched by cosine similarity (larger is closer), guarded by the
// embedding model the index was built with. Both backends derive from VectorStoreContract; callers hold the
// narrow interface they need. Implementations are safe to call from several threads; each operation opens the
// store on first use, and vector writes and searches raise EmbedModelMismatch (common/errors.hpp) while the
// store refuses the embedding model in use.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/isotime.hpp"
#include "common/json_text.hpp"
#include "contracts/types.hpp"
#include "host/records.hpp"
#include "host/store_records.hpp"

namespace mnemix {

// Answers, for candidate memories of a search (ids, nearest first), whether each passes the search's filter;
// none leaves the check to the store.
using CandidateCheck = std::function<std::optional<std::vector<bool>>(const std::vector<std::string>& ids)>;

// Arguments of search_memory_embeddings.
struct MemorySearchOptions {
  Embedding vector = {};
  int64_t limit = 0;
  std::optional<VectorFilter> query_filter =
      std::nullopt;  // none: every memory that exists, archived ones included
  // Optional. A store that checks its candidates against the memory rows (the embedded one) has this check
  // them instead of reading the rows itself, so that a caller that reads the candidates' rows anyway reads
  // them once; a store that filters as it searches never calls it.
  CandidateCheck check_candidates = nullptr;
};

// Arguments of upsert_memory_embedding. `payload` is the memory's metadata; a store may ignore it.
struct MemoryEmbeddingUpsert {
  std::string memory_id = {};
  Embedding vector = {};
  Json payload = Json::object();
};

// Arguments of upsert_cache_embedding. `payload` is the cache entry's metadata; a store may ignore it.
struct CacheEmbeddingUpsert {
  std::string entry_id = {};
  Embedding vector = {};
  Json payload = Json::object();
};

// Arguments of search_cache: entries of exactly this model and context depth that expire after `now`, with a
// similarity of at least `threshold`, at most `limit` of them.
struct CacheSearchOptions {
  Embedding vector = {};
  double threshold = 0.0;
  std::string model = {};
  int64_t context_depth = 1;
  TimePoint now = {};
  int64_t limit = 5;
};

// Arguments of find_similar: stored neighbours of a stored memory's vector, never the memory itself.
struct FindSimilarOptions {
  std::string memory_id = {};
  int64_t limit = 0;
  double threshold = 0.0;
};

// Reads the complete memory set again (archived memories included).
using ReadMemoriesFn = std::function<std::vector<StoredMemoryRecord>()>;

// Arguments of migrate_embedding_index: re-embed every memory with `embed` (the target model) into a new
// index. `memories` is the complete memory set, archived ones included, and `verify_current_memories` reads
// it again just before the switch (the migration fails when ids or content hashes changed meanwhile); a store
// that reads the memories from its own tables ignores both.
struct EmbeddingMigrationOptions {
  std::string model_id = {};
  EmbedFn embed = nullptr;
  std::optional<int64_t> expected_dimensions = std::nullopt;  // the width the target model declares, if known
  std::vector<StoredMemoryRecord> memories = {};
  ReadMemoriesFn verify_current_memories = nullptr;
};

// Arguments of rollback_embedding_migration: `embed` re-embeds with the previous model (when given and that
// model is known); otherwise the store switches back when the memory set is unchanged since the migration.
// `memories` and `verify_current_memories` as for a migration.
struct EmbeddingRollbackOptions {
  EmbedFn embed = nullptr;
  std::vector<StoredMemoryRecord> memories = {};
  ReadMemoriesFn verify_current_memories = nullptr;
};

// What recall needs: the nearest memories under a filter.
class QueryVectorStore {
 public:
  virtual ~QueryVectorStore() = default;
  // At most `limit` hits, best first, each a memory that exists and passes the filter. May return fewer than
  // `limit` although more matching memories exist.
  virtual std::vector<VectorHit> search_memory_embeddings(const MemorySearchOptions& options) = 0;
};

class MemoryWriteStore;

// A new memory's vector with its row, for upsert_memory_with_row.
struct VectorWithRow {
  MemoryEmbeddingUpsert vector;
  const StoredMemoryRecord* record = nullptr;  // the row; its id is the vector's
  std::vector<std::string> replaced_ids;       // memories archived in the same transaction, when active
  std::string archived_at;                     // ISO-8601, with replaced_ids
  // Runs inside the transaction once the vector is written, before the commit (a fault injected here shows
  // what a crash in the middle leaves behind). Null in normal use.
  std::function<void()> before_commit = nullptr;
};

// Thrown by upsert_memory_with_row when the vector was refused; nothing was written.
class VectorWriteRefused : public std::runtime_error {
 public:
  VectorWriteRefused(std::exception_ptr cause, const std::string& message)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// What every writer of memories needs of a vector store (the write road of contracts/memory_write.hpp): a
// new memory's vector, and taking it back when its row is not written. The narrow interfaces of the writers
// derive from it.
class MemoryVectorWriter {
 public:
  virtual ~MemoryVectorWriter() = default;
  // Stores the vector under the memory id, replacing an earlier one, and commits.
  virtual void upsert_memory_embedding(const MemoryEmbeddingUpsert& upsert) = 0;
  // Removes the vectors of these memories (ids without a vector are ignored) and commits.
  virtual void delete_memory_embeddings(const std::vector<std::string>& memory_ids) = 0;
  // Where this store keeps its vectors in the database that `rows` keeps its memories in: stores the vector
  // and has `rows` insert the row (archiving the replaced memories) in the same transaction, so that all
  // land or none does, at the cost of one commit, and answers the ids the archive changed. A refused vector
  // throws VectorWriteRefused; the row's failure passes through as the memory store's insert fails. None
  // when this store cannot (another database, another kind of store): nothing was done.
  virtual std::optional<std::vector<std::string>> upsert_memory_with_row(
      [[maybe_unused]] const VectorWithRow& write, [[maybe_unused]] MemoryWriteStore& rows) {
    return std::nullopt;
  }
};

// What the memory write (and pruning) need.
class VectorStore : public virtual MemoryVectorWriter {
 public:
  ~VectorStore() override = default;
  // As QueryVectorStore::search_memory_embeddings.
  virtual std::vector<VectorHit> search_memory_embeddings(const MemorySearchOptions& options) = 0;
  // Called after the memory store archived the memory; stores that keep no archive state do nothing.
  virtual void mark_memory_archived(const std::string& memory_id) = 0;
  // Called after the memory store restored the memory; stores that keep no archive state do nothing.
  virtual void mark_memory_restored([[maybe_unused]] const std::string& memory_id) {}
  // Whether a vector is stored under the memory id. A store that cannot tell answers true, so nothing is
  // embedded again on its account.
  virtual bool has_memory_embedding([[maybe_unused]] const std::string& memory_id) { return true; }
};

// What the corpus audit needs: the neighbours of audited memories, the archive and restore hooks, and the
// vector of a merged memory.
class AuditVectorStore : public virtual MemoryVectorWriter {
 public:
  ~AuditVectorStore() override = default;
  // As VectorStoreContract::connect and find_similar.
  virtual void connect() = 0;
  virtual std::vector<VectorHit> find_similar(const FindSimilarOptions& options) = 0;
  // As VectorStore's operations of the same names.
  virtual void mark_memory_archived(const std::string& memory_id) = 0;
  virtual void mark_memory_restored(const std::string& memory_id) = 0;
};

// What the semantic cache needs.
class SemanticCacheVectorStore {
 public:
  virtual ~SemanticCacheVectorStore() = default;
  // At most `limit` cache hits, best first.
  virtual std::vector<CacheVectorHit> search_cache(const CacheSearchOptions& options) = 0;
  // Stores the vector under the entry id, replacing any vector stored under it, and commits.
  virtual void upsert_cache_embedding(const CacheEmbeddingUpsert& upsert) = 0;
};

// What backup export and import need.
class VectorBackupStore : public virtual MemoryVectorWriter {
 public:
  ~VectorBackupStore() override = default;
  // The stored vector (the stored 32-bit values; a cosine index may give it back normalised), or none when
  // the memory has no vector. Never refused.
  virtual std::optional<Embedding> get_memory_embedding(const std::string& memory_id) = 0;
  // The stored vectors of these memories, by position (none where a memory has none). A store that can
  // answer many ids in one round trip overrides this.
  virtual std::vector<std::optional<Embedding>> get_memory_embeddings(
      const std::vector<std::string>& memory_ids) {
    std::vector<std::optional<Embedding>> out;
    out.reserve(memory_ids.size());
    for (const auto& id : memory_ids) out.push_back(get_memory_embedding(id));
    return out;
  }
  // The width of the memory index: the number of components every stored memory vector has.
  virtual int64_t memory_embedding_width() = 0;
  // Stores all the vectors in one transaction, each replacing an earlier one: all are written or none.
  // Refused as upsert_memory_embedding is.
  virtual void upsert_memory_embeddings(const std::vector<MemoryEmbeddingUpsert>& upserts) = 0;
  // Whether the store keeps the payload of a memory vector; when it does not, a caller may leave it empty.
  virtual bool keeps_memory_payloads() const { return true; }
  // Gets ready for get_memory_embeddings over many memories (a store that reads them from a copy in memory
  // loads it now); safe beside the store's other calls. Failures are left for the reads to report.
  virtual void prepare_memory_reads() {}
};

// The whole contract, as the engine host, reasoning and the audit use it.
class VectorStoreContract : public VectorStore,
                            public QueryVectorStore,
                            public AuditVectorStore,
                            public SemanticCacheVectorStore,
                            public VectorBackupStore {
 public:
  ~VectorStoreContract() override = default;

  // Declared once more so that a call through the whole contract names one function.
  void upsert_memory_embedding(const MemoryEmbeddingUpsert& upsert) override = 0;
  std::vector<VectorHit> search_memory_embeddings(const MemorySearchOptions& options) override = 0;
  void mark_memory_archived(const std::string& memory_id) override = 0;
  void mark_memory_restored([[maybe_unused]] const std::string& memory_id) override {}

  // Opens the store and makes sure of its tables (a remote index re-reads its aliases and metadata on every
  // call). Never raises for a model mismatch: it only sets or clears the pending refusal.
  void connect() override = 0;
  // The recorded embedding model id as recorded (not normalised), or none.
  virtual std::optional<std::string> recorded_embed_model() = 0;
  // {"modelId", "dimensions", "vectorCount", "memoryCount", "canRollback", "rollbackModelId"} in this order.
  virtual Json embedding_index_status() = 0;
  // Re-embeds every memory into a new index and switches to it, keeping the old one for a rollback; empties
  // the semantic cache. {"modelId", "dimensions", "vectorCount", "memoryCount", "backupPath"}. On failure the
  // index that was active stays active.
  virtual Json migrate_embedding_index(const EmbeddingMigrationOptions& options) = 0;
  // Returns to the index from before the last migration: re-embedded with `embed` (the previous model) when
  // given and the previous model is known, else switched back when the memories are unchanged since.
  virtual Json rollback_embedding_migration(const EmbeddingRollbackOptions& options = {}) = 0;
  // Records the first model reported; raises EmbedModelMismatch (and refuses vector writes and searches from
  // then on) for a model of another identity; a report of the recorded model clears the refusal.
  virtual void observe_embed_model(const std::string& model_id) = 0;
  // Closes the connection; the next operation opens the store again. Safe to call any number of times.
  virtual void close() = 0;

  // Neighbours of the stored vector of `memory_id`, best first, the memory itself never among them; an empty
  // list when it has no vector. Not refused on a model mismatch.
  std::vector<VectorHit> find_similar(const FindSimilarOptions& options) override = 0;
  void delete_memory_embeddings(const std::vector<std::string>& memory_ids) override = 0;
  // Number of memory vectors in the active index.
  virtual int64_t count_vectors() = 0;
};

}  // namespace mnemix

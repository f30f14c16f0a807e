#pragma once
// The vector index of the container mode: memory and semantic-cache vectors in Qdrant collections reached
// through two aliases, the active index recorded in one metadata point, vectors of another embedding model
// refused, and a backup-first migration to a new model (snapshots, staged collections, verification, one
// atomic alias switch) with rollback. Every operation first runs `connect`, which re-reads aliases and
// metadata, so a change made outside the store takes effect at the next operation. Thread-safe: operations
// run side by side; only migrations and rollbacks are one at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_text.hpp"
#include "contracts/types.hpp"
#include "contracts/vector_store.hpp"
#include "host/settings.hpp"
#include "services/qdrant/qdrant_client.hpp"

namespace mnemix {

namespace qdrant {

inline constexpr const char* MEMORY_COLLECTION = "mnemix_memories";
inline constexpr const char* CACHE_COLLECTION = "mnemix_cache";
inline constexpr const char* MEMORY_ALIAS = "mnemix_memories_active";
inline constexpr const char* CACHE_ALIAS = "mnemix_cache_active";
inline constexpr const char* INDEX_META_COLLECTION = "mnemix_embedding_index_metadata";
inline constexpr const char* INDEX_META_POINT_ID = "f0000000-0000-4000-8000-000000000001";
inline constexpr int64_t EMBED_DIMS = 768;
inline constexpr int64_t MAX_EMBED_DIMS = 16384;
inline constexpr size_t UPSERT_BATCH = 128;
inline constexpr int64_t SCROLL_PAGE = 256;
inline constexpr double SNAPSHOT_TIMEOUT_FACTOR = 10.0;

// A VectorFilter as a Qdrant filter {"must": [...]}, or none when nothing restricts. A `created_at` range is
// sent as RFC 3339 UTC texts ending in "Z" (so Qdrant compares instants); other ranges as numbers.
std::optional<Json> to_qdrant_filter(const std::optional<VectorFilter>& conditions);

// The fingerprint of a memory set: its (id, content hash) pairs sorted by id, then hash.
using MemorySignature = std::vector<std::pair<std::string, std::string>>;
MemorySignature memory_signature(const std::vector<StoredMemoryRecord>& memories);
// Its stored form: compact JSON, an array of [id, content_hash] arrays.
std::string signature_text(const MemorySignature& signature);

}  // namespace qdrant

class QdrantMemoryStore final : public VectorStoreContract {
 public:
  // Makes no request. `client` replaces the one connect would build from the settings (tests).
  explicit QdrantMemoryStore(SettingsPtr settings = nullptr,
                             std::shared_ptr<qdrant::QdrantClient> client = nullptr);
  ~QdrantMemoryStore() override;

  void connect() override;
  void close() override;

  void upsert_memory_embedding(const MemoryEmbeddingUpsert& upsert) override;
  void upsert_memory_embeddings(const std::vector<MemoryEmbeddingUpsert>& upserts) override;
  std::optional<Embedding> get_memory_embedding(const std::string& memory_id) override;
  bool has_memory_embedding(const std::string& memory_id) override;
  void delete_memory_embeddings(const std::vector<std::string>& memory_ids) override;
  int64_t count_vectors() override;
  int64_t memory_embedding_width() override;
  void mark_memory_archived(const std::string& memory_id) override;
  void mark_memory_restored(const std::string& memory_id) override;
  std::vector<VectorHit> search_memory_embeddings(const MemorySearchOptions& options) override;
  std::vector<VectorHit> find_similar(const FindSimilarOptions& options) override;

  void upsert_cache_embedding(const CacheEmbeddingUpsert& upsert) override;
  std::vector<CacheVectorHit> search_cache(const CacheSearchOptions& options) override;

  std::optional<std::string> recorded_embed_model() override;
  Json embedding_index_status() override;
  void observe_embed_model(const std::string& model_id) override;
  Json migrate_embedding_index(const EmbeddingMigrationOptions& options) override;
  Json rollback_embedding_migration(const EmbeddingRollbackOptions& options = {}) override;

  // The names behind the aliases and the width, as the last connect left them.
  std::string memory_collection() const;
  std::string cache_collection() const;
  int64_t embedding_dimensions() const;
  std::optional<std::string> model_mismatch() const;

 private:
  std::shared_ptr<qdrant::QdrantClient> client();
  Json call(const std::string& operation, const std::string& method, const std::string& path,
            const std::optional<Json>& body = std::nullopt, double timeout_factor = 1.0);

  // Collections, aliases and the metadata point.
  struct AliasTargets {
    std::optional<std::string> memory, cache;
  };
  // What connect does, answering the metadata point it read (or the first one it wrote).
  Json open_index();
  std::vector<std::string> list_collections();
  void create_alias(const std::string& collection, const std::string& alias);
  AliasTargets read_aliases();
  void create_collection(const std::string& name, int64_t dimensions, bool memory_indexes,
                         bool cache_indexes);
  Json describe_vectors(const std::string& name, std::string* distance);
  std::optional<Json> read_index_meta();
  void write_index_meta(const Json& payload);

  int64_t count_memory_points();
  void require_same_model();
  void validate_vector(const Embedding& vector);

  std::string snapshot_before_migration(const std::string& memory_collection,
                                        const std::string& cache_collection);
  std::vector<Json> scroll_points(const std::string& collection);
  void switch_aliases(const std::string& memory_target, const std::string& cache_target);
  Json migrate_locked(const EmbeddingMigrationOptions& options);
  void delete_staged_unless_active(const std::string& source_memory, const std::string& staged_memory,
                                   const std::string& staged_cache);

  SettingsPtr settings_;
  std::shared_ptr<qdrant::QdrantClient> given_client_;

  mutable std::mutex mutex_;  // the fields below
  std::shared_ptr<qdrant::QdrantClient> client_;
  std::string memory_collection_;
  std::string cache_collection_;
  int64_t embedding_dimensions_;
  std::optional<std::string> model_mismatch_;
  std::string checked_cache_collection_;     // the cache collection whose distance has been checked
  std::string described_memory_collection_;  // the memory collection whose width and distance were read
  int64_t described_width_ = qdrant::EMBED_DIMS;

  std::mutex repair_mutex_;  // creating what connect found missing
};

}  // namespace mnemix

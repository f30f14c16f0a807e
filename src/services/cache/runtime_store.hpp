#pragma once
// The store behind the semantic answer cache: rows and lookup counters in the memory store, one vector per
// entry in the vector store. Lookups start from the vectors and confirm each candidate against its row;
// storing writes the row first and the vector second (two commits, not one transaction: a row without its
// vector is never served, and storing the same query again writes the vector under the row's id).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/isotime.hpp"
#include "contracts/memory_store.hpp"
#include "contracts/vector_store.hpp"
#include "services/cache/cache_service.hpp"

namespace mnemix {

// The UTC instant of an ISO-8601 text ("Z" or an offset; a time without an offset is UTC).
// Throws InvalidTimeError (an std::invalid_argument) for any other text.
TimePoint parse_iso_timestamp(std::string_view value);

struct SemanticCacheRuntimeStoreOptions {
  std::shared_ptr<SemanticCacheMetadataStore> metadata_store = nullptr;  // required
  std::shared_ptr<SemanticCacheVectorStore> vector_store = nullptr;      // required
};

class SemanticCacheRuntimeStore final : public SemanticCacheStore {
 public:
  // Throws std::invalid_argument when either store is missing.
  explicit SemanticCacheRuntimeStore(SemanticCacheRuntimeStoreOptions options);

  // Asks the vector store for up to 5 candidates (it applies threshold, model, context depth and order) and
  // returns the first whose row exists and expires after `now`; later candidates are not read.
  std::optional<CachedQueryResult> search_similar(const CacheSimilarQuery& query) override;
  void increment_hit_count(const std::string& entry_id) override;
  void record_lookup(const CacheLookupRecord& record) override;
  // Takes "query_embedding" out of `entry` (whatever happens next), upserts the row, then, when there was an
  // embedding, stores it under the returned id with the payload {"query_hash", "model", "context_depth",
  // "expires_at", "expires_at_ts"}. Returns the id of the row that holds the query hash.
  std::string insert_entry(Json& entry) override;

  const std::shared_ptr<SemanticCacheMetadataStore> metadata_store;
  const std::shared_ptr<SemanticCacheVectorStore> vector_store;
};

}  // namespace mnemix

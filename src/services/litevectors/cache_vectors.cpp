// Semantic-cache vectors in the SQLite vector store.
#include "services/litevectors/store_internal.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/sqlite_pool.hpp"

namespace mnemix {

// Holds mutex_ for the whole upsert into the cache vector table, keyed by the cache entry id.
void SqliteVectorStore::upsert_cache_embedding(const CacheEmbeddingUpsert& upsert) {
  std::lock_guard lock(mutex_);
  upsert_locked(cache_table_, upsert.entry_id, upsert.vector);
}

std::vector<CacheVectorHit> SqliteVectorStore::search_cache(const CacheSearchOptions& options) {
  auto read = reader();
  require_same_model();
  // A limit below 1 returns nothing before any vector search runs.
  if (options.limit < 1) return {};
  int64_t limit = std::min<int64_t>(options.limit, KNN_K_LIMIT);
  // Asks for more candidates than the limit, bounded below by CANDIDATE_FLOOR and above by
  // KNN_K_LIMIT. The extra candidates cover those dropped by the liveness and threshold checks.
  int64_t k = std::min(std::max(limit * CANDIDATE_MULTIPLIER, CANDIDATE_FLOOR), KNN_K_LIMIT);
  auto candidates = knn(read.db(), cache_table_, pack_vector(options.vector), k);
  if (candidates.empty()) return {};
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (const auto& c : candidates) ids.push_back(c.id);
  // Keeps only the candidate ids whose entries match the model and context depth and are unexpired
  // at options.now.
  const auto live =
      litestore::live_cache_ids(read.db(), ids, options.model, options.context_depth, naive_utc(options.now));
  std::vector<CacheVectorHit> out;
  for (const auto& c : candidates) {
    if (live.count(c.id) && c.similarity >= options.threshold)
      out.push_back(CacheVectorHit{c.id, c.similarity, Json::object()});
    // Candidates keep their knn order, and the loop stops once the limit is reached.
    if (static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

}  // namespace mnemix

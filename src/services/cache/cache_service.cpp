/*
 * Serializes cache entries and lookup results and runs the cache service over an injected
 * SemanticCacheStore and embed function. check embeds the query unless an embedding is given,
 * searches with the clock read after embedding, and on a hit bumps the entry's hit count before
 * recording the lookup. store_response reads the clock before embedding, builds the entry map and
 * takes the id the store returns.
 */
#include "services/cache/cache_service.hpp"

#include <chrono>
#include <stdexcept>

#include "common/crypto.hpp"

namespace mnemix {

Json CachedQueryResult::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["query_hash"] = query_hash;
  j["query_text"] = query_text;
  j["response_text"] = response_text;
  j["model"] = model;
  j["context_depth"] = context_depth;
  j["hit_count"] = hit_count;
  j["created_at"] = created_at;
  j["expires_at"] = expires_at;
  j["similarity"] = similarity;
  // A missing embedding id is written as JSON null, so the object always carries all eleven keys.
  j["embedding_id"] = embedding_id ? Json(*embedding_id) : Json(nullptr);
  return j;
}

Json CacheLookupResult::to_json() const {
  Json j = Json::object();
  j["hit"] = hit;
  j["entry"] = entry ? entry->to_json() : Json(nullptr);
  j["similarity"] = similarity ? Json(*similarity) : Json(nullptr);
  return j;
}

namespace {

// Both overloads run in the constructor's initializer list, so a service without a store or an
// embed function is never built.
std::shared_ptr<SemanticCacheStore> required(std::shared_ptr<SemanticCacheStore> store) {
  if (!store) throw std::invalid_argument("CacheService needs a cache_store");
  return store;
}

EmbedFn required(EmbedFn embed) {
  if (!embed) throw std::invalid_argument("CacheService needs an embed_query function");
  return embed;
}

}  // namespace

CacheService::CacheService(CacheServiceOptions options)
    : cache_store(required(std::move(options.cache_store))),
      embed_query(required(std::move(options.embed_query))),
      settings(settings_or_default(std::move(options.settings))),
      now(options.now ? std::move(options.now) : NowFn(now_utc)),
      generate_id(options.generate_id ? std::move(options.generate_id) : GenerateIdFn(uuid4)) {}

CacheLookupResult CacheService::check(const CacheCheckOptions& options) {
  // Returns before embedding, so a bypassed check calls neither the embed function nor the store.
  if (options.bypass) return CacheLookupResult{};
  Embedding vector = options.embedding ? *options.embedding : embed_query(options.query);
  // Read after embedding: a lookup happens when its search starts.
  TimePoint at = now();
  std::optional<CachedQueryResult> entry = cache_store->search_similar(CacheSimilarQuery{
      .vector = std::move(vector),
      .threshold = options.threshold,
      .model = options.model,
      .context_depth = options.context_depth,
      .now = at,
  });
  if (entry) {
    // The count is raised after the search, so the returned entry still shows the hit count from
    // before this hit.
    cache_store->increment_hit_count(entry->id);
    cache_store->record_lookup(CacheLookupRecord{.hit = true, .now = at});
    // Copied out before `entry` is moved into the result.
    double similarity = entry->similarity;
    return CacheLookupResult{.hit = true, .entry = std::move(entry), .similarity = similarity};
  }
  cache_store->record_lookup(CacheLookupRecord{.hit = false, .now = at});
  return CacheLookupResult{};
}

Json CacheService::store_response(const CacheStoreOptions& options) {
  // Read before embedding: the entry's life starts when it was asked to be stored.
  TimePoint at = now();
  Embedding vector = options.embedding ? *options.embedding : embed_query(options.query);
  Json entry = Json::object();
  entry["id"] = generate_id();
  // The hash of the query text is what the store matches on, so storing the same text again
  // replaces the earlier answer.
  entry["query_hash"] = sha256_hex(options.query);
  entry["query_text"] = options.query;
  entry["response_text"] = options.response_text;
  entry["embedding_id"] = nullptr;
  entry["model"] = options.model;
  entry["context_depth"] = options.context_depth;
  entry["hit_count"] = 0;
  entry["created_at"] = format_iso8601(at, IsoSuffix::PlusZero);
  // With the default ttl_seconds of 86400 the entry expires one day after `at`.
  entry["expires_at"] = format_iso8601(at + std::chrono::seconds(options.ttl_seconds), IsoSuffix::PlusZero);
  entry["query_embedding"] = Json(vector);
  std::string id = cache_store->insert_entry(entry);
  // Guards a store that left the embedding in: the answer never carries it.
  entry.erase("query_embedding");
  // The store's id replaces the generated one, which differs when the query hash already had a
  // row.
  entry["id"] = id;
  entry["embedding_id"] = id;
  return entry;
}

}  // namespace mnemix

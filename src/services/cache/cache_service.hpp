#pragma once
// The semantic answer cache: answer texts kept under the meaning of the query that produced them. A later
// query whose embedding is close enough to a stored one, for the same model text and context depth, gets the
// stored answer back until it expires. The service owns no storage: it works through a SemanticCacheStore
// (in the engine, SemanticCacheRuntimeStore) and an embed function.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/isotime.hpp"
#include "common/json_text.hpp"
#include "contracts/types.hpp"
#include "host/settings.hpp"

namespace mnemix {

// One cached answer as a lookup returns it.
struct CachedQueryResult {
  std::string id;  // the entry id, also the id of its vector
  std::string query_hash;
  std::string query_text;
  std::string response_text;
  std::string model;
  int64_t context_depth = 1;
  int64_t hit_count = 0;   // as stored before the lookup that found it counted it
  std::string created_at;  // as the memory store returns it (UTC, "Z")
  std::string expires_at;  // as the memory store returns it (UTC, "Z")
  double similarity = 0.0;
  std::optional<std::string> embedding_id = std::nullopt;

  Json to_json() const;  // the eleven fields in this order
  bool operator==(const CachedQueryResult&) const = default;
};

// The outcome of one check. On a miss, and on a bypassed check, entry and similarity are none.
struct CacheLookupResult {
  bool hit = false;
  std::optional<CachedQueryResult> entry = std::nullopt;
  std::optional<double> similarity = std::nullopt;

  Json to_json() const;  // {"hit", "entry", "similarity"}
  bool operator==(const CacheLookupResult&) const = default;
};

// Arguments of SemanticCacheStore::search_similar.
struct CacheSimilarQuery {
  Embedding vector = {};
  double threshold = 0.85;
  std::string model;
  int64_t context_depth = 1;
  TimePoint now = {};  // an entry is served only while its expiry is strictly later
};

// Arguments of SemanticCacheStore::record_lookup.
struct CacheLookupRecord {
  bool hit = false;
  TimePoint now = {};
};

// What the service needs of its storage. Implementations are safe to call from several threads.
class SemanticCacheStore {
 public:
  virtual ~SemanticCacheStore() = default;
  // The first stored entry, best match first, that reaches the threshold for this model and context depth
  // and has not expired at `now`; none when there is none.
  virtual std::optional<CachedQueryResult> search_similar(const CacheSimilarQuery& query) = 0;
  // Adds one to the entry's stored hit count.
  virtual void increment_hit_count(const std::string& entry_id) = 0;
  // Counts one lookup as a hit or a miss.
  virtual void record_lookup(const CacheLookupRecord& record) = 0;
  // Stores the cache entry map (see CacheService::store_response) and its "query_embedding", which it takes
  // out of `entry`. Returns the id of the entry that now holds the entry's query hash.
  virtual std::string insert_entry(Json& entry) = 0;
};

struct CacheServiceOptions {
  std::shared_ptr<SemanticCacheStore> cache_store = nullptr;  // required
  EmbedFn embed_query = nullptr;                              // required
  SettingsPtr settings = nullptr;      // none: a default set (the service reads none of it)
  NowFn now = nullptr;                 // none: the current UTC time
  GenerateIdFn generate_id = nullptr;  // none: a random version-4 UUID
};

struct CacheCheckOptions {
  std::string query;
  std::string model;
  int64_t context_depth = 1;
  double threshold = 0.85;
  bool bypass = false;
  std::optional<Embedding> embedding = std::nullopt;  // given: the query is not embedded (even when empty)
};

struct CacheStoreOptions {
  std::string query;
  std::string response_text;
  std::string model;
  int64_t context_depth = 1;
  int64_t ttl_seconds = 86400;
  std::optional<Embedding> embedding = std::nullopt;  // given: the query is not embedded
};

class CacheService {
 public:
  // Throws std::invalid_argument when cache_store or embed_query is missing.
  explicit CacheService(CacheServiceOptions options);

  // Looks the query up and counts the hit or the miss. A bypassed check embeds, searches and counts nothing.
  // Errors of the embed function and of the store pass through; nothing is retried.
  CacheLookupResult check(const CacheCheckOptions& options);

  // Stores an answer for `query`, expiring ttl_seconds after now, and returns the cache entry map: "id",
  // "query_hash", "query_text", "response_text", "embedding_id" (the id), "model", "context_depth",
  // "hit_count" (0), "created_at", "expires_at" (ISO-8601 with "+00:00"). A query text stored before keeps
  // its entry id; the new answer replaces the old one.
  Json store_response(const CacheStoreOptions& options);

  const std::shared_ptr<SemanticCacheStore> cache_store;
  const EmbedFn embed_query;
  const SettingsPtr settings;
  const NowFn now;
  const GenerateIdFn generate_id;
};

}  // namespace mnemix

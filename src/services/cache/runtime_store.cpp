/*
 * Implements SemanticCacheStore over a metadata store for rows and counters and a vector store for
 * embeddings. search_similar takes the vector store's candidates in order and returns the first
 * one whose row still exists and has not expired. insert_entry splits the embedding off the entry,
 * validates it and parses the expiry, then upserts the row and stores the vector under the row's
 * id with a payload that repeats the row's query hash, model, context depth and expiry.
 */
#include "services/cache/runtime_store.hpp"

#include <stdexcept>

#include "host/store_records.hpp"

namespace mnemix {

TimePoint parse_iso_timestamp(std::string_view value) {
  return parse_iso8601_utc_z_as_offset(value);
}

namespace {

template <typename T>
std::shared_ptr<T> required(std::shared_ptr<T> store, const char* name) {
  if (!store) throw std::invalid_argument(std::string("SemanticCacheRuntimeStore needs a ") + name);
  return store;
}

// One element that is not a number rejects the whole list: [0.1, "x"] throws rather than yielding
// a shorter vector.
Embedding embedding_of(const Json& value) {
  if (!value.is_array()) throw std::invalid_argument("\"query_embedding\" must be a list of numbers");
  Embedding out;
  out.reserve(value.size());
  for (const auto& x : value) {
    if (!x.is_number()) throw std::invalid_argument("\"query_embedding\" must be a list of numbers");
    out.push_back(x.get<double>());
  }
  return out;
}

}  // namespace

SemanticCacheRuntimeStore::SemanticCacheRuntimeStore(SemanticCacheRuntimeStoreOptions options)
    : metadata_store(required(std::move(options.metadata_store), "metadata_store")),
      vector_store(required(std::move(options.vector_store), "vector_store")) {}

std::optional<CachedQueryResult> SemanticCacheRuntimeStore::search_similar(const CacheSimilarQuery& query) {
  std::vector<CacheVectorHit> candidates = vector_store->search_cache(CacheSearchOptions{
      .vector = query.vector,
      .threshold = query.threshold,
      .model = query.model,
      .context_depth = query.context_depth,
      .now = query.now,
  });
  for (const CacheVectorHit& candidate : candidates) {
    std::optional<CacheEntryRow> row = metadata_store->fetch_cache_entry(candidate.id);
    // A vector whose row is gone is skipped, not served.
    if (!row) continue;
    // The row's own expiry is checked as well; an expiry equal to `now` counts as expired.
    if (parse_iso_timestamp(row->expires_at) <= query.now) continue;
    CachedQueryResult result;
    result.id = candidate.id;
    result.query_hash = row->query_hash;
    result.query_text = row->query_text;
    result.response_text = row->response_text;
    result.model = row->model;
    result.context_depth = row->context_depth;
    result.hit_count = row->hit_count;
    result.created_at = row->created_at;
    result.expires_at = row->expires_at;
    result.similarity = candidate.similarity;
    // An empty embedding id is treated like a missing one and stays none.
    if (row->embedding_id && !row->embedding_id->empty()) result.embedding_id = row->embedding_id;
    return result;
  }
  return std::nullopt;
}

void SemanticCacheRuntimeStore::increment_hit_count(const std::string& entry_id) {
  metadata_store->increment_cache_hit_count(entry_id);
}

void SemanticCacheRuntimeStore::record_lookup(const CacheLookupRecord& record) {
  metadata_store->record_cache_lookup(CacheLookupOptions{.hit = record.hit, .happened_at = record.now});
}

std::string SemanticCacheRuntimeStore::insert_entry(Json& entry) {
  Json embedding = nullptr;
  // Taken out before any check, so the entry no longer holds the embedding even when a later step
  // throws.
  if (auto it = entry.find("query_embedding"); it != entry.end()) {
    embedding = std::move(*it);
    entry.erase("query_embedding");
  }
  // Checked before anything is written, so a malformed entry leaves neither row nor vector behind.
  std::optional<Embedding> vector;
  if (!embedding.is_null()) vector = embedding_of(embedding);
  CacheEntryRow row = CacheEntryRow::from_json(entry);
  std::optional<double> expires_at_ts;
  // Parsed before any write, so an unreadable expiry throws with nothing stored; the payload
  // carries it as epoch seconds next to the text.
  if (vector) expires_at_ts = to_epoch_seconds(parse_iso_timestamp(row.expires_at));

  // The returned id can be an existing row's id for the same query hash; the vector is keyed by
  // it, so storing again overwrites the old vector.
  std::string id = metadata_store->upsert_cache_entry(row);
  if (vector) {
    Json payload = Json::object();
    payload["query_hash"] = row.query_hash;
    payload["model"] = row.model;
    payload["context_depth"] = row.context_depth;
    payload["expires_at"] = row.expires_at;
    payload["expires_at_ts"] = *expires_at_ts;
    vector_store->upsert_cache_embedding(
        CacheEmbeddingUpsert{.entry_id = id, .vector = std::move(*vector), .payload = std::move(payload)});
  }
  return id;
}

}  // namespace mnemix

// Semantic-cache vectors in Qdrant.
#include "services/qdrant/store_internal.hpp"

#include <atomic>

#include "common/errors.hpp"
#include "common/isotime.hpp"

namespace mnemix {

// Connects and requires the configured model to match before validating the vector, then writes
// one point whose id is the cache entry id; `wait=true` makes Qdrant store the point before the
// call returns.
void QdrantMemoryStore::upsert_cache_embedding(const CacheEmbeddingUpsert& upsert) {
  connect();
  require_same_model();
  validate_vector(upsert.vector);
  call("upsert", "PUT", collection_path(CACHE_ALIAS) + "/points?wait=true",
       Json{{"points", Json::array({Json{{"id", upsert.entry_id},
                                         {"vector", vector_json(upsert.vector)},
                                         {"payload", upsert.payload}}})}});
}

// Every filter clause is a `must`, so a hit has to match the model, the context depth and be
// unexpired; Qdrant drops hits scoring below `threshold`, and hits come back in Qdrant's order.
std::vector<CacheVectorHit> QdrantMemoryStore::search_cache(const CacheSearchOptions& options) {
  connect();
  require_same_model();
  validate_vector(options.vector);
  Json must = Json::array();
  must.push_back(Json{{"key", "model"}, {"match", Json{{"value", options.model}}}});
  must.push_back(Json{{"key", "context_depth"}, {"match", Json{{"value", options.context_depth}}}});
  // The expiry bound is inclusive: with `now` at epoch second 1000, an entry whose `expires_at_ts`
  // is 1000 is kept and one at 999 is dropped.
  must.push_back(Json{{"key", "expires_at_ts"}, {"range", Json{{"gte", to_epoch_seconds(options.now)}}}});
  Json body{{"query", vector_json(options.vector)},
            {"limit", options.limit},
            {"score_threshold", options.threshold},
            {"filter", Json{{"must", must}}},
            {"with_payload", true}};
  Json r = call("query_points", "POST", collection_path(CACHE_ALIAS) + "/points/query", body);
  std::vector<CacheVectorHit> hits;
  const Json& points = field(r, "points", "query_points");
  if (!points.is_array()) throw QdrantError(0, "query_points", "the answer's points are not a list");
  for (const auto& p : points) {
    const Json& score = field(p, "score", "query_points");
    if (!score.is_number()) throw QdrantError(0, "query_points", "a hit's score is not a number");
    // A hit without a payload, or with a payload that is not an object, gets an empty object
    // instead of failing the search.
    Json payload = p.contains("payload") && p["payload"].is_object() ? p["payload"] : Json::object();
    hits.push_back({id_text(field(p, "id", "query_points")), score.get<double>(), payload});
  }
  return hits;
}

}  // namespace mnemix

// Memory vectors in Qdrant: writes, reads, deletes, archive marks and searches.
#include "services/qdrant/store_internal.hpp"

#include <atomic>

#include "common/errors.hpp"
#include "common/isotime.hpp"

namespace mnemix {

namespace qdrant {

namespace {

// Only a 404 whose message contains this phrase counts as a missing point; any other 404 or status
// is rethrown by the callers.
bool is_missing_point(const QdrantError& e) {
  return e.status == 404 && std::string_view(e.what()).find("No point with id") != std::string_view::npos;
}

// Reads the `points` list of a query answer into (id, score) pairs in the order Qdrant returned
// them; a malformed answer throws `QdrantError` with status 0.
std::vector<VectorHit> hits_of(const Json& result, const std::string& operation) {
  std::vector<VectorHit> hits;
  const Json& points = field(result, "points", operation);
  if (!points.is_array()) throw QdrantError(0, operation, "the answer's points are not a list");
  for (const auto& p : points) {
    const Json& score = field(p, "score", operation);
    if (!score.is_number()) throw QdrantError(0, operation, "a hit's score is not a number");
    hits.push_back({id_text(field(p, "id", operation)), score.get<double>()});
  }
  return hits;
}

}  // namespace

// Each condition becomes one `must` clause, so all must hold; a condition uses the first of match,
// any or range that it sets. A range whose bounds are both absent or null, or a condition with
// none of the three set, adds no clause, and no clauses at all gives no filter.
std::optional<Json> to_qdrant_filter(const std::optional<VectorFilter>& conditions) {
  if (!conditions || conditions->empty()) return std::nullopt;
  Json must = Json::array();
  for (const auto& c : *conditions) {
    if (c.match) {
      must.push_back(Json{{"key", c.key}, {"match", Json{{"value", *c.match}}}});
    } else if (c.any) {
      must.push_back(Json{{"key", c.key}, {"match", Json{{"any", *c.any}}}});
    } else if (c.is_range && ((c.gte && !c.gte->is_null()) || (c.lte && !c.lte->is_null()))) {
      Json range = Json::object();
      for (auto [name, bound] : {std::pair{"gte", &c.gte}, std::pair{"lte", &c.lte}}) {
        if (!*bound || (*bound)->is_null()) continue;
        const Json& v = **bound;
        // `created_at` bounds are parsed as ISO-8601 and rewritten as UTC with a "Z" suffix;
        // bounds on other keys are sent unchanged.
        if (c.key == "created_at") {
          if (!v.is_string()) throw std::invalid_argument("a created_at bound must be an ISO-8601 text");
          range[name] = format_iso8601(parse_iso8601_utc(v.get<std::string>()), IsoSuffix::Z);
        } else {
          range[name] = v;
        }
      }
      must.push_back(Json{{"key", c.key}, {"range", range}});
    }
  }
  if (must.empty()) return std::nullopt;
  return Json{{"must", must}};
}

}  // namespace qdrant

void QdrantMemoryStore::upsert_memory_embedding(const MemoryEmbeddingUpsert& upsert) {
  upsert_memory_embeddings({upsert});
}

// Every vector is validated before anything is sent, so one bad vector rejects the whole batch and
// nothing is written.
void QdrantMemoryStore::upsert_memory_embeddings(const std::vector<MemoryEmbeddingUpsert>& upserts) {
  connect();
  require_same_model();
  Json points = Json::array();
  for (const auto& u : upserts) {
    validate_vector(u.vector);
    points.push_back(Json{{"id", u.memory_id}, {"vector", vector_json(u.vector)}, {"payload", u.payload}});
  }
  // An empty batch returns before any request is made.
  if (points.empty()) return;
  call("upsert", "PUT", collection_path(MEMORY_ALIAS) + "/points?wait=true", Json{{"points", points}});
}

// Asks for the vector only; an empty answer means no point has this id, and a point without a
// vector list also gives nullopt, while a non-numeric component throws.
std::optional<Embedding> QdrantMemoryStore::get_memory_embedding(const std::string& memory_id) {
  connect();
  Json r = call("retrieve", "POST", collection_path(MEMORY_ALIAS) + "/points",
                Json{{"ids", Json::array({memory_id})}, {"with_payload", false}, {"with_vector", true}});
  if (!r.is_array()) throw QdrantError(0, "retrieve", "the answer is not a list of points");
  if (r.empty()) return std::nullopt;
  const Json& v = r[0].is_object() && r[0].contains("vector") ? r[0]["vector"] : Json();
  if (!v.is_array()) return std::nullopt;
  Embedding out;
  for (const auto& x : v) {
    if (!x.is_number()) throw QdrantError(0, "retrieve", "a vector component is not a number");
    out.push_back(x.get<double>());
  }
  return out;
}

bool QdrantMemoryStore::has_memory_embedding(const std::string& memory_id) {
  connect();
  Json r = call("retrieve", "POST", collection_path(MEMORY_ALIAS) + "/points",
                Json{{"ids", Json::array({memory_id})}, {"with_payload", false}, {"with_vector", false}});
  if (!r.is_array()) throw QdrantError(0, "retrieve", "the answer is not a list of points");
  return !r.empty();
}

void QdrantMemoryStore::delete_memory_embeddings(const std::vector<std::string>& memory_ids) {
  connect();
  call("delete", "POST", collection_path(MEMORY_ALIAS) + "/points/delete?wait=true",
       Json{{"points", memory_ids}});
}

// `count_memory_points` does not connect itself, so callers must connect first, as this wrapper
// does.
int64_t QdrantMemoryStore::count_vectors() {
  connect();
  return count_memory_points();
}

int64_t QdrantMemoryStore::count_memory_points() {
  // `exact` asks Qdrant for a precise count.
  Json r = call("count", "POST", collection_path(MEMORY_ALIAS) + "/points/count", Json{{"exact", true}});
  const Json& n = field(r, "count", "count");
  if (!n.is_number_integer()) throw QdrantError(0, "count", "the count is not an integer");
  return n.get<int64_t>();
}

int64_t QdrantMemoryStore::memory_embedding_width() {
  connect();
  return embedding_dimensions();
}

// Sets the point's `is_archived` payload key to true; a memory whose point does not exist is
// skipped without error.
void QdrantMemoryStore::mark_memory_archived(const std::string& memory_id) {
  connect();
  try {
    call("set_payload", "POST", collection_path(MEMORY_ALIAS) + "/points/payload?wait=true",
         Json{{"payload", Json{{"is_archived", true}}}, {"points", Json::array({memory_id})}});
  } catch (const QdrantError& e) {
    if (!is_missing_point(e)) throw;  // a memory without a vector has nothing to mark
  }
}

// Mirror of `mark_memory_archived`: sets `is_archived` to false, and a missing point is likewise
// ignored.
void QdrantMemoryStore::mark_memory_restored(const std::string& memory_id) {
  connect();
  try {
    call("set_payload", "POST", collection_path(MEMORY_ALIAS) + "/points/payload?wait=true",
         Json{{"payload", Json{{"is_archived", false}}}, {"points", Json::array({memory_id})}});
  } catch (const QdrantError& e) {
    if (!is_missing_point(e)) throw;
  }
}

std::vector<VectorHit> QdrantMemoryStore::search_memory_embeddings(const MemorySearchOptions& options) {
  connect();
  require_same_model();
  validate_vector(options.vector);
  // The filter is built before the limit check, so a non-text `created_at` bound throws even when
  // no search follows.
  auto filter = to_qdrant_filter(options.query_filter);
  // A limit below 1 returns no hits without querying Qdrant.
  if (options.limit < 1) return {};
  Json body{{"query", vector_json(options.vector)}, {"limit", options.limit}};
  if (filter) body["filter"] = *filter;
  return hits_of(call("query_points", "POST", collection_path(MEMORY_ALIAS) + "/points/query", body),
                 "query_points");
}

std::vector<VectorHit> QdrantMemoryStore::find_similar(const FindSimilarOptions& options) {
  connect();
  if (options.limit < 1) return {};
  // Queries by the stored point's id and asks for one extra hit, because the memory itself can
  // come back as its own neighbour.
  Json body{
      {"query", options.memory_id}, {"limit", options.limit + 1}, {"score_threshold", options.threshold}};
  std::vector<VectorHit> hits;
  try {
    hits = hits_of(call("query_points", "POST", collection_path(MEMORY_ALIAS) + "/points/query", body),
                   "query_points");
  } catch (const QdrantError& e) {
    if (is_missing_point(e)) return {};  // a memory without a vector has no neighbours
    throw;
  }
  // Example with limit 3: Qdrant returns [self, a, b, c], self is erased to give [a, b, c]; if
  // self was absent, [a, b, c, d] is cut to [a, b, c].
  std::erase_if(hits, [&](const VectorHit& h) { return h.id == options.memory_id; });
  if (static_cast<int64_t>(hits.size()) > options.limit) hits.resize(static_cast<size_t>(options.limit));
  return hits;
}

}  // namespace mnemix

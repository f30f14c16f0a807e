/*
 * Keeps memory and cache embeddings in Qdrant behind two aliases, plus one metadata point
 * recording the model, the vector width, the collections the aliases should name, and what a
 * rollback would restore. `open_index`, reached through `connect`, runs before most operations. It
 * reads the aliases and the metadata point, creates any missing base collection or alias, learns
 * the memory collection's width and checks cosine distance, and caches names, width and any model
 * mismatch under `mutex_`. Vector reads and writes go through the aliases; writes and searches
 * first consult the cached mismatch and validate each vector. Migration fills a staged pair of
 * collections, moves both aliases and rewrites the metadata, deleting the staged pair on failure;
 * rollback moves the aliases back or re-embeds through migration.
 */
#include "services/qdrant/qdrant_store.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/isotime.hpp"
#include "common/text.hpp"
#include "services/litevectors/model_identity.hpp"

namespace mnemix {

namespace qdrant {

namespace {

// Every writer of the metadata point in this process takes this lock for its read-change-write, so no writer
// puts back a stale copy over another's; the running flag keeps migrations and rollbacks one at a time.
std::mutex g_meta_mutex;
std::atomic<bool> g_migration_running{false};

// While one exists, a migration or rollback counts as running in this process. A second
// construction throws `EmbeddingMigrationRunning` without touching the flag, and destruction
// clears it, including during an exception.
class MigrationSlot {
 public:
  MigrationSlot() {
    if (g_migration_running.exchange(true)) throw EmbeddingMigrationRunning();
  }
  ~MigrationSlot() { g_migration_running = false; }
  MigrationSlot(const MigrationSlot&) = delete;
  MigrationSlot& operator=(const MigrationSlot&) = delete;
};

std::string collection_path(const std::string& name) {
  return "/collections/" + path_segment(name);
}

// Only string values count: a number or null under the key gives nullopt, just as an absent key
// does.
std::optional<std::string> text_field(const Json& meta, const char* key) {
  if (!meta.is_object() || !meta.contains(key) || !meta[key].is_string()) return std::nullopt;
  return meta[key].get<std::string>();
}

// Accepts integers and floats with no fraction, e.g. 384.0 gives 384. Values like 384.5, NaN or a
// string give nullopt.
std::optional<int64_t> int_field(const Json& meta, const char* key) {
  if (!meta.is_object() || !meta.contains(key)) return std::nullopt;
  const Json& v = meta[key];
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float() && std::isfinite(v.get<double>()) && std::floor(v.get<double>()) == v.get<double>())
    return static_cast<int64_t>(v.get<double>());
  return std::nullopt;
}

Json or_null(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json or_null(const std::optional<int64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Point ids come back as unsigned integers or strings; both become text so hits compare with
// string memory ids. Any other kind falls back to its JSON dump.
std::string id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return std::to_string(id.get<uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<int64_t>());
  return id.dump();
}

bool is_missing_point(const QdrantError& e) {
  // A 404 counts as a missing point only when Qdrant's message names the point. A 404 for a
  // missing collection still propagates to the callers that use this test.
  return e.status == 404 && std::string_view(e.what()).find("No point with id") != std::string_view::npos;
}

// Applies the same finiteness rule as `validate_vector`, which matters in migration, where vectors
// reach this function without passing `validate_vector`.
Json vector_json(const Embedding& v) {
  Json out = Json::array();
  for (double x : v) {
    if (!std::isfinite(x))
      throw std::invalid_argument("embedding vector holds a value that is not a finite number");
    out.push_back(x);
  }
  return out;
}

// A missing key becomes a `QdrantError` with status 0, like every other unreadable answer in this
// file.
const Json& field(const Json& j, const char* key, const std::string& operation) {
  if (!j.is_object() || !j.contains(key))
    throw QdrantError(0, operation, std::string("the answer has no \"") + key + "\"");
  return j[key];
}

// Each hit needs an id and a numeric score. One malformed hit fails the whole answer rather than
// being skipped.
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

// Payload indexes for the keys the filters read.
const std::vector<std::pair<const char*, const char*>> MEMORY_INDEXES = {
    {"memory_type", "keyword"}, {"project_id", "keyword"}, {"source_agent", "keyword"}, {"tags", "keyword"},
    {"is_archived", "bool"},    {"importance", "float"},   {"created_at", "datetime"}};
// The three keys `search_cache` filters on.
const std::vector<std::pair<const char*, const char*>> CACHE_INDEXES = {
    {"model", "keyword"}, {"context_depth", "integer"}, {"expires_at_ts", "float"}};

}  // namespace

// Used in migration for a record with no point in the source collection. `supersedes` is written
// as null when absent, so the key is always present.
Json memory_payload(const StoredMemoryRecord& m) {
  Json p = Json::object();
  p["memory_type"] = m.memory_type;
  p["project_id"] = m.project_id;
  p["source_agent"] = m.source_agent;
  p["importance"] = m.importance;
  p["created_at"] = m.created_at;
  p["is_archived"] = m.is_archived;
  p["supersedes"] = m.supersedes ? Json(*m.supersedes) : Json(nullptr);
  p["tags"] = m.tags;
  return p;
}

// All entries of the "must" list must hold for a point. Within one condition, match wins over any
// and any wins over range. A range whose bounds are both absent or null, or a condition with none
// of the three, adds nothing; when nothing is added, no filter is returned at all.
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
        // created_at bounds are parsed and written back in UTC with a Z suffix, so a bound given
        // with an offset compares correctly against the datetime index. A non-text bound is
        // refused.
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

// Sorts the (id, content hash) pairs, so the same records in a different order give equal
// signatures. Migration uses it to detect edits during re-embedding, and rollback uses it to
// decide whether the old collections still match.
MemorySignature memory_signature(const std::vector<StoredMemoryRecord>& memories) {
  MemorySignature sig;
  sig.reserve(memories.size());
  for (const auto& m : memories) sig.emplace_back(m.id, m.content_hash);
  std::sort(sig.begin(), sig.end());
  return sig;
}

// The signature is stored as a compact JSON list of two-element lists, the form rollback parses
// back into pairs.
std::string signature_text(const MemorySignature& signature) {
  Json arr = Json::array();
  for (const auto& [id, hash] : signature) arr.push_back(Json::array({id, hash}));
  return dump_json_compact(arr);
}

}  // namespace qdrant

using namespace qdrant;

// An injected client is kept in both `given_client_` and `client_`. When none is passed,
// `client()` builds one from settings on first use.
QdrantMemoryStore::QdrantMemoryStore(SettingsPtr settings, std::shared_ptr<QdrantClient> client)
    : settings_(settings_or_default(std::move(settings))),
      given_client_(client),
      client_(std::move(client)),
      memory_collection_(MEMORY_COLLECTION),
      cache_collection_(CACHE_COLLECTION),
      embedding_dimensions_(EMBED_DIMS) {}

QdrantMemoryStore::~QdrantMemoryStore() = default;

// Lazy creation happens under `mutex_`, so concurrent first calls build only one client. The
// returned shared_ptr keeps the client alive for a call even if `close` runs meanwhile.
std::shared_ptr<QdrantClient> QdrantMemoryStore::client() {
  std::lock_guard lock(mutex_);
  if (!client_)
    client_ = std::make_shared<QdrantClient>(
        QdrantClientOptions{.url = settings_->qdrant_url,
                            .api_key = settings_->qdrant_api_key,
                            .timeout_seconds = settings_->qdrant_timeout_seconds});
  return client_;
}

// The client is taken out under the lock but its pool is cleared outside it, so `mutex_` is not
// held while connections are torn down. A later call builds a fresh client from settings, not the
// injected one.
void QdrantMemoryStore::close() {
  std::shared_ptr<QdrantClient> c;
  {
    std::lock_guard lock(mutex_);
    c = std::move(client_);
    client_.reset();
    given_client_.reset();
  }
  if (c) c->close();
}

Json QdrantMemoryStore::call(const std::string& operation, const std::string& method, const std::string& path,
                             const std::optional<Json>& body, double timeout_factor) {
  return client()->call(operation, method, path, body, timeout_factor);
}

std::string QdrantMemoryStore::memory_collection() const {
  std::lock_guard lock(mutex_);
  return memory_collection_;
}
std::string QdrantMemoryStore::cache_collection() const {
  std::lock_guard lock(mutex_);
  return cache_collection_;
}
int64_t QdrantMemoryStore::embedding_dimensions() const {
  std::lock_guard lock(mutex_);
  return embedding_dimensions_;
}
std::optional<std::string> QdrantMemoryStore::model_mismatch() const {
  std::lock_guard lock(mutex_);
  return model_mismatch_;
}

// ---- collections, aliases, metadata ----

std::vector<std::string> QdrantMemoryStore::list_collections() {
  Json r = call("get_collections", "GET", "/collections");
  std::vector<std::string> names;
  const Json& list = field(r, "collections", "get_collections");
  if (!list.is_array()) throw QdrantError(0, "get_collections", "the collections are not a list");
  // An entry without a name fails the whole listing.
  for (const auto& c : list) names.push_back(field(c, "name", "get_collections").get<std::string>());
  return names;
}

// The distance is always cosine. When memory and cache flags are both set, memory indexes win. The
// metadata collection is created with neither.
void QdrantMemoryStore::create_collection(const std::string& name, int64_t dimensions, bool memory_indexes,
                                          bool cache_indexes) {
  call("create_collection", "PUT", collection_path(name),
       Json{{"vectors", Json{{"size", dimensions}, {"distance", "Cosine"}}}});
  if (cache_indexes) {
    std::lock_guard lock(mutex_);
    // Recording the name lets `open_index` skip describing this collection's distance.
    checked_cache_collection_ = name;  // made here with cosine distance
  }
  const auto* indexes = memory_indexes ? &MEMORY_INDEXES : cache_indexes ? &CACHE_INDEXES : nullptr;
  if (!indexes) return;
  for (const auto& [key, type] : *indexes)
    call("create_payload_index", "PUT", collection_path(name) + "/index?wait=true",
         Json{{"field_name", key}, {"field_schema", type}});
}

void QdrantMemoryStore::create_alias(const std::string& collection, const std::string& alias) {
  call("update_collection_aliases", "POST", "/collections/aliases",
       Json{{"actions", Json::array({Json{{"create_alias", Json{{"collection_name", collection},
                                                                {"alias_name", alias}}}}})}});
}

// Only the first entry for each of the two alias names is kept, and other aliases are ignored. An
// alias absent from the list leaves its slot empty, which `open_index` treats as needing repair.
QdrantMemoryStore::AliasTargets QdrantMemoryStore::read_aliases() {
  Json r = call("get_aliases", "GET", "/aliases");
  const Json& list = field(r, "aliases", "get_aliases");
  if (!list.is_array()) throw QdrantError(0, "get_aliases", "the aliases are not a list");
  AliasTargets targets;
  for (const auto& a : list) {
    const Json& name = field(a, "alias_name", "get_aliases");
    auto* slot = name == MEMORY_ALIAS ? &targets.memory : name == CACHE_ALIAS ? &targets.cache : nullptr;
    if (slot && !*slot) *slot = field(a, "collection_name", "get_aliases").get<std::string>();
  }
  return targets;
}

// The vector parameters of a collection (one unnamed vector, or exactly one named one), and its distance.
Json QdrantMemoryStore::describe_vectors(const std::string& name, std::string* distance) {
  // A vectors config without "size" is a map of named vectors; its single entry supplies the
  // parameters, and more than one entry is refused. A missing distance becomes empty text, which
  // callers report as "no" distance.
  Json r = call("get_collection", "GET", collection_path(name));
  Json params = nullptr;
  if (r.is_object() && r.contains("config") && r["config"].is_object() && r["config"].contains("params") &&
      r["config"]["params"].is_object() && r["config"]["params"].contains("vectors"))
    params = r["config"]["params"]["vectors"];
  if (params.is_object() && !params.contains("size")) {
    if (params.size() != 1)
      throw std::invalid_argument("Qdrant collection " + name +
                                  " must have a single unnamed embedding vector");
    params = params.begin().value();
  }
  if (!params.is_object() || !params.contains("size") || !params["size"].is_number_integer())
    throw std::invalid_argument("could not determine embedding dimension for Qdrant collection " + name);
  if (distance)
    *distance = params.contains("distance") && params["distance"].is_string()
                    ? params["distance"].get<std::string>()
                    : "";
  return params;
}

// The metadata lives as one point in its own collection. nullopt means the point does not exist,
// while a point without an object payload yields an empty object. A missing collection raises
// `QdrantError` 404, which `open_index` catches.
std::optional<Json> QdrantMemoryStore::read_index_meta() {
  Json r =
      call("retrieve", "POST", collection_path(INDEX_META_COLLECTION) + "/points",
           Json{{"ids", Json::array({INDEX_META_POINT_ID})}, {"with_payload", true}, {"with_vector", false}});
  if (!r.is_array()) throw QdrantError(0, "retrieve", "the answer is not a list of points");
  if (r.empty()) return std::nullopt;
  const Json& first = r[0];
  if (first.is_object() && first.contains("payload") && first["payload"].is_object()) return first["payload"];
  return Json::object();
}

void QdrantMemoryStore::write_index_meta(const Json& payload) {
  // The one-component vector fits the width-1 metadata collection. An upsert replaces the whole
  // payload, so callers pass the complete object, usually a modified copy of a fresh read.
  call("upsert", "PUT", collection_path(INDEX_META_COLLECTION) + "/points?wait=true",
       Json{{"points",
             Json::array({Json{
                 {"id", INDEX_META_POINT_ID}, {"vector", Json::array({0.0})}, {"payload", payload}}})}});
}

// ---- connect ----

void QdrantMemoryStore::connect() {
  // The metadata returned by `open_index` is not needed here; only its side effects on the cached
  // names, width and mismatch are.
  open_index();
}

// Qdrant drops a collection's aliases with the collection, so two aliases on the base collections prove
// that both exist, and a metadata point that can be read proves its collection: against a complete server
// the aliases and the metadata point are all that is read. Only an alias that is missing or points
// elsewhere, or a metadata collection that is gone, costs the listing and the creation of what is missing.
Json QdrantMemoryStore::open_index() {
  // Makes sure a client exists before the first request.
  client();
  AliasTargets aliases = read_aliases();
  std::optional<Json> meta;
  bool meta_collection = true;
  try {
    meta = read_index_meta();
  } catch (const QdrantError& e) {
    // Only a 404 marks the metadata collection as gone; any other failure propagates.
    if (e.status != 404) throw;
    meta_collection = false;
  }
  bool repaired = false;
  if (aliases.memory != MEMORY_COLLECTION || aliases.cache != CACHE_COLLECTION || !meta_collection) {
    auto names = list_collections();
    auto missing = [&](const char* name) {
      return std::find(names.begin(), names.end(), name) == names.end();
    };
    // An alias that names a staged collection after a migration does not count as incomplete. Only
    // missing base collections or absent aliases trigger repair, so a migrated index is left as it
    // stands.
    auto incomplete = [&] {
      return missing(MEMORY_COLLECTION) || missing(CACHE_COLLECTION) || missing(INDEX_META_COLLECTION) ||
             !aliases.memory || !aliases.cache;
    };
    if (incomplete()) {
      // Creation is kept to one thread of this process at a time, so two operations meeting the same
      // missing collection do not both create it; the state is read again once the turn has come.
      std::lock_guard repair(repair_mutex_);
      names = list_collections();
      aliases = read_aliases();
      // Base collections are created at `EMBED_DIMS`. The width actually used is read back from
      // whatever collection the memory alias names.
      if (missing(MEMORY_COLLECTION)) create_collection(MEMORY_COLLECTION, EMBED_DIMS, true, false);
      if (!aliases.memory) {
        create_alias(MEMORY_COLLECTION, MEMORY_ALIAS);
        aliases.memory = MEMORY_COLLECTION;
      }
      if (missing(CACHE_COLLECTION)) create_collection(CACHE_COLLECTION, EMBED_DIMS, false, true);
      if (!aliases.cache) {
        create_alias(CACHE_COLLECTION, CACHE_ALIAS);
        aliases.cache = CACHE_COLLECTION;
      }
      if (missing(INDEX_META_COLLECTION)) create_collection(INDEX_META_COLLECTION, 1, false, false);
      repaired = true;
    }
    // After repair the metadata collection exists, so this second read returns nullopt for a
    // missing point instead of throwing.
    if (!meta_collection) meta = read_index_meta();
  }
  // An empty alias target falls back to the base collection's name.
  std::string memory_name = aliases.memory && !aliases.memory->empty() ? *aliases.memory : MEMORY_COLLECTION;
  std::string cache_name = aliases.cache && !aliases.cache->empty() ? *aliases.cache : CACHE_COLLECTION;

  // The collection behind the memory alias is described when the alias names another one than last time
  // or something had to be made again; a collection keeps its width and distance while it exists.
  int64_t width;
  bool described;
  {
    std::lock_guard lock(mutex_);
    // A repair forces a fresh description, since a recreated collection can differ from the one
    // cached earlier.
    described = !repaired && described_memory_collection_ == memory_name;
    width = described_width_;
  }
  std::string distance;
  if (!described) {
    // Described through the alias, so the width and distance belong to the collection the alias
    // names now.
    width = describe_vectors(MEMORY_ALIAS, &distance)["size"].get<int64_t>();
    if (distance != "Cosine")
      throw std::runtime_error("Qdrant collection " + memory_name + " uses " +
                               (distance.empty() ? "no" : distance) +
                               " distance; Mnemix needs cosine distance");
    std::lock_guard lock(mutex_);
    described_memory_collection_ = memory_name;
    described_width_ = width;
  }
  {
    std::lock_guard lock(mutex_);
    memory_collection_ = memory_name;
    cache_collection_ = cache_name;
    embedding_dimensions_ = width;
  }
  // On first use, the model is recorded only when the settings name one explicitly. Otherwise
  // "modelId" stays null and `observe_embed_model` records the first model actually seen.
  if (!meta) {
    Json first = Json::object();
    first["modelId"] = settings_->embed_model_explicit ? Json(settings_->embed_model) : Json(nullptr);
    first["dimensions"] = width;
    first["memoryCollection"] = memory_name;
    first["cacheCollection"] = cache_name;
    first["previousMemoryCollection"] = nullptr;
    first["previousCacheCollection"] = nullptr;
    first["previousModelId"] = nullptr;
    first["previousDimensions"] = nullptr;
    first["previousSignature"] = nullptr;
    write_index_meta(first);
    return first;
  }
  auto recorded = text_field(*meta, "modelId");
  auto previous = text_field(*meta, "previousMemoryCollection");
  std::optional<std::string> mismatch;
  // A mismatch is flagged on open only for an explicitly configured model, and only while no
  // migration is recorded, i.e. there is no previous memory collection.
  if (settings_->embed_model_explicit && recorded && !recorded->empty() && (!previous || previous->empty()) &&
      embed_model_identity(*recorded) != embed_model_identity(settings_->embed_model))
    mismatch = "Mnemix's memories were embedded with '" + *recorded + "', but the embedding model is now '" +
               settings_->embed_model + "'. Restore that model or explicitly re-embed the index.";
  auto dims = int_field(*meta, "dimensions");
  auto meta_memory = text_field(*meta, "memoryCollection");
  auto meta_cache = text_field(*meta, "cacheCollection");
  std::string check_cache;
  {
    std::lock_guard lock(mutex_);
    // A matching model here leaves an earlier mismatch in place; only `observe_embed_model`,
    // migration and rollback clear it.
    if (mismatch) model_mismatch_ = mismatch;
    // The metadata's width and collection names override what the aliases gave, except where they
    // are missing, empty or zero.
    if (dims && *dims != 0) embedding_dimensions_ = *dims;
    if (meta_memory && !meta_memory->empty()) memory_collection_ = *meta_memory;
    if (meta_cache && !meta_cache->empty()) cache_collection_ = *meta_cache;
    if (checked_cache_collection_ != cache_name) check_cache = cache_name;
  }
  // The cache collection's distance is checked once per collection it names.
  if (!check_cache.empty()) {
    // Described through the cache alias, so the collection that alias names now is the one
    // checked.
    describe_vectors(CACHE_ALIAS, &distance);
    if (distance != "Cosine")
      throw std::runtime_error("Qdrant collection " + check_cache + " uses " +
                               (distance.empty() ? "no" : distance) +
                               " distance; Mnemix needs cosine distance");
    std::lock_guard lock(mutex_);
    checked_cache_collection_ = check_cache;
  }
  return *meta;
}

// ---- the model guard ----

void QdrantMemoryStore::require_same_model() {
  // An empty stored message does not block.
  std::lock_guard lock(mutex_);
  if (model_mismatch_ && !model_mismatch_->empty()) throw EmbedModelMismatch(*model_mismatch_);
}

void QdrantMemoryStore::validate_vector(const Embedding& vector) {
  int64_t width;
  {
    std::lock_guard lock(mutex_);
    width = embedding_dimensions_;
  }
  // A vector of 1536 numbers against a width of 768 fails here, before any request is made.
  if (static_cast<int64_t>(vector.size()) != width)
    throw std::invalid_argument("embedding vector has " + std::to_string(vector.size()) +
                                " dimensions; index expects " + std::to_string(width));
  for (double x : vector)
    if (!std::isfinite(x))
      throw std::invalid_argument("embedding vector holds a value that is not a finite number");
}

std::optional<std::string> QdrantMemoryStore::recorded_embed_model() {
  // An absent, non-text or empty "modelId" all give nullopt.
  auto v = text_field(open_index(), "modelId");
  if (v && !v->empty()) return v;
  return std::nullopt;
}

Json QdrantMemoryStore::embedding_index_status() {
  std::optional<Json> meta = open_index();
  // One exact count serves both figures, since every memory point has one vector.
  int64_t count = count_memory_points();
  Json out = Json::object();
  out["modelId"] = meta && meta->contains("modelId") ? (*meta)["modelId"] : Json(nullptr);
  out["dimensions"] = embedding_dimensions();
  out["vectorCount"] = count;
  out["memoryCount"] = count;
  auto previous = meta ? text_field(*meta, "previousMemoryCollection") : std::nullopt;
  out["canRollback"] = previous && !previous->empty();
  out["rollbackModelId"] =
      meta && meta->contains("previousModelId") ? (*meta)["previousModelId"] : Json(nullptr);
  return out;
}

void QdrantMemoryStore::observe_embed_model(const std::string& model_id) {
  // Every fresh embedding lands here: comparing with the recorded model needs no lock, only recording the
  // first one is a read-change-write of the metadata point.
  Json meta = open_index();
  auto recorded = text_field(meta, "modelId");
  if (!recorded || recorded->empty()) {
    // Reading again under `g_meta_mutex` lets a concurrent first recording win; this thread then
    // compares against that model.
    std::lock_guard meta_lock(g_meta_mutex);
    auto fresh = read_index_meta();
    // `open_index` writes the point when it is absent, so its absence here is treated as
    // impossible.
    if (!fresh) throw AssertionError();
    recorded = text_field(*fresh, "modelId");
    if (!recorded || recorded->empty()) {
      Json payload = *fresh;
      payload["modelId"] = model_id;
      payload["dimensions"] = embedding_dimensions();
      write_index_meta(payload);
      std::lock_guard lock(mutex_);
      model_mismatch_.reset();
      return;
    }
  }
  // Compared through `embed_model_identity`, so ids with the same identity count as the same
  // model.
  if (embed_model_identity(*recorded) != embed_model_identity(model_id)) {
    std::string message = "Mnemix's memories were embedded with '" + *recorded +
                          "', but Loomwright's embedding model is now '" + model_id +
                          "'. Set Loomwright's Embedding default back to '" + *recorded +
                          "' or explicitly re-embed the index.";
    {
      std::lock_guard lock(mutex_);
      // Stored so later writes and searches refuse through `require_same_model` until a matching
      // model is seen.
      model_mismatch_ = message;
    }
    throw EmbedModelMismatch(message);
  }
  std::lock_guard lock(mutex_);
  model_mismatch_.reset();
}

// ---- memory vectors ----

void QdrantMemoryStore::upsert_memory_embedding(const MemoryEmbeddingUpsert& upsert) {
  upsert_memory_embeddings({upsert});
}

// `connect` refreshes the width and the mismatch first. Then `require_same_model` refuses writes
// under a mismatched model, and every vector is validated before anything is sent, so one bad
// vector sends none of the batch. An empty list still connects and checks, but sends no request.
void QdrantMemoryStore::upsert_memory_embeddings(const std::vector<MemoryEmbeddingUpsert>& upserts) {
  connect();
  require_same_model();
  Json points = Json::array();
  for (const auto& u : upserts) {
    validate_vector(u.vector);
    points.push_back(Json{{"id", u.memory_id}, {"vector", vector_json(u.vector)}, {"payload", u.payload}});
  }
  if (points.empty()) return;
  call("upsert", "PUT", collection_path(MEMORY_ALIAS) + "/points?wait=true", Json{{"points", points}});
}

// A memory id with no point gives nullopt, as does a point returned without an array vector. A
// non-numeric component fails the read.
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
  // Asks for neither payload nor vector; only whether the point exists matters.
  Json r = call("retrieve", "POST", collection_path(MEMORY_ALIAS) + "/points",
                Json{{"ids", Json::array({memory_id})}, {"with_payload", false}, {"with_vector", false}});
  if (!r.is_array()) throw QdrantError(0, "retrieve", "the answer is not a list of points");
  return !r.empty();
}

void QdrantMemoryStore::delete_memory_embeddings(const std::vector<std::string>& memory_ids) {
  connect();
  // No model check, since nothing is embedded. An empty id list still sends a request.
  call("delete", "POST", collection_path(MEMORY_ALIAS) + "/points/delete?wait=true",
       Json{{"points", memory_ids}});
}

int64_t QdrantMemoryStore::count_vectors() {
  connect();
  return count_memory_points();
}

int64_t QdrantMemoryStore::count_memory_points() {
  // There is no `connect` here, so callers that have just run `open_index` avoid a second one;
  // `count_vectors` adds it.
  Json r = call("count", "POST", collection_path(MEMORY_ALIAS) + "/points/count", Json{{"exact", true}});
  const Json& n = field(r, "count", "count");
  if (!n.is_number_integer()) throw QdrantError(0, "count", "the count is not an integer");
  return n.get<int64_t>();
}

int64_t QdrantMemoryStore::memory_embedding_width() {
  connect();
  // The width comes from the cache that `connect` has just refreshed.
  return embedding_dimensions();
}

void QdrantMemoryStore::mark_memory_archived(const std::string& memory_id) {
  connect();
  try {
    call("set_payload", "POST", collection_path(MEMORY_ALIAS) + "/points/payload?wait=true",
         Json{{"payload", Json{{"is_archived", true}}}, {"points", Json::array({memory_id})}});
  } catch (const QdrantError& e) {
    if (!is_missing_point(e)) throw;  // a memory without a vector has nothing to mark
  }
}

void QdrantMemoryStore::mark_memory_restored(const std::string& memory_id) {
  connect();
  try {
    call("set_payload", "POST", collection_path(MEMORY_ALIAS) + "/points/payload?wait=true",
         Json{{"payload", Json{{"is_archived", false}}}, {"points", Json::array({memory_id})}});
  } catch (const QdrantError& e) {
    // A point that does not exist is skipped, just as in archiving.
    if (!is_missing_point(e)) throw;
  }
}

std::vector<VectorHit> QdrantMemoryStore::search_memory_embeddings(const MemorySearchOptions& options) {
  connect();
  require_same_model();
  validate_vector(options.vector);
  // The filter is converted before the limit check, so a bad created_at bound throws even when the
  // limit is below 1.
  auto filter = to_qdrant_filter(options.query_filter);
  if (options.limit < 1) return {};
  Json body{{"query", vector_json(options.vector)}, {"limit", options.limit}};
  if (filter) body["filter"] = *filter;
  return hits_of(call("query_points", "POST", collection_path(MEMORY_ALIAS) + "/points/query", body),
                 "query_points");
}

// Queries by point id, so the memory's stored vector is the query and no model check is needed.
// One extra hit is requested because the memory itself normally comes back. For example, limit 5
// asks for 6, drops the memory's own id, and trims to 5 if the memory was not among the hits.
std::vector<VectorHit> QdrantMemoryStore::find_similar(const FindSimilarOptions& options) {
  connect();
  if (options.limit < 1) return {};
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
  std::erase_if(hits, [&](const VectorHit& h) { return h.id == options.memory_id; });
  if (static_cast<int64_t>(hits.size()) > options.limit) hits.resize(static_cast<size_t>(options.limit));
  return hits;
}

// ---- cache vectors ----

void QdrantMemoryStore::upsert_cache_embedding(const CacheEmbeddingUpsert& upsert) {
  connect();
  // Cache writes refuse under a mismatched model, just like memory writes.
  require_same_model();
  validate_vector(upsert.vector);
  call("upsert", "PUT", collection_path(CACHE_ALIAS) + "/points?wait=true",
       Json{{"points", Json::array({Json{{"id", upsert.entry_id},
                                         {"vector", vector_json(upsert.vector)},
                                         {"payload", upsert.payload}}})}});
}

std::vector<CacheVectorHit> QdrantMemoryStore::search_cache(const CacheSearchOptions& options) {
  connect();
  require_same_model();
  validate_vector(options.vector);
  // Hits must be for the same model and context depth, and not yet expired: `expires_at_ts` must
  // be at least `now` in epoch seconds. The limit is passed through without a lower-bound check.
  Json must = Json::array();
  must.push_back(Json{{"key", "model"}, {"match", Json{{"value", options.model}}}});
  must.push_back(Json{{"key", "context_depth"}, {"match", Json{{"value", options.context_depth}}}});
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
    // A hit without an object payload gets an empty one.
    Json payload = p.contains("payload") && p["payload"].is_object() ? p["payload"] : Json::object();
    hits.push_back({id_text(field(p, "id", "query_points")), score.get<double>(), payload});
  }
  return hits;
}

// ---- migration support ----

std::string QdrantMemoryStore::snapshot_before_migration(const std::string& memory_collection,
                                                         const std::string& cache_collection) {
  std::string reference = "qdrant-snapshot://";
  bool first = true;
  for (const std::string& c : {memory_collection, cache_collection, std::string(INDEX_META_COLLECTION)}) {
    Json r = call("create_snapshot", "POST", collection_path(c) + "/snapshots?wait=true", std::nullopt,
                  SNAPSHOT_TIMEOUT_FACTOR);
    if (!r.is_object() || !r.contains("name") || !r["name"].is_string() ||
        r["name"].get<std::string>().empty())
      throw std::runtime_error("Qdrant did not create a verifiable backup snapshot for " + c);
    reference += (first ? "" : "|") + c + "/" + r["name"].get<std::string>();
    first = false;
  }
  return reference;
}

// Reads `SCROLL_PAGE` points per request with payloads only. The offset starts as null for the
// first page, and the loop ends when "next_page_offset" is null or absent.
std::vector<Json> QdrantMemoryStore::scroll_points(const std::string& collection) {
  std::vector<Json> points;
  Json offset = nullptr;
  while (true) {
    Json r = call(
        "scroll", "POST", collection_path(collection) + "/points/scroll",
        Json{{"offset", offset}, {"limit", SCROLL_PAGE}, {"with_payload", true}, {"with_vector", false}});
    const Json& page = field(r, "points", "scroll");
    if (!page.is_array()) throw QdrantError(0, "scroll", "the answer's points are not a list");
    for (const auto& p : page) points.push_back(p);
    offset = r.contains("next_page_offset") ? r["next_page_offset"] : Json(nullptr);
    if (offset.is_null()) return points;
  }
}

// Both alias moves go in one request. Each alias is deleted and created again naming its new
// target.
void QdrantMemoryStore::switch_aliases(const std::string& memory_target, const std::string& cache_target) {
  Json actions = Json::array();
  actions.push_back(Json{{"delete_alias", Json{{"alias_name", MEMORY_ALIAS}}}});
  actions.push_back(
      Json{{"create_alias", Json{{"collection_name", memory_target}, {"alias_name", MEMORY_ALIAS}}}});
  actions.push_back(Json{{"delete_alias", Json{{"alias_name", CACHE_ALIAS}}}});
  actions.push_back(
      Json{{"create_alias", Json{{"collection_name", cache_target}, {"alias_name", CACHE_ALIAS}}}});
  call("update_collection_aliases", "POST", "/collections/aliases", Json{{"actions", actions}});
}

// Runs after a failed migration. Nothing is deleted unless the metadata still names the source
// memory collection, which means the new metadata was never written.
void QdrantMemoryStore::delete_staged_unless_active(const std::string& source_memory,
                                                    const std::string& staged_memory,
                                                    const std::string& staged_cache) {
  auto meta = read_index_meta();
  if (!meta || meta->empty() || text_field(*meta, "memoryCollection") != source_memory) return;
  // The metadata still names the source pair; an alias may point at the staged pair all the same when
  // switching back failed, and a collection an alias points at is never deleted.
  AliasTargets targets = read_aliases();
  const auto& mem_target = targets.memory;
  const auto& cache_target = targets.cache;
  // Each staged collection is kept if either alias names it.
  if (mem_target != staged_memory && cache_target != staged_memory)
    call("delete_collection", "DELETE", collection_path(staged_memory));
  if (mem_target != staged_cache && cache_target != staged_cache)
    call("delete_collection", "DELETE", collection_path(staged_cache));
}

// ---- migration ----

Json QdrantMemoryStore::migrate_embedding_index(const EmbeddingMigrationOptions& options) {
  // The model id is checked before taking the slot, so a blank id fails without marking a
  // migration as running.
  if (strip_whitespace(options.model_id).empty())
    throw std::invalid_argument("target embedding model id is required");
  MigrationSlot slot;
  return migrate_locked(options);
}

Json QdrantMemoryStore::migrate_locked(const EmbeddingMigrationOptions& options) {
  // Checked again because rollback enters here directly, while holding its own slot.
  if (strip_whitespace(options.model_id).empty())
    throw std::invalid_argument("target embedding model id is required");
  if (!options.embed) throw std::invalid_argument("an embed function is required");
  // `open_index` always yields an object, writing first metadata when none exists, so `meta` is
  // dereferenced without a check.
  std::optional<Json> meta = open_index();
  auto source_memory = text_field(*meta, "memoryCollection");
  auto source_cache = text_field(*meta, "cacheCollection");
  if (!meta->contains("memoryCollection") || !meta->contains("cacheCollection"))
    throw std::out_of_range("the index metadata has no memoryCollection or cacheCollection");
  // A collection value that is not text falls back to its JSON dump.
  std::string src_mem = source_memory.value_or((*meta)["memoryCollection"].dump());
  std::string src_cache = source_cache.value_or((*meta)["cacheCollection"].dump());

  std::string backup = snapshot_before_migration(src_mem, src_cache);
  const auto& memories = options.memories;
  MemorySignature signature = memory_signature(memories);

  std::optional<Embedding> first;
  // The first memory is embedded up front to learn the target width. That vector is reused for
  // index 0 in the loop below rather than embedded twice.
  if (!memories.empty()) first = options.embed(memories.front().content);
  int64_t width;
  // The width is taken from the first vector, else from a nonzero `expected_dimensions`, else from
  // the current index. For example, with no memories and an expected width of 768, the width is
  // 768.
  if (first)
    width = static_cast<int64_t>(first->size());
  else if (options.expected_dimensions && *options.expected_dimensions != 0)
    width = *options.expected_dimensions;
  else
    width = embedding_dimensions();
  if (width < 1 || width > MAX_EMBED_DIMS)
    throw std::invalid_argument("target embedding model returned unsupported vector width " +
                                std::to_string(width));
  // A declared width that differs from the one in use is refused, e.g. a declared 1024 when the
  // model returned 768.
  if (options.expected_dimensions && *options.expected_dimensions != width)
    throw std::invalid_argument("target model metadata declares " +
                                std::to_string(*options.expected_dimensions) + " dimensions but returned " +
                                std::to_string(width));

  // Staged names are the base name, an underscore and a dash-free uuid4, so each migration gets a
  // new pair.
  std::string suffix = uuid4();
  std::erase(suffix, '-');
  const std::string staged_memory = std::string(MEMORY_COLLECTION) + "_" + suffix;
  const std::string staged_cache = std::string(CACHE_COLLECTION) + "_" + suffix;
  // The staged cache collection is left empty, so cached entries are not carried over to the new
  // model.
  create_collection(staged_memory, width, true, false);
  create_collection(staged_cache, width, false, true);

  try {
    std::map<std::string, Json> payloads;
    // Existing payloads are read from the source collection by id, so archive flags and other
    // stored fields survive re-embedding. Records without a source point get a payload built from
    // the record.
    for (const auto& p : scroll_points(src_mem)) {
      Json payload =
          p.is_object() && p.contains("payload") && p["payload"].is_object() ? p["payload"] : Json::object();
      payloads[id_text(field(p, "id", "scroll"))] = payload;
    }
    Json batch = Json::array();
    auto flush = [&] {
      call("upsert", "PUT", collection_path(staged_memory) + "/points?wait=true", Json{{"points", batch}});
      batch = Json::array();
    };
    for (size_t i = 0; i < memories.size(); ++i) {
      const auto& record = memories[i];
      Embedding vector = i == 0 ? *first : options.embed(record.content);
      // Every vector must match the width fixed above. A model that changes its output size midway
      // aborts the migration, and the staged pair is deleted.
      if (static_cast<int64_t>(vector.size()) != width)
        throw std::invalid_argument("target model returned " + std::to_string(vector.size()) +
                                    " dimensions; expected " + std::to_string(width));
      auto it = payloads.find(record.id);
      Json payload = it != payloads.end() ? it->second : memory_payload(record);
      batch.push_back(Json{{"id", record.id}, {"vector", vector_json(vector)}, {"payload", payload}});
      // Points are sent in batches of `UPSERT_BATCH`; the remainder is flushed after the loop.
      if (batch.size() == UPSERT_BATCH) flush();
    }
    if (!batch.empty()) flush();

    // The exact count must equal the number of records. Source points with no matching record are
    // not copied, so only the records are checked.
    Json counted =
        call("count", "POST", collection_path(staged_memory) + "/points/count", Json{{"exact", true}});
    int64_t staged = field(counted, "count", "count").get<int64_t>();
    if (staged != static_cast<int64_t>(memories.size()))
      throw std::runtime_error("Qdrant reindex verification failed: staged " + std::to_string(staged) +
                               " of " + std::to_string(memories.size()) + " memories");
    // The signature of the current memories is compared with the one taken before embedding. Any
    // addition, removal or content change aborts the migration before the aliases move.
    if (options.verify_current_memories && memory_signature(options.verify_current_memories()) != signature)
      throw std::runtime_error(
          "memories changed during reindex; the original index is still active, retry migration");

    // The "previous" fields point at the source pair so rollback can return to it. The source
    // collections are not deleted.
    Json next = Json::object();
    next["modelId"] = options.model_id;
    next["dimensions"] = width;
    next["memoryCollection"] = staged_memory;
    next["cacheCollection"] = staged_cache;
    next["previousModelId"] = meta->contains("modelId") ? (*meta)["modelId"] : Json(nullptr);
    next["previousDimensions"] = meta->contains("dimensions") ? (*meta)["dimensions"] : Json(nullptr);
    next["previousMemoryCollection"] = src_mem;
    next["previousCacheCollection"] = src_cache;
    next["previousSignature"] = signature_text(signature);
    next["previousSnapshot"] = backup;
    {
      // The alias switch and the metadata write happen under `g_meta_mutex`, so a concurrent
      // `observe_embed_model` cannot put back a stale copy between them.
      std::lock_guard meta_lock(g_meta_mutex);
      switch_aliases(staged_memory, staged_cache);
      try {
        write_index_meta(next);
      } catch (...) {
        try {
          switch_aliases(src_mem, src_cache);
        } catch (...) {
          // The clean-up below sees where the aliases really point and keeps what they name.
        }
        throw;
      }
    }
    {
      // The cached names, width and mismatch change only after both server steps have succeeded.
      std::lock_guard lock(mutex_);
      memory_collection_ = staged_memory;
      cache_collection_ = staged_cache;
      embedding_dimensions_ = width;
      model_mismatch_.reset();
    }
    Json result = Json::object();
    result["modelId"] = options.model_id;
    result["dimensions"] = width;
    result["vectorCount"] = staged;
    result["memoryCount"] = static_cast<int64_t>(memories.size());
    result["backupPath"] = backup;
    return result;
  } catch (...) {
    // Any failure after staging, including the two verification errors, lands here. The staged
    // pair is removed unless an alias or the metadata made it active, and the error is rethrown.
    delete_staged_unless_active(src_mem, staged_memory, staged_cache);
    throw;
  }
}

// ---- rollback ----

Json QdrantMemoryStore::rollback_embedding_migration(const EmbeddingRollbackOptions& options) {
  // The slot is held for the whole rollback, including a re-embedding through `migrate_locked`,
  // which does not take the slot again.
  MigrationSlot slot;
  std::optional<Json> meta = open_index();
  auto previous_model = text_field(*meta, "previousModelId");
  auto previous_memory = text_field(*meta, "previousMemoryCollection");
  auto previous_cache = text_field(*meta, "previousCacheCollection");
  auto previous_dims = int_field(*meta, "previousDimensions");
  // A missing or zero previous width falls back to `EMBED_DIMS`.
  int64_t previous_width = previous_dims && *previous_dims != 0 ? *previous_dims : EMBED_DIMS;
  if (!previous_memory || previous_memory->empty() || !previous_cache || previous_cache->empty())
    throw std::invalid_argument("no prior embedding index is available for rollback");

  // With a known previous model and an embed function, rollback is a new migration to that model.
  // Fresh staged collections are built from the current memories, and the old pair is left unused.
  if (previous_model && !previous_model->empty() && options.embed)
    return migrate_locked({.model_id = *previous_model,
                           .embed = options.embed,
                           .expected_dimensions = previous_width,
                           .memories = options.memories,
                           .verify_current_memories = options.verify_current_memories});

  // Without re-embedding, the old pair is reused only when the memories still match the signature
  // saved at migration. A memory added, removed or edited since then makes the pairs differ, and
  // rollback is refused.
  const std::string changed =
      "memories changed since migration and the previous model is unavailable to re-embed them";
  auto saved = text_field(*meta, "previousSignature");
  if (!saved || saved->empty()) throw std::invalid_argument(changed);
  Json parsed = parse_json(*saved);  // a saved text that is not JSON fails with the parser's error
  MemorySignature stored;
  // Any entry that is not a pair of texts makes the saved signature unreadable, which is refused
  // like a changed one.
  bool readable = parsed.is_array();
  if (readable)
    for (const auto& pair : parsed) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        readable = false;
        break;
      }
      stored.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  MemorySignature current = memory_signature(options.memories);
  if (!readable || stored != current) throw std::invalid_argument(changed);

  // The current names come from the metadata, falling back to the cached names; they are where the
  // aliases go back to if the write fails.
  std::string current_memory = text_field(*meta, "memoryCollection").value_or(memory_collection());
  std::string current_cache = text_field(*meta, "cacheCollection").value_or(cache_collection());
  {
    std::lock_guard meta_lock(g_meta_mutex);
    auto fresh = read_index_meta();
    // The new values are written over a fresh read, so other keys stored meanwhile, such as
    // "previousSnapshot", are carried over. The swapped values themselves come from the metadata
    // read at the start.
    Json next = fresh ? *fresh : *meta;
    next["modelId"] = meta->contains("previousModelId") ? (*meta)["previousModelId"] : Json(nullptr);
    next["dimensions"] = previous_width;
    next["memoryCollection"] = *previous_memory;
    next["cacheCollection"] = *previous_cache;
    next["previousModelId"] = meta->contains("modelId") ? (*meta)["modelId"] : Json(nullptr);
    next["previousDimensions"] = meta->contains("dimensions") ? (*meta)["dimensions"] : Json(nullptr);
    next["previousMemoryCollection"] =
        meta->contains("memoryCollection") ? (*meta)["memoryCollection"] : Json(nullptr);
    next["previousCacheCollection"] =
        meta->contains("cacheCollection") ? (*meta)["cacheCollection"] : Json(nullptr);
    // The current signature becomes the saved one, so rolling back again to the migrated pair is
    // checked against the memories as they are now.
    next["previousSignature"] = signature_text(current);
    switch_aliases(*previous_memory, *previous_cache);
    try {
      write_index_meta(next);
    } catch (...) {
      // Aliases and metadata must agree: put the aliases back where the metadata still says they are.
      try {
        switch_aliases(current_memory, current_cache);
      } catch (...) {
      }
      throw;
    }
  }
  {
    std::lock_guard lock(mutex_);
    memory_collection_ = *previous_memory;
    cache_collection_ = *previous_cache;
    embedding_dimensions_ = previous_width;
    model_mismatch_.reset();
  }
  // The status reopens the index, so it reports the width and counts of the collections the
  // aliases now name.
  return embedding_index_status();
}

}  // namespace mnemix

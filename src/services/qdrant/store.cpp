// The Qdrant store's client, its collections, aliases and metadata point, and connect.
#include "services/qdrant/store_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "services/litevectors/model_identity.hpp"

namespace mnemix {

namespace qdrant {

namespace store_detail {

// The name goes through path_segment before it is joined to the collections prefix. Alias names
// take the same route, as when describe_vectors is called with an alias.
std::string collection_path(const std::string& name) {
  return "/collections/" + path_segment(name);
}

// Only a string value counts. A null, a number or a missing key gives nullopt, so a metadata point
// whose modelId was written as null reads the same as one with no model recorded.
std::optional<std::string> text_field(const Json& meta, const char* key) {
  if (!meta.is_object() || !meta.contains(key) || !meta[key].is_string()) return std::nullopt;
  return meta[key].get<std::string>();
}

std::optional<int64_t> int_field(const Json& meta, const char* key) {
  if (!meta.is_object() || !meta.contains(key)) return std::nullopt;
  const Json& v = meta[key];
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float() && std::isfinite(v.get<double>()) && std::floor(v.get<double>()) == v.get<double>())
    return static_cast<int64_t>(v.get<double>());
  return std::nullopt;
}

// Unsigned is tested before signed, so ids above the int64 range print exactly. Any id that is
// neither a string nor an integer falls back to its JSON text.
std::string id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return std::to_string(id.get<uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<int64_t>());
  return id.dump();
}

// Throws invalid_argument on the first NaN or infinity, before any request is built. Standard JSON
// has no form for these values.
Json vector_json(const Embedding& v) {
  Json out = Json::array();
  for (double x : v) {
    if (!std::isfinite(x))
      throw std::invalid_argument("embedding vector holds a value that is not a finite number");
    out.push_back(x);
  }
  return out;
}

// A missing key throws QdrantError with status 0. This keeps a malformed answer apart from HTTP
// failures such as the 404 that open_index tests for.
const Json& field(const Json& j, const char* key, const std::string& operation) {
  if (!j.is_object() || !j.contains(key))
    throw QdrantError(0, operation, std::string("the answer has no \"") + key + "\"");
  return j[key];
}

}  // namespace store_detail

namespace {

// Payload indexes for the keys the filters read.
const std::vector<std::pair<const char*, const char*>> MEMORY_INDEXES = {
    {"memory_type", "keyword"}, {"project_id", "keyword"}, {"source_agent", "keyword"}, {"tags", "keyword"},
    {"is_archived", "bool"},    {"importance", "float"},   {"created_at", "datetime"}};

const std::vector<std::pair<const char*, const char*>> CACHE_INDEXES = {
    {"model", "keyword"}, {"context_depth", "integer"}, {"expires_at_ts", "float"}};

}  // namespace

}  // namespace qdrant

// Collections and width start at the base names and EMBED_DIMS. They hold until a connect reads
// the real alias targets, vector width and metadata.
QdrantMemoryStore::QdrantMemoryStore(SettingsPtr settings, std::shared_ptr<QdrantClient> client)
    : settings_(settings_or_default(std::move(settings))),
      given_client_(client),
      client_(std::move(client)),
      memory_collection_(MEMORY_COLLECTION),
      cache_collection_(CACHE_COLLECTION),
      embedding_dimensions_(EMBED_DIMS) {}

QdrantMemoryStore::~QdrantMemoryStore() = default;

// Builds the client lazily under mutex_ and reuses it until close. A caller holds its own
// shared_ptr, so a request in flight keeps its client alive even if close resets client_.
std::shared_ptr<QdrantClient> QdrantMemoryStore::client() {
  std::lock_guard lock(mutex_);
  if (!client_)
    client_ = std::make_shared<QdrantClient>(
        QdrantClientOptions{.url = settings_->qdrant_url,
                            .api_key = settings_->qdrant_api_key,
                            .timeout_seconds = settings_->qdrant_timeout_seconds});
  return client_;
}

// The client is taken out under the lock and closed outside it. Dropping given_client_ as well
// means the next client() call builds a new client from the settings.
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

// Every request passes through client(), so the first request after construction or close builds
// the client.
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

// A non-list answer, or an entry without "name", throws QdrantError with status 0.
std::vector<std::string> QdrantMemoryStore::list_collections() {
  Json r = call("get_collections", "GET", "/collections");
  std::vector<std::string> names;
  const Json& list = field(r, "collections", "get_collections");
  if (!list.is_array()) throw QdrantError(0, "get_collections", "the collections are not a list");
  for (const auto& c : list) names.push_back(field(c, "name", "get_collections").get<std::string>());
  return names;
}

// Every collection made here has one unnamed cosine vector of the given size. Memory indexes win
// if both flags are set; the metadata collection passes neither and gets no indexes.
void QdrantMemoryStore::create_collection(const std::string& name, int64_t dimensions, bool memory_indexes,
                                          bool cache_indexes) {
  call("create_collection", "PUT", collection_path(name),
       Json{{"vectors", Json{{"size", dimensions}, {"distance", "Cosine"}}}});
  if (cache_indexes) {
    std::lock_guard lock(mutex_);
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

QdrantMemoryStore::AliasTargets QdrantMemoryStore::read_aliases() {
  Json r = call("get_aliases", "GET", "/aliases");
  const Json& list = field(r, "aliases", "get_aliases");
  if (!list.is_array()) throw QdrantError(0, "get_aliases", "the aliases are not a list");
  AliasTargets targets;
  for (const auto& a : list) {
    const Json& name = field(a, "alias_name", "get_aliases");
    // Only the two store aliases are kept, and the first entry for each wins. Later duplicates and
    // unrelated aliases are ignored.
    auto* slot = name == MEMORY_ALIAS ? &targets.memory : name == CACHE_ALIAS ? &targets.cache : nullptr;
    if (slot && !*slot) *slot = field(a, "collection_name", "get_aliases").get<std::string>();
  }
  return targets;
}

// The vector parameters of a collection (one unnamed vector, or exactly one named one), and its distance.
Json QdrantMemoryStore::describe_vectors(const std::string& name, std::string* distance) {
  Json r = call("get_collection", "GET", collection_path(name));
  Json params = nullptr;
  if (r.is_object() && r.contains("config") && r["config"].is_object() && r["config"].contains("params") &&
      r["config"]["params"].is_object() && r["config"]["params"].contains("vectors"))
    params = r["config"]["params"]["vectors"];
  // A vectors object without "size" is a map of named vectors. For example, {"dense": {"size":
  // 768}} unwraps to the inner object, while two names throw.
  if (params.is_object() && !params.contains("size")) {
    if (params.size() != 1)
      throw std::invalid_argument("Qdrant collection " + name +
                                  " must have a single unnamed embedding vector");
    params = params.begin().value();
  }
  if (!params.is_object() || !params.contains("size") || !params["size"].is_number_integer())
    throw std::invalid_argument("could not determine embedding dimension for Qdrant collection " + name);
  // Distance is left empty when absent, and callers report that case as "no" distance.
  if (distance)
    *distance = params.contains("distance") && params["distance"].is_string()
                    ? params["distance"].get<std::string>()
                    : "";
  return params;
}

// Fetches the one fixed point without its vector. An empty list means the point was never written,
// and a point without an object payload yields an empty object. A missing collection surfaces as a
// QdrantError that open_index catches.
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

// The metadata collection is one dimension wide, so the point carries a one-element zero vector.
// The whole payload is replaced, and wait=true lets the next read see it.
void QdrantMemoryStore::write_index_meta(const Json& payload) {
  call("upsert", "PUT", collection_path(INDEX_META_COLLECTION) + "/points?wait=true",
       Json{{"points",
             Json::array({Json{
                 {"id", INDEX_META_POINT_ID}, {"vector", Json::array({0.0})}, {"payload", payload}}})}});
}

// The metadata open_index answers is discarded here.
void QdrantMemoryStore::connect() {
  open_index();
}

// Qdrant drops a collection's aliases with the collection, so two aliases on the base collections prove
// that both exist, and a metadata point that can be read proves its collection: against a complete server
// the aliases and the metadata point are all that is read. Only an alias that is missing or points
// elsewhere, or a metadata collection that is gone, costs the listing and the creation of what is missing.
Json QdrantMemoryStore::open_index() {
  client();
  AliasTargets aliases = read_aliases();
  std::optional<Json> meta;
  bool meta_collection = true;
  try {
    meta = read_index_meta();
  } catch (const QdrantError& e) {
    // Only 404 means the metadata collection is gone. Any other failure ends the connect.
    if (e.status != 404) throw;
    meta_collection = false;
  }
  bool repaired = false;
  // Aliases that point at staged collections, as after a migration, still cost a listing on each
  // connect. Nothing is created, though, while all three base collections and both aliases exist.
  if (aliases.memory != MEMORY_COLLECTION || aliases.cache != CACHE_COLLECTION || !meta_collection) {
    auto names = list_collections();
    auto missing = [&](const char* name) {
      return std::find(names.begin(), names.end(), name) == names.end();
    };
    auto incomplete = [&] {
      return missing(MEMORY_COLLECTION) || missing(CACHE_COLLECTION) || missing(INDEX_META_COLLECTION) ||
             !aliases.memory || !aliases.cache;
    };
    if (incomplete()) {
      // Creation is kept to one thread of this process at a time, so two operations meeting the same
      // missing collection do not both create it; the state is read again once the turn has come.
      std::lock_guard repair(repair_mutex_);
      // Re-read inside the lock, because another thread may have finished the repair while this
      // one waited.
      names = list_collections();
      aliases = read_aliases();
      // An alias is made only when absent. An alias already pointing elsewhere is left alone, and
      // fresh collections get the default width of 768.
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
      // Width 1 matches the one-element vector written by write_index_meta.
      if (missing(INDEX_META_COLLECTION)) create_collection(INDEX_META_COLLECTION, 1, false, false);
      repaired = true;
    }
    // A freshly made metadata collection holds no point, so meta stays empty and a first record is
    // written below.
    if (!meta_collection) meta = read_index_meta();
  }
  // An empty alias target falls back to the base name.
  std::string memory_name = aliases.memory && !aliases.memory->empty() ? *aliases.memory : MEMORY_COLLECTION;
  std::string cache_name = aliases.cache && !aliases.cache->empty() ? *aliases.cache : CACHE_COLLECTION;

  // The collection behind the memory alias is described when the alias names another one than last time
  // or something had to be made again; a collection keeps its width and distance while it exists.
  int64_t width;
  bool described;
  {
    std::lock_guard lock(mutex_);
    // A repair forces a new description, since a collection behind the alias may have just been
    // recreated at the default width.
    described = !repaired && described_memory_collection_ == memory_name;
    width = described_width_;
  }
  std::string distance;
  if (!described) {
    // Described through the alias rather than by name, so the check sees what the alias points to
    // now. Failing the distance check leaves the cache fields unchanged, so the next connect
    // describes it again.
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
  // With no metadata point, a first record is written. modelId is recorded only for an explicitly
  // set model and otherwise stays null, which later reads as no recorded model.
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
  // A mismatch needs an explicit model, a non-empty recorded model and no recorded previous memory
  // collection. The two models are compared through embed_model_identity, not as raw text.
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
    // In this file model_mismatch_ is only ever set, never cleared.
    if (mismatch) model_mismatch_ = mismatch;
    // Recorded values win over what was just read. A dimensions of 0 or a missing one keeps the
    // described width, and empty collection names keep the alias targets.
    if (dims && *dims != 0) embedding_dimensions_ = *dims;
    if (meta_memory && !meta_memory->empty()) memory_collection_ = *meta_memory;
    if (meta_cache && !meta_cache->empty()) cache_collection_ = *meta_cache;
    // A cache collection made by create_collection is already marked, so it is not described here.
    if (checked_cache_collection_ != cache_name) check_cache = cache_name;
  }
  // The cache collection's distance is checked once per collection it names.
  if (!check_cache.empty()) {
    // describe_vectors overwrites distance, so the value left from the memory check does not leak
    // into this test.
    describe_vectors(CACHE_ALIAS, &distance);
    if (distance != "Cosine")
      throw std::runtime_error("Qdrant collection " + check_cache + " uses " +
                               (distance.empty() ? "no" : distance) +
                               " distance; Mnemix needs cosine distance");
    std::lock_guard lock(mutex_);
    checked_cache_collection_ = check_cache;
  }
  // Answers the metadata as read. Only the first-write branch above answers what it wrote.
  return *meta;
}

}  // namespace mnemix

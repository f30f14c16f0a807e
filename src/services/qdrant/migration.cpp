// Migration of the Qdrant index to another embedding model, and its rollback.
#include "services/qdrant/store_internal.hpp"

#include <algorithm>
#include <atomic>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "contracts/memory_payload.hpp"

namespace mnemix {

namespace qdrant {

namespace {

// Keeps migrations and rollbacks one at a time in this process.
std::atomic<bool> g_migration_running{false};

// Claims the process-wide flag with an atomic exchange, so a second migration or rollback throws
// `EmbeddingMigrationRunning` while one holds the slot. The destructor frees the flag on every
// exit, including exceptions, and is not reached when the constructor throws.
class MigrationSlot {
 public:
  MigrationSlot() {
    if (g_migration_running.exchange(true)) throw EmbeddingMigrationRunning();
  }
  ~MigrationSlot() { g_migration_running = false; }
  MigrationSlot(const MigrationSlot&) = delete;
  MigrationSlot& operator=(const MigrationSlot&) = delete;
};

}  // namespace

// Pairs each id with its content hash and sorts them, so the input order does not matter: [(b,
// h2), (a, h1)] and [(a, h1), (b, h2)] give the same signature. An added, removed or edited memory
// changes it.
MemorySignature memory_signature(const std::vector<StoredMemoryRecord>& memories) {
  MemorySignature sig;
  sig.reserve(memories.size());
  for (const auto& m : memories) sig.emplace_back(m.id, m.content_hash);
  std::sort(sig.begin(), sig.end());
  return sig;
}

// Writes the signature as compact JSON [[id, hash], ...]; rollback parses this text back and
// compares it pair by pair.
std::string signature_text(const MemorySignature& signature) {
  Json arr = Json::array();
  for (const auto& [id, hash] : signature) arr.push_back(Json::array({id, hash}));
  return dump_json_compact(arr);
}

}  // namespace qdrant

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

// Pages through the whole collection with payloads but without vectors, starting from a null
// offset, until Qdrant gives no `next_page_offset` or a null one.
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

// Sends all four alias actions in one request, moving both aliases to the new targets together.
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

// Removes the staged collections after a failed migration, but only while the metadata still names
// the source memory collection; missing or empty metadata, or metadata naming another collection,
// deletes nothing.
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
  // Example: if switching back failed and the memory alias still names `staged_memory`, that
  // collection is kept, while `staged_cache` is deleted when neither alias names it.
  if (mem_target != staged_memory && cache_target != staged_memory)
    call("delete_collection", "DELETE", collection_path(staged_memory));
  if (mem_target != staged_cache && cache_target != staged_cache)
    call("delete_collection", "DELETE", collection_path(staged_cache));
}

// The model id is checked before the slot is claimed, so an empty id fails without blocking
// others; `migrate_locked` checks again because rollback calls it directly.
Json QdrantMemoryStore::migrate_embedding_index(const EmbeddingMigrationOptions& options) {
  if (strip_whitespace(options.model_id).empty())
    throw std::invalid_argument("target embedding model id is required");
  MigrationSlot slot;
  return migrate_locked(options);
}

// Order of work: snapshot the source, embed the first memory to learn the width, create the staged
// pair, copy payloads, embed and upsert, verify count and signature, switch aliases and metadata,
// then update this object's state. Any failure after the staged pair exists goes through the
// clean-up below.
Json QdrantMemoryStore::migrate_locked(const EmbeddingMigrationOptions& options) {
  if (strip_whitespace(options.model_id).empty())
    throw std::invalid_argument("target embedding model id is required");
  if (!options.embed) throw std::invalid_argument("an embed function is required");
  std::optional<Json> meta = open_index();
  auto source_memory = text_field(*meta, "memoryCollection");
  auto source_cache = text_field(*meta, "cacheCollection");
  if (!meta->contains("memoryCollection") || !meta->contains("cacheCollection"))
    throw std::out_of_range("the index metadata has no memoryCollection or cacheCollection");
  // When a collection field is not readable as text, its raw JSON dump is used as the name.
  std::string src_mem = source_memory.value_or((*meta)["memoryCollection"].dump());
  std::string src_cache = source_cache.value_or((*meta)["cacheCollection"].dump());

  std::string backup = snapshot_before_migration(src_mem, src_cache);
  const auto& memories = options.memories;
  MemorySignature signature = memory_signature(memories);

  std::optional<Embedding> first;
  if (!memories.empty()) first = options.embed(memories.front().content);
  // Width comes from the first embedding; with no memories, from a non-zero `expected_dimensions`;
  // otherwise from the current index width.
  int64_t width;
  if (first)
    width = static_cast<int64_t>(first->size());
  else if (options.expected_dimensions && *options.expected_dimensions != 0)
    width = *options.expected_dimensions;
  else
    width = embedding_dimensions();
  if (width < 1 || width > MAX_EMBED_DIMS)
    throw std::invalid_argument("target embedding model returned unsupported vector width " +
                                std::to_string(width));
  // A declared width must match what the model returned: expected 768 with a first embedding of
  // 1024 components throws before any collection is created.
  if (options.expected_dimensions && *options.expected_dimensions != width)
    throw std::invalid_argument("target model metadata declares " +
                                std::to_string(*options.expected_dimensions) + " dimensions but returned " +
                                std::to_string(width));

  // The dashes are removed so both staged names share one suffix, such as the memory collection
  // name plus "_" plus 32 hex characters.
  std::string suffix = uuid4();
  std::erase(suffix, '-');
  const std::string staged_memory = std::string(MEMORY_COLLECTION) + "_" + suffix;
  const std::string staged_cache = std::string(CACHE_COLLECTION) + "_" + suffix;
  create_collection(staged_memory, width, true, false);
  create_collection(staged_cache, width, false, true);

  // Everything after the staged collections exist runs inside this block, so any failure reaches
  // `delete_staged_unless_active`.
  try {
    std::map<std::string, Json> payloads;
    // Source payloads are kept by point id so each memory's existing payload is copied as it is; a
    // memory with no source point gets a payload built from its record.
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
      // The first memory reuses the embedding already computed for the width instead of embedding
      // it twice.
      Embedding vector = i == 0 ? *first : options.embed(record.content);
      if (static_cast<int64_t>(vector.size()) != width)
        throw std::invalid_argument("target model returned " + std::to_string(vector.size()) +
                                    " dimensions; expected " + std::to_string(width));
      auto it = payloads.find(record.id);
      Json payload = it != payloads.end() ? it->second : memory_vector_payload(record, record.is_archived);
      batch.push_back(Json{{"id", record.id}, {"vector", vector_json(vector)}, {"payload", payload}});
      // Points are sent in batches of `UPSERT_BATCH`, and the remainder is sent after the loop.
      if (batch.size() == UPSERT_BATCH) flush();
    }
    if (!batch.empty()) flush();

    Json counted =
        call("count", "POST", collection_path(staged_memory) + "/points/count", Json{{"exact", true}});
    int64_t staged = field(counted, "count", "count").get<int64_t>();
    // The staged collection must hold exactly one point per memory; a shortfall aborts the run
    // before the aliases move.
    if (staged != static_cast<int64_t>(memories.size()))
      throw std::runtime_error("Qdrant reindex verification failed: staged " + std::to_string(staged) +
                               " of " + std::to_string(memories.size()) + " memories");
    // The optional callback re-reads the memories; a different signature means memories were
    // added, removed or edited during the reindex, and the aliases have not moved yet.
    if (options.verify_current_memories && memory_signature(options.verify_current_memories()) != signature)
      throw std::runtime_error(
          "memories changed during reindex; the original index is still active, retry migration");

    // The new metadata keeps the previous model, width, collections, signature and snapshot so a
    // rollback can find its way back.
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
      // Under the metadata lock the aliases move first; if writing the metadata then fails, a
      // best-effort switch back is tried and the error is rethrown into the clean-up.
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
      // This object's collection names and width change only after both aliases and metadata
      // succeeded, and the recorded model mismatch is cleared.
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
    delete_staged_unless_active(src_mem, staged_memory, staged_cache);
    throw;
  }
}

// Two paths: with a previous model id and an embed function, the memories are re-embedded into a
// new staged pair at the previous width. Otherwise the aliases go back to the previous
// collections, but only when the memories still match the signature saved at migration.
Json QdrantMemoryStore::rollback_embedding_migration(const EmbeddingRollbackOptions& options) {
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

  if (previous_model && !previous_model->empty() && options.embed)
    return migrate_locked({.model_id = *previous_model,
                           .embed = options.embed,
                           .expected_dimensions = previous_width,
                           .memories = options.memories,
                           .verify_current_memories = options.verify_current_memories});

  const std::string changed =
      "memories changed since migration and the previous model is unavailable to re-embed them";
  // Without a saved signature there is no way to show the memories are unchanged, so the rollback
  // is refused.
  auto saved = text_field(*meta, "previousSignature");
  if (!saved || saved->empty()) throw std::invalid_argument(changed);
  Json parsed = parse_json(*saved);  // a saved text that is not JSON fails with the parser's error
  MemorySignature stored;
  bool readable = parsed.is_array();
  if (readable)
    for (const auto& pair : parsed) {
      // Any element that is not a pair of two texts makes the saved signature unreadable, which is
      // handled like a changed one.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        readable = false;
        break;
      }
      stored.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  MemorySignature current = memory_signature(options.memories);
  // The saved text came from a sorted signature, so it compares directly with the sorted current
  // one; for example, one edited memory changes its content hash and refuses the rollback.
  if (!readable || stored != current) throw std::invalid_argument(changed);

  // When the metadata does not give the current names as text, this object's own collection names
  // are used for putting the aliases back.
  std::string current_memory = text_field(*meta, "memoryCollection").value_or(memory_collection());
  std::string current_cache = text_field(*meta, "cacheCollection").value_or(cache_collection());
  {
    std::lock_guard meta_lock(g_meta_mutex);
    // The metadata is re-read under the lock so other keys written since `open_index` are kept;
    // current and previous fields are swapped, so a second rollback would lead back again.
    auto fresh = read_index_meta();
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
    next["previousSignature"] = signature_text(current);
    // As in migration, the aliases move before the metadata is written.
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
    // This object's state follows only after aliases and metadata both succeeded.
    std::lock_guard lock(mutex_);
    memory_collection_ = *previous_memory;
    cache_collection_ = *previous_cache;
    embedding_dimensions_ = previous_width;
    model_mismatch_.reset();
  }
  return embedding_index_status();
}

}  // namespace mnemix

// The Qdrant store's model guard: the embedding model the index was built with, and its status.
#include "services/qdrant/store_internal.hpp"

#include <atomic>
#include <cmath>

#include "common/errors.hpp"
#include "services/litevectors/model_identity.hpp"

namespace mnemix {

// Returns a copy of the stored message, taken under `mutex_`. An empty optional means no mismatch
// is recorded, or that the last observation, first recording, migration or rollback cleared it.
std::optional<std::string> QdrantMemoryStore::model_mismatch() const {
  std::lock_guard lock(mutex_);
  return model_mismatch_;
}

// Called before vectors are written or searched. A stored message that is empty text is treated
// the same as no message at all.
void QdrantMemoryStore::require_same_model() {
  std::lock_guard lock(mutex_);
  if (model_mismatch_ && !model_mismatch_->empty()) throw EmbedModelMismatch(*model_mismatch_);
}

// The width is copied under the lock and the lock is released before checking, so the exception
// text is built without holding `mutex_`. A vector of the right size that holds one NaN or
// infinity is still refused.
void QdrantMemoryStore::validate_vector(const Embedding& vector) {
  int64_t width;
  {
    std::lock_guard lock(mutex_);
    width = embedding_dimensions_;
  }
  if (static_cast<int64_t>(vector.size()) != width)
    throw std::invalid_argument("embedding vector has " + std::to_string(vector.size()) +
                                " dimensions; index expects " + std::to_string(width));
  for (double x : vector)
    if (!std::isfinite(x))
      throw std::invalid_argument("embedding vector holds a value that is not a finite number");
}

// Calls `open_index` each time, so the answer reflects the metadata point on the server. An
// absent, non-text or empty "modelId" all give nullopt.
std::optional<std::string> QdrantMemoryStore::recorded_embed_model() {
  auto v = text_field(open_index(), "modelId");
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// Both counts come from one exact count of the points behind the memory alias. Rollback is offered
// only when the metadata names a non-empty previous memory collection.
Json QdrantMemoryStore::embedding_index_status() {
  std::optional<Json> meta = open_index();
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
  // A model is recorded only while none is stored. The point is read again under `g_meta_mutex`,
  // so when two threads both saw no model, the second finds the first one's entry and falls
  // through to the comparison instead of overwriting it.
  if (!recorded || recorded->empty()) {
    std::lock_guard meta_lock(g_meta_mutex);
    auto fresh = read_index_meta();
    // `open_index` writes the metadata point when it is absent, so a point missing here is treated
    // as impossible.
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
  // Ids are compared through `embed_model_identity`, not as raw text, so two ids with the same
  // identity count as the same model.
  if (embed_model_identity(*recorded) != embed_model_identity(model_id)) {
    std::string message = "Mnemix's memories were embedded with '" + *recorded +
                          "', but Loomwright's embedding model is now '" + model_id +
                          "'. Set Loomwright's Embedding default back to '" + *recorded +
                          "' or explicitly re-embed the index.";
    {
      std::lock_guard lock(mutex_);
      // Stored before throwing, so later `require_same_model` calls refuse writes and searches
      // until a matching model is observed.
      model_mismatch_ = message;
    }
    throw EmbedModelMismatch(message);
  }
  std::lock_guard lock(mutex_);
  model_mismatch_.reset();
}

}  // namespace mnemix

// The SQLite vector store's model guard: the embedding model the index was built with, and its status.
#include "services/litevectors/store_internal.hpp"

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "common/sqlite_pool.hpp"

namespace mnemix {

namespace {

Json opt_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::optional<std::string> SqliteVectorStore::pending_model_refusal() const {
  std::shared_lock hold(state_);
  return model_mismatch_;
}

void SqliteVectorStore::require_same_model() const {
  if (model_mismatch_ && !model_mismatch_->empty()) throw EmbedModelMismatch(*model_mismatch_);
}

std::optional<std::string> SqliteVectorStore::recorded_embed_model() {
  auto read = reader();
  return read_recorded_model(read.db());
}

Json SqliteVectorStore::index_status(Database& db) const {
  int64_t vectors = count_rows(db, memory_table_);
  int64_t memories = litestore::count_memories(db);
  auto model = read_recorded_model(db);
  auto previous_table = read_meta(db, "previous_memory_table");
  auto previous_model = read_meta(db, "previous_embed_model");
  Json status = Json::object();
  status["modelId"] = opt_text(model);
  status["dimensions"] = embedding_dimensions_;
  status["vectorCount"] = vectors;
  status["memoryCount"] = memories;
  status["canRollback"] = previous_table && !previous_table->empty();
  status["rollbackModelId"] = opt_text(previous_model);
  return status;
}

Json SqliteVectorStore::embedding_index_status() {
  auto read = reader();
  return index_status(read.db());
}

void SqliteVectorStore::observe_embed_model(const std::string& model_id) {
  // Every embedding reports its model. The usual answer (the recorded model, nothing refused) takes neither
  // the write connection nor the write lock: a report of the model already confirmed since the index last
  // changed is answered from memory, any other one is read on a pooled connection (a read after another
  // connection's commit starts from an empty page cache).
  if (open_.load()) {
    std::shared_lock hold(state_);
    if (db_ && !model_mismatch_) {
      std::lock_guard confirmed(confirmed_mutex_);
      if (!confirmed_model_.empty() && confirmed_model_ == model_id) return;
    }
  }
  {
    auto read = reader();
    auto recorded = read_recorded_model(read.db());
    if (recorded && !model_mismatch_ && embed_model_identity(*recorded) == embed_model_identity(model_id)) {
      // Still under the shared hold, so no table switch can come between the read and this.
      std::lock_guard confirmed(confirmed_mutex_);
      confirmed_model_ = model_id;
      return;
    }
  }
  std::lock_guard lock(mutex_);
  Database& db = open_locked();
  auto recorded = read_recorded_model(db);
  if (!recorded) {
    db.execute(std::string("INSERT OR IGNORE INTO ") + META_TABLE + "(key, value) VALUES ('embed_model', ?)",
               model_id);
    recorded = read_recorded_model(db);
  }
  std::unique_lock exclusive(state_);
  std::lock_guard confirmed(confirmed_mutex_);
  if (recorded && embed_model_identity(*recorded) != embed_model_identity(model_id)) {
    model_mismatch_ = observed_model_refusal(*recorded, model_id);
    confirmed_model_.clear();
    throw EmbedModelMismatch(*model_mismatch_);
  }
  model_mismatch_.reset();
  confirmed_model_ = recorded ? model_id : "";
}

}  // namespace mnemix

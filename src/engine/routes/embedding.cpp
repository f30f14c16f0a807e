// The embedding index: its status, a migration to another embedding model, and the rollback to the index from
// before the last migration. Migrations answer when they are done; one runs at a time.
#include <mutex>

#include "common/errors.hpp"
#include "contracts/memory_store.hpp"
#include "contracts/vector_store.hpp"
#include "engine/engine.hpp"
#include "engine/http/args.hpp"
#include "engine/routes/routes.hpp"
#include "services/embedder/loomwright_client.hpp"

namespace mnemix::engine {

namespace {

std::mutex g_embedding_job;

const char* const kNoPriorIndex = "no prior embedding index is available for rollback";
const char* const kChangedSinceMigration =
    "memories changed since migration and the previous model is unavailable to re-embed them";
const char* const kChangedDuringReindex =
    "memories changed during reindex; the original index is still active, retry migration";

// Every memory, archived ones included. The SQLite store reads its own tables, so the embedded mode skips it.
std::vector<StoredMemoryRecord> all_memories(Engine& e) {
  std::vector<StoredMemoryRecord> out;
  if (!e.container_mode()) return out;
  auto seq =
      e.memory_store->iter_memories(ExportScope{.memories = true, .projects = false, .audit_runs = false});
  while (auto m = seq->next()) out.push_back(std::move(*m));
  return out;
}

EmbedFn embed_with(Engine& e, const std::string& model_id) {
  auto client = e.model_client;
  return [client, model_id](const std::string& text) { return client->embed_with_model(model_id, text); };
}

// Runs a migration or rollback with the statuses callers expect of its refusals.
template <class Fn>
http::HttpResponse run_job(Fn&& job) {
  std::unique_lock lock(g_embedding_job, std::try_to_lock);
  if (!lock.owns_lock()) throw http::HttpError(409, EmbeddingMigrationRunning().what());
  try {
    return http::json_answer(200, job());
  } catch (const EmbeddingMigrationRunning& e) {
    throw http::HttpError(409, e.what());
  } catch (const std::invalid_argument& e) {
    std::string message = e.what();
    throw http::HttpError(message == kNoPriorIndex || message == kChangedSinceMigration ? 409 : 400, message);
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()) == kChangedDuringReindex) throw http::HttpError(409, e.what());
    throw;
  }
}

}  // namespace

void embedding_routes(http::RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  routes.get("/api/v1/embedding/status", [e](const http::HttpRequest&) {
    Json status = e->vector_store->embedding_index_status();
    // Memories rows that cannot be read as records, which no recall or listing gives back.
    status["unreadableMemoryCount"] = e->memory_store->count_unreadable_memories();
    return http::json_answer(200, status);
  });

  routes.post("/api/v1/embedding/migrate", http::BodyKind::Json, [e](const http::HttpRequest& req) {
    std::string model_id = http::require_text(req.json, "model_id");
    std::optional<int64_t> expected;
    if (req.json.contains("expected_dimensions") && !req.json["expected_dimensions"].is_null())
      expected = http::int_field(req.json, "expected_dimensions", 0, 1, 16384);
    return run_job([&] {
      auto memories = all_memories(*e);
      Json result;
      try {
        result = e->vector_store->migrate_embedding_index(
            {.model_id = model_id,
             .embed = embed_with(*e, model_id),
             .expected_dimensions = expected,
             .memories = std::move(memories),
             .verify_current_memories = [e] { return all_memories(*e); }});
      } catch (const LoomwrightStatusError& refused) {
        // Loomwright answers, but not for this model (unknown, or no embedding model): the id is wrong.
        if (refused.status != 400 && refused.status != 404 && refused.status != 422) throw;
        throw http::BadRequestError("'model_id' was refused by Loomwright: " + refused.detail);
      }
      e->model_client->clear_embedding_cache();
      return result;
    });
  });

  routes.post("/api/v1/embedding/rollback", http::BodyKind::OptionalJson, [e](const http::HttpRequest& req) {
    bool reembed = http::bool_field(req.json, "reembed").value_or(false);
    return run_job([&] {
      EmbedFn embed = nullptr;
      if (reembed) {
        Json status = e->vector_store->embedding_index_status();
        if (status["rollbackModelId"].is_string())
          embed = embed_with(*e, status["rollbackModelId"].get<std::string>());
      }
      Json result = e->vector_store->rollback_embedding_migration(
          {.embed = embed, .memories = all_memories(*e), .verify_current_memories = [e] {
             return all_memories(*e);
           }});
      e->model_client->clear_embedding_cache();
      return result;
    });
  });
}

}  // namespace mnemix::engine

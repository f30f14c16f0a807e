// The engine's top room: builds every component once, in the order they depend on each other, and hands each
// the stores, model client, bus and caches it works on; starts and stops them through the steps
// (engine_steps.cpp); and answers the few questions that need the whole engine: the backing services' health,
// whether the event queue is full, and errors told without the credentials of the configured services.
#include "engine/engine.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "consumers/cacheprobe/cacheprobe.hpp"
#include "consumers/extract/extract_consumer.hpp"
#include "consumers/ingest/memory_ingest.hpp"
#include "contracts/bus.hpp"
#include "contracts/memory_store.hpp"
#include "contracts/model_client.hpp"
#include "contracts/vector_store.hpp"
#include "engine/backend.hpp"
#include "engine/housekeeping.hpp"
#include "engine/vector_repair.hpp"
#include "engine/workspaces.hpp"
#include "host/tasks.hpp"
#include "services/backup/backup_service.hpp"
#include "services/cache/cache_service.hpp"
#include "services/cache/runtime_store.hpp"
#include "services/conflict/conflict_resolver.hpp"
#include "services/embedder/loomwright_client.hpp"
#include "services/extractor/conversation_extractor.hpp"
#include "services/hotcache/hotcache.hpp"
#include "services/leasebook/leasebook.hpp"
#include "services/linkroll/discovery.hpp"
#include "services/linkroll/linkroll.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "services/localbus/in_process_bus.hpp"
#include "services/natsbus/nats_bus.hpp"
#include "services/postgres/errors.hpp"
#include "services/postgres/postgres_store.hpp"
#include "services/qdrant/errors.hpp"
#include "services/qdrant/qdrant_store.hpp"
#include "services/query/query_service.hpp"
#include "services/reasoning/reasoning_service.hpp"
#include "services/redis/redis_hotcache.hpp"

namespace mnemix::engine {
namespace {

// The crash tests' switches, read from the environment; unset in a normal run, where both hooks stay empty.
//
// MNEMIX_TEST_EXIT_BETWEEN_VECTOR_AND_ROW=1 ends the process right after a new memory's vector is
// committed, before its row is written, as a kill at that moment would.
std::function<void()> crash_between_vector_and_row() {
  const char* flag = std::getenv("MNEMIX_TEST_EXIT_BETWEEN_VECTOR_AND_ROW");
  if (!flag || std::string_view(flag) != "1") return nullptr;
  return [] { std::_Exit(137); };
}

// MNEMIX_TEST_STOP_AFTER_IMPORT_VECTORS=N stops the process (SIGSTOP) once, when an import has written N
// vectors, so that a test can kill it at exactly that point.
std::function<void(int64_t)> stop_after_import_vectors() {
  const char* text = std::getenv("MNEMIX_TEST_STOP_AFTER_IMPORT_VECTORS");
  const long long n = text ? std::atoll(text) : 0;
  if (n <= 0) return nullptr;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  return [n, fired](int64_t written) {
    if (written >= n && !fired->exchange(true)) ::raise(SIGSTOP);
  };
}

}  // namespace
// Components in the order they depend on each other: stores, model client, bus, recent-memory cache, then the
// services and consumers that are handed them.
Engine::Engine(SettingsPtr settings_in) : settings(settings_or_default(std::move(settings_in))) {
  check_backend_settings(*settings);
  container_ = is_container_mode(*settings);
  // Nothing here touches the data directory: the first start-up step locks it before anything else does.
  std::shared_ptr<SqliteMemoryStore> sqlite_store;
  std::shared_ptr<SqliteVectorStore> sqlite_vectors;
  if (container_) {
    memory_store = std::make_shared<PostgresMemoryStore>(settings);
    vector_store = std::make_shared<QdrantMemoryStore>(settings);
    // A memory-write event that meets PostgreSQL or Qdrant away is delivered again later, like one that meets
    // the model service away, rather than dropped with the memory it carries.
    nats_bus = std::make_shared<NatsBus>(
        NatsBusOptions{.url = settings->nats_url,
                       .retry_later =
                           [](const std::exception& e) {
                             return dynamic_cast<const postgres::PostgresConnectionError*>(&e) != nullptr ||
                                    dynamic_cast<const qdrant::QdrantUnavailableError*>(&e) != nullptr;
                           }},
        settings);
    bus = nats_bus;
  } else {
    sqlite_store = std::make_shared<SqliteMemoryStore>(settings);
    sqlite_vectors = std::make_shared<SqliteVectorStore>(settings);
    memory_store = sqlite_store;
    vector_store = sqlite_vectors;
    local_bus = std::make_shared<InProcessBus>(settings);
    bus = local_bus;
  }
  model_client = get_llm_client(settings);
  // Every fresh embedding reports its model to the vector store, which refuses a model it did not record.
  auto last_model = std::make_shared<std::pair<std::mutex, std::string>>();
  model_client->set_model_observer([vectors = vector_store, last_model](const std::string& model_id) {
    {
      std::lock_guard lock(last_model->first);
      last_model->second = model_id;
    }
    vectors->observe_embed_model(model_id);
  });
  if (settings->redis_url.empty())
    recent_cache = std::make_shared<InProcessHotcache>(settings);
  else
    recent_cache = std::make_shared<RedisHotcache>(settings);

  // A model that changes its width under the same id would reach the index with vectors it cannot compare;
  // every embedding is measured against the index first.
  EmbedFn embed = [client = model_client.get(), vectors = vector_store, last_model](const std::string& text) {
    Embedding vector = client->embed(text);
    const int64_t width = vectors->memory_embedding_width();
    if (static_cast<int64_t>(vector.size()) != width) {
      // Refused here, the vector must not answer this text again once the model service is right again.
      client->forget_embedding(text);
      std::string model;
      {
        std::lock_guard lock(last_model->first);
        model =
            last_model->second.empty() ? "the embedding model" : "the embedding model " + last_model->second;
      }
      throw EmbeddingWidthMismatch(model + " answered vectors of " + std::to_string(vector.size()) +
                                   " components, but the memory index holds " + std::to_string(width) +
                                   "; migrate the index to them with POST /api/v1/embedding/migrate "
                                   "(model_id and expected_dimensions " +
                                   std::to_string(vector.size()) + ") before writing");
    }
    return vector;
  };
  query = std::make_shared<MemoryQueryService>(MemoryQueryService::Options{
      .memory_store = memory_store.get(), .vector_store = vector_store.get(), .embed_query = embed});

  conflict_resolver = std::make_shared<conflict::ConflictResolver>(conflict::ConflictResolverOptions{
      .generate_text = generate_fn_of(*model_client), .settings = settings});
  ingest = std::make_shared<MemoryIngestConsumer>(MemoryIngestOptions{
      .memory_store = memory_store,
      .vector_store = vector_store,
      .cache_store = recent_cache,
      .embed_text = embed,
      .settings = settings,
      .conflict_resolver = conflict_resolver,
      .publish_conflict_event = conflict_publisher(bus->publisher()),
      // Empty unless a crash test asks for the process to end between a write's vector and its row.
      .between_vector_and_row = crash_between_vector_and_row(),
  });
  // The repair's start-up pass walks the SQLite vector table (Qdrant's points are restored by the next write
  // of the text); in both modes it gives their vector to the memories that a writer stored without one.
  vector_repair = std::make_shared<VectorRepair>(sqlite_store, sqlite_vectors, ingest);

  extractor = std::make_shared<ConversationExtractor>(
      ConversationExtractorOptions{.ollama_client = model_client, .settings = settings});
  extract = std::make_shared<ExtractConsumer>(
      ExtractConsumerOptions{.extractor = extractor, .publish = bus->publisher()});

  cache_runtime_store = std::make_shared<SemanticCacheRuntimeStore>(
      SemanticCacheRuntimeStoreOptions{.metadata_store = memory_store, .vector_store = vector_store});
  cache_service = std::make_shared<CacheService>(
      CacheServiceOptions{.cache_store = cache_runtime_store, .embed_query = embed, .settings = settings});
  cacheprobe = std::make_shared<CacheprobeConsumer>(
      CacheprobeConsumerOptions{.cache_service = cache_service, .publish = bus->publisher()});

  peer_registry = std::make_shared<LinkrollStore>(settings);
  peer_discovery = std::make_shared<DiscoveryRunner>(peer_registry);
  leases = std::make_shared<SessionLeaseStore>();

  backup = std::make_shared<backup::BackupService>(
      memory_store, vector_store,
      backup::BackupServiceOptions{.temp_dir = backup::backup_temp_dir(settings->data_dir),
                                   .max_archive_bytes = backup::max_archive_bytes_from_env(),
                                   // Empty unless a crash test asks to stop the import midway.
                                   .after_vector_batch = stop_after_import_vectors()});
  workspaces = std::make_shared<Workspaces>(memory_store, bus->publisher(), settings->watch_paths);
  housekeeping = std::make_shared<Housekeeping>(
      HousekeepingOptions{.memory_store = memory_store,
                          .vector_store = vector_store,
                          .embed_query = embed,
                          .embedded = settings->backend == "embedded",
                          .sqlite_db_path = settings->sqlite_db_path,
                          .on_archived = [ingest = ingest](const auto& m) { ingest->forget_recent(m); }});
  // The model service routes only the task ids it knows; reasoning asks under the summary task.
  reasoning = std::make_shared<ReasoningService>(
      memory_store, vector_store, model_client, TASK_CONTEXT_SUMMARY, embed, [] { return uuid4(); },
      ReasoningOptions{.note_missing_vector = note_missing_vector()});
}

Engine::~Engine() {
  try {
    stop();
  } catch (...) {
  }
}

void Engine::start() {
  if (started_) return;
  started_ = true;
  add_engine_steps(steps_, *this);
  steps_.start_all();
}

void Engine::request_stop() {
  stop_source.request_stop();
  if (model_client) model_client->cancel_requests();
}

void Engine::stop() {
  if (stopped_) return;
  stopped_ = true;
  request_stop();
  steps_.stop_all();
  if (recent_cache) recent_cache->close();
  if (model_client) model_client->close();
  if (vector_store) vector_store->close();
  if (memory_store) memory_store->close();
  if (peer_discovery) peer_discovery->wait();
  if (peer_registry) peer_registry->close();
  // With every connection of the engine closed, the log can be emptied completely; by an engine that took the
  // database's lock only (one that stopped before, beside another engine or a log that is not the database's
  // own, leaves the files as they are).
  if (housekeeping && (container_mode() || database_lock.held())) housekeeping->final_checkpoint();
  // Last: no other engine may open the database while this one still writes it, and closing the database
  // lock's descriptor earlier would drop SQLite's own locks on the file.
  database_lock.release();
  data_dir_lock.release();
}

std::function<void(const StoredMemoryRecord&)> Engine::note_missing_vector() const {
  return [repair = vector_repair](const StoredMemoryRecord& memory) { repair->note(memory); };
}

IngestResult Engine::write_memory(const MnemixEventModel& event) {
  return ingest->process_event(event);
}

void Engine::publish(const std::string& subject, const MnemixEventModel& event) {
  bus->publish_event(subject, event);
}

size_t Engine::pending_deliveries() const {
  return local_bus ? local_bus->pending_deliveries() : 0;
}

bool Engine::event_queue_full(const MnemixEventModel& event) const {
  if (!local_bus) return false;
  if (local_bus->pending_deliveries() > MAX_WAITING_DELIVERIES) return true;
  size_t held = local_bus->pending_bytes();
  if (held == 0) return false;
  uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(settings->event_queue_max_bytes, 0));
  return held + InProcessBus::event_bytes(event) > limit;
}

std::string Engine::without_credentials(std::string text) const {
  std::vector<std::string> secrets = {settings->database_url, settings->qdrant_url, settings->redis_url,
                                      settings->nats_url, settings->qdrant_api_key};
  if (!settings->redis_url.empty()) {
    try {
      if (auto password = redis::parse_redis_url(settings->redis_url).password) secrets.push_back(*password);
    } catch (const std::exception&) {
    }
  }
  for (const auto& secret : secrets) {
    if (secret.size() < 4) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "[removed]");
  }
  // One line, short: a reason, not a report.
  if (size_t nl = text.find_first_of("\r\n"); nl != std::string::npos) text.resize(nl);
  if (code_point_count(text) > 200) text = std::string(cut_code_points(text, 200)) + "...";
  return text;
}

std::vector<ServiceState> Engine::check_services() {
  std::vector<ServiceState> out;
  auto check = [&](const char* name, const std::function<bool()>& probe, const char* refused) {
    ServiceState state{.name = name};
    try {
      state.ok = probe();
      if (!state.ok) state.error = refused;
    } catch (const std::exception& e) {
      state.error = without_credentials(e.what());
      if (state.error.empty()) state.error = refused;
    }
    out.push_back(std::move(state));
  };
  if (container_) {
    check(
        "postgres", [&] { return memory_store->count_active_memories() >= 0; }, "no answer");
    check(
        "qdrant", [&] { return vector_store->count_vectors() >= 0; }, "no answer");
  } else {
    check(
        "sqlite", [&] { return memory_store->count_active_memories() >= 0; }, "no answer");
  }
  if (!settings->redis_url.empty())
    check(
        "redis", [&] { return recent_cache->ping(); }, "no answer to PING");
  if (nats_bus)
    check(
        "nats", [&] { return nats_bus->connected(); }, "not connected");
  return out;
}

}  // namespace mnemix::engine

#pragma once
// The engine: builds one memory store, one vector store, one model client, one bus and one recent-memory
// cache (the SQLite pair and the in-process bus, or PostgreSQL, Qdrant, Redis and NATS in the container
// mode), hands them to the services by constructor, and runs the start-up and shutdown steps
// (engine_steps.cpp). Everything else holds them through their contracts.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/data_dir_lock.hpp"
#include "engine/steps.hpp"
#include "engine/token.hpp"
#include "host/records.hpp"
#include "host/settings.hpp"

namespace mnemix {
class MemoryStoreContract;
class VectorStoreContract;
class LoomwrightClient;
class Bus;
class InProcessBus;
class NatsBus;
class RecentMemoryCache;
class MemoryQueryService;
class MemoryIngestConsumer;
class ConversationExtractor;
class ExtractConsumer;
class CacheService;
class SemanticCacheRuntimeStore;
class CacheprobeConsumer;
class LinkrollStore;
class DiscoveryRunner;
class SessionLeaseStore;
class ReasoningService;
namespace conflict {
class ConflictResolver;
}
namespace backup {
class BackupService;
}
}  // namespace mnemix

namespace mnemix::engine {

class Housekeeping;
class VectorRepair;
class Workspaces;

// One backing service as GET /api/v1/services reports it.
struct ServiceState {
  std::string name;
  bool ok = false;
  std::string error;  // a short reason when not ok; never a URL or a credential
};

class Engine {
 public:
  // Builds every component; opens nothing (stores open on first use). Throws BackendSettingsError
  // (engine/backend.hpp) for settings the mode cannot start with.
  explicit Engine(SettingsPtr settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs the start-up steps in order; a required step's failure is rethrown after the others are stopped.
  void start();
  // Stops the steps in reverse, then closes the caches and stores, then checkpoints the database once more.
  // Safe to call twice.
  void stop();

  // One memory write, answered with its outcome.
  IngestResult write_memory(const MnemixEventModel& event);
  // Hands a memory that a writer stored without its vector to the repair, which gives it one once the model
  // service answers.
  std::function<void(const StoredMemoryRecord&)> note_missing_vector() const;
  // Hands an event to the bus.
  void publish(const std::string& subject, const MnemixEventModel& event);
  // Deliveries the in-process bus still has to run (0 with a bus that stores its events).
  size_t pending_deliveries() const;
  // True when the in-process bus should take no more events now: more than MAX_WAITING_DELIVERIES wait, or
  // `event` would take what the waiting deliveries hold past event_queue_max_bytes (an event alone in the
  // queue is taken whatever its size). Never with a bus that stores its events.
  bool event_queue_full(const MnemixEventModel& event) const;
  static constexpr size_t MAX_WAITING_DELIVERIES = 1000;
  // Asks each backing service of the mode whether it answers: sqlite (and redis when set) in the embedded
  // mode; postgres, qdrant, redis and nats in the container mode.
  std::vector<ServiceState> check_services();
  // True in the container mode.
  bool container_mode() const { return container_; }

  const SettingsPtr settings;
  std::shared_ptr<MemoryStoreContract> memory_store;
  std::shared_ptr<VectorStoreContract> vector_store;
  std::shared_ptr<LoomwrightClient> model_client;
  std::shared_ptr<Bus> bus;
  // The same bus as `bus`, by its kind: one of them is set.
  std::shared_ptr<InProcessBus> local_bus;
  std::shared_ptr<NatsBus> nats_bus;
  std::shared_ptr<RecentMemoryCache> recent_cache;
  std::shared_ptr<MemoryQueryService> query;
  std::shared_ptr<conflict::ConflictResolver> conflict_resolver;
  std::shared_ptr<MemoryIngestConsumer> ingest;
  std::shared_ptr<ConversationExtractor> extractor;
  std::shared_ptr<ExtractConsumer> extract;
  std::shared_ptr<SemanticCacheRuntimeStore> cache_runtime_store;
  std::shared_ptr<CacheService> cache_service;
  std::shared_ptr<CacheprobeConsumer> cacheprobe;
  std::shared_ptr<backup::BackupService> backup;
  std::shared_ptr<VectorRepair> vector_repair;
  // Held from the first start-up step until stop() has closed every store.
  LockFile data_dir_lock;
  LockFile database_lock;
  // The token every /api/ request must carry; set by its start-up step.
  EngineToken token;
  // The peer registry (connections.db), its discovery runs, and the session leases.
  std::shared_ptr<LinkrollStore> peer_registry;
  std::shared_ptr<DiscoveryRunner> peer_discovery;
  std::shared_ptr<SessionLeaseStore> leases;
  std::shared_ptr<Workspaces> workspaces;
  std::shared_ptr<Housekeeping> housekeeping;
  std::shared_ptr<ReasoningService> reasoning;
  // Serialises audit applications and merges across requests; the stop source reaches running audit work.
  std::shared_ptr<std::mutex> audit_apply_lock = std::make_shared<std::mutex>();
  std::stop_source stop_source;

  // Tells running work to end at its next check (audit runs and applications, queued event deliveries) and
  // cuts every model request under way, failing later ones at once: nothing waits out a hung model service.
  // The server keeps answering. stop() begins with it.
  void request_stop();

  // Where cache-check events arrive; the consumer publishes its metrics on "mnemix.metrics.cache".
  static constexpr const char* CACHE_CHECK_SUBJECT = "mnemix.cache.check";

 private:
  // Removes the configured URLs and their passwords from a text shown to a client.
  std::string without_credentials(std::string text) const;

  bool container_ = false;
  StepList steps_;
  bool started_ = false;
  bool stopped_ = false;
};

// Adds the engine's start-up and shutdown steps, in the order they run (engine_steps.cpp).
void add_engine_steps(StepList& steps, Engine& engine);

}  // namespace mnemix::engine

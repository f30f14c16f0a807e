#pragma once
// The engine's stores as the benchmarks open them (the memory and vector stores, the ingest of memory writes,
// the start-up repair that begins the copy's load, and recall), with the memory-write event and the clock
// that the benchmarks driving them share.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/common/corpus.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/isotime.hpp"
#include "consumers/ingest/memory_ingest.hpp"
#include "engine/vector_repair.hpp"
#include "host/settings.hpp"
#include "services/hotcache/hotcache.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "services/query/query_service.hpp"

namespace mnemix::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The embedding of a written text: a random direction of its own, so no write repeats another.
inline Embedding embedding_of(const std::string& text) {
  std::mt19937_64 rng(std::hash<std::string>{}(text));
  return random_unit_vector(rng);
}

// A memory write as an agent's client sends it, into the default project.
inline MnemixEventModel write_event(const std::string& content) {
  MnemixEventModel e;
  e.id = uuid4();
  e.source = "codex";
  e.event_type = "memory_write";
  e.content = content;
  e.content_hash = sha256_hex(content);
  e.token_count = 7;
  e.timestamp = now_iso(IsoSuffix::PlusZero);
  e.metadata = Json{{"memory_type", "fact"}, {"project", DEFAULT_PROJECT_ID}};
  return e;
}

// The stores as the engine builds them, opened anew; start() begins the copy's load in the background as the
// engine's start does, and the start-up repair looks for vectors without a memory and memories without a
// vector. Recall takes the query vectors it is given; `now` is recall's clock (empty: the current time).
struct EngineStores {
  SettingsPtr settings;
  std::shared_ptr<SqliteMemoryStore> memories;
  std::shared_ptr<SqliteVectorStore> vectors;
  std::shared_ptr<MemoryIngestConsumer> ingest;
  std::unique_ptr<engine::VectorRepair> repair;
  std::unique_ptr<MemoryQueryService> service;
  // Embeddings worked out ahead of a timed write, so that the write's time holds none of the bench's own
  // work; any other text is embedded by embedding_of.
  std::shared_ptr<std::unordered_map<std::string, Embedding>> ready =
      std::make_shared<std::unordered_map<std::string, Embedding>>();

  explicit EngineStores(SettingsPtr s, NowFn now = {}) : settings(std::move(s)) {
    memories = std::make_shared<SqliteMemoryStore>(settings);
    vectors = std::make_shared<SqliteVectorStore>(settings);
    ingest = std::make_shared<MemoryIngestConsumer>(
        MemoryIngestOptions{.memory_store = memories,
                            .vector_store = vectors,
                            .cache_store = std::make_shared<InProcessHotcache>(settings),
                            .embed_text =
                                [ready = ready](const std::string& text) {
                                  const auto found = ready->find(text);
                                  return found != ready->end() ? found->second : embedding_of(text);
                                },
                            .settings = settings});
    service = std::make_unique<MemoryQueryService>(
        MemoryQueryService::Options{.memory_store = memories.get(),
                                    .vector_store = vectors.get(),
                                    .embed_query = [](const std::string&) -> Embedding {
                                      throw LoomwrightClientError("the benchmark passes its query vectors");
                                    },
                                    .now = std::move(now)});
  }
  EngineStores(const EngineStores&) = delete;
  EngineStores& operator=(const EngineStores&) = delete;
  // As the engine's start steps: the repair begins the copy's load, then looks at what it must repair.
  void start() {
    repair = std::make_unique<engine::VectorRepair>(memories, vectors, ingest);
    repair->start();
  }
  ~EngineStores() {
    if (repair) repair->stop();
    vectors->close();
    memories->close();
  }
  // The ids of a semantic recall's answer, best first.
  std::vector<std::string> recall(const Embedding& query, int64_t limit) const {
    const auto answer = service->recall({.query = "what did we decide", .limit = limit, .embedding = query});
    if (answer.retrieval_mode != "semantic") throw std::runtime_error("recall left the semantic road");
    std::vector<std::string> ids;
    for (const auto& m : answer.memories) ids.push_back(m.id);
    return ids;
  }
};

}  // namespace mnemix::bench

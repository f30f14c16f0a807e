// The engine's start-up and shutdown steps, in the order they run; they stop in reverse.
//
// To add a step: build its component in Engine's constructor (engine.cpp), then add one entry below at the
// place where it must start, with a short name for the log, a start, and a stop when it holds threads or
// files. Mark it
// `.required = false` when the engine can serve without it (its failure is then logged and skipped).
#include <chrono>

#include "common/logging.hpp"
#include "consumers/cacheprobe/cacheprobe.hpp"
#include "consumers/extract/extract_consumer.hpp"
#include "consumers/ingest/memory_ingest.hpp"
#include "contracts/recent_cache.hpp"
#include "engine/engine.hpp"
#include "services/localbus/in_process_bus.hpp"

namespace mnemix::engine {

void add_engine_steps(StepList& steps, Engine& engine) {
  Engine* e = &engine;
  steps.add({.name = "bus",
             .start = [e] { e->bus->connect(); },
             .stop =
                 [e] {
                   // Let writes already under way finish before the stores close under them.
                   if (!e->bus->wait_idle(std::chrono::seconds(10)))
                     module_logger("engine")->warn("stopping with bus deliveries still running");
                   e->bus->close();
                 }});
  // Fails open: the memory write retries the connection on its next use.
  steps.add({.name = "recent-memory cache", .start = [e] { e->recent_cache->connect(); }, .required = false});
  steps.add(
      {.name = "consumers", .start = [e] {
         e->bus->start_pull_consumer(SUBJECT_INGEST_FILEWATCHER, "extract",
                                     [c = e->extract](const MnemixEventModel& ev) { c->process_event(ev); });
         e->bus->start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest",
                                     [c = e->ingest](const MnemixEventModel& ev) { c->process_event(ev); });
         e->bus->start_pull_consumer(
             Engine::CACHE_CHECK_SUBJECT, "cacheprobe",
             [c = e->cacheprobe](const MnemixEventModel& ev) { c->process_event(ev); });
       }});
}

}  // namespace mnemix::engine

// The engine's start-up and shutdown steps, in the order they run; they stop in reverse.
//
// To add a step: build its component in Engine's constructor (engine.cpp), then add one entry below at the
// place where it must start, with a short name for the log, a start, and a stop when it holds threads or
// files. Mark it `.required = false` when the engine can serve without it (its failure is then logged and
// skipped).
#include <chrono>
#include <cmath>
#include <thread>

#include "common/fs.hpp"
#include "common/logging.hpp"
#include "common/sqlite.hpp"
#include "consumers/cacheprobe/cacheprobe.hpp"
#include "consumers/extract/extract_consumer.hpp"
#include "consumers/ingest/memory_ingest.hpp"
#include "contracts/memory_store.hpp"
#include "contracts/recent_cache.hpp"
#include "contracts/vector_store.hpp"
#include "engine/backend.hpp"
#include "engine/engine.hpp"
#include "engine/housekeeping.hpp"
#include "engine/token.hpp"
#include "engine/vector_repair.hpp"
#include "engine/workspaces.hpp"
#include "redact/redact.hpp"
#include "services/backup/backup_service.hpp"
#include "services/bootbackup/bootbackup.hpp"
#include "services/linkroll/discovery.hpp"
#include "services/litestore/litestore.hpp"
#include "services/localbus/in_process_bus.hpp"

namespace mnemix::engine {
namespace {

void check_vector_extension(const MnemixEngineSettings& settings) {
  const std::string path = sql::sqlite_vec_path(settings.sqlite_vec_path);
  try {
    sql::Database probe(":memory:");
    probe.load_extension(path);
  } catch (const std::exception& e) {
    throw std::runtime_error(
        "cannot load the vector extension from " + path +
        "; set MNEMIX_SQLITE_VEC_PATH to the vec0.so to use (scripts/setup installs it)");
  }
}

// The in-process bus connects at once. The container mode's bus gets a while for its server to come up (a
// stack starting together); past that the start fails, naming the setting.
void connect_bus(Engine& e) {
  if (!e.container_mode()) {
    e.bus->connect();
    return;
  }
  double seconds = e.settings->nats_connect_timeout_seconds;
  if (!std::isfinite(seconds) || seconds < 0) seconds = 30.0;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, 86400.0) * 1000.0));
  bool warned = false;
  while (true) {
    try {
      e.bus->connect();
      if (warned) module_logger("engine")->info("event bus reached");
      return;
    } catch (const BusUnavailableError& err) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero())
        throw std::runtime_error("the NATS server of MNEMIX_NATS_URL could not be reached within " +
                                 fmt::format("{:g}", seconds) + " s: " + err.what());
      if (!warned)
        module_logger("engine")->warn("event bus not reachable yet, retrying for up to {:g} s: {}", seconds,
                                      err.what());
      warned = true;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(1)));
    } catch (const std::exception& err) {
      throw std::runtime_error(std::string("the NATS server of MNEMIX_NATS_URL cannot serve as the bus: ") +
                               err.what());
    }
  }
}

// An in-process delivery whose write found the database locked says so at its first try and then every this
// many tries (each waits out the store's busy timeout, so about once a minute).
constexpr int BUSY_DELIVERY_LOG_EVERY = 12;

// A consumer's deliveries. In process, once the engine stops (which cuts the model calls), a delivery still
// queued could only fail on its model call and is passed over, and one that the stop cut short ends quietly:
// the process would lose both anyway. The container mode's bus keeps its events, so there a delivery that
// fails is left to the bus to deliver again.
template <class Consumer>
BusCallback consumer_callback(const Engine& e, std::shared_ptr<Consumer> consumer) {
  if (e.container_mode())
    return
        [consumer = std::move(consumer)](const MnemixEventModel& event) { consumer->process_event(event); };
  return [stop = e.stop_source.get_token(), consumer = std::move(consumer)](const MnemixEventModel& event) {
    // The in-process bus keeps no event: a write that met another program's write lock (each try has waited
    // out the busy timeout) is tried again for as long as the engine runs, rather than lost after its route
    // answered 202. The events behind it wait in the bus, whose room is bounded: once it is full, new events
    // are refused with an answer that says so.
    for (int attempt = 1;; ++attempt) {
      if (stop.stop_requested()) return;
      try {
        consumer->process_event(event);
        return;
      } catch (const sql::SqliteError& error) {
        if (stop.stop_requested()) return;
        if (!error.is_busy()) throw;
        if (attempt == 1 || attempt % BUSY_DELIVERY_LOG_EVERY == 0)
          module_logger("engine")->warn(
              "event {} met a busy database (try {}); trying again until the write lock is released",
              event.id, attempt);
      } catch (...) {
        if (!stop.stop_requested()) throw;
        return;
      }
    }
  };
}

}  // namespace

void add_engine_steps(StepList& steps, Engine& engine) {
  Engine* e = &engine;
  // First, before anything else touches the data directory or the database: one engine per directory, and
  // one per database, which another directory's settings may name too. Both are released by Engine::stop
  // once every store has closed.
  steps.add({.name = "data directory lock", .start = [e] {
               lock_data_dir(e->data_dir_lock, e->settings->data_dir);
               if (e->container_mode()) return;
               // The stores open mnemix.db themselves but never create its folder.
               ensure_private_dir(e->settings->sqlite_db_path.parent_path());
               // Before the lock: an engine that does not hold it opens no connection, not even for the
               // last checkpoint of its stop.
               require_own_log_files(e->settings->sqlite_db_path);
               lock_database(e->database_lock, e->settings->sqlite_db_path);
               require_writable_database(e->settings->sqlite_db_path);
             }});
  // Before any store opens the database: the day's copy of it, when KITEFOLD_DB_BACKUPS names a folder.
  steps.add({.name = "launch backup",
             .start =
                 [e] {
                   if (e->container_mode()) return;
                   auto made = bootbackup::bootbackup(e->settings->sqlite_db_path);
                   if (made && made->created)
                     module_logger("engine")->info("launch backup written: {}",
                                                   made->target.filename().string());
                 },
             .required = false});
  // Without the vector extension every write would fail later; say so now, naming the path and the setting.
  steps.add({.name = "vector extension", .start = [e] {
               if (!e->container_mode()) check_vector_extension(*e->settings);
             }});
  // A clean stop takes the per-launch token's file away again: a token read after it would only meet a 401.
  steps.add({.name = "engine token",
             .start = [e] { e->token = establish_engine_token(*e->settings); },
             .stop = [e] { withdraw_engine_token(e->token); }});
  steps.add(
      {.name = "redaction key", .start = [e] { set_redaction_key(establish_redaction_key(*e->settings)); }});
  // The container mode's stores are shared services: each is reached once now so a misconfigured one is
  // named in the log at start, but the engine serves without them (every operation tries again).
  steps.add({.name = "postgres",
             .start =
                 [e] {
                   if (e->container_mode()) e->memory_store->connect();
                 },
             .required = false});
  steps.add({.name = "qdrant",
             .start =
                 [e] {
                   if (e->container_mode()) e->vector_store->connect();
                 },
             .required = false});
  // What an export or import of an earlier run left behind when it was cut off: an import's vector writes
  // are undone from its journal first, so that none stays without its memory. After the stores are reached,
  // before anything serves.
  steps.add(
      {.name = "backup temporary files",
       .start =
           [e] {
             backup::TempDirRecovery done = e->backup->recover_temp_dir();
             auto log = module_logger("engine");
             if (done.imports_undone > 0)
               log->info("put back the vectors of {} import(s) cut off before their rows were committed",
                         done.imports_undone);
             for (const auto& failure : done.failures)
               log->warn("could not undo a cut-off import, trying again at the next start: {}", failure);
           },
       .required = false});
  steps.add({.name = "bus",
             .start = [e] { connect_bus(*e); },
             .stop =
                 [e] {
                   // The stop has cut the model calls, so what still waits in process is passed over (see
                   // consumer_callback) and what runs ends soon; it may finish before the stores close under
                   // it, within what is left of the few seconds a stopping engine has.
                   if (size_t queued = e->pending_deliveries())
                     module_logger("engine")->warn(
                         "stopping with {} event deliveries not done; they are given up", queued);
                   if (!e->bus->wait_idle(std::chrono::seconds(2)))
                     module_logger("engine")->warn("stopping with bus deliveries still running");
                   e->bus->close();
                 }});
  // Fails open: the memory write retries the connection on its next use.
  steps.add({.name = "recent-memory cache", .start = [e] { e->recent_cache->connect(); }, .required = false});
  steps.add({.name = "consumers", .start = [e] {
               e->bus->start_pull_consumer(SUBJECT_INGEST_FILEWATCHER, "extract",
                                           consumer_callback(*e, e->extract));
               e->bus->start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest", consumer_callback(*e, e->ingest));
               e->bus->start_pull_consumer(Engine::CACHE_CHECK_SUBJECT, "cacheprobe",
                                           consumer_callback(*e, e->cacheprobe));
             }});
  // The copy of the memory vectors begins to load in the background; memories that a crash left without a
  // vector get it back once the model service answers.
  steps.add({.name = "vector repair",
             .start =
                 [e] {
                   if (e->vector_repair) e->vector_repair->start();
                 },
             .stop =
                 [e] {
                   if (e->vector_repair) e->vector_repair->stop();
                 },
             .required = false});
  // One probe of the suite's peers, on a thread of its own so serving does not wait for it.
  steps.add({.name = "peer discovery",
             .start = [e] { e->peer_discovery->start_background(); },
             .stop = [e] { e->peer_discovery->wait(); },
             .required = false});
  // After the consumers, so the first lines published find them; stopped before the bus drains, so the texts
  // the watchers still hold at stop reach it. Builds the watchers on a thread of its own.
  steps.add({.name = "workspace watchers",
             .start = [e] { e->workspaces->start(); },
             .stop = [e] { e->workspaces->stop(); },
             .required = false});
  // Crash reporting, the periodic checkpoints and the parent watch.
  e->housekeeping->add_steps(steps);
}

}  // namespace mnemix::engine

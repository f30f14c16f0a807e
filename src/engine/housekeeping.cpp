/*
 * Runs the engine's upkeep: prune runs over the memory and vector stores, checkpoints of the
 * SQLite write-ahead log, two background threads (periodic checkpoints and the parent watch), and
 * crash reports for failed routes. The constructor builds one PruneService from the option stores,
 * and prune admits one run at a time through a try-lock. checkpoint_now merges calls that overlap:
 * a mutex, a condition variable and a generation counter let late callers share the running call's
 * outcome. add_steps hands start/stop closures that own the two jthread members, and
 * final_checkpoint is the synchronous last checkpoint at exit.
 */
#include "engine/housekeeping.hpp"

#include <signal.h>
#include <unistd.h>

#include <cmath>

#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "diagnostics/crash_reporting.hpp"
#include "services/walkeeper/parent_watch.hpp"

namespace mnemix::engine {
namespace {

auto housekeeping_log() {
  return module_logger("engine");
}

}  // namespace

Housekeeping::Housekeeping(HousekeepingOptions options) : options_(std::move(options)) {
  // The pruner gets shared pointers to the same stores held in options_, and a generator that
  // returns a fresh uuid4 for each id it needs.
  pruner_ = std::make_unique<pruner::PruneService>(options_.memory_store, options_.vector_store,
                                                   options_.embed_query, [] { return uuid4(); });
}

// On destruction, std::jthread requests stop and joins, so watch_ and then periodic_ are stopped
// even when no stop step ran.
Housekeeping::~Housekeeping() = default;

walkeeper::CheckpointResult Housekeeping::checkpoint_now() {
  // The container mode has no log of its own to empty (and must not create mnemix.db): nothing to do.
  if (!embedded()) return {};
  std::unique_lock lock(checkpoint_mu_);
  // Merging calls: suppose A is running at generation 0. B records waiting_for = 0 and sleeps
  // until A raises the counter to 1. B then returns A's result or rethrows A's error. The
  // predicate also absorbs spurious wakeups.
  if (checkpoint_running_) {
    uint64_t waiting_for = checkpoint_generation_;
    checkpoint_done_.wait(lock, [&] { return checkpoint_generation_ != waiting_for; });
    if (last_error_) std::rethrow_exception(last_error_);
    return *last_result_;
  }
  checkpoint_running_ = true;
  // The checkpoint runs without the mutex held, so waiters block on the condition variable and
  // never on the file work.
  lock.unlock();
  std::optional<walkeeper::CheckpointResult> result;
  std::exception_ptr error;
  try {
    result = walkeeper::checkpoint_async(options_.sqlite_db_path);
  } catch (...) {
    // The error is held, not thrown here, so the running flag is cleared and waiters are woken
    // first; otherwise checkpoint_running_ would stay true and every later call would wait
    // forever.
    error = std::current_exception();
  }
  lock.lock();
  checkpoint_running_ = false;
  // Bumping the generation is what satisfies each waiter's predicate.
  ++checkpoint_generation_;
  last_result_ = result;
  last_error_ = error;
  checkpoint_done_.notify_all();
  if (error) std::rethrow_exception(error);
  return *result;
}

pruner::PruneResult Housekeeping::prune(const pruner::PruneOptions& options) {
  // try_to_lock makes a second concurrent call fail at once with the 409 error instead of queueing
  // behind the first.
  std::unique_lock lock(prune_mu_, std::try_to_lock);
  if (!lock.owns_lock()) throw PruneBusyError();
  pruner::PruneResult result = pruner_->run(options);
  if (!result.dry_run && (!result.archived_stale.empty() || !result.archived_dupes.empty())) {
    // An absent project id is passed as the empty string.
    options_.memory_store->invalidate_recall_cache(options.project_id.value_or(""));
    if (options_.on_archived) {
      // Stale ids come first, then duplicates; on_archived is called once for each record the
      // store returns for those ids.
      std::vector<std::string> ids = result.archived_stale;
      ids.insert(ids.end(), result.archived_dupes.begin(), result.archived_dupes.end());
      for (const auto& m : options_.memory_store->get_memories_by_ids(ids)) options_.on_archived(m);
    }
  }
  return result;
}

void Housekeeping::add_steps(StepList& steps) {
  // Fails open: a failing start is one warning, and every report tries again.
  steps.add({.name = "crash reporting",
             .start = [] { diagnostics::init_sentry_if_enabled("mnemix-engine"); },
             .required = false});
  steps.add({.name = "periodic checkpoints",
             .start =
                 [this] {
                   // In container mode, or when the interval is NaN, infinite, zero or negative,
                   // no thread is started. The stop step then finds periodic_ not joinable and
                   // does nothing.
                   if (!embedded()) return;
                   double interval = walkeeper::checkpoint_interval();
                   if (!std::isfinite(interval) || interval <= 0) return;
                   periodic_ = walkeeper::start_periodic_checkpoints(options_.sqlite_db_path, interval);
                 },
             .stop =
                 [this] {
                   if (!periodic_.joinable()) return;
                   periodic_.request_stop();
                   periodic_.join();
                 }});
  steps.add({.name = "parent watch",
             .start =
                 [this] {
                   auto pid = walkeeper::parent_pid();
                   // Without a parent pid there is nothing to watch, and watch_ stays empty.
                   if (!pid) return;
                   // The same shutdown as SIGTERM: the signal thread takes it and stops the server.
                   watch_ = walkeeper::start_parent_watch(*pid, [] { ::kill(::getpid(), SIGTERM); });
                 },
             .stop =
                 [this] {
                   if (!watch_.joinable()) return;
                   watch_.request_stop();
                   watch_.join();
                 }});
}

void Housekeeping::final_checkpoint() {
  if (!embedded()) return;
  try {
    auto r = walkeeper::checkpoint(options_.sqlite_db_path);
    // A checkpoint that ran cleanly logs nothing; a busy one reports how many of the log's frames
    // were copied.
    if (r.busy)
      housekeeping_log()->info("WAL checkpoint was busy; {}/{} frames copied", r.checkpointed_frames,
                               r.log_frames);
  } catch (const std::exception& e) {
    // The failure is only logged, so the rest of shutdown goes on.
    housekeeping_log()->warn("WAL checkpoint failed: {}", e.what());
  }
}

void RouteFailureReporter::report(std::exception_ptr error, const std::string& method,
                                  const std::string& route) {
  try {
    diagnostics::capture_diagnostics_exception(
        diagnostics::error_info_of(error),
        Json{{"component", "mnemix-engine"}, {"route", method + " " + route}});
  } catch (const std::exception& e) {
    // exchange returns the previous value, so only the first failing call on this reporter sees
    // false and logs; later failures stay silent.
    if (!failure_logged_.exchange(true)) housekeeping_log()->warn("crash report failed: {}", e.what());
  }
}

}  // namespace mnemix::engine

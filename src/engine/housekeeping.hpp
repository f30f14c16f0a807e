#pragma once
// The engine's housekeeping: pruning one run at a time, checkpoints of the database's write-ahead log (on
// request, on a timer and at exit), the watch on the desktop process that started the engine, and crash
// reporting of unexpected failures.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "contracts/memory_store.hpp"
#include "contracts/model_client.hpp"
#include "contracts/vector_store.hpp"
#include "engine/http/http.hpp"
#include "engine/steps.hpp"
#include "services/pruner/pruner.hpp"
#include "services/walkeeper/walkeeper.hpp"

namespace mnemix::engine {

// A prune run is already under way (409).
class PruneBusyError : public http::HttpError {
 public:
  PruneBusyError() : http::HttpError(409, "a prune run is already in progress") {}
};

// What housekeeping works on: the stores it prunes, the embedding of a memory's text for the duplicate scan,
// and, in the embedded mode, the database whose write-ahead log it checkpoints.
struct HousekeepingOptions {
  std::shared_ptr<MemoryStoreContract> memory_store;
  std::shared_ptr<VectorStoreContract> vector_store;
  EmbedFn embed_query;
  // False in the container mode, which has no database file of its own.
  bool embedded = true;
  std::filesystem::path sqlite_db_path;
  // Called with each memory a prune run archived; null: nothing.
  std::function<void(const StoredMemoryRecord&)> on_archived = nullptr;
};

class Housekeeping {
 public:
  explicit Housekeeping(HousekeepingOptions options);
  ~Housekeeping();
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

  // One TRUNCATE checkpoint for a request. A call that arrives while another runs waits for that one and
  // answers its result (or its error). The container mode answers an empty result without opening a file.
  walkeeper::CheckpointResult checkpoint_now();

  // One prune run; PruneBusyError while another runs. After a real run that archived anything the recall
  // cache is emptied.
  pruner::PruneResult prune(const pruner::PruneOptions& options);

  // The start-up steps, in order: crash reporting, the periodic checkpoints, the parent watch.
  void add_steps(StepList& steps);
  // The last TRUNCATE checkpoint at exit, once the stores are closed; logged only when busy or failing.
  void final_checkpoint();

 private:
  bool embedded() const { return options_.embedded; }

  const HousekeepingOptions options_;
  std::unique_ptr<pruner::PruneService> pruner_;
  std::mutex prune_mu_;

  std::mutex checkpoint_mu_;
  std::condition_variable checkpoint_done_;
  bool checkpoint_running_ = false;
  uint64_t checkpoint_generation_ = 0;
  std::optional<walkeeper::CheckpointResult> last_result_;
  std::exception_ptr last_error_;

  std::jthread periodic_;
  std::jthread watch_;
};

// Reports unexpected failures of routes (500s) as crash reports, with the component and
// "<method> <route pattern>"; a failing report is logged the first time it fails for this reporter, and never
// reaches the caller. Safe to call from several threads.
class RouteFailureReporter {
 public:
  void report(std::exception_ptr error, const std::string& method, const std::string& route);

 private:
  std::atomic<bool> failure_logged_{false};
};

}  // namespace mnemix::engine

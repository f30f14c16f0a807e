#pragma once
// The engine's housekeeping: pruning one run at a time, checkpoints of the database's write-ahead log (on
// request, on a timer and at exit), the watch on the desktop process that started the engine, and crash
// reporting of unexpected failures.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/http/http.hpp"
#include "engine/steps.hpp"
#include "services/pruner/pruner.hpp"
#include "services/walkeeper/walkeeper.hpp"

namespace mnemix::engine {

class Engine;

// A prune run is already under way (409).
class PruneBusyError : public http::HttpError {
 public:
  PruneBusyError() : http::HttpError(409, "a prune run is already in progress") {}
};

class Housekeeping {
 public:
  explicit Housekeeping(Engine& engine);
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
  bool embedded() const;

  Engine& engine_;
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

// Reports an unexpected failure of a route (a 500) as a crash report, with the component and
// "<method> <route pattern>"; a failing report is logged the first time and never reaches the caller.
void report_route_failure(std::exception_ptr error, const std::string& method, const std::string& route);

}  // namespace mnemix::engine

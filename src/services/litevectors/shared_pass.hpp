#pragma once
// Searches that share passes over the copy: one pass at a time, and the searches that arrive while it runs
// are answered together by the next one, which reads each row once for all of them (passes side by side
// would fight over memory).
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace mnemix::litevectors {

class SharedPasses {
 public:
  // One search waiting for, or answered by, a pass.
  struct Ticket {
    std::exception_ptr error;
    bool done = false;
  };
  using Pass = std::function<void(std::span<Ticket* const>)>;

  // Answers `mine`: the first search to find no pass under way runs `pass` for every search then waiting
  // (its own among them, unless more are queued than `max_batch`); the others wait for theirs. An error of a
  // pass is handed to each of its searches and rethrown here.
  void take_part(Ticket& mine, size_t max_batch, const Pass& pass);

  static constexpr size_t MAX_BATCH = 16;

 private:
  std::mutex mutex_;
  std::condition_variable pass_done_;
  std::vector<Ticket*> waiting_;
  bool scanning_ = false;
};

}  // namespace mnemix::litevectors

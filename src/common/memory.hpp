#pragma once
// Giving memory back to the system once a burst of work that used it has ended.
#include <atomic>
#include <cstddef>

namespace mnemix {

// Hands the free pages inside the allocator's heaps back to the system (glibc's malloc_trim). Memory that a
// thread frees stays in its thread's heap, usable only by threads of that heap, and counts in the resident
// size until then; this makes it count no longer.
void give_back_free_memory();

// Follows the bytes that a queue holds and gives free memory back each time they have fallen by `step` since
// the last time they stood highest or memory was given back: a queue that drains hands back what it held
// while the work it feeds still runs. Thread-safe.
class MemoryGiveBack {
 public:
  explicit MemoryGiveBack(size_t step) : step_(step) {}
  // Called with what the queue holds now, after it changed.
  void held(size_t bytes);

 private:
  const size_t step_;
  std::atomic<size_t> mark_{0};  // the most the queue held since memory was last given back
  std::atomic<bool> giving_{false};
};

}  // namespace mnemix

#include "common/memory.hpp"

#include <malloc.h>

namespace mnemix {

void give_back_free_memory() {
  ::malloc_trim(0);
}

void MemoryGiveBack::held(size_t bytes) {
  size_t mark = mark_.load(std::memory_order_relaxed);
  while (bytes > mark && !mark_.compare_exchange_weak(mark, bytes, std::memory_order_relaxed)) {
  }
  if (bytes >= mark || mark - bytes < step_) return;
  // One thread gives back at a time; the others go on with their work.
  if (giving_.exchange(true)) return;
  mark_.store(bytes, std::memory_order_relaxed);
  give_back_free_memory();
  giving_.store(false);
}

}  // namespace mnemix

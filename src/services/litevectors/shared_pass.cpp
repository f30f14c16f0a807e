#include "services/litevectors/shared_pass.hpp"

#include <algorithm>
#include <array>

namespace mnemix::litevectors {

void SharedPasses::take_part(Ticket& mine, size_t max_batch, const Pass& pass) {
  std::unique_lock lock(mutex_);
  waiting_.push_back(&mine);
  while (!mine.done) {
    if (scanning_) {
      pass_done_.wait(lock);
      continue;
    }
    // Nothing from here to the end of the pass may throw past it: a pass left marked as under way would
    // keep every later search waiting.
    std::array<Ticket*, MAX_BATCH> batch;
    const size_t taken = std::min({waiting_.size(), std::max<size_t>(max_batch, 1), MAX_BATCH});
    std::copy_n(waiting_.begin(), taken, batch.begin());
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(taken));
    scanning_ = true;
    lock.unlock();
    try {
      pass({batch.data(), taken});
    } catch (...) {
      for (size_t i = 0; i < taken; ++i) batch[i]->error = std::current_exception();
    }
    lock.lock();
    for (size_t i = 0; i < taken; ++i) batch[i]->done = true;
    scanning_ = false;
    pass_done_.notify_all();
  }
  lock.unlock();
  if (mine.error) std::rethrow_exception(mine.error);
}

}  // namespace mnemix::litevectors

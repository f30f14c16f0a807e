#include "services/walkeeper/wait.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace mnemix::walkeeper {

bool sleep_unless_stopped(std::stop_token stop, double seconds) {
  if (stop.stop_requested()) return false;
  if (!(seconds > 0)) return true;
  // About 31 years: far enough for "never" without overflowing the clock.
  double bounded = std::min(seconds, 1e9);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, std::chrono::duration<double>(bounded), [] { return false; });
  return !stop.stop_requested();
}

}  // namespace mnemix::walkeeper

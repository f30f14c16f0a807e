#pragma once
// Work split over threads for the copy's loads and scans.
#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace mnemix::litevectors {

// The cores this process may run on (its affinity: a CPU set or taskset narrows them), at least one.
inline size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs work(part) for every part in [0, parts): part 0 on the calling thread, each other on a thread of its
// own, or on the calling thread too when no thread can be had. Returns once every part has, rethrowing the
// error of the first part that failed.
template <typename Work>
void run_in_parts(size_t parts, Work&& work) {
  std::vector<std::exception_ptr> failed(parts);
  auto guarded = [&](size_t part) {
    try {
      work(part);
    } catch (...) {
      failed[part] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(parts > 0 ? parts - 1 : 0);
  for (size_t part = 1; part < parts; ++part) {
    try {
      helpers.emplace_back(guarded, part);
    } catch (...) {
      guarded(part);
    }
  }
  if (parts > 0) guarded(0);
  for (auto& helper : helpers) helper.join();
  for (const auto& error : failed)
    if (error) std::rethrow_exception(error);
}

}  // namespace mnemix::litevectors

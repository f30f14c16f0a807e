#pragma once
// Threads kept for the copy's scans. A recall splits its scan over several threads; starting a thread for
// each part costs about as much as scanning a small copy, so the threads wait here between scans.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mnemix::litevectors {

class ScanPool {
 public:
  // The process's pool: MAX_THREADS threads at most, one fewer than the cores, started on its first use.
  static ScanPool& shared();
  static constexpr size_t MAX_THREADS = 7;

  // `threads` threads, or fewer when no more can be had (none: every part runs on the caller's thread).
  explicit ScanPool(size_t threads);
  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  // Runs work(part) once for every part in [0, parts), the calling thread among those that take parts, and
  // returns once each has run, rethrowing the error of the first part that failed. The caller also takes
  // every part that no pool thread has begun by the time it is free, so that threads busy with other scans,
  // or held back by the machine's other work, never delay it: it waits only for parts under way.
  void run(size_t parts, const std::function<void(size_t)>& work);

  size_t threads() const { return threads_.size(); }

 private:
  struct Job {
    const std::function<void(size_t)>* work;
    size_t parts;
    size_t next = 0;  // the next part not yet taken
    size_t done = 0;  // parts that have run
    std::vector<std::exception_ptr> failed;
  };
  // Takes the next part of the oldest job; the caller holds mutex_ and jobs_ is not empty.
  std::pair<Job*, size_t> take_locked();
  static void run_part(Job& job, size_t part);
  void serve();

  std::mutex mutex_;
  std::condition_variable work_ready_, part_done_;
  std::deque<Job*> jobs_;  // jobs with parts not yet taken, oldest first
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mnemix::litevectors

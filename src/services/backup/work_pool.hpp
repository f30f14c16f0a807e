#pragma once
// A fixed set of threads for the number and compression work of one export or import. Jobs start in the
// order they are handed in, each on whichever thread is free. The threads are made once: a thread of its own
// per job pays for its stack and for fresh memory again every time, which on some machines costs more than
// the job.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace mnemix::backup {

// The threads a backup spreads its compression and its number work (formatting and reading floats) over.
size_t work_threads();

// Objects handed back to be used again instead of made anew, so that their buffers keep their room. Safe to
// use from several threads.
template <typename T>
class Spares {
 public:
  // One handed back earlier, else a new one made of `args`.
  template <typename... Args>
  std::unique_ptr<T> take(const Args&... args) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        std::unique_ptr<T> item = std::move(items_.back());
        items_.pop_back();
        return item;
      }
    }
    return std::make_unique<T>(args...);
  }
  void give(std::unique_ptr<T> item) {
    if (!item) return;
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> items_;
};

class WorkPool {
 public:
  // As many of `threads` threads as can be had. With none, each job runs on the thread that hands it in.
  explicit WorkPool(size_t threads = work_threads());
  // The jobs handed in still run; then the threads end.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  size_t threads() const { return threads_.size(); }

  // Runs `job` on a thread of the pool; its result or its exception comes through the future.
  template <typename F>
  std::future<std::invoke_result_t<F&>> submit(F job) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F&>()>>(std::move(job));
    auto result = task->get_future();
    if (!post([task] { (*task)(); })) (*task)();
    return result;
  }

  // Runs `part(slice, begin, end)` over [0, count) cut into at most max(threads(), 1) slices of at least
  // `min_slice` items, the first on this thread. Returns once every slice is done, also when one failed, and
  // then passes the first failure on.
  template <typename F>
  void in_slices(size_t count, size_t min_slice, F&& part) {
    const size_t slices = std::max<size_t>(1, std::min(threads(), count / std::max<size_t>(min_slice, 1)));
    std::vector<std::future<void>> others;
    for (size_t slice = 1; slice < slices; ++slice)
      others.push_back(submit([&part, slice, slices, count] {
        part(slice, count * slice / slices, count * (slice + 1) / slices);
      }));
    std::exception_ptr failed;
    try {
      part(size_t{0}, size_t{0}, count / slices);
    } catch (...) {
      failed = std::current_exception();
    }
    for (auto& other : others) {
      try {
        other.get();
      } catch (...) {
        if (!failed) failed = std::current_exception();
      }
    }
    if (failed) std::rethrow_exception(failed);
  }

 private:
  // False when the pool has no thread to run it.
  bool post(std::function<void()> job);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mnemix::backup

/*
 * Runs the parts of a job on kept pool threads and on the calling thread together. run puts a Job
 * that lives on the caller's stack into jobs_ and wakes at most one thread per extra part. serve
 * takes parts from the oldest job under mutex_, runs them unlocked and counts them done. The
 * caller takes its own job's remaining parts, then waits on part_done_ until done equals parts.
 * Every read or write of a job's counters happens under mutex_, which is what lets the stack job
 * end safely.
 */
#include "services/litevectors/scan_pool.hpp"

#include <algorithm>

namespace mnemix::litevectors {

ScanPool& ScanPool::shared() {
  // hardware_concurrency may report 0, hence the max: on 1 core or an unknown count no thread is
  // started; 16 cores give min(7, 15) = 7.
  static ScanPool pool(std::min<size_t>(MAX_THREADS, std::max(1u, std::thread::hardware_concurrency()) - 1));
  return pool;
}

ScanPool::ScanPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

ScanPool::~ScanPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

std::pair<ScanPool::Job*, size_t> ScanPool::take_locked() {
  Job* job = jobs_.front();
  const size_t part = job->next++;
  // The job leaves the queue once its last part is taken. Its owner still waits for the done
  // count, so the pointer stays valid until then.
  if (job->next == job->parts) jobs_.pop_front();
  return {job, part};
}

void ScanPool::run_part(Job& job, size_t part) {
  try {
    (*job.work)(part);
  } catch (...) {
    // Each part writes only its own slot, so no lock is needed here.
    job.failed[part] = std::current_exception();
  }
}

void ScanPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // Jobs still queued are served even after stopping_ is set. The thread ends only once the
    // queue is empty.
    if (jobs_.empty()) return;
    const auto [job, part] = take_locked();
    lock.unlock();
    run_part(*job, part);
    lock.lock();
    // The job's owner may return as soon as this count is complete: the job is not touched after it.
    if (++job->done == job->parts) part_done_.notify_all();
  }
}

void ScanPool::run(size_t parts, const std::function<void(size_t)>& work) {
  Job job{&work, parts, 0, 0, std::vector<std::exception_ptr>(parts)};
  if (parts > 1 && !threads_.empty()) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
    }
    // With 10 parts and 7 threads, 7 threads are woken; the caller takes parts itself.
    for (size_t i = 1; i < std::min(parts, threads_.size() + 1); ++i) work_ready_.notify_one();
  } else {
    // Setting next to parts skips the caller's loop, and done = parts lets the wait below return
    // at once.
    job.next = parts;
    for (size_t part = 0; part < parts; ++part) run_part(job, part);
    job.done = parts;
  }
  std::unique_lock lock(mutex_);
  while (job.next < parts) {
    // The oldest job may be another caller's: the parts of this one are taken in its place only.
    size_t part = job.next++;
    // std::find is needed because the job is not necessarily at the front.
    if (job.next == parts) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    lock.unlock();
    run_part(job, part);
    lock.lock();
    ++job.done;
  }
  part_done_.wait(lock, [&] { return job.done == parts; });
  lock.unlock();
  // Failures are checked in part order, so the lowest failing part's error is the one rethrown.
  for (const auto& error : job.failed)
    if (error) std::rethrow_exception(error);
}

}  // namespace mnemix::litevectors

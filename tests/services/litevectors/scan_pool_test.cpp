// The scan pool runs every part of a job once, however many threads it has and however many callers share
// it, hands back a part's error, and never holds a caller up behind threads busy elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "services/litevectors/scan_pool.hpp"

namespace mnemix::testing {
namespace {

using litevectors::ScanPool;

// Runs `parts` parts on `pool`; every part counts its runs.
std::vector<int> runs_of(ScanPool& pool, size_t parts) {
  std::vector<std::atomic<int>> runs(parts);
  pool.run(parts, [&](size_t part) { runs[part].fetch_add(1); });
  return std::vector<int>(runs.begin(), runs.end());
}

TEST(LitevectorsScanPool, EveryPartRunsOnceAndAFailureComesBackAfterAllHaveRun) {
  struct Case {
    size_t threads, parts;
  };
  for (const auto c : {Case{0, 5}, Case{3, 0}, Case{3, 1}, Case{3, 3}, Case{3, 4}, Case{7, 40}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.parts) + " parts");
    ScanPool pool(c.threads);
    EXPECT_EQ(runs_of(pool, c.parts), std::vector<int>(c.parts, 1));
  }

  ScanPool pool(3);
  std::vector<std::atomic<int>> runs(6);
  EXPECT_THROW(pool.run(6,
                        [&](size_t part) {
                          runs[part].fetch_add(1);
                          if (part == 2) throw std::runtime_error("part 2");
                        }),
               std::runtime_error);
  EXPECT_EQ(std::vector<int>(runs.begin(), runs.end()), std::vector<int>(6, 1));
  EXPECT_EQ(runs_of(pool, 6), std::vector<int>(6, 1)) << "the pool serves on after a failure";
}

TEST(LitevectorsScanPool, CallersSharingThePoolEachRunTheirOwnParts) {
  ScanPool pool(3);
  constexpr int CALLERS = 6, JOBS = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < CALLERS; ++c)
    callers.emplace_back([&, c] {
      for (int job = 0; job < JOBS; ++job)
        if (runs_of(pool, 1 + (c + job) % 6) != std::vector<int>(1 + (c + job) % 6, 1)) ++wrong;
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LitevectorsScanPool, ACallerNeverWaitsForThreadsBusyElsewhere) {
  ScanPool pool(1);
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool released = false;
  // Both parts of the first job wait to be released: one on its caller, one on the pool's only thread.
  std::thread first([&] {
    pool.run(2, [&](size_t) {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started == 2; });
  }
  // With the pool's thread held, a second caller runs all of its parts itself.
  EXPECT_EQ(runs_of(pool, 4), std::vector<int>(4, 1));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  first.join();
}

}  // namespace
}  // namespace mnemix::testing

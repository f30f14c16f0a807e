#include "services/backup/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace mnemix::backup {
namespace {

// Every item is in exactly one slice, with as many threads as can be had or none; a failing slice is passed
// on only once every slice has finished.
TEST(BackupWorkPool, SlicesCoverEveryItemOnceAndPassTheFirstFailureOn) {
  for (size_t threads : {size_t{0}, size_t{1}, size_t{3}, size_t{8}}) {
    WorkPool pool(threads);
    for (size_t count : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{257}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " items");
      std::vector<std::atomic<int>> seen(count);
      pool.in_slices(count, 4, [&](size_t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) ++seen[i];
      });
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    }
    // The last slice fails; the others, before and after it on other threads, still run to their end.
    std::atomic<int> finished = 0;
    EXPECT_THROW(pool.in_slices(64, 4,
                                [&](size_t, size_t, size_t end) {
                                  ++finished;
                                  if (end == 64) throw std::runtime_error("the last slice");
                                }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), static_cast<int>(std::max<size_t>(1, std::min<size_t>(threads, 16))));
    EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
  }
}

}  // namespace
}  // namespace mnemix::backup

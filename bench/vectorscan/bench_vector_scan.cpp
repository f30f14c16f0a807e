// The in-memory vector scan on its own: k = 100 nearest of 768-wide vectors at several sizes, on one thread
// and split over up to 8 threads, interleaved, to find where splitting starts to pay.
//
//   bench_vector_scan [--sizes 1000,2000,5000,10000,20000,50000,100000] [--iterations 50]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/corpus.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "services/litevectors/vector_index.hpp"

using namespace mnemix;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {1000, 2000, 5000, 10000, 20000, 50000, 100000};
  int iterations = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sizes") {
      sizes.clear();
      std::stringstream ss(argv[i + 1]);
      std::string item;
      while (std::getline(ss, item, ',')) sizes.push_back(std::stoul(item));
    } else if (a == "--iterations") {
      iterations = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  const size_t width = litevectors::EMBED_DIMS;
  std::printf(
      "in-memory scan, k = 100, width %zu, %d iterations, load average %.1f on %u cores, times in ms\n",
      width, iterations, bench::load_average(), std::thread::hardware_concurrency());
  std::printf("%10s %12s %12s %12s %12s %10s\n", "vectors", "1 thread p50", "p95", "split p50", "p95",
              "speed-up");
  std::mt19937_64 rng(7);
  for (size_t n : sizes) {
    litevectors::MemoryVectorIndex one, split;
    one.load_empty(width);
    split.load_empty(width);
    one.set_parallel_min_floats(std::numeric_limits<size_t>::max());
    split.set_parallel_min_floats(1);
    for (size_t i = 0; i < n; ++i) {
      const std::string packed = litevectors::pack_vector(bench::random_unit_vector(rng));
      one.upsert("m" + std::to_string(i), packed);
      split.upsert("m" + std::to_string(i), packed);
    }
    std::vector<double> a, b;
    for (int it = 0; it < iterations + 3; ++it) {
      const std::string query = litevectors::pack_vector(bench::random_unit_vector(rng));
      auto s = Clock::now();
      one.nearest(query, 100);
      const double t1 = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
      s = Clock::now();
      split.nearest(query, 100);
      const double t2 = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
      if (it >= 3) {
        a.push_back(t1);
        b.push_back(t2);
      }
    }
    const double p1 = bench::percentile(a, 0.5), p2 = bench::percentile(b, 0.5);
    std::printf("%10zu %12.3f %12.3f %12.3f %12.3f %10.2f\n", n, p1, bench::percentile(a, 0.95), p2,
                bench::percentile(b, 0.95), p1 / p2);
    std::fflush(stdout);
  }
  return 0;
}

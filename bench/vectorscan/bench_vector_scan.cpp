// The in-memory vector scan on its own: k = 100 nearest of 768-wide vectors at several sizes, on one thread
// and split over up to 8 threads, interleaved, to find where splitting starts to pay; then several threads
// searching at once, each search on a pass of its own against searches sharing passes.
//
//   bench_vector_scan [--sizes 1000,2000,5000,10000,20000,50000,100000] [--iterations 50] [--threads 8]
//                     [--concurrent-sizes 10000,20000,100000]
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
#include "services/litevectors/vector_copy.hpp"

using namespace mnemix;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {1000, 2000, 5000, 10000, 20000, 50000, 100000};
  int iterations = 50;
  int threads = 8;
  std::vector<size_t> concurrent_sizes = {10000, 20000, 100000};
  // Options are read in pairs. A flag with nothing after it is left unread, and an unknown flag is
  // skipped together with the value after it.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sizes") {
      sizes.clear();
      std::stringstream ss(argv[i + 1]);
      std::string item;
      while (std::getline(ss, item, ',')) sizes.push_back(std::stoul(item));
    } else if (a == "--iterations") {
      // Values below one, and text that atoi cannot read (which gives 0), become 1.
      iterations = std::max(1, std::atoi(argv[i + 1]));
    } else if (a == "--threads") {
      threads = std::max(1, std::atoi(argv[i + 1]));
    } else if (a == "--concurrent-sizes") {
      concurrent_sizes.clear();
      std::stringstream ss(argv[i + 1]);
      std::string item;
      while (std::getline(ss, item, ',')) concurrent_sizes.push_back(std::stoul(item));
    }
  }
  const size_t width = litevectors::EMBED_DIMS;
  std::printf(
      "in-memory scan, k = 100, width %zu, %d iterations, load average %.1f on %u cores, times in ms\n",
      width, iterations, bench::load_average(), std::thread::hardware_concurrency());
  std::printf("%10s %12s %12s %12s %12s %10s\n", "vectors", "1 thread p50", "p95", "split p50", "p95",
              "speed-up");
  // One fixed seed gives the same vectors and queries on every run. The same generator feeds both
  // sections, so the second section's data depends on the sizes given for the first.
  std::mt19937_64 rng(7);
  for (size_t n : sizes) {
    litevectors::VectorCopy one, split;
    one.load_empty(width);
    split.load_empty(width);
    // The two copies hold the same vectors and differ only in this threshold. It is set to its
    // largest and smallest values, so the first copy never reaches it and the second always does.
    one.set_parallel_min_floats(std::numeric_limits<size_t>::max());
    split.set_parallel_min_floats(1);
    for (size_t i = 0; i < n; ++i) {
      // Each vector is packed once and inserted into both copies under the same id, so both scans
      // see identical data.
      const std::string packed = litevectors::pack_vector(bench::random_unit_vector(rng));
      one.upsert("m" + std::to_string(i), packed);
      split.upsert("m" + std::to_string(i), packed);
    }
    std::vector<double> a, b;
    // The first three rounds are warm-up: `it >= 3` drops their times, leaving `iterations`
    // samples for each copy.
    for (int it = 0; it < iterations + 3; ++it) {
      const std::string query = litevectors::pack_vector(bench::random_unit_vector(rng));
      // Both copies are timed back to back on the same query, so changes in machine load fall on
      // both alike.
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
    // A speed-up above 1 means the split scan was faster at the median; 2.0 ms alone and 0.8 ms
    // split print 2.50.
    std::printf("%10zu %12.3f %12.3f %12.3f %12.3f %10.2f\n", n, p1, bench::percentile(a, 0.95), p2,
                bench::percentile(b, 0.95), p1 / p2);
    // Flushed after each row so progress appears even when output is piped.
    std::fflush(stdout);
  }

  // Several threads searching at once, as concurrent recalls do: each search alone (a pass per search),
  // and searches arriving during a pass answered together by the next one.
  std::printf("\n%d threads searching at once, k = 100, searches per second and p50 / p95 ms of one search\n",
              threads);
  std::printf("%10s %10s %10s %10s | %10s %10s %10s\n", "vectors", "alone/s", "p50", "p95", "together/s",
              "p50", "p95");
  for (size_t n : concurrent_sizes) {
    litevectors::VectorCopy alone, together;
    for (auto* index : {&alone, &together}) index->load_empty(width);
    // A batch of one gives every search a pass of its own.
    alone.set_max_batch(1);
    together.set_shared_min_parts(0);  // passes shared at every size, to show where sharing starts to pay
    for (size_t i = 0; i < n; ++i) {
      const std::string packed = litevectors::pack_vector(bench::random_unit_vector(rng));
      alone.upsert("m" + std::to_string(i), packed);
      together.upsert("m" + std::to_string(i), packed);
    }
    std::vector<std::string> queries;
    // Queries are built before any timing, so generating them stays out of the figures. Thread t
    // takes the slice starting at t * iterations.
    for (int i = 0; i < threads * iterations; ++i)
      queries.push_back(litevectors::pack_vector(bench::random_unit_vector(rng)));
    // Appends each search's latency to `latencies` and returns searches per second over the whole
    // wall time, with thread start-up and joins included.
    auto run = [&](const litevectors::VectorCopy& index, std::vector<double>& latencies) {
      // Each thread writes only its own vector, so no lock is needed; the vectors are merged after
      // the joins.
      std::vector<std::vector<double>> each(static_cast<size_t>(threads));
      auto started = Clock::now();
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
          for (int it = 0; it < iterations; ++it) {
            auto s = Clock::now();
            index.nearest(queries[static_cast<size_t>(t * iterations + it)], 100);
            each[static_cast<size_t>(t)].push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - s).count());
          }
        });
      for (auto& w : workers) w.join();
      for (auto& v : each) latencies.insert(latencies.end(), v.begin(), v.end());
      // 8 threads × 50 iterations = 400 searches; in 0.5 s that gives 800 per second.
      return threads * iterations / std::chrono::duration<double>(Clock::now() - started).count();
    };
    std::vector<double> a, b;
    double ra = 0, rb = 0;
    // The rounds alternate the two copies. Each rate is the mean of three rounds, while a and b
    // gather all 3 × threads × iterations latencies.
    for (int round = 0; round < 3; ++round) {  // interleaved
      ra += run(alone, a) / 3;
      rb += run(together, b) / 3;
    }
    std::printf("%10zu %10.1f %10.3f %10.3f | %10.1f %10.3f %10.3f\n", n, ra, bench::percentile(a, 0.5),
                bench::percentile(a, 0.95), rb, bench::percentile(b, 0.5), bench::percentile(b, 0.95));
    std::fflush(stdout);
  }
  return 0;
}

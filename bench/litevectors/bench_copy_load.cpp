// The copy of the memory vectors loaded from the vector table while the engine is in use (its files beside
// the database gone, as after a change of model or files that failed their checks). Over a corpus of `size`
// memories (768 wide), each round opens the stores anew, as the engine's start does, with the files removed:
// - alone: nothing else runs; the time from the start of the load to the copy in use;
// - in use: `clients` recall clients, each sending one recall after another (limit 10, query vectors given),
//   and `writers` writers each sending a memory write every 20 ms, from before the load begins until as many
//   writes have followed it as ran during it (the clients still recalling).
// Printed per round and as medians over the rounds: the load's time alone and in use and their ratio; the
// recalls answered during the load and their p50/p95; the writes' p50/p95 during the load and after it.
//
//   bench_copy_load [--size 100000] [--clients 4] [--writers 1] [--rounds 3] [--dir <folder>]
//
// With --dir the corpus stays in that folder and is used again by the next run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/corpus.hpp"
#include "bench/common/engine_stores.hpp"
#include "common/crypto.hpp"
#include "common/isotime.hpp"
#include "consumers/ingest/memory_ingest.hpp"
#include "engine/vector_repair.hpp"
#include "host/settings.hpp"
#include "services/hotcache/hotcache.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "services/query/query_service.hpp"

namespace {

using namespace mnemix;
namespace fs = std::filesystem;
using bench::Clock;
using bench::ms_since;
using bench::write_event;

constexpr int64_t LIMIT = 10;
constexpr auto WRITE_EVERY = std::chrono::milliseconds(20);

struct Stores : bench::EngineStores {
  using EngineStores::EngineStores;
  void recall(const Embedding& query) const { EngineStores::recall(query, LIMIT); }
};

struct Round {
  double alone_ms = 0, in_use_ms = 0;
  size_t recalls = 0;
  double recall_p50 = 0, recall_p95 = 0;
  double write_during_p50 = 0, write_during_p95 = 0, write_after_p50 = 0, write_after_p95 = 0;
  size_t writes_during = 0;
};

void remove_copy_files(const fs::path& db) {
  fs::remove(db.string() + ".vectors");
  fs::remove(db.string() + ".vectors-index");
}

// The load with nothing else running.
double load_alone(const SettingsPtr& settings) {
  remove_copy_files(settings->sqlite_db_path);
  Stores stores(settings);
  const auto start = Clock::now();
  stores.start();
  if (!stores.vectors->wait_for_memory_copy()) throw std::runtime_error("the copy was not loaded");
  return ms_since(start);
}

// The load with the recall clients and the writers running from before it begins.
void load_in_use(const SettingsPtr& settings, int clients, int writers, Round& r) {
  remove_copy_files(settings->sqlite_db_path);
  Stores stores(settings);
  stores.memories->get_project(DEFAULT_PROJECT_ID);  // opened before the clock starts, as in the engine
  std::atomic<bool> loaded{false}, stop{false};
  std::mutex samples;
  std::vector<double> recall_ms, during_ms, after_ms;
  std::vector<std::string> written;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      std::mt19937_64 rng(1000 + static_cast<uint64_t>(c));
      while (!stop) {
        const Embedding query = bench::random_unit_vector(rng);
        const auto start = Clock::now();
        stores.recall(query);
        const double ms = ms_since(start);
        if (!loaded) {
          std::lock_guard lock(samples);
          recall_ms.push_back(ms);
        }
      }
    });
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&] {
      auto next = Clock::now();
      while (!stop) {
        next += WRITE_EVERY;
        std::this_thread::sleep_until(next);
        const bool during = !loaded;
        const auto start = Clock::now();
        const auto result = stores.ingest->process_event(write_event("benchmark write " + uuid4()));
        const double ms = ms_since(start);
        std::lock_guard lock(samples);
        written.push_back(result.memory_id);
        if (during && !loaded) {
          during_ms.push_back(ms);
        } else if (!during) {
          after_ms.push_back(ms);
          if (after_ms.size() >= std::max<size_t>(during_ms.size(), 20)) stop = true;
        }
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the clients at work before the start
  const auto start = Clock::now();
  stores.start();
  if (!stores.vectors->wait_for_memory_copy()) throw std::runtime_error("the copy was not loaded");
  r.in_use_ms = ms_since(start);
  loaded = true;
  for (auto& t : threads) t.join();
  r.recalls = recall_ms.size();
  r.recall_p50 = bench::percentile(recall_ms, 0.5);
  r.recall_p95 = bench::percentile(recall_ms, 0.95);
  r.writes_during = during_ms.size();
  r.write_during_p50 = bench::percentile(during_ms, 0.5);
  r.write_during_p95 = bench::percentile(during_ms, 0.95);
  r.write_after_p50 = bench::percentile(after_ms, 0.5);
  r.write_after_p95 = bench::percentile(after_ms, 0.95);
  // The corpus as it was written, for the next round.
  stores.vectors->delete_memory_embeddings(written);
  stores.memories->delete_memories(written);
}

double median(std::vector<double> v) {
  return bench::percentile(std::move(v), 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size = 100000;
  int clients = 4, writers = 1, rounds = 3;
  fs::path dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size" && i + 1 < argc) {
      size = std::stoll(argv[++i]);
    } else if (arg == "--clients" && i + 1 < argc) {
      clients = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--writers" && i + 1 < argc) {
      writers = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--size 100000] [--clients 4] [--writers 1] [--rounds 3] [--dir <folder>]\n",
                   argv[0]);
      return 2;
    }
  }
  const bool keep = !dir.empty();
  if (!keep) dir = fs::temp_directory_path() / ("bench_copy_load-" + std::to_string(::getpid()));
  try {
    const fs::path folder = dir / ("corpus-" + std::to_string(size));
    fs::create_directories(folder);
    auto settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(folder));
    settings->sqlite_db_path = folder / "mnemix.db";
    if (!fs::exists(settings->sqlite_db_path)) {
      const auto start = Clock::now();
      {
        Stores stores(settings);
        stores.memories->get_project(DEFAULT_PROJECT_ID);
        stores.vectors->connect();
      }
      std::mt19937_64 rng(42);
      bench::load_corpus(settings->sqlite_db_path, litevectors::MEMORY_VEC_TABLE, size, rng);
      std::printf("corpus of %lld memories (768 wide) written in %.1f s\n", static_cast<long long>(size),
                  ms_since(start) / 1000);
    }
    load_alone(settings);  // the table's pages in the system's cache for every round alike
    std::printf(
        "%lld memories, %d recall clients, %d writers each writing every %lld ms; %u cores, load average "
        "%.1f\n",
        static_cast<long long>(size), clients, writers, static_cast<long long>(WRITE_EVERY.count()),
        std::thread::hardware_concurrency(), bench::load_average());
    std::printf("%5s %10s %10s %6s %8s %9s %9s %12s %12s %12s %12s\n", "round", "alone ms", "in use ms",
                "ratio", "recalls", "rec p50", "rec p95", "write p50 d", "write p95 d", "write p50 a",
                "write p95 a");
    std::vector<double> alone, in_use, ratios, write_ratios;
    for (int i = 0; i < rounds; ++i) {
      Round r;
      r.alone_ms = load_alone(settings);
      load_in_use(settings, clients, writers, r);
      alone.push_back(r.alone_ms);
      in_use.push_back(r.in_use_ms);
      ratios.push_back(r.in_use_ms / r.alone_ms);
      write_ratios.push_back(r.write_during_p50 / r.write_after_p50);
      std::printf("%5d %10.0f %10.0f %6.2f %8zu %9.1f %9.1f %12.2f %12.2f %12.2f %12.2f\n", i + 1, r.alone_ms,
                  r.in_use_ms, r.in_use_ms / r.alone_ms, r.recalls, r.recall_p50, r.recall_p95,
                  r.write_during_p50, r.write_during_p95, r.write_after_p50, r.write_after_p95);
    }
    std::printf(
        "median: load alone %.0f ms, in use %.0f ms, ratio %.2f; writes during / after the load (p50) %.2f\n",
        median(alone), median(in_use), median(ratios), median(write_ratios));
    if (!keep) fs::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_copy_load: %s\n", e.what());
    return 1;
  }
  return 0;
}

// bench_litevectors [--sizes 10000,100000] [--queries N] [--dir PATH]
//
// For each index size: a temporary mnemix.db with the memory store's tables and that many memories
// whose vectors (768 wide) sit in the store's memory-vector table; then k = 10 searches, one query vector at
// a time, through SqliteVectorStore::search_memory_embeddings (with the not-archived filter recall passes)
// and through the bare sqlite-vec nearest-neighbour statement on the same table, alternating. Prints the
// median and 95th percentile of each and the ratio of the medians.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/common/corpus.hpp"
#include "common/crypto.hpp"
#include "common/sqlite.hpp"
#include "host/settings.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"

namespace fs = std::filesystem;
using namespace mnemix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int WIDTH = 768;
constexpr int64_t K = 10;

// Nearest-rank percentile over a sorted copy: the value at index ceil(p·n) − 1, held to the last
// element. With 30 samples, p = 0.5 gives index 14 and p = 0.95 gives ceil(28.5) − 1 = 28.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::min<double>(v.size() - 1, std::ceil(p * v.size()) - 1));
  return v[i];
}

// Builds one corpus of `size` memories from an empty database, times `queries` searches both ways,
// then closes every connection and deletes the files, so the next size starts empty again.
void run(const fs::path& dir, int64_t size, int queries) {
  fs::create_directories(dir);
  fs::path db_path = dir / "mnemix.db";
  // The database and its write-ahead files are removed first, so rows from an earlier size or run
  // do not stay in the table.
  fs::remove(db_path);
  fs::remove(fs::path(db_path.string() + "-wal"));
  fs::remove(fs::path(db_path.string() + "-shm"));

  auto settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir));
  settings->sqlite_db_path = db_path;
  SqliteMemoryStore memories(settings);
  memories.connect();                      // the memory store's schema
  // A second connection of its own, so the bulk rows go in beside the two stores' connections.
  sql::Database loader(db_path.string());  // bulk rows in one transaction, far faster than one write each

  SqliteVectorStore store(settings);
  store.connect();  // creates the vector tables, 768 wide

  std::mt19937_64 rng(42);
  auto started = Clock::now();
  // The loader needs sqlite-vec loaded before it can insert into the vector table.
  sql::load_sqlite_vec(loader);
  loader.exec("BEGIN");
  auto memory = loader.prepare(
      "INSERT INTO memories (id, content, content_hash, memory_type, source_agent, project_id, created_at, "
      "updated_at, is_archived) VALUES (?, ?, ?, 'fact', 'bench', '00000000-0000-4000-a000-000000000001', "
      "'2025-01-01T00:00:00.000000', '2025-01-01T00:00:00.000000', ?)");
  auto vector = loader.prepare("INSERT INTO " + store.memory_table() + "(id, embedding) VALUES (?, ?)");
  for (int64_t i = 0; i < size; ++i) {
    std::string id = uuid4();
    std::string content = "memory " + std::to_string(i);
    memory.reset();
    // Every 20th memory is archived (500 of 10,000), so the not-archived filter has rows to drop.
    memory.bind_all(id, content, sha256_hex(content), i % 20 == 0 ? 1 : 0);
    memory.run();
    vector.reset();
    vector.bind(1, id);
    vector.bind(2, sql::Blob{litevectors::pack_vector(bench::random_unit_vector(rng, WIDTH))});
    vector.run();
  }
  loader.exec("COMMIT");
  std::printf("index of %lld vectors (width %d) built in %.1f s\n", static_cast<long long>(size), WIDTH,
              std::chrono::duration<double>(Clock::now() - started).count());

  // A separate connection for the bare statement, with sqlite-vec loaded on it as well.
  sql::Database bare(db_path.string());
  sql::load_sqlite_vec(bare);
  auto knn = bare.prepare("SELECT id, distance FROM " + store.memory_table() +
                          " WHERE embedding MATCH ? AND k = ? ORDER BY distance");
  const VectorFilter recall_filter = {VectorCondition::equals("is_archived", false)};

  std::vector<double> store_ms, bare_ms;
  size_t store_hits = 0, bare_hits = 0;
  const int warmup = 3;
  // The first three queries are run but not recorded, so cold caches do not count in the
  // percentiles; `queries` samples remain for each path.
  for (int q = 0; q < queries + warmup; ++q) {
    Embedding query = bench::random_unit_vector(rng, WIDTH);
    std::string packed = litevectors::pack_vector(query);

    // Both paths get the same query in the same iteration, the store first and then the bare
    // statement, so each is timed against the same state of the caches.
    auto t0 = Clock::now();
    auto hits = store.search_memory_embeddings({.vector = query, .limit = K, .query_filter = recall_filter});
    auto t1 = Clock::now();
    knn.reset();
    knn.bind(1, sql::Blob{packed});
    knn.bind(2, K);
    size_t rows = 0;
    while (knn.step()) ++rows;
    auto t2 = Clock::now();
    if (q < warmup) continue;
    store_hits += hits.size();
    bare_hits += rows;
    store_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  // A ratio above 1 means the store's search is slower than the bare statement at the median.
  double store_p50 = percentile(store_ms, 0.5), bare_p50 = percentile(bare_ms, 0.5);
  std::printf("  search_memory_embeddings k=10: p50 %8.2f ms  p95 %8.2f ms  (%.1f hits per query)\n",
              store_p50, percentile(store_ms, 0.95), static_cast<double>(store_hits) / queries);
  std::printf("  bare sqlite-vec KNN      k=10: p50 %8.2f ms  p95 %8.2f ms  (%.1f rows per query)\n",
              bare_p50, percentile(bare_ms, 0.95), static_cast<double>(bare_hits) / queries);
  std::printf("  ratio (p50 store / p50 bare): %.3f  over %d queries\n\n", store_p50 / bare_p50, queries);

  store.close();
  memories.close();
  // The statement is replaced with an empty one before `bare` closes, so it is released before its
  // connection goes.
  knn = sql::Statement(nullptr, nullptr);
  bare.close();
  loader.close();
  fs::remove(db_path);
  fs::remove(fs::path(db_path.string() + "-wal"));
  fs::remove(fs::path(db_path.string() + "-shm"));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes = {10000, 100000};
  int queries = 30;
  // The default folder carries the process id, so runs side by side do not share a folder.
  fs::path dir = fs::temp_directory_path() / ("bench_litevectors-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::string list = argv[++i];
      size_t start = 0;
      // Empty parts are skipped, so "10000,,100000" or a trailing comma still gives two sizes.
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string part = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!part.empty()) sizes.push_back(std::stoll(part));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (arg == "--queries" && i + 1 < argc) {
      // Held to at least 1, so the per-query averages never divide by zero.
      queries = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--sizes 10000,100000] [--queries N] [--dir PATH]\n", argv[0]);
      return 2;
    }
  }
  try {
    // Each size reuses the same folder; `run` clears the database before building.
    for (int64_t size : sizes) run(dir, size, queries);
    std::error_code ec;
    // The error code keeps a failed removal from throwing after the results are printed.
    fs::remove_all(dir, ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_litevectors: %s\n", e.what());
    return 1;
  }
  return 0;
}

// Recall (limit 10, a fixed query vector, so no embedding) over 10,000 and 100,000 memories, timed beside the
// bare sqlite-vec nearest-neighbour query (k = 50) on the same index and a single-thread vectorised float32
// scan of the same vectors written here, interleaved in the same run. The loading of the store's in-memory
// copy of the vectors (time and resident memory) and the first recall after it are reported on their own.
// Beside each size's row: how often the store's 10 nearest (no filter) are the exact float32 ranking's, over
// random queries, and at 100,000 memories the time the copy takes to remove a tenth of its vectors, oldest
// first and newest first.
//
//   bench_query [--sizes 10000,100000] [--iterations 50] [--dir <scratch folder>] [--vector-memory-mb N]
//
// --vector-memory-mb sets the store's ceiling for its copy (MNEMIX_VECTOR_MEMORY_MB), for instance to time
// the 8-bit copy at sizes whose full copy fits the default.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/common/corpus.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/isotime.hpp"
#include "common/sqlite.hpp"
#include "host/settings.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "services/query/query_service.hpp"

namespace {

using namespace mnemix;
using Clock = std::chrono::steady_clock;

constexpr int64_t LIMIT = 10;
constexpr int64_t KNN_K = 50;
constexpr int WARMUP = 5;
constexpr size_t DIMS = static_cast<size_t>(litevectors::EMBED_DIMS);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr int AGREEMENT_QUERIES = 100;

struct Result {
  int64_t memories;
  double copy_load_ms, copy_mib, first_recall, recall_p50, recall_p95, knn_p50, knn_p95, scan_p50, scan_p95;
  double agreement = 0;
  double remove_oldest_ms = -1, remove_newest_ms = -1;
};

// 100000 as "100,000".
std::string with_commas(int64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The benchmark's own anchor: every vector in one float32 block, an exact cosine scan, the 10 best.
struct PlainScan {
  size_t width = DIMS;
  std::vector<float> block;
  std::vector<float> norms;
  std::vector<std::string> ids;  // in the table's order, which is the order they were written

  void load(sql::Database& db, const std::string& table) {
    litevectors::visit_chunks(db, table, width, [&](const std::string& id, std::string_view raw) {
      ids.push_back(id);
      const size_t at = block.size();
      block.resize(at + width);
      std::memcpy(block.data() + at, raw.data(), width * sizeof(float));
      norms.push_back(std::sqrt(dot(block.data() + at, block.data() + at)));
    });
  }
  // Eight running sums: the loop the compiler vectorises (one running float sum may not be reordered).
  float dot(const float* a, const float* b) const {
    float acc[8] = {};
    for (size_t i = 0; i + 8 <= width; i += 8)
      for (size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  }
  // The rows of the k nearest, nearest first.
  std::vector<size_t> top(const std::vector<float>& q, size_t k) const {
    std::vector<std::pair<float, size_t>> d(norms.size());
    const float qn = std::sqrt(dot(q.data(), q.data()));
    for (size_t r = 0; r < norms.size(); ++r)
      d[r] = {1.0f - dot(q.data(), block.data() + r * width) / (qn * norms[r]), r};
    k = std::min(k, d.size());
    std::partial_sort(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(k), d.end());
    std::vector<size_t> rows;
    for (size_t i = 0; i < k; ++i) rows.push_back(d[i].second);
    return rows;
  }
};

Result run_size(const std::filesystem::path& dir, int64_t count, int iterations, int64_t vector_memory_mb) {
  const auto data_dir = dir / ("corpus-" + std::to_string(count));
  std::filesystem::remove_all(data_dir);
  std::filesystem::create_directories(data_dir);
  auto settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(data_dir));
  if (vector_memory_mb >= 0) settings->vector_memory_mb = vector_memory_mb;
  SqliteMemoryStore memories(settings);
  SqliteVectorStore vectors(settings);
  memories.connect();
  vectors.connect();

  std::mt19937_64 rng(20250615 + static_cast<uint64_t>(count));
  const auto load_start = Clock::now();
  bench::load_corpus(settings->sqlite_db_path, vectors.memory_table(), count, rng);
  std::fprintf(stderr, "loaded %lld memories in %.1f s\n", static_cast<long long>(count),
               ms_since(load_start) / 1000);

  MemoryQueryService service({.memory_store = &memories,
                              .vector_store = &vectors,
                              .embed_query = [](const std::string&) -> Embedding {
                                throw LoomwrightClientError("the benchmark passes its query vector");
                              },
                              .now = {}});
  const Embedding query = bench::random_unit_vector(rng);
  const std::string packed = litevectors::pack_vector(query);

  sql::Database knn_db(settings->sqlite_db_path.string(), false);
  sql::load_sqlite_vec(knn_db);
  auto knn = knn_db.prepare("SELECT id, distance FROM " + vectors.memory_table() +
                            " WHERE embedding MATCH ? AND k = ? ORDER BY distance");

  PlainScan scan;
  scan.load(knn_db, vectors.memory_table());
  const std::vector<float> query_floats(query.begin(), query.end());

  // The store's copy of the vectors, loaded by its first search.
  const int64_t rss_before = bench::resident_kib();
  auto copy_start = Clock::now();
  vectors.search_memory_embeddings({.vector = query, .limit = LIMIT});
  const double copy_load_ms = ms_since(copy_start);
  const double copy_mib = static_cast<double>(bench::resident_kib() - rss_before) / 1024.0;

  std::vector<double> recall_ms, knn_ms, scan_ms;
  double first_recall = 0;
  size_t recalled = 0, found = 0, scanned = 0;
  for (int i = 0; i < WARMUP + iterations; ++i) {
    auto start = Clock::now();
    const auto answer = service.recall({.query = "how is the login session refreshed",
                                        .limit = LIMIT,
                                        .filter_model = std::nullopt,
                                        .embedding = query});
    const double r = ms_since(start);
    if (i == 0) first_recall = r;
    if (answer.retrieval_mode != "semantic") throw std::runtime_error("recall left the semantic road");
    recalled = answer.memories.size();

    start = Clock::now();
    knn.reset();
    knn.bind(1, sql::Blob{packed});
    knn.bind(2, KNN_K);
    found = 0;
    while (knn.step()) ++found;
    const double k = ms_since(start);

    start = Clock::now();
    scanned = scan.top(query_floats, LIMIT).size();
    const double s = ms_since(start);
    if (i >= WARMUP) {
      recall_ms.push_back(r);
      knn_ms.push_back(k);
      scan_ms.push_back(s);
    }
  }
  if (recalled != static_cast<size_t>(LIMIT) || found != static_cast<size_t>(KNN_K) ||
      scanned != static_cast<size_t>(LIMIT))
    throw std::runtime_error("a query found fewer than 10 memories");

  // The store's 10 nearest against the exact ranking, in order, for fresh random queries.
  int agreed = 0;
  for (int q = 0; q < AGREEMENT_QUERIES; ++q) {
    const Embedding v = bench::random_unit_vector(rng);
    const auto hits = vectors.search_memory_embeddings({.vector = v, .limit = LIMIT});
    const auto exact = scan.top(std::vector<float>(v.begin(), v.end()), LIMIT);
    bool same = hits.size() == exact.size();
    for (size_t i = 0; same && i < hits.size(); ++i) same = hits[i].id == scan.ids[exact[i]];
    agreed += same;
  }
  const double agreement = 100.0 * agreed / AGREEMENT_QUERIES;

  // A tenth of the copy removed, oldest first (as pruning and an import's undo remove) and newest first.
  double remove_oldest_ms = -1, remove_newest_ms = -1;
  if (count == 100000) {
    const size_t tenth = static_cast<size_t>(count / 10);
    for (bool oldest : {true, false}) {
      litevectors::MemoryVectorIndex copy;
      copy.load(knn_db, vectors.memory_table(), DIMS, static_cast<size_t>(count));
      const auto start = Clock::now();
      for (size_t i = 0; i < tenth; ++i) copy.remove(scan.ids[oldest ? i : scan.ids.size() - 1 - i]);
      (oldest ? remove_oldest_ms : remove_newest_ms) = ms_since(start);
    }
  }
  memories.close();
  vectors.close();
  std::filesystem::remove_all(data_dir);
  return {count,
          copy_load_ms,
          copy_mib,
          first_recall,
          bench::percentile(recall_ms, 0.5),
          bench::percentile(recall_ms, 0.95),
          bench::percentile(knn_ms, 0.5),
          bench::percentile(knn_ms, 0.95),
          bench::percentile(scan_ms, 0.5),
          bench::percentile(scan_ms, 0.95),
          agreement,
          remove_oldest_ms,
          remove_newest_ms};
}

std::vector<int64_t> parse_sizes(const std::string& text) {
  std::vector<int64_t> sizes;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t comma = text.find(',', pos);
    const std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const long long n = std::stoll(part);
    if (n < LIMIT) throw std::invalid_argument("each size must be at least 10");
    sizes.push_back(n);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes{10000, 100000};
  int iterations = 50;
  int64_t vector_memory_mb = -1;
  std::filesystem::path dir;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--sizes" && i + 1 < argc) {
        sizes = parse_sizes(argv[++i]);
      } else if (arg == "--iterations" && i + 1 < argc) {
        iterations = std::max(1, std::atoi(argv[++i]));
      } else if (arg == "--dir" && i + 1 < argc) {
        dir = argv[++i];
      } else if (arg == "--vector-memory-mb" && i + 1 < argc) {
        vector_memory_mb = std::max(0LL, std::atoll(argv[++i]));
      } else {
        std::fprintf(
            stderr,
            "usage: %s [--sizes 10000,100000] [--iterations 50] [--dir <folder>] [--vector-memory-mb N]\n",
            argv[0]);
        return 2;
      }
    }
    bool own_dir = false;
    if (dir.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "mnemix-bench-query-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a scratch folder");
      dir = tmpl;
      own_dir = true;
    }
    std::printf(
        "recall of limit %lld vs bare sqlite-vec KNN (k=%lld) and a 1-thread float32 scan, %d iterations, "
        "times in ms; load average %.1f on %u cores\n",
        static_cast<long long>(LIMIT), static_cast<long long>(KNN_K), iterations, bench::load_average(),
        std::thread::hardware_concurrency());
    std::printf("%10s %12s %12s %12s %12s %12s %12s %12s %12s %12s %12s %12s\n", "memories", "copy load",
                "copy MiB", "first recall", "recall p50", "recall p95", "knn p50", "knn p95", "scan p50",
                "scan p95", "recall/knn", "recall/scan");
    for (int64_t n : sizes) {
      const Result r = run_size(dir, n, iterations, vector_memory_mb);
      std::printf("%10lld %12.1f %12.1f %12.3f %12.3f %12.3f %12.3f %12.3f %12.3f %12.3f %12.2f %12.2f\n",
                  static_cast<long long>(r.memories), r.copy_load_ms, r.copy_mib, r.first_recall,
                  r.recall_p50, r.recall_p95, r.knn_p50, r.knn_p95, r.scan_p50, r.scan_p95,
                  r.recall_p50 / r.knn_p50, r.recall_p50 / r.scan_p50);
      std::printf("top-10 agreement with the exact ranking: %.0f%%\n", r.agreement);
      if (r.remove_oldest_ms >= 0)
        std::printf("remove %s of %s oldest first %.1f ms, newest first %.1f ms\n",
                    with_commas(r.memories / 10).c_str(), with_commas(r.memories).c_str(), r.remove_oldest_ms,
                    r.remove_newest_ms);
      std::fflush(stdout);
    }
    if (own_dir) std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_query: %s\n", e.what());
    return 1;
  }
  return 0;
}

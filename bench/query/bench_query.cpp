// Recall (limit 10, a fixed query vector, so no embedding) over 10,000 and 100,000 memories, timed beside the
// bare sqlite-vec nearest-neighbour query on the same index and a single-thread float32 scan of the same
// vectors written here, interleaved in the same run. The first recall, which loads the store's in-memory copy
// of the vectors, is reported on its own.
//
//   bench_query [--sizes 10000,100000] [--iterations 50] [--dir <scratch folder>]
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
#include <vector>

#include <unistd.h>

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
constexpr int WARMUP = 5;
constexpr size_t DIMS = static_cast<size_t>(litevectors::EMBED_DIMS);

Embedding random_unit_vector(std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  Embedding v(DIMS);
  double norm = 0;
  for (auto& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (auto& x : v) x /= norm;
  return v;
}

// Writes `count` memories and their vectors in two transactions on a connection of its own, after both stores
// have made their tables: loading is not what is measured, and one commit per row would take minutes.
void load_corpus(const std::filesystem::path& db_path, const std::string& vec_table, int64_t count,
                 std::mt19937_64& rng) {
  static const char* TYPES[] = {"decision", "error", "pattern", "entity", "preference", "context", "fact"};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const TimePoint now = now_utc();
  sql::Database db(db_path.string(), false);
  sql::load_sqlite_vec(db);
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(count));
  {
    sql::WriteScope tx(db);
    auto st = db.prepare(std::string("INSERT INTO memories (") + litestore::MEMORY_COLUMNS +
                         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (int64_t i = 0; i < count; ++i) {
      const std::string id = uuid4();
      const std::string content =
          "benchmark memory " + std::to_string(i) + " about component " + std::to_string(i % 97);
      const auto age = std::chrono::microseconds(static_cast<int64_t>(unit(rng) * 60 * 86400e6));
      const std::string created = format_naive_utc(now - age);
      st.reset();
      st.bind_all(id, content, sha256_hex(content), TYPES[i % 7], std::round(unit(rng) * 100) / 100,
                  i % 3 == 0 ? "codex" : "claude", sql::Null{}, DEFAULT_PROJECT_ID, id, sql::Null{},
                  std::string(i % 5 == 0 ? R"(["auth"])" : "[]"), created, created, sql::Null{}, int64_t{0},
                  int64_t{i % 50 == 0 ? 1 : 0});
      st.run();
      ids.push_back(id);
    }
    tx.commit();
  }
  {
    sql::WriteScope tx(db);
    auto st = db.prepare("INSERT INTO " + vec_table + " (id, embedding) VALUES (?, ?)");
    for (const auto& id : ids) {
      st.reset();
      st.bind(1, id);
      st.bind(2, sql::Blob{litevectors::pack_vector(random_unit_vector(rng))});
      st.run();
    }
    tx.commit();
  }
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const double rank = p * static_cast<double>(samples.size() - 1);
  const auto lo = static_cast<size_t>(std::floor(rank));
  const auto hi = static_cast<size_t>(std::ceil(rank));
  return samples[lo] + (samples[hi] - samples[lo]) * (rank - static_cast<double>(lo));
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Result {
  int64_t memories;
  double first_recall, recall_p50, recall_p95, knn_p50, knn_p95, scan_p50, scan_p95;
};

// The benchmark's own anchor: every vector in one float32 block, an exact cosine scan, the 10 best.
struct PlainScan {
  size_t width = DIMS;
  std::vector<float> block;
  std::vector<float> norms;

  void load(sql::Database& db, const std::string& table) {
    auto st = db.prepare("SELECT embedding FROM " + table);
    while (st.step()) {
      std::string raw = st.get_blob(0);
      const size_t at = block.size();
      block.resize(at + width);
      std::memcpy(block.data() + at, raw.data(), width * sizeof(float));
      float n = 0;
      for (size_t i = 0; i < width; ++i) n += block[at + i] * block[at + i];
      norms.push_back(std::sqrt(n));
    }
  }
  size_t top(const std::vector<float>& q, size_t k) const {
    std::vector<std::pair<float, size_t>> d(norms.size());
    float qn = 0;
    for (float x : q) qn += x * x;
    qn = std::sqrt(qn);
    for (size_t r = 0; r < norms.size(); ++r) {
      const float* v = block.data() + r * width;
      float dot = 0;
      for (size_t i = 0; i < width; ++i) dot += q[i] * v[i];
      d[r] = {1.0f - dot / (qn * norms[r]), r};
    }
    k = std::min(k, d.size());
    std::partial_sort(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(k), d.end());
    return k;
  }
};

Result run_size(const std::filesystem::path& dir, int64_t count, int iterations) {
  const auto data_dir = dir / ("corpus-" + std::to_string(count));
  std::filesystem::remove_all(data_dir);
  std::filesystem::create_directories(data_dir);
  auto settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(data_dir));
  SqliteMemoryStore memories(settings);
  SqliteVectorStore vectors(settings);
  memories.connect();
  vectors.connect();

  std::mt19937_64 rng(20250615 + static_cast<uint64_t>(count));
  const auto load_start = Clock::now();
  load_corpus(settings->sqlite_db_path, vectors.memory_table(), count, rng);
  std::fprintf(stderr, "loaded %lld memories in %.1f s\n", static_cast<long long>(count),
               ms_since(load_start) / 1000);

  MemoryQueryService service({.memory_store = &memories,
                              .vector_store = &vectors,
                              .embed_query = [](const std::string&) -> Embedding {
                                throw LoomwrightClientError("the benchmark passes its query vector");
                              },
                              .now = {}});
  const Embedding query = random_unit_vector(rng);
  const std::string packed = litevectors::pack_vector(query);

  sql::Database knn_db(settings->sqlite_db_path.string(), false);
  sql::load_sqlite_vec(knn_db);
  auto knn = knn_db.prepare("SELECT id, distance FROM " + vectors.memory_table() +
                            " WHERE embedding MATCH ? AND k = ? ORDER BY distance");

  PlainScan scan;
  scan.load(knn_db, vectors.memory_table());
  const std::vector<float> query_floats(query.begin(), query.end());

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
    knn.bind(2, LIMIT);
    found = 0;
    while (knn.step()) ++found;
    const double k = ms_since(start);

    start = Clock::now();
    scanned = scan.top(query_floats, LIMIT);
    const double s = ms_since(start);
    if (i >= WARMUP) {
      recall_ms.push_back(r);
      knn_ms.push_back(k);
      scan_ms.push_back(s);
    }
  }
  if (recalled != static_cast<size_t>(LIMIT) || found != static_cast<size_t>(LIMIT) ||
      scanned != static_cast<size_t>(LIMIT))
    throw std::runtime_error("a query found fewer than 10 memories");
  memories.close();
  vectors.close();
  std::filesystem::remove_all(data_dir);
  return {count,
          first_recall,
          percentile(recall_ms, 0.5),
          percentile(recall_ms, 0.95),
          percentile(knn_ms, 0.5),
          percentile(knn_ms, 0.95),
          percentile(scan_ms, 0.5),
          percentile(scan_ms, 0.95)};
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
      } else {
        std::fprintf(stderr, "usage: %s [--sizes 10000,100000] [--iterations 50] [--dir <folder>]\n",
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
        "times in ms\n",
        static_cast<long long>(LIMIT), static_cast<long long>(LIMIT), iterations);
    std::printf("%10s %12s %12s %12s %12s %12s %12s %12s %12s %12s\n", "memories", "first recall",
                "recall p50", "recall p95", "knn p50", "knn p95", "scan p50", "scan p95", "recall/knn",
                "recall/scan");
    for (int64_t n : sizes) {
      const Result r = run_size(dir, n, iterations);
      std::printf("%10lld %12.3f %12.3f %12.3f %12.3f %12.3f %12.3f %12.3f %12.2f %12.2f\n",
                  static_cast<long long>(r.memories), r.first_recall, r.recall_p50, r.recall_p95, r.knn_p50,
                  r.knn_p95, r.scan_p50, r.scan_p95, r.recall_p50 / r.knn_p50, r.recall_p50 / r.scan_p50);
      std::fflush(stdout);
    }
    if (own_dir) std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_query: %s\n", e.what());
    return 1;
  }
  return 0;
}

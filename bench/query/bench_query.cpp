// Recall (limit 10, query vectors given, so no embedding) over stores of several sizes, each query a fresh
// one, timed beside the bare sqlite-vec nearest-neighbour query (k = 50) and a one-thread float32 scan of the
// same vectors; then memory writes. The corpus (query_corpus.hpp) is not uniform: topics that share one
// direction, clusters of near-copies, and groups of near-copies that are all archived.
//
// Per size, beside the table:
// - how often recall's 10 memories are those recall gives over the full float32 copy (the exact ranking),
//   for ordinary queries, for queries near the clusters of near-copies and for queries near archived groups;
// - recall near archived memories: queries whose nearest few hundred memories are all archived;
// - the first recall after a start (the stores opened anew, as the engine opens them, and one recall sent at
//   once) and a memory write sent beside it;
// - a read of as many bytes as a scan of the copy reads, on as many threads as the scan splits over: the
//   floor of a recall, recall's p50 against that read plus 0.5 ms, and the read system calls of a recall
//   (pages its SQL reads read again once a commit of the access marks has emptied the connection's cache);
// - the memory the memory store takes to keep what recall ranks by (read in the background from the first
//   recall on, and read before the recalls are timed);
// - memory writes one after another (the write's own cost: its embedding is at hand), and the store's part
//   of each, its vector and its row;
// - at 100,000 memories the time the copy takes to remove a tenth of its vectors, oldest and newest first.
// "copy MiB" is the memory the copy allocated; "file MiB" the pages of its files that the process has mapped
// after the recalls (the exact rows of an 8-bit copy), which the system can take back.
//
//   bench_query [--sizes 10000,100000] [--iterations 50] [--dir <folder>] [--vector-memory-mb N]
//
// With --dir the corpora stay in that folder and are used again by the next run (a million memories take
// minutes to write). --vector-memory-mb sets the store's ceiling for its copy (MNEMIX_VECTOR_MEMORY_MB), for
// instance to time the 8-bit copy at sizes whose full copy fits the default.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "bench/common/corpus.hpp"
#include "bench/common/engine_stores.hpp"
#include "bench/query/query_corpus.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/isotime.hpp"
#include "common/sqlite.hpp"
#include "consumers/ingest/memory_ingest.hpp"
#include "engine/vector_repair.hpp"
#include "host/settings.hpp"
#include "services/hotcache/hotcache.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "services/litevectors/vector_copy.hpp"
#if __has_include("services/litevectors/scan_pool.hpp")
#include "services/litevectors/scan_pool.hpp"
#define HAS_SCAN_POOL 1
#else
#define HAS_SCAN_POOL 0
#endif
#include "services/query/query_service.hpp"

namespace {

using namespace mnemix;
using bench::Clock;
using bench::Corpus;
using bench::embedding_of;
using bench::ms_since;
using bench::write_event;

constexpr int64_t LIMIT = 10;
constexpr int64_t KNN_K = 50;
constexpr int WARMUP = 3;
constexpr size_t DIMS = static_cast<size_t>(litevectors::EMBED_DIMS);
constexpr int AGREEMENT_QUERIES = 100;

// 100000 as "100,000".
std::string with_commas(int64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The engine's stores with recall's clock at the corpus's "now".
struct Stores : bench::EngineStores {
  explicit Stores(SettingsPtr s)
      : EngineStores(std::move(s), [] { return parse_iso8601_utc_z_as_offset("2025-06-15T12:00:00Z"); }) {}
  std::vector<std::string> recall(const Embedding& query) const { return EngineStores::recall(query, LIMIT); }
};

struct Result {
  int64_t memories;
  double copy_load_ms, copy_mib, file_mib, first_recall, recall_p50, recall_p95, knn_p50, knn_p95, scan_p50,
      scan_p95;
  double archived_p50 = 0, archived_p95 = 0;
  double agreement = 0, near_copy_agreement = 0, archived_agreement = 0;
  double start_recall_ms = 0, start_write_ms = 0, floor_ms = 0, recall_reads = 0, ranked_mib = 0;
  bool start_answer_exact = false;
  double write_p50 = 0, write_p95 = 0, vector_row_p50 = 0, vector_row_p95 = 0;
  double write_reads = 0, vector_row_reads = 0;  // read system calls a write made, on average
  double remove_oldest_ms = -1, remove_newest_ms = -1;
};

// Sums `bytes` bytes on `threads` threads, as a scan reads its rows: the best of several rounds. Where the
// scan's threads wait in a pool, the read takes the pool's threads too (their wake-up is part of every
// scan); else a thread is started per part, as the scan starts them.
double read_floor_ms(size_t bytes, size_t threads) {
  std::vector<uint64_t> block((bytes + 7) / 8);
  for (size_t i = 0; i < block.size(); ++i) block[i] = i * 0x9E3779B97F4A7C15ull;
  std::vector<uint64_t> sums(threads * 8);
  auto read_part = [&](size_t t) {
    const size_t begin = block.size() * t / threads, end = block.size() * (t + 1) / threads;
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = begin;
    for (; i + 4 <= end; i += 4) {
      s0 += block[i];
      s1 += block[i + 1];
      s2 += block[i + 2];
      s3 += block[i + 3];
    }
    for (; i < end; ++i) s0 += block[i];
    sums[t * 8] = s0 + s1 + s2 + s3;
  };
  double best = 1e30;
  for (int round = 0; round < 7; ++round) {
    const auto start = Clock::now();
#if HAS_SCAN_POOL
    litevectors::ScanPool::shared().run(threads, read_part);
#else
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(read_part, t);
    for (auto& thread : pool) thread.join();
#endif
    best = std::min(best, ms_since(start));
  }
  if (std::all_of(sums.begin(), sums.end(), [](uint64_t s) { return s == 1; })) std::puts("");
  return best;
}

// Read system calls this process has made so far (0 when unknown): sqlite-vec's chunk reads show in them.
int64_t read_calls() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) return 0;
  char line[128];
  long long calls = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "syscr: %lld", &calls) == 1) break;
  std::fclose(f);
  return calls;
}

// The store's part of a write: the vector and the row in one call where the stores offer it, else the
// vector, then the row (the same source builds against both).
template <class Vectors, class Memories>
void store_vector_and_row(Vectors& vectors, Memories& memories, const StoredMemoryRecord& record,
                          const Embedding& vector) {
  if constexpr (requires { vectors.upsert_memory_with_row(VectorWithRow{}, memories); }) {
    if (vectors.upsert_memory_with_row(
            {.vector = {.memory_id = record.id, .vector = vector}, .record = &record}, memories))
      return;
  }
  vectors.upsert_memory_embedding({.memory_id = record.id, .vector = vector});
  memories.insert_memory(record);
}

// Writes one after another through the memory write, then the store's part of a write alone (its vector
// and its row), each a new memory; all are removed again afterwards, so the corpus stays as it was written.
void time_writes(Stores& stores, int iterations, Result& r) {
  std::vector<std::string> written;
  std::vector<double> write_ms, vector_row_ms;
  int64_t reads = read_calls();
  for (int i = 0; i < iterations; ++i) {
    const std::string content = "benchmark write " + uuid4();
    (*stores.ready)[content] = embedding_of(content);
    const auto start = Clock::now();
    const auto result = stores.ingest->process_event(write_event(content));
    write_ms.push_back(ms_since(start));
    if (result.duplicate) throw std::runtime_error("a benchmark write was taken for a repeat");
    written.push_back(result.memory_id);
    stores.ready->erase(content);
  }
  r.write_reads = static_cast<double>(read_calls() - reads) / iterations;
  reads = read_calls();
  for (int i = 0; i < iterations; ++i) {
    StoredMemoryRecord record;
    record.id = uuid4();
    record.content = "benchmark write " + record.id;
    record.content_hash = sha256_hex(record.content);
    record.memory_type = "fact";
    record.source_agent = "codex";
    record.project_id = DEFAULT_PROJECT_ID;
    record.embedding_id = record.id;
    record.created_at = record.updated_at = now_iso(IsoSuffix::PlusZero);
    const Embedding vector = embedding_of(record.content);
    const auto start = Clock::now();
    store_vector_and_row(*stores.vectors, *stores.memories, record, vector);
    vector_row_ms.push_back(ms_since(start));
    written.push_back(record.id);
  }
  r.vector_row_reads = static_cast<double>(read_calls() - reads) / iterations;
  stores.vectors->delete_memory_embeddings(written);
  stores.memories->delete_memories(written);
  r.write_p50 = bench::percentile(write_ms, 0.5);
  r.write_p95 = bench::percentile(write_ms, 0.95);
  r.vector_row_p50 = bench::percentile(vector_row_ms, 0.5);
  r.vector_row_p95 = bench::percentile(vector_row_ms, 0.95);
}

Result run_size(const std::filesystem::path& dir, int64_t count, int iterations, int64_t vector_memory_mb) {
  const auto data_dir = dir / ("corpus-" + std::to_string(count));
  auto settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(data_dir));
  if (vector_memory_mb >= 0) settings->vector_memory_mb = vector_memory_mb;
  const Corpus corpus(count);
  bench::ensure_corpus(data_dir, corpus, settings);
  std::mt19937_64 rng(bench::mix(static_cast<uint64_t>(count) + 2));
  Result r{};
  r.memories = count;

  // A first start after the corpus was written (or changed) has the copy to build; the starts measured
  // are the ones after it.
  {
    const auto start = Clock::now();
    Stores warm(settings);
    warm.start();
    warm.vectors->wait_for_memory_copy();
    // The first start over a database compares the whole index with the memories once, in the background.
    while (!warm.repair->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::fprintf(stderr, "%lld: copy ready %.1f ms after the first start\n", static_cast<long long>(count),
                 ms_since(start));
  }
  // What the copies before held goes back to the system, so that the resident memory of this one shows.
  malloc_trim(0);

  // A start: one recall at once, and a memory write beside it.
  const Embedding first_query = corpus.near_copy_query(rng);
  std::vector<std::string> first_answer;
  std::string written_id;
  const int64_t anon_before = bench::resident_kib("RssAnon");
  const int64_t file_before = bench::resident_kib("RssFile");
  {
    // Both timed from the opening of the stores, the start's own steps included.
    const auto opened = Clock::now();
    Stores stores(settings);
    stores.start();
    auto write = std::async(std::launch::async, [&] {
      const auto result = stores.ingest->process_event(write_event("benchmark write " + uuid4()));
      if (!result.duplicate) written_id = result.memory_id;
      return ms_since(opened);
    });
    first_answer = stores.recall(first_query);
    r.start_recall_ms = ms_since(opened);
    r.start_write_ms = write.get();
    stores.vectors->wait_for_memory_copy();
    r.copy_load_ms = ms_since(opened);
    r.copy_mib = static_cast<double>(bench::resident_kib("RssAnon") - anon_before) / 1024.0;
    // What recall ranks by, which the first recall has the memory store read in the background, is kept
    // before the recalls are timed, as in an engine that has run a while.
    stores.memories->wait_for_ranked_rows();

    sql::Database knn_db(settings->sqlite_db_path.string(), false);
    sql::load_sqlite_vec(knn_db);
    auto knn = knn_db.prepare("SELECT id, distance FROM " + stores.vectors->memory_table() +
                              " WHERE embedding MATCH ? AND k = ? ORDER BY distance");
    auto one_thread = std::make_unique<litevectors::VectorCopy>();
    one_thread->load(knn_db, stores.vectors->memory_table(), DIMS, static_cast<size_t>(count));
    one_thread->set_parallel_min_floats(SIZE_MAX);

    std::vector<double> recall_ms, archived_ms, knn_ms, scan_ms;
    int64_t recall_reads = 0;
    for (int i = 0; i < WARMUP + iterations; ++i) {
      const Embedding query = corpus.ordinary_query(rng);
      const int64_t reads_before = read_calls();
      auto start = Clock::now();
      const auto ids = stores.recall(query);
      const double took = ms_since(start);
      if (i >= WARMUP) recall_reads += read_calls() - reads_before;
      if (i == 0) r.first_recall = took;
      if (ids.size() != static_cast<size_t>(LIMIT)) throw std::runtime_error("a recall found fewer than 10");
      start = Clock::now();
      if (stores.recall(corpus.near_archived_query(rng)).size() != static_cast<size_t>(LIMIT))
        throw std::runtime_error("a recall near archived memories found fewer than 10");
      const double archived = ms_since(start);
      // sqlite-vec alone reads every vector for each query: at a million a few queries say enough.
      double k = -1;
      if (count < 1000000 || i < WARMUP + 5) {
        start = Clock::now();
        knn.reset();
        knn.bind(1, sql::Blob{litevectors::pack_vector(query)});
        knn.bind(2, KNN_K);
        size_t found = 0;
        while (knn.step()) ++found;
        k = ms_since(start);
        if (found != static_cast<size_t>(KNN_K)) throw std::runtime_error("sqlite-vec found fewer than 50");
      }
      start = Clock::now();
      one_thread->nearest(litevectors::pack_vector(query), LIMIT);
      const double s = ms_since(start);
      if (i >= WARMUP) {
        recall_ms.push_back(took);
        archived_ms.push_back(archived);
        if (k >= 0) knn_ms.push_back(k);
        scan_ms.push_back(s);
      }
    }
    r.file_mib = static_cast<double>(bench::resident_kib("RssFile") - file_before) / 1024.0;
    r.recall_p50 = bench::percentile(recall_ms, 0.5);
    r.recall_p95 = bench::percentile(recall_ms, 0.95);
    r.recall_reads = static_cast<double>(recall_reads) / std::max(iterations, 1);
    r.archived_p50 = bench::percentile(archived_ms, 0.5);
    r.archived_p95 = bench::percentile(archived_ms, 0.95);
    r.knn_p50 = bench::percentile(knn_ms, 0.5);
    r.knn_p95 = bench::percentile(knn_ms, 0.95);
    r.scan_p50 = bench::percentile(scan_ms, 0.5);
    r.scan_p95 = bench::percentile(scan_ms, 0.95);
    one_thread.reset();

    // The exact ranking: recall over a copy of the vectors at full width, on a store of its own that keeps
    // nothing on disk.
    {
      auto exact_settings = std::make_shared<MnemixEngineSettings>(*settings);
      exact_settings->vector_memory_mb = int64_t{1} << 30;
      Stores exact(exact_settings);
      exact.vectors->wait_for_memory_copy();
      r.start_answer_exact = exact.recall(first_query) == first_answer;

      // What recall answers against what it answers over the exact ranking.
      int agreed = 0, near_agreed = 0, archived_agreed = 0;
      for (int q = 0; q < AGREEMENT_QUERIES; ++q) {
        const Embedding ordinary = corpus.ordinary_query(rng);
        agreed += stores.recall(ordinary) == exact.recall(ordinary);
        const Embedding near = corpus.near_copy_query(rng);
        near_agreed += stores.recall(near) == exact.recall(near);
        const Embedding archived = corpus.near_archived_query(rng);
        archived_agreed += stores.recall(archived) == exact.recall(archived);
      }
      r.agreement = 100.0 * agreed / AGREEMENT_QUERIES;
      r.near_copy_agreement = 100.0 * near_agreed / AGREEMENT_QUERIES;
      r.archived_agreement = 100.0 * archived_agreed / AGREEMENT_QUERIES;
    }

    // The floor: the bytes of the rows a scan reads, on the threads it splits over.
    const uint64_t full = litevectors::VectorCopy::bytes_for(count, DIMS);
    const bool compact = full > (static_cast<uint64_t>(settings->vector_memory_mb) << 20);
    const size_t parts = std::max<size_t>(
        1, std::min<size_t>(
               {litevectors::VectorCopy::MAX_SCAN_THREADS, std::max(1u, std::thread::hardware_concurrency()),
                static_cast<size_t>(count) * DIMS / litevectors::VectorCopy::PARALLEL_MIN_FLOATS}));
    r.floor_ms = read_floor_ms(compact ? static_cast<size_t>(count) * DIMS : full, parts);

    // A tenth of a copy removed, oldest first (as pruning and an import's undo remove) and newest first.
    if (count == 100000) {
      std::vector<std::string> ids;
      litevectors::visit_chunks(knn_db, stores.vectors->memory_table(), DIMS,
                                [&](const std::string& id, std::string_view) { ids.push_back(id); });
      const size_t tenth = static_cast<size_t>(count / 10);
      for (bool oldest : {true, false}) {
        litevectors::VectorCopy copy;
        copy.load(knn_db, stores.vectors->memory_table(), DIMS, static_cast<size_t>(count));
        const auto start = Clock::now();
        for (size_t i = 0; i < tenth; ++i) copy.remove(ids[oldest ? i : ids.size() - 1 - i]);
        (oldest ? r.remove_oldest_ms : r.remove_newest_ms) = ms_since(start);
      }
    }
    time_writes(stores, iterations, r);
    // The memory that keeping what recall ranks by takes: a store of its own reads it all, on one
    // connection of its own.
    {
      malloc_trim(0);
      const int64_t before = bench::resident_kib("RssAnon");
      SqliteMemoryStore kept(settings);
      kept.read_candidates(first_answer, std::nullopt);
      kept.wait_for_ranked_rows();
      r.ranked_mib = static_cast<double>(bench::resident_kib("RssAnon") - before) / 1024.0;
    }
    // The corpus stays as it was written.
    if (!written_id.empty()) {
      stores.vectors->delete_memory_embeddings({written_id});
      stores.memories->delete_memories({written_id});
    }
  }
  return r;
}

std::vector<int64_t> parse_sizes(const std::string& text) {
  std::vector<int64_t> sizes;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t comma = text.find(',', pos);
    const std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const long long n = std::stoll(part);
    if (n < 1000) throw std::invalid_argument("each size must be at least 1000");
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
        "recall of limit %lld vs bare sqlite-vec KNN (k=%lld) and a 1-thread float32 scan, %d queries, "
        "times in ms; load average %.1f on %u cores\n",
        static_cast<long long>(LIMIT), static_cast<long long>(KNN_K), iterations, bench::load_average(),
        std::thread::hardware_concurrency());
    std::printf("%10s %12s %12s %12s %12s %12s %12s %12s %12s %12s %12s %12s %12s\n", "memories", "copy load",
                "copy MiB", "file MiB", "first recall", "recall p50", "recall p95", "knn p50", "knn p95",
                "scan p50", "scan p95", "recall/knn", "recall/scan");
    for (int64_t n : sizes) {
      const Result r = run_size(dir, n, iterations, vector_memory_mb);
      std::printf(
          "%10lld %12.1f %12.1f %12.1f %12.3f %12.3f %12.3f %12.3f %12.3f %12.3f %12.3f %12.2f %12.2f\n",
          static_cast<long long>(r.memories), r.copy_load_ms, r.copy_mib, r.file_mib, r.first_recall,
          r.recall_p50, r.recall_p95, r.knn_p50, r.knn_p95, r.scan_p50, r.scan_p95, r.recall_p50 / r.knn_p50,
          r.recall_p50 / r.scan_p50);
      std::printf("recall near archived memories: p50 %.3f ms, p95 %.3f ms\n", r.archived_p50,
                  r.archived_p95);
      std::printf("top-10 agreement with the exact ranking: %.0f%%\n", r.agreement);
      std::printf("near-copy clusters: top-10 agreement with the exact ranking: %.0f%%\n",
                  r.near_copy_agreement);
      std::printf("near archived memories: top-10 agreement with the exact ranking: %.0f%%\n",
                  r.archived_agreement);
      std::printf("first recall after a start: %.1f ms%s\n", r.start_recall_ms,
                  r.start_answer_exact ? "" : " (not the exact ranking's answer)");
      std::printf("a write beside the first recall after a start: %.1f ms\n", r.start_write_ms);
      std::printf("read of the copy's bytes: %.2f ms\n", r.floor_ms);
      std::printf("recall p50 against the read of the copy's bytes and 0.5 ms: %.2f\n",
                  r.recall_p50 / (r.floor_ms + 0.5));
      std::printf("read system calls per recall: %.1f\n", r.recall_reads);
      std::printf("what recall ranks by, kept by the memory store (and its connection's cache): %.1f MiB\n",
                  r.ranked_mib);
      std::printf(
          "memory write p50 %.3f ms, p95 %.3f ms, %.0f reads; its vector and row p50 %.3f ms, p95 %.3f ms, "
          "%.0f reads\n",
          r.write_p50, r.write_p95, r.write_reads, r.vector_row_p50, r.vector_row_p95, r.vector_row_reads);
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

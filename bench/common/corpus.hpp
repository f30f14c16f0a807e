#pragma once
// What several benchmarks share: random 768-wide unit vectors, a corpus of memories and their vectors
// written straight into the store's file, percentiles, and the process's resident memory.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/isotime.hpp"
#include "common/sqlite.hpp"
#include "host/records.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"

namespace mnemix::bench {

inline Embedding random_unit_vector(std::mt19937_64& rng, size_t dims = litevectors::EMBED_DIMS) {
  std::normal_distribution<double> normal;
  Embedding v(dims);
  double norm = 0;
  for (auto& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (auto& x : v) x /= norm;
  return v;
}

// One random unit vector for each of `ids`, written into `vec_table` in one transaction. sqlite-vec writes
// each vector into its chunk's blob in place: with a page cache that holds the chunk, the blob's pages stay
// at hand instead of being read back for every vector.
inline void write_random_vectors(sql::Database& db, const std::string& vec_table,
                                 const std::vector<std::string>& ids, std::mt19937_64& rng,
                                 const std::function<Embedding(int64_t)>& vector_of = {}) {
  litevectors::ChunkCache cache(db, litevectors::EMBED_DIMS);
  sql::WriteScope tx(db);
  auto st = db.prepare("INSERT INTO " + vec_table + " (id, embedding) VALUES (?, ?)");
  for (size_t i = 0; i < ids.size(); ++i) {
    st.reset();
    st.bind(1, ids[i]);
    st.bind(2, sql::Blob{litevectors::pack_vector(vector_of ? vector_of(static_cast<int64_t>(i))
                                                            : random_unit_vector(rng))});
    st.run();
  }
  tx.commit();
}

// Writes `count` memories of `project_id` and their vectors in two transactions on a connection of its own,
// after both stores have made their tables: loading is not what is measured, and one commit per row would
// take minutes.
// `vector_of` gives the vector of the i-th memory; without it each is a random unit vector. `archived_of`
// tells which memories are archived; without it every fiftieth.
inline void load_corpus(const std::filesystem::path& db_path, const std::string& vec_table, int64_t count,
                        std::mt19937_64& rng, const std::string& project_id = DEFAULT_PROJECT_ID,
                        const std::function<Embedding(int64_t)>& vector_of = {},
                        const std::function<bool(int64_t)>& archived_of = {}) {
  static const char* TYPES[] = {"decision", "error", "pattern", "entity", "preference", "context", "fact"};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const TimePoint now = now_utc();
  sql::Database db(db_path.string(), false);
  db.set_busy_timeout(std::chrono::milliseconds(5000));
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
                  i % 3 == 0 ? "codex" : "claude", sql::Null{}, project_id, id, sql::Null{},
                  std::string(i % 5 == 0 ? R"(["auth"])" : "[]"), created, created, sql::Null{}, int64_t{0},
                  int64_t{(archived_of ? archived_of(i) : i % 50 == 0) ? 1 : 0});
      st.run();
      ids.push_back(id);
    }
    tx.commit();
  }
  write_random_vectors(db, vec_table, ids, rng, vector_of);
}

// The p-quantile (0..1) by linear interpolation; 0 for no samples.
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const double rank = p * static_cast<double>(samples.size() - 1);
  const auto lo = static_cast<size_t>(std::floor(rank));
  const auto hi = static_cast<size_t>(std::ceil(rank));
  return samples[lo] + (samples[hi] - samples[lo]) * (rank - static_cast<double>(lo));
}

// Resident memory of this process in KiB, 0 when unknown: all of it (VmRSS), or one part, "RssAnon" (what
// the process allocated) or "RssFile" (pages of files it maps, which the system can take back).
inline int64_t resident_kib(const char* field = "VmRSS") {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  const std::string format = std::string(field) + ": %lld kB";
  char line[256];
  long long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, format.c_str(), &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// The 1-minute load average, for the report: the machines are shared.
inline double load_average() {
  double one = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

}  // namespace mnemix::bench

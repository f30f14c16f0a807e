#pragma once
// The corpus of the recall benchmark and its queries. Every vector is a function of the size and its place,
// so a kept corpus and the queries of a later run agree.
//
// Most memories lie around topics that share one direction, as a store's embeddings do. A tenth (a fifth
// below 100,000) sit in clusters of up to 2,000 near-copies (an agent that stores one log line with a
// changing number), half of them with one component far above the rest. Beside them lie groups of near-copies
// that are all archived, as a topic that corrections superseded again and again: each group is larger than
// the pool that a recall's search looks at, so a query near one finds only archived memories there. Of the
// rest, one in fifty is archived.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/common/corpus.hpp"
#include "common/crypto.hpp"
#include "common/isotime.hpp"
#include "common/sqlite.hpp"
#include "host/settings.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"

namespace mnemix::bench {

inline constexpr int CORPUS_VERSION = 3;
inline constexpr int64_t CLUSTER_SIZE = 2000;
// An archived group outgrows the 256 nearest that a recall's search takes first.
inline constexpr int64_t ARCHIVED_GROUP_MIN = 300;

inline uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

inline Embedding normalized(Embedding v) {
  double n = 0;
  for (double x : v) n += x * x;
  n = std::sqrt(n);
  for (auto& x : v) x /= n;
  return v;
}

// a + f * b, normalised.
inline Embedding blend(const Embedding& a, double f, const Embedding& b) {
  Embedding v(a.size());
  for (size_t i = 0; i < a.size(); ++i) v[i] = a[i] + f * b[i];
  return normalized(std::move(v));
}

struct Corpus {
  int64_t count;
  int64_t clusters, members, archived_groups, archived_size, stride;
  std::vector<Embedding> topic_centres, cluster_bases, archived_bases;
  std::vector<double> cluster_spread;

  explicit Corpus(int64_t n) : count(n) {
    clusters = std::max<int64_t>(1, n / 20000);
    members = std::min(n / 5, clusters * CLUSTER_SIZE);
    archived_groups = std::max<int64_t>(1, clusters / 5);
    archived_size = std::min(CLUSTER_SIZE, std::max(ARCHIVED_GROUP_MIN, n / 50));
    // Cluster members and archived groups take every stride-th place; at 1,000 memories and more the stride
    // is at least 2, so ordinary memories are left between them.
    stride = std::max<int64_t>(1, n / (members + archived_groups * archived_size));
    std::mt19937_64 rng(mix(static_cast<uint64_t>(n)));
    // One direction that every memory leans towards: embeddings of one store's texts are far from uniform.
    const Embedding shared = random_unit_vector(rng);
    const int64_t topics = std::max<int64_t>(16, n / 2000);
    for (int64_t t = 0; t < topics; ++t) topic_centres.push_back(blend(random_unit_vector(rng), 0.8, shared));
    const size_t dims = litevectors::EMBED_DIMS;
    for (int64_t c = 0; c < clusters; ++c) {
      Embedding base = random_unit_vector(rng);
      // Every other cluster has one component far above the rest: its 8-bit steps are coarse.
      if (c % 2 == 1) base[static_cast<size_t>(c * 37) % dims] += 2.5;
      cluster_bases.push_back(normalized(base));
      cluster_spread.push_back(std::array<double, 3>{0.02, 0.05, 0.1}[static_cast<size_t>(c % 3)]);
    }
    for (int64_t g = 0; g < archived_groups; ++g)
      archived_bases.push_back(blend(random_unit_vector(rng), 0.3, shared));
  }
  // The place of memory i among the cluster members and archived groups, or -1.
  int64_t place(int64_t i) const { return i % stride == 0 ? i / stride : -1; }
  bool in_cluster(int64_t i) const {
    const int64_t p = place(i);
    return p >= 0 && p < members;
  }
  bool in_archived_group(int64_t i) const {
    const int64_t p = place(i);
    return p >= members && p < members + archived_groups * archived_size;
  }
  int64_t cluster_of(int64_t i) const { return place(i) % clusters; }
  int64_t archived_group_of(int64_t i) const { return (place(i) - members) % archived_groups; }
  bool archived(int64_t i) const {
    return in_archived_group(i) || mix(static_cast<uint64_t>(i) ^ 0xA5A5) % 50 == 0;
  }

  Embedding vector_of(int64_t i) const {
    std::mt19937_64 rng(mix(mix(static_cast<uint64_t>(count)) ^ static_cast<uint64_t>(i)));
    if (in_cluster(i)) {
      const auto c = static_cast<size_t>(cluster_of(i));
      return blend(cluster_bases[c], cluster_spread[c], random_unit_vector(rng));
    }
    if (in_archived_group(i))
      return blend(archived_bases[static_cast<size_t>(archived_group_of(i))], 0.05, random_unit_vector(rng));
    const auto& centre = topic_centres[rng() % topic_centres.size()];
    return blend(centre, 0.9, random_unit_vector(rng));
  }
  // Half about a topic, half about one stored memory that is neither a near-copy nor in an archived group.
  Embedding ordinary_query(std::mt19937_64& rng) const {
    if (rng() % 2) return blend(topic_centres[rng() % topic_centres.size()], 0.9, random_unit_vector(rng));
    int64_t i;
    do i = static_cast<int64_t>(rng() % static_cast<uint64_t>(count));
    while (place(i) >= 0);
    return blend(vector_of(i), 0.3, random_unit_vector(rng));
  }
  Embedding near_copy_query(std::mt19937_64& rng) const {
    const auto c = static_cast<size_t>(rng() % static_cast<uint64_t>(clusters));
    return blend(cluster_bases[c], cluster_spread[c], random_unit_vector(rng));
  }
  // Among an archived group: every memory of the nearest few hundred is archived.
  Embedding near_archived_query(std::mt19937_64& rng) const {
    const auto g = static_cast<size_t>(rng() % static_cast<uint64_t>(archived_groups));
    return blend(archived_bases[g], 0.05, random_unit_vector(rng));
  }
};

inline std::string corpus_content(int64_t i) {
  return "benchmark memory " + std::to_string(i) + " about component " + std::to_string(i % 97);
}

// A run cut off may have left its writes behind, or removed a memory that its write repeated: both are put
// right through the stores, so their copy stays in step.
inline void mend_corpus(const Corpus& corpus, const SettingsPtr& settings) {
  SqliteMemoryStore memories(settings);
  SqliteVectorStore vectors(settings);
  memories.connect();
  sql::Database db(settings->sqlite_db_path.string(), false);
  std::vector<std::string> extra;
  auto st = db.prepare("SELECT id FROM memories WHERE content LIKE 'benchmark write %'");
  while (st.step()) extra.push_back(st.get_text(0));
  if (!extra.empty()) {
    vectors.delete_memory_embeddings(extra);
    memories.delete_memories(extra);
  }
  if (db.query_int("SELECT count(*) FROM memories").value_or(0) >= corpus.count) return;
  auto by_hash = db.prepare("SELECT 1 FROM memories WHERE content_hash = ?");
  for (int64_t i = 0; i < corpus.count; ++i) {
    const std::string content = corpus_content(i);
    by_hash.reset();
    by_hash.bind(1, sha256_hex(content));
    if (by_hash.step()) continue;
    StoredMemoryRecord r;
    r.id = uuid4();
    r.content = content;
    r.content_hash = sha256_hex(content);
    r.memory_type = "fact";
    r.source_agent = "claude";
    r.project_id = DEFAULT_PROJECT_ID;
    r.created_at = r.updated_at = now_iso(IsoSuffix::Z);
    r.is_archived = corpus.archived(i);
    memories.insert_memory(r);
    vectors.upsert_memory_embedding({.memory_id = r.id, .vector = corpus.vector_of(i)});
    std::fprintf(stderr, "put back memory %lld of the corpus\n", static_cast<long long>(i));
  }
}

// Writes the corpus unless the folder holds it whole from an earlier run (its mark is written last).
inline void ensure_corpus(const std::filesystem::path& data_dir, const Corpus& corpus,
                          const SettingsPtr& settings) {
  const auto mark = data_dir / "corpus.txt";
  const std::string expected =
      "version " + std::to_string(CORPUS_VERSION) + " count " + std::to_string(corpus.count);
  {
    std::ifstream in(mark);
    std::string line;
    if (in && std::getline(in, line) && line == expected) {
      mend_corpus(corpus, settings);
      return;
    }
  }
  std::filesystem::remove_all(data_dir);
  std::filesystem::create_directories(data_dir);
  std::string table;
  {
    SqliteMemoryStore memories(settings);
    SqliteVectorStore vectors(settings);
    memories.connect();
    vectors.connect();
    table = vectors.memory_table();
  }
  const auto start = std::chrono::steady_clock::now();
  std::mt19937_64 rng(mix(static_cast<uint64_t>(corpus.count) + 1));
  load_corpus(
      settings->sqlite_db_path, table, corpus.count, rng, DEFAULT_PROJECT_ID,
      [&](int64_t i) { return corpus.vector_of(i); }, [&](int64_t i) { return corpus.archived(i); });
  std::ofstream(mark) << expected << "\n";
  std::fprintf(stderr, "wrote %lld memories in %.1f s\n", static_cast<long long>(corpus.count),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace mnemix::bench

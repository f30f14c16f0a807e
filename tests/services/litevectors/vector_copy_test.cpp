// The in-memory copy of the memory vectors answers exactly as sqlite-vec does on the same table, stays in
// step with every write, and gives way to sqlite-vec beyond its memory ceiling.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "common/logging.hpp"
#include "fixture.hpp"
#include "services/litevectors/chunk_reader.hpp"
#include "services/litevectors/table_scan.hpp"
#include "services/litevectors/vector_copy.hpp"

namespace mnemix::testing {
namespace {

class LitevectorsVectorCopy : public VectorStoreTest {
 protected:
  void SetUp() override { set_meta("embedding_dimensions", "8"); }

  void expect_same_answers(const std::vector<Embedding>& queries) {
    const std::vector<std::optional<VectorFilter>> filters = {
        std::nullopt, VectorFilter{VectorCondition::equals("project_id", "p-even")}};
    for (size_t q = 0; q < queries.size(); ++q) {
      for (int64_t limit : {1, 3, 4, 10, 40, 300}) {
        for (const auto& filter : filters) {
          SCOPED_TRACE("query " + std::to_string(q) + " limit " + std::to_string(limit) +
                       (filter ? " filtered" : ""));
          MemorySearchOptions options{.vector = queries[q], .limit = limit, .query_filter = filter};
          auto mine = store().search_memory_embeddings(options);
          auto theirs = reference().search_memory_embeddings(options);
          ASSERT_EQ(ids_of(mine), ids_of(theirs));
          for (size_t i = 0; i < mine.size(); ++i)
            EXPECT_NEAR(mine[i].similarity, theirs[i].similarity, 1e-6);
        }
      }
      // The neighbours of a stored vector, as the memory write's conflict search asks for them.
      FindSimilarOptions similar{
          .memory_id = "m" + std::to_string(q * 7 % 90), .limit = 5, .threshold = -1.0};
      auto mine = store().find_similar(similar);
      auto theirs = reference().find_similar(similar);
      ASSERT_EQ(ids_of(mine), ids_of(theirs)) << "find_similar " << q;
    }
    // The stored vector of one memory, read from the copy, and the neighbours of those the writes changed.
    for (const char* id : {"m3", "m10", "m92", "m4", "orphan0", "never-stored"}) {
      EXPECT_EQ(store().get_memory_embedding(id), reference().get_memory_embedding(id)) << id;
      FindSimilarOptions similar{.memory_id = id, .limit = 5, .threshold = -1.0};
      EXPECT_EQ(ids_of(store().find_similar(similar)), ids_of(reference().find_similar(similar))) << id;
    }
  }
};

TEST_F(LitevectorsVectorCopy, AnswersAsSqliteVecDoesAndStaysInStepWithWrites) {
  // 90 memories in two projects, some archived; 20 vectors without a memory row, so that the candidate pool
  // (32 at limit 3, 40 at limit 4) decides what comes back; and a zero vector.
  for (int i = 0; i < 90; ++i) {
    std::string id = "m" + std::to_string(i);
    add_memory({.id = id, .project_id = i % 2 ? "p-odd" : "p-even", .is_archived = i % 9 == 0});
    upsert(id, fixed_embedding(id));
  }
  for (int i = 0; i < 20; ++i)
    upsert("orphan" + std::to_string(i), fixed_embedding("orphan" + std::to_string(i)));
  add_memory({.id = "zero"});
  upsert("zero", Embedding(8, 0.0));

  std::vector<Embedding> queries = {axis(0), axis(5), fixed_embedding("m3"), Embedding(8, 0.0)};
  for (int i = 0; i < 6; ++i) queries.push_back(fixed_embedding("query " + std::to_string(i)));
  expect_same_answers(queries);

  // Writes after the copy was loaded: replacements, new vectors in one batch (one of them twice: the later
  // stands), deletions.
  upsert("m3", axis(0));
  store().upsert_memory_embeddings({{.memory_id = "m10", .vector = axis(5), .payload = Json::object()},
                                    {.memory_id = "m91", .vector = fixed_embedding("late"), .payload = {}},
                                    {.memory_id = "m92", .vector = axis(2)},
                                    {.memory_id = "m92", .vector = fixed_embedding("again")}});
  add_memory({.id = "m91"});
  add_memory({.id = "m92"});
  EXPECT_EQ(reference().get_memory_embedding("m92"),
            litevectors::unpack_vector(litevectors::pack_vector(fixed_embedding("again"))));
  store().delete_memory_embeddings({"m4", "m5", "orphan0", "never-stored"});
  expect_same_answers(queries);

  // A write that fails leaves the copy as it was.
  EXPECT_ANY_THROW(upsert("m6", Embedding(7, 0.5)));
  expect_same_answers(queries);
}

TEST_F(LitevectorsVectorCopy, BeyondTheCeilingSearchesStayOnSqliteVecAndSaySoOnce) {
  for (int i = 0; i < 10; ++i) {
    add_memory({.id = "m" + std::to_string(i)});
    upsert("m" + std::to_string(i), fixed_embedding("m" + std::to_string(i)));
  }
  settings_->vector_memory_mb = 0;
  LogCapture logs;
  auto& s = reopen();
  auto first = s.search_memory_embeddings({.vector = axis(1), .limit = 5});
  auto second = s.search_memory_embeddings({.vector = axis(2), .limit = 5});
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(second.size(), 5u);
  size_t said = 0;
  for (const auto& line : logs.lines())
    if (line.message.find("MNEMIX_VECTOR_MEMORY_MB") != std::string::npos) ++said;
  EXPECT_EQ(said, 1u);
  EXPECT_FALSE(logs.contains("memory vectors loaded"));

  settings_->vector_memory_mb = 1;
  logs.clear();
  reopen().search_memory_embeddings({.vector = axis(1), .limit = 5});
  EXPECT_TRUE(logs.contains("memory vectors loaded: 10 of width 8"));
}

TEST_F(LitevectorsVectorCopy, ACopyGrownPastTheCeilingComesBackAtEightBitsThenGivesWay) {
  // 4 KiB a vector at full width, 1,184 bytes at 8 bits: 256 fit in 1 MiB at full width, 885 at 8 bits.
  set_meta("embedding_dimensions", "1024");
  settings_->vector_memory_mb = 1;
  auto vector_of = [](int i) { return fixed_embedding("v" + std::to_string(i), "model-a", 1024); };
  std::vector<MemoryEmbeddingUpsert> first, more, most;
  for (int i = 0; i < 1000; ++i) {
    add_memory({.id = "m" + std::to_string(i)});
    (i < 200   ? first
     : i < 300 ? more
               : most)
        .push_back({.memory_id = "m" + std::to_string(i), .vector = vector_of(i)});
  }
  store().upsert_memory_embeddings(first);
  LogCapture logs;
  const MemorySearchOptions search{.vector = vector_of(250), .limit = 5};
  const FindSimilarOptions similar{.memory_id = "m7", .limit = 5, .threshold = -1.0};
  auto expect_as_sqlite_vec = [&] {
    const auto mine = store().search_memory_embeddings(search);
    const auto theirs = reference().search_memory_embeddings(search);
    ASSERT_EQ(ids_of(mine), ids_of(theirs));
    for (size_t i = 0; i < mine.size(); ++i) EXPECT_NEAR(mine[i].similarity, theirs[i].similarity, 1e-6);
    EXPECT_EQ(ids_of(store().find_similar(similar)), ids_of(reference().find_similar(similar)));
    EXPECT_EQ(store().get_memory_embedding("m7"), reference().get_memory_embedding("m7"));
  };
  EXPECT_EQ(store().search_memory_embeddings(search).size(), 5u);
  EXPECT_TRUE(logs.contains("memory vectors loaded: 200 of width 1024"));

  store().upsert_memory_embeddings(more);  // 300 vectors: 1.2 MiB at full width, 0.34 MiB at 8 bits
  upsert("m0", vector_of(0));
  expect_as_sqlite_vec();
  EXPECT_EQ(ids_of(store().search_memory_embeddings(search)).front(), "m250");
  EXPECT_TRUE(logs.contains(
      "memory vectors kept at 8 bits a value: 300 vectors of width 1024 need 2 MiB at full width, over "
      "MNEMIX_VECTOR_MEMORY_MB=1"));
  EXPECT_TRUE(logs.contains("memory vectors loaded: 300 of width 1024"));
  EXPECT_TRUE(logs.contains("ms, 8 bits a value"));
  // Writes and removals at 8 bits stay in step with the table; a scope far from the query is found.
  upsert("m7", vector_of(777));
  store().delete_memory_embeddings({"m1", "m299", "m100"});
  expect_as_sqlite_vec();
  add_memory({.id = "elsewhere", .project_id = "p-elsewhere"});
  Embedding opposite = vector_of(250);  // the farthest of all from the query
  for (auto& x : opposite) x = -x;
  upsert("elsewhere", opposite);
  const MemorySearchOptions scoped{
      .vector = vector_of(250),
      .limit = 1,
      .query_filter = VectorFilter{VectorCondition::equals("project_id", "p-elsewhere")}};
  EXPECT_EQ(ids_of(store().search_memory_embeddings(scoped)), std::vector<std::string>{"elsewhere"});
  EXPECT_EQ(ids_of(reference().search_memory_embeddings(scoped)), std::vector<std::string>{"elsewhere"});

  store().upsert_memory_embeddings(most);  // 998 vectors: 1.1 MiB even at 8 bits
  expect_as_sqlite_vec();
  size_t dropped = 0, loaded = 0;
  for (const auto& line : logs.lines()) {
    dropped += line.message.find(
                   "stay in sqlite-vec: 998 vectors of width 1024 need 2 MiB, over "
                   "MNEMIX_VECTOR_MEMORY_MB=1") != std::string::npos;
    loaded += line.message.find("memory vectors loaded") != std::string::npos;
  }
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(loaded, 2u);  // not loaded again by the searches after the drop
}

TEST_F(LitevectorsVectorCopy, AScopeIsFoundOnBothPathsWhereverItRanks) {
  // The memory of rank r (by distance to the query) is the only one of its project; ranks on both sides of
  // the edges of the pool (32 at limit 3, 40 at limit 4) and far beyond it. Equal distances among the
  // others of one project keep the order the vectors entered.
  const std::set<int> alone = {1, 32, 33, 37, 40, 41, 45};
  for (int rank = 1; rank <= 45; ++rank) {
    const std::string id = "r" + std::to_string(rank);
    add_memory({.id = id, .project_id = alone.count(rank) ? "p" + std::to_string(rank) : "shared"});
    upsert(id, at_cosine(0.99 - rank * 0.005));
  }
  for (int i = 0; i < 5; ++i) {
    add_memory({.id = "tie" + std::to_string(i), .project_id = "ties"});
    upsert("tie" + std::to_string(i), at_cosine(0.2));
  }
  for (int rank : alone) {
    for (int64_t limit : {3, 4}) {
      SCOPED_TRACE("rank " + std::to_string(rank) + " limit " + std::to_string(limit));
      const MemorySearchOptions options{
          .vector = axis(0),
          .limit = limit,
          .query_filter = VectorFilter{VectorCondition::equals("project_id", "p" + std::to_string(rank))}};
      const std::vector<std::string> expected{"r" + std::to_string(rank)};
      EXPECT_EQ(ids_of(store().search_memory_embeddings(options)), expected);
      EXPECT_EQ(ids_of(reference().search_memory_embeddings(options)), expected);
    }
  }
  const MemorySearchOptions ties{.vector = axis(0),
                                 .limit = 3,
                                 .query_filter = VectorFilter{VectorCondition::equals("project_id", "ties")}};
  EXPECT_EQ(ids_of(store().search_memory_embeddings(ties)),
            (std::vector<std::string>{"tie0", "tie1", "tie2"}));
  EXPECT_EQ(ids_of(reference().search_memory_embeddings(ties)).size(), 3u);
}

TEST(LitevectorsVectorCopyScan, ScanInPartsOnSeveralThreadsAnswersAsOneThreadDoes) {
  // Random directions with repeated vectors, so that ties (broken by insertion order) span the parts.
  litevectors::VectorCopy one, parts;
  parts.set_parallel_min_floats(1);
  for (int i = 0; i < 3000; ++i) {
    const std::string source = "v" + std::to_string(i % 2500);
    const std::string packed = litevectors::pack_vector(fixed_embedding(source, "scan", 16));
    for (auto* index : {&one, &parts}) {
      if (i == 0) index->load_empty(16);
      index->upsert("id" + std::to_string(i), packed);
    }
  }
  for (int q = 0; q < 5; ++q) {
    const std::string query =
        litevectors::pack_vector(fixed_embedding("query" + std::to_string(q), "scan", 16));
    for (int64_t k : {1, 10, 256, 2999, 5000}) {
      auto a = one.nearest(query, k);
      auto b = parts.nearest(query, k);
      ASSERT_EQ(a.size(), b.size()) << k;
      for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].id, b[i].id) << "k " << k << " at " << i;
        ASSERT_EQ(a[i].similarity, b[i].similarity);
      }
    }
  }
}

TEST(LitevectorsVectorCopyScan, SearchesAnsweredInOnePassMatchSearchesAlone) {
  // Eight threads search at once an index large enough (by the lowered bar) to be scanned in parts, so
  // passes take several searches; a zero vector and a zero query are among them. Every answer must be the
  // one the same search gets on its own, on one thread.
  litevectors::VectorCopy shared, alone;
  shared.set_parallel_min_floats(1);
  alone.set_max_batch(1);
  for (auto* index : {&shared, &alone}) index->load_empty(16);
  for (int i = 0; i < 2000; ++i) {
    const std::string packed = litevectors::pack_vector(
        i == 7 ? Embedding(16, 0.0) : fixed_embedding("v" + std::to_string(i % 1700), "pass", 16));
    for (auto* index : {&shared, &alone}) index->upsert("id" + std::to_string(i), packed);
  }
  auto query_of = [](int t, int n) {
    if (t == 0 && n == 3) return litevectors::pack_vector(Embedding(16, 0.0));
    return litevectors::pack_vector(fixed_embedding("q" + std::to_string(t * 100 + n), "pass", 16));
  };
  const std::vector<int64_t> ks = {1, 4, 37, 256, 2500};
  std::vector<std::vector<std::vector<VectorHit>>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < 25; ++n) got[t].push_back(shared.nearest(query_of(t, n), ks[(t + n) % ks.size()]));
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t)
    for (int n = 0; n < 25; ++n) {
      const auto expected = alone.nearest(query_of(t, n), ks[(t + n) % ks.size()]);
      const auto& answer = got[t][n];
      ASSERT_EQ(answer.size(), expected.size()) << t << "/" << n;
      for (size_t i = 0; i < answer.size(); ++i) {
        ASSERT_EQ(answer[i].id, expected[i].id) << t << "/" << n << " at " << i;
        ASSERT_EQ(answer[i].similarity, expected[i].similarity);
      }
    }
  EXPECT_TRUE(got[0][3].empty());
}

// Removals move the last row into the freed slot; answers stay those of a copy that never held the removed
// rows, ties (50 directions over 3,000 rows) in the order the survivors entered, on one thread and in parts.
TEST(LitevectorsVectorCopyScan, RemovalsKeepTheAnswersAndTheOrderOfTies) {
  auto packed_of = [](int i) {
    return litevectors::pack_vector(fixed_embedding("d" + std::to_string(i % 50), "rm", 16));
  };
  litevectors::VectorCopy index, in_parts;
  in_parts.set_parallel_min_floats(1);
  for (auto* copy : {&index, &in_parts}) {
    copy->load_empty(16);
    for (int i = 0; i < 3000; ++i) copy->upsert("id" + std::to_string(i), packed_of(i));
  }
  std::set<int> gone;
  for (int i = 0; i < 1500; ++i) gone.insert(i);         // oldest first, as pruning removes
  for (int i = 2999; i >= 1500; i -= 3) gone.insert(i);  // newest first, scattered
  for (auto* copy : {&index, &in_parts}) {
    for (int i : gone) copy->remove("id" + std::to_string(i));
    copy->remove("never-stored");
    copy->upsert("id1501", packed_of(7));  // replaced in place: keeps its place in the order
    copy->upsert("late", packed_of(7));
  }
  litevectors::VectorCopy rebuilt;
  rebuilt.load_empty(16);
  for (int i = 0; i < 3000; ++i)
    if (!gone.count(i)) rebuilt.upsert("id" + std::to_string(i), i == 1501 ? packed_of(7) : packed_of(i));
  rebuilt.upsert("late", packed_of(7));
  ASSERT_EQ(index.size(), rebuilt.size());
  EXPECT_FALSE(index.contains("id0"));
  EXPECT_EQ(index.packed_of("id1503"), packed_of(1503));
  for (int q = 0; q < 4; ++q) {
    const std::string query =
        q == 0 ? packed_of(7) : litevectors::pack_vector(fixed_embedding("q" + std::to_string(q), "rm", 16));
    for (int64_t k : {1, 10, 100, 5000}) {
      const auto expected = rebuilt.nearest(query, k);
      for (const auto* copy : {&index, &in_parts}) {
        const auto got = copy->nearest(query, k);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].id, expected[i].id) << "query " << q << " k " << k << " at " << i;
          ASSERT_EQ(got[i].similarity, expected[i].similarity);
        }
      }
    }
  }
}

// Searched beside changes committed after its state, the copy answers as it will once it has taken them in:
// each changed id as the changes leave it, in the place in the order of entry they give it (ties decide).
TEST(LitevectorsVectorCopyScan, AnswersBesideLaterChangesAsOnceItHasTakenThemIn) {
  auto packed_of = [](int i) {
    return litevectors::pack_vector(fixed_embedding("d" + std::to_string(i % 20), "later", 16));
  };
  litevectors::VectorCopy base, applied;
  for (auto* copy : {&base, &applied}) {
    copy->load_empty(16);
    for (int i = 0; i < 300; ++i) copy->upsert("id" + std::to_string(i), packed_of(i));
  }
  const std::vector<litevectors::RowChange> later = {
      {"id3", packed_of(11)},  // replaced: keeps its place among its new ties
      {"id4", ""},             // removed
      {"id5", ""},
      {"id5", packed_of(5)},   // removed, then stored again: last in the order
      {"new1", packed_of(5)},  // new: after id5, its tie
      {"new2", packed_of(7)},
      {"new2", ""},  // new, then removed
      {"new3", packed_of(2)},
      {"new3", packed_of(9)},  // new, then replaced
      {"never", ""},           // never stored
      {"id6", packed_of(6)},   // stored again as it was
  };
  for (const auto& change : later)
    if (change.packed.empty())
      applied.remove(change.id);
    else
      applied.upsert(change.id, change.packed);
  for (const int q : {5, 11, 9, 2, -1}) {
    const std::string query =
        q >= 0 ? packed_of(q) : litevectors::pack_vector(fixed_embedding("elsewhere", "later", 16));
    for (const int64_t k : {1, 5, 16, 40, 400}) {
      const auto expected = applied.nearest(query, k);
      const auto got = base.nearest_after(query, k, later);
      ASSERT_EQ(got.size(), expected.size()) << "query " << q << " k " << k;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].id, expected[i].id) << "query " << q << " k " << k << " at " << i;
        ASSERT_EQ(got[i].similarity, expected[i].similarity);
      }
    }
  }
  // The copy itself is left as it was.
  EXPECT_EQ(base.size(), 300u);
  EXPECT_EQ(base.packed_of("id3"), packed_of(3));
  EXPECT_TRUE(base.nearest_after(litevectors::pack_vector(Embedding(16, 0.0)), 5, later).empty());
}

// The copy at 8 bits a value answers as the full one: the same nearest in the same order (ties, from
// repeated vectors, in the order of entry), the exact stored vectors, through replacements and removals.
TEST(LitevectorsVectorCopyScan, EightBitCopyAnswersAsTheFullOne) {
  mnemix::testing::TempDir dir;
  const std::filesystem::path exact_dir = dir.path();
  auto packed_of = [](int i) {
    return litevectors::pack_vector(fixed_embedding("v" + std::to_string(i % 2500), "eight", 48));
  };
  litevectors::VectorCopy full, compact, compact_parts;
  full.load_empty(48);
  compact.load_empty(48, &exact_dir);
  compact_parts.load_empty(48, &exact_dir);
  compact_parts.set_parallel_min_floats(1);
  ASSERT_TRUE(compact.compact());
  ASSERT_FALSE(full.compact());
  for (auto* copy : {&full, &compact, &compact_parts}) {
    for (int i = 0; i < 3000; ++i) copy->upsert("id" + std::to_string(i), packed_of(i));
    copy->upsert("zero", litevectors::pack_vector(Embedding(48, 0.0)));
    for (int i = 0; i < 3000; i += 7) copy->remove("id" + std::to_string(i));
    copy->upsert("id1", packed_of(9));
  }
  EXPECT_EQ(compact.packed_of("id2"), full.packed_of("id2"));
  EXPECT_EQ(compact.vector_of("id1"), full.vector_of("id1"));
  EXPECT_FALSE(compact.packed_of("id0").has_value());
  for (int q = 0; q < 6; ++q) {
    const std::string query =
        q == 0 ? packed_of(9)
               : litevectors::pack_vector(fixed_embedding("q" + std::to_string(q), "eight", 48));
    for (int64_t k : {1, 10, 50, 256, 5000}) {
      const auto expected = full.nearest(query, k);
      for (const auto* copy : {&compact, &compact_parts}) {
        const auto got = copy->nearest(query, k);
        ASSERT_EQ(got.size(), expected.size()) << k;
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].id, expected[i].id) << "query " << q << " k " << k << " at " << i;
          ASSERT_EQ(got[i].similarity, expected[i].similarity);
        }
      }
    }
  }
  // The file of exact vectors is gone from the folder: it has no name.
  EXPECT_TRUE(std::filesystem::is_empty(exact_dir));
}

// Clusters of 2,000 near-copies (one log line stored with a changing number) lie closer together than the
// 8-bit steps can tell apart, one of them with a component far above the rest (coarse steps): the 8-bit copy
// still answers as the full one, alone, in parts and with searches sharing passes.
TEST(LitevectorsVectorCopyScan, EightBitCopyIsExactOnClustersOfNearCopies) {
  constexpr int WIDTH = 32;
  mnemix::testing::TempDir dir;
  const std::filesystem::path exact_dir = dir.path();
  auto near = [](const Embedding& base, double spread, const std::string& seed) {
    const Embedding noise = fixed_embedding(seed, "near", WIDTH);
    Embedding v(base.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = base[i] + spread * noise[i];
    return v;
  };
  Embedding dominant = fixed_embedding("dominant", "near", WIDTH);
  dominant[3] += 4.0;
  const std::vector<std::pair<Embedding, double>> clusters = {
      {fixed_embedding("log line", "near", WIDTH), 0.01},
      {fixed_embedding("build step", "near", WIDTH), 0.03},
      {dominant, 0.02}};
  litevectors::VectorCopy full, compact, compact_parts;
  full.load_empty(WIDTH);
  compact.load_empty(WIDTH, &exact_dir);
  compact_parts.load_empty(WIDTH, &exact_dir);
  compact_parts.set_parallel_min_floats(1);
  compact_parts.set_shared_min_parts(1);
  for (int i = 0; i < 8000; ++i) {
    const std::string id = "id" + std::to_string(i);
    const size_t c = static_cast<size_t>(i % 4);
    const Embedding v = c < clusters.size() ? near(clusters[c].first, clusters[c].second, id)
                                            : fixed_embedding(id, "near", WIDTH);
    for (auto* copy : {&full, &compact, &compact_parts}) copy->upsert(id, litevectors::pack_vector(v));
  }
  std::vector<std::string> queries;
  for (size_t c = 0; c < clusters.size(); ++c)
    for (int q = 0; q < 3; ++q)
      queries.push_back(litevectors::pack_vector(
          near(clusters[c].first, clusters[c].second, "query " + std::to_string(c * 10 + q))));
  queries.push_back(litevectors::pack_vector(fixed_embedding("elsewhere", "near", WIDTH)));
  const std::vector<int64_t> ks = {1, 10, 100};
  auto expect_same = [](const std::vector<VectorHit>& got, const std::vector<VectorHit>& expected,
                        const std::string& what) {
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].id, expected[i].id) << what << " at " << i;
      ASSERT_EQ(got[i].similarity, expected[i].similarity) << what << " at " << i;
    }
  };
  for (size_t q = 0; q < queries.size(); ++q)
    for (int64_t k : ks) {
      const auto expected = full.nearest(queries[q], k);
      const std::string what = "query " + std::to_string(q) + " k " + std::to_string(k);
      expect_same(compact.nearest(queries[q], k), expected, what);
      expect_same(compact_parts.nearest(queries[q], k), expected, what + " in parts");
    }
  // Four threads at once, so that passes answer several searches together.
  std::vector<std::thread> threads;
  std::vector<std::vector<std::vector<VectorHit>>> got(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (size_t q = 0; q < queries.size(); ++q)
        got[t].push_back(compact_parts.nearest(queries[q], ks[(t + q) % 3]));
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t)
    for (size_t q = 0; q < queries.size(); ++q)
      expect_same(got[t][q], full.nearest(queries[q], ks[(t + q) % 3]),
                  "thread " + std::to_string(t) + " query " + std::to_string(q));
}

// Slots of ids through adds, repeats and removals in any order, long ids among them, as a map of them
// gives; and the fields as a copy's files keep them give the same slots back.
TEST(LitevectorsIdSlots, FindEveryIdAsAMapWouldThroughAddsAndRemovals) {
  litevectors::IdSlots slots;
  std::vector<std::string> by_slot;
  std::unordered_map<std::string, size_t> expected;
  std::mt19937 rng(11);
  for (int step = 0; step < 30000; ++step) {
    if (by_slot.empty() || rng() % 3 != 0) {
      std::string id = "id-" + std::to_string(rng() % 6000);
      if (rng() % 40 == 0) id += std::string(50, 'x');  // beyond a field
      const bool fresh = !expected.count(id);
      ASSERT_EQ(slots.push_back(id), fresh) << id;
      if (fresh) {
        expected[id] = by_slot.size();
        by_slot.push_back(id);
      }
    } else {
      const size_t at = rng() % by_slot.size();
      slots.remove(at);
      expected.erase(by_slot[at]);
      if (at + 1 != by_slot.size()) {
        by_slot[at] = by_slot.back();
        expected[by_slot[at]] = at;
      }
      by_slot.pop_back();
    }
  }
  ASSERT_EQ(slots.size(), by_slot.size());
  for (size_t slot = 0; slot < by_slot.size(); ++slot) {
    ASSERT_EQ(slots.id(slot), by_slot[slot]);
    ASSERT_EQ(slots.find(by_slot[slot]), slot);
  }
  EXPECT_FALSE(slots.find("id-6000").has_value());

  litevectors::IdSlots read_back, twice;
  std::vector<char> fields, repeated;
  for (size_t slot = 0; slot < by_slot.size(); ++slot) {
    if (by_slot[slot].size() > litevectors::IdSlots::MAX_SHORT) continue;
    char field[litevectors::IdSlots::FIELD];
    slots.field(slot, field);
    fields.insert(fields.end(), field, field + sizeof field);
  }
  const size_t count = fields.size() / litevectors::IdSlots::FIELD;
  repeated = fields;
  repeated.insert(repeated.end(), fields.begin(), fields.begin() + litevectors::IdSlots::FIELD);
  ASSERT_TRUE(read_back.assign(fields, count));
  for (size_t slot = 0; slot < count; ++slot) EXPECT_EQ(read_back.find(read_back.id(slot)), slot);
  EXPECT_FALSE(twice.assign(repeated, count + 1));  // one id twice
}

// The copy read from sqlite-vec's own tables, chunk by chunk, holds what the table's scan gives, in the
// scan's order: over several chunks, after deletes (whose slots later inserts take again) and updates in
// place. Vectors repeat, so that the order shows in the ties of a search over everything.
TEST(LitevectorsVectorCopyLoad, ChunksReadAsTheTableScanGivesThem) {
  mnemix::testing::TempDir dir;
  sql::Database db((dir.path() / "chunks.db").string());
  sql::load_sqlite_vec(db);
  db.exec(
      "CREATE VIRTUAL TABLE vecs USING vec0(id TEXT PRIMARY KEY, embedding float[8] distance_metric=cosine)");
  auto put = [&](int i, int direction) {
    db.execute("INSERT INTO vecs(id, embedding) VALUES (?, ?)", "id" + std::to_string(i),
               sql::Blob{litevectors::pack_vector(fixed_embedding("d" + std::to_string(direction)))});
  };
  db.exec("BEGIN");
  for (int i = 0; i < 2500; ++i) put(i, i % 5);
  for (int i = 0; i < 2500; i += 7) db.execute("DELETE FROM vecs WHERE id = ?", "id" + std::to_string(i));
  for (int i = 2500; i < 2700; ++i) put(i, i % 3);
  for (int i = 1; i < 2500; i += 11)
    db.execute("UPDATE vecs SET embedding = ? WHERE id = ?",
               sql::Blob{litevectors::pack_vector(fixed_embedding("d" + std::to_string(i % 4)))},
               "id" + std::to_string(i));
  db.exec("COMMIT");

  litevectors::VectorCopy chunks, scanned;
  chunks.load(db, "vecs", 8);
  scanned.load_empty(8);
  std::vector<std::pair<std::string, std::string>> rows;
  auto scan = db.prepare("SELECT id, embedding FROM vecs");
  while (scan.step()) rows.emplace_back(scan.get_text(0), scan.get_blob(1));
  for (const auto& [id, packed] : rows) scanned.upsert(id, packed);
  ASSERT_GT(rows.size(), size_t{2048});  // three chunks
  auto expect_same = [](const litevectors::VectorCopy& a, const litevectors::VectorCopy& b) {
    ASSERT_EQ(a.size(), b.size());
    for (int q = 0; q < 3; ++q) {
      const std::string query = litevectors::pack_vector(fixed_embedding("q" + std::to_string(q)));
      auto x = a.nearest(query, static_cast<int64_t>(a.size()));
      auto y = b.nearest(query, static_cast<int64_t>(b.size()));
      ASSERT_EQ(x.size(), y.size());
      for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(x[i].id, y[i].id) << "query " << q << " at " << i;
        ASSERT_EQ(x[i].similarity, y[i].similarity);
      }
    }
  };
  expect_same(chunks, scanned);

  // Filled on several connections at once (each on the same state of the table), the copy is the one a fill
  // on one gives.
  for (const size_t connections : {1, 3}) {
    std::vector<std::unique_ptr<sql::Database>> others;
    std::vector<sql::Database*> readers{&db};
    for (size_t i = 1; i < connections; ++i) {
      others.push_back(std::make_unique<sql::Database>((dir.path() / "chunks.db").string()));
      sql::load_sqlite_vec(*others.back());
      readers.push_back(others.back().get());
    }
    litevectors::VectorCopy in_parts;
    in_parts.load_empty(8);
    ASSERT_TRUE(in_parts.fill_in_parts(readers, "vecs")) << connections;
    expect_same(in_parts, chunks);
    EXPECT_EQ(in_parts.vector_of(rows[5].first), chunks.vector_of(rows[5].first));
  }

  // The scan of the chunks that answers while no copy can: the copy's answer, ties in its order included,
  // on one thread or several.
  for (const size_t threads : {1, 3}) {
    for (const int64_t k : {int64_t{10}, static_cast<int64_t>(rows.size())}) {
      const std::string query = litevectors::pack_vector(fixed_embedding("q" + std::to_string(k)));
      litevectors::TableScan scan;
      const auto hits = scan.nearest(db, dir.path() / "chunks.db", "vecs", 8, query, k, threads);
      ASSERT_TRUE(hits.has_value());
      const auto expected = chunks.nearest(query, k);
      ASSERT_EQ(hits->size(), expected.size()) << threads << " threads, k " << k;
      for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ((*hits)[i].id, expected[i].id) << threads << " threads, k " << k << ", at " << i;
        ASSERT_EQ((*hits)[i].similarity, expected[i].similarity);
      }
    }
  }

  // Removals keep the order of the rest, across the copy's blocks of rows too: the first row, rows on both
  // sides of a block's edge, and the last row (whose block then holds nothing).
  const std::set<size_t> gone = {0, 1023, 1024, 2047, rows.size() - 1};
  litevectors::VectorCopy rebuilt;
  rebuilt.load_empty(8);
  for (size_t i = 0; i < rows.size(); ++i)
    if (gone.count(i))
      chunks.remove(rows[i].first);
    else
      rebuilt.upsert(rows[i].first, rows[i].second);
  expect_same(chunks, rebuilt);
  EXPECT_FALSE(chunks.vector_of(rows[1024].first).has_value());
  EXPECT_EQ(chunks.vector_of(rows[1025].first), rebuilt.vector_of(rows[1025].first));
  // A table of another layout (no shadow tables of sqlite-vec's) is read through the scan.
  db.exec("CREATE TABLE plain (id TEXT, embedding BLOB)");
  db.execute("INSERT INTO plain VALUES ('x', ?)", sql::Blob{litevectors::pack_vector(fixed_embedding("x"))});
  litevectors::VectorCopy other;
  other.load_empty(8);
  EXPECT_FALSE(other.fill_in_parts({&db}, "plain"));
  EXPECT_EQ(other.size(), 0u);
  other.load(db, "plain", 8);
  EXPECT_EQ(other.size(), 1u);
  EXPECT_TRUE(other.vector_of("x").has_value());
}

}  // namespace
}  // namespace mnemix::testing

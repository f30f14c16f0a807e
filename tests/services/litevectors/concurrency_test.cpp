// Searches on several threads beside writes, a migration and a rollback, on a real file.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "fixture.hpp"

namespace mnemix::testing {
namespace {

// The fixture stores 60 memories, each under the model-a embedding of its own content, and tells
// the store about model-a before any test migrates away from it.
class LitevectorsConcurrency : public VectorStoreTest {
 protected:
  void SetUp() override {
    set_meta("embedding_dimensions", "8");
    for (int i = 0; i < 60; ++i) {
      std::string id = "mem-" + std::to_string(i);
      add_memory({.id = id, .content = "content of " + id});
      upsert(id, fixed_embedding("content of " + id, "model-a"));
    }
    store().observe_embed_model("model-a");
  }

  std::vector<std::string> nearest(const Embedding& query) {
    return ids_of(store().search_memory_embeddings({.vector = query, .limit = 5}));
  }
};

TEST_F(LitevectorsConcurrency, SearchesDuringAMigrationAndARollbackSeeOneIndexOrTheOther) {
  const std::vector<Embedding> queries = {fixed_embedding("q0", "x"), fixed_embedding("q1", "x"),
                                          fixed_embedding("q2", "x")};
  // Answers under model-a are taken before any reader starts, so the later comparisons have a
  // fixed baseline.
  std::vector<std::vector<std::string>> before;
  for (const auto& q : queries) before.push_back(nearest(q));

  std::atomic<bool> stop{false};
  std::mutex seen_mutex;
  // Holds one set of distinct answers per query, and seen_mutex guards it because all four readers
  // insert into it.
  std::vector<std::set<std::vector<std::string>>> seen(queries.size());
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // Each reader starts at a different query offset, (q + t), so at any moment the threads are
    // asking different queries. A thrown search is recorded as a failure and ends only that
    // thread.
    readers.emplace_back([&, t] {
      while (!stop) {
        for (size_t q = 0; q < queries.size(); ++q) {
          std::vector<std::string> got;
          try {
            got = nearest(queries[(q + t) % queries.size()]);
          } catch (const std::exception& e) {
            ADD_FAILURE() << "search failed: " << e.what();
            return;
          }
          std::lock_guard lock(seen_mutex);
          seen[(q + t) % queries.size()].insert(got);
        }
      }
    });
  }

  // The migration re-embeds every memory with model-b on the main thread while the readers keep
  // searching.
  store().migrate_embedding_index({.model_id = "model-b", .embed = [](const std::string& text) {
                                     return fixed_embedding(text, "model-b");
                                   }});
  std::vector<std::vector<std::string>> after;
  for (const auto& q : queries) after.push_back(nearest(q));
  store().rollback_embedding_migration();
  // After the rollback, each answer must match its pre-migration answer exactly.
  for (size_t q = 0; q < queries.size(); ++q) EXPECT_EQ(nearest(queries[q]), before[q]);
  stop = true;
  for (auto& r : readers) r.join();

  // Every answer came whole from the first index or from the second, never from a mix of the two.
  for (size_t q = 0; q < queries.size(); ++q) {
    // If both models ranked a query the same, no answer could reveal a mixed index, so the test
    // stops.
    ASSERT_NE(before[q], after[q]) << "the two models must rank differently for the test to mean anything";
    for (const auto& answer : seen[q]) EXPECT_TRUE(answer == before[q] || answer == after[q]);
  }
}

TEST_F(LitevectorsConcurrency, SearchesAnswerWhileAWriteWaitsForTheLock) {
  const auto query = fixed_embedding("content of mem-3", "model-a");
  const auto expected = nearest(query);
  // Another connection holds the write lock, so the store's next write waits for it.
  other_->exec("BEGIN IMMEDIATE");
  // This delete stays uncommitted, so the readers must still count 60 vectors and see mem-0.
  other_->exec("DELETE FROM memories WHERE id = 'mem-0'");
  std::atomic<bool> started{false}, written{false};
  std::thread writer([&] {
    started = true;
    EXPECT_NO_THROW(upsert("mem-3", axis(0)));
    written = true;
  });
  while (!started) std::this_thread::yield();
  // Only gives the writer time to reach the lock; nothing below depends on how long it takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(nearest(query), expected);
        // A threshold of -1.0 admits any cosine, so exactly the limit of three comes back.
        EXPECT_EQ(store().find_similar({.memory_id = "mem-3", .limit = 3, .threshold = -1.0}).size(), 3u);
        EXPECT_EQ(store().count_vectors(), 60);
        EXPECT_TRUE(store().has_memory_embedding("mem-0"));
      }
    });
  }
  for (auto& r : readers) r.join();
  // The readers finished while the writer was still blocked, so none of the reads waited on the
  // write lock.
  EXPECT_FALSE(written);
  other_->exec("COMMIT");
  writer.join();
  // After COMMIT the blocked upsert completes, and mem-3, now at axis 0, ranks first for that
  // axis.
  EXPECT_EQ(nearest(axis(0)).front(), "mem-3");
}

}  // namespace
}  // namespace mnemix::testing

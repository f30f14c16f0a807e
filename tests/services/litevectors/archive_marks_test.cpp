// The copy passes over the vectors of archived memories in searches for active ones; every change of an
// archive state counts at once, whoever makes it and whether the archive hooks are called or not.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace mnemix::testing {
namespace {

class LitevectorsArchiveMarks : public VectorStoreTest {
 protected:
  void SetUp() override { set_meta("embedding_dimensions", "8"); }

  // 40 archived memories nearest to the first axis, more than a search's first pool; farther out, 10 active
  // ones.
  void add_corpus() {
    for (int i = 0; i < 40; ++i) {
      const std::string id = "a" + std::to_string(i);
      add_memory({.id = id, .is_archived = true});
      upsert(id, at_cosine(0.99 - 0.001 * i, 8, 1 + i % 7));
    }
    for (int i = 0; i < 10; ++i) {
      const std::string id = "m" + std::to_string(i);
      add_memory({.id = id});
      upsert(id, at_cosine(0.6 - 0.02 * i, 8, 1 + i % 7));
    }
  }
  std::vector<std::string> search(SqliteVectorStore& s, const Embedding& query, bool active_only) {
    std::optional<VectorFilter> filter;
    if (active_only) filter = VectorFilter{VectorCondition::equals("is_archived", false)};
    return ids_of(s.search_memory_embeddings({.vector = query, .limit = 3, .query_filter = filter}));
  }
  // The store answers as sqlite-vec and the memory table answer without any copy.
  void expect_as_the_table(const std::string& after) {
    for (const Embedding& query : {axis(0), at_cosine(0.95, 8, 2)})
      for (bool active_only : {true, false})
        EXPECT_EQ(search(store(), query, active_only), search(reference(), query, active_only))
            << after << (active_only ? ", active only" : ", archived too");
  }
};

TEST_F(LitevectorsArchiveMarks, ArchivedNeighboursArePassedOverAndEveryArchiveChangeCountsAtOnce) {
  add_corpus();
  ASSERT_TRUE(store().wait_for_memory_copy());
  EXPECT_EQ(search(store(), axis(0), true), (std::vector<std::string>{"m0", "m1", "m2"}));
  expect_as_the_table("the copy loaded");

  const std::string at = "2025-02-01T00:00:00Z";
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"a restore through the memory store, with the hook",
       [&] {
         ASSERT_TRUE(memories_->restore_memory("a0", at));
         store().mark_memory_restored("a0");
       }},
      {"an archive through the memory store, with the hook",
       [&] {
         ASSERT_TRUE(memories_->archive_memory("a0", at));
         store().mark_memory_archived("a0");
       }},
      {"a restore without the hook", [&] { ASSERT_TRUE(memories_->restore_memory("a1", at)); }},
      {"a restore by another program",
       [&] { other_->exec("UPDATE memories SET is_archived = 0 WHERE id = 'a2'"); }},
      {"an archive by another program",
       [&] { other_->exec("UPDATE memories SET is_archived = 1 WHERE id = 'a1'"); }},
      {"an archived memory written nearest of all",
       [&] {
         add_memory({.id = "late", .is_archived = true});
         upsert("late", at_cosine(0.999, 8, 3));
       }},
      {"an archived row deleted and written again, active, under its vector",
       [&] {
         memories_->delete_memories({"a3"});
         add_memory({.id = "a3"});
       }},
      {"every memory restored at once", [&] { other_->exec("UPDATE memories SET is_archived = 0"); }},
  };
  for (const auto& change : changes) {
    change.make();
    expect_as_the_table(change.what);
  }
  EXPECT_EQ(search(store(), axis(0), true), (std::vector<std::string>{"late", "a0", "a1"}));

  // The marks come from the memory table at the next start, the copy being read back from its files.
  other_->exec("UPDATE memories SET is_archived = 1 WHERE id IN ('late', 'a0')");
  reopen();
  ASSERT_TRUE(store().wait_for_memory_copy());
  expect_as_the_table("a new start");
  EXPECT_EQ(search(store(), axis(0), true), (std::vector<std::string>{"a1", "a2", "a3"}));
}

}  // namespace
}  // namespace mnemix::testing

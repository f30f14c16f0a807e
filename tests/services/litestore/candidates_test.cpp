// A vector filter as conditions on memory rows, and recall's one read of its candidates under them.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/logging.hpp"
#include "services/litestore/shared_tables.hpp"
#include "store_fixture.hpp"

namespace mnemix::sql {
inline bool operator==(const Null&, const Null&) {
  return true;
}
inline bool operator==(const Blob& a, const Blob& b) {
  return a.bytes == b.bytes;
}
}  // namespace mnemix::sql

namespace mnemix::litestore_test {
namespace {

using litestore::condition_bound;
using litestore::memory_conditions;

TEST(LitestoreConditions, ConditionsBecomeBoundClausesOverFixedColumns) {
  VectorFilter filter = {
      VectorCondition::equals("is_archived", false),
      VectorCondition::equals("memory_type", "decision"),
      VectorCondition::equals("project_id", "p1"),
      VectorCondition::equals("source_agent", "codex"),
      VectorCondition::range("importance", 0.5, std::nullopt),
      VectorCondition::range("created_at", "2025-01-01T00:00:00+02:00", "2025-01-31"),
      VectorCondition::any_of("tags", {"alpha", "beta"}),
  };
  auto parsed = memory_conditions(filter);
  EXPECT_EQ(parsed.clauses, (std::vector<std::string>{"is_archived = ?", "memory_type = ?", "project_id = ?",
                                                      "source_agent = ?", "importance >= ?",
                                                      "created_at >= ?", "created_at <= ?"}));
  std::vector<sql::Value> expected = {int64_t{0},
                                      std::string("decision"),
                                      std::string("p1"),
                                      std::string("codex"),
                                      0.5,
                                      std::string("2024-12-31T22:00:00.000000"),
                                      std::string("2025-01-31T00:00:00.000000")};
  EXPECT_EQ(parsed.params, expected);
  EXPECT_EQ(parsed.tags, (std::vector<std::string>{"alpha", "beta"}));
}

TEST(LitestoreConditions, UnknownKeysAndEmptyFormsRestrictNothing) {
  VectorCondition no_key;
  no_key.match = "x";
  VectorCondition tags_match = VectorCondition::equals("tags", "alpha");
  VectorCondition type_with_range = VectorCondition::equals("memory_type", "fact");
  type_with_range.gte = 1;
  VectorFilter filter = {VectorCondition::equals("content", "secret"),
                         no_key,
                         tags_match,
                         VectorCondition::range("importance", std::nullopt, Json(nullptr)),
                         type_with_range,
                         VectorCondition::any_of("tags", {"first"}),
                         VectorCondition::any_of("tags", {"second"}),
                         VectorCondition::equals("is_archived", true)};
  auto parsed = memory_conditions(filter);
  EXPECT_EQ(parsed.clauses, (std::vector<std::string>{"memory_type = ?", "is_archived = ?"}));
  EXPECT_EQ(parsed.params, (std::vector<sql::Value>{std::string("fact"), int64_t{1}}));
  EXPECT_EQ(parsed.tags, std::vector<std::string>{"second"});  // the last tags condition counts
  EXPECT_TRUE(memory_conditions(std::nullopt).clauses.empty());
  EXPECT_TRUE(memory_conditions(VectorFilter{}).clauses.empty());
}

TEST(LitestoreConditions, TimeBoundsAreNormalisedToTheStoredForm) {
  struct Case {
    std::string bound, stored;
  };
  for (const auto& c : std::vector<Case>{{"2025-01-01T10:00:00Z", "2025-01-01T10:00:00.000000"},
                                         {"2025-01-01T10:00:00+00:00", "2025-01-01T10:00:00.000000"},
                                         {"2025-01-01T10:00:00.5-01:30", "2025-01-01T11:30:00.500000"},
                                         {"2025-01-01T10:00:00", "2025-01-01T10:00:00.000000"},
                                         {"2025-01-01", "2025-01-01T00:00:00.000000"}})
    EXPECT_EQ(condition_bound("created_at", c.bound), sql::Value(c.stored)) << c.bound;
  EXPECT_EQ(condition_bound("importance", 0.25), sql::Value(0.25));
  EXPECT_EQ(condition_bound("created_at", 5), sql::Value(int64_t{5}));
  EXPECT_THROW(condition_bound("created_at", "yesterday"), std::invalid_argument);
}

TEST_F(LitestoreTest, CandidatesAreReadUnderTheFilterWithTheFieldsRecallRanksBy) {
  auto add = [&](const std::string& id, auto&& change) {
    StoredMemoryRecord m = make_memory(id);
    change(m);
    store->insert_memory(m);
  };
  add("plain", [](StoredMemoryRecord&) {});
  add("decision", [](StoredMemoryRecord& m) {
    m.memory_type = "decision";
    m.importance = 0.9;
    m.created_at = "2026-02-01T10:00:00+02:00";
    m.tags = {"alpha"};
  });
  add("archived", [](StoredMemoryRecord& m) {
    m.is_archived = true;
    m.tags = {"beta"};
  });
  add("other-project", [](StoredMemoryRecord& m) { m.project_id = "p2"; });
  add("unreadable", [](StoredMemoryRecord&) {});
  raw().exec("UPDATE memories SET updated_at = 'the year 10000' WHERE id = 'unreadable'");
  const std::vector<std::string> ids = {"plain",         "decision",   "archived",
                                        "other-project", "unreadable", "unknown"};

  struct Case {
    const char* name;
    std::optional<VectorFilter> filter;
    std::vector<std::string> passing;  // sorted
    bool passes_unreadable;
  };
  const Case cases[] = {
      {"no filter", std::nullopt, {"archived", "decision", "other-project", "plain"}, true},
      {"active",
       VectorFilter{VectorCondition::equals("is_archived", false)},
       {"decision", "other-project", "plain"},
       true},
      {"a project and a type",
       VectorFilter{VectorCondition::equals("project_id", "p1"),
                    VectorCondition::equals("memory_type", "fact")},
       {"archived", "plain"},
       true},
      {"importance and time",
       VectorFilter{VectorCondition::range("importance", 0.6, std::nullopt),
                    VectorCondition::range("created_at", "2026-02-01T08:00:00Z", "2026-02-01T08:00:00Z")},
       {"decision"},
       false},
      {"tags", VectorFilter{VectorCondition::any_of("tags", {"beta", "gamma"})}, {"archived"}, false},
  };
  const auto whole = store->get_memories_by_ids(ids);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto read = store->read_candidates(ids, c.filter);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->whole);
    auto got = this->ids(read->memories);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.passing);
    for (const auto& m : read->memories) {
      const auto same = std::find_if(whole.begin(), whole.end(), [&](const auto& w) { return w.id == m.id; });
      ASSERT_NE(same, whole.end());
      EXPECT_EQ(m.memory_type, same->memory_type);
      EXPECT_EQ(m.importance, same->importance);
      EXPECT_EQ(m.created_at, same->created_at);
      EXPECT_EQ(m.is_archived, same->is_archived);
    }
    // A row that passes but cannot be read is left out and said, as every read by id says it.
    EXPECT_EQ(logs.contains("left out memory unreadable"), c.passes_unreadable);
  }
  EXPECT_TRUE(store->read_candidates({}, std::nullopt)->memories.empty());
}

}  // namespace
}  // namespace mnemix::litestore_test

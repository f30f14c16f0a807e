// A vector filter as conditions on memory rows, and recall's one read of its candidates under them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>

#include "common/logging.hpp"
#include "services/litestore/shared_tables.hpp"
#include "services/query/vector_filter.hpp"
#include "store_fixture.hpp"

namespace mnemix::sql {
// The tests compare vectors of sql::Value, so the Null and Blob alternatives need equality: every
// Null equals every other, and Blobs compare by their bytes.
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

// Each known condition becomes one clause with its parameter, in filter order. A range with both
// ends gives two clauses, and false binds as 0. Time bounds are moved to UTC in the stored
// six-digit form, so midnight at +02:00 becomes 22:00 of the day before. Tags go to their own
// list, not to a clause.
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

// These add no clause: conditions on unknown keys, a condition with no key, equals on tags, and a
// range with no usable bound. A condition holding both a match and a range bound counts only as
// its match.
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
  // No filter and an empty filter both give no clauses.
  EXPECT_TRUE(memory_conditions(std::nullopt).clauses.empty());
  EXPECT_TRUE(memory_conditions(VectorFilter{}).clauses.empty());
}

TEST(LitestoreConditions, TimeBoundsAreNormalisedToTheStoredForm) {
  struct Case {
    std::string bound, stored;
  };
  // Time bounds go to UTC with six fractional digits. An offset of -01:30 adds an hour and a half,
  // so 10:00:00.5 becomes 11:30:00.500000, and a bare date becomes midnight.
  for (const auto& c : std::vector<Case>{{"2025-01-01T10:00:00Z", "2025-01-01T10:00:00.000000"},
                                         {"2025-01-01T10:00:00+00:00", "2025-01-01T10:00:00.000000"},
                                         {"2025-01-01T10:00:00.5-01:30", "2025-01-01T11:30:00.500000"},
                                         {"2025-01-01T10:00:00", "2025-01-01T10:00:00.000000"},
                                         {"2025-01-01", "2025-01-01T00:00:00.000000"}})
    EXPECT_EQ(condition_bound("created_at", c.bound), sql::Value(c.stored)) << c.bound;
  // Numbers pass through unchanged, an integer staying an integer, while text that is not a time
  // is refused.
  EXPECT_EQ(condition_bound("importance", 0.25), sql::Value(0.25));
  EXPECT_EQ(condition_bound("created_at", 5), sql::Value(int64_t{5}));
  EXPECT_THROW(condition_bound("created_at", "yesterday"), std::invalid_argument);
}

// For every filter, the candidates read must carry the same ranking fields as a full read by id. A
// row whose updated_at can't be parsed is dropped with a log line.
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
  // The row still passes the conditions, but it can no longer be read, because its updated_at is
  // not a time.
  raw().exec("UPDATE memories SET updated_at = 'the year 10000' WHERE id = 'unreadable'");
  const std::vector<std::string> ids = {"plain",         "decision",   "archived",
                                        "other-project", "unreadable", "unknown"};

  struct Case {
    const char* name;
    std::optional<VectorFilter> filter;
    std::vector<std::string> passing;  // sorted
    bool passes_unreadable;
  };
  // The unreadable row is a default row like plain, so it passes exactly the filters plain passes.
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
  // An empty id list gives no candidates.
  EXPECT_TRUE(store->read_candidates({}, std::nullopt)->memories.empty());
}

// What a read of candidates gives, in id order: a snapshot's reads see their own moment and read the table.
struct Candidate {
  // Only the fields compared between the two read paths.
  std::string id, memory_type, created_at;
  double importance;
  bool is_archived;
  bool operator==(const Candidate&) const = default;
};

// Lets gtest print a Candidate in failure messages.
void PrintTo(const Candidate& c, std::ostream* os) {
  *os << c.id << " " << c.memory_type << " " << c.importance << " " << c.created_at << " "
      << (c.is_archived ? "archived" : "active");
}

// Results are sorted by id so that two reads compare equal whatever order the candidates come back
// in.
std::vector<Candidate> candidates(SqliteMemoryStore& store, const std::vector<std::string>& ids,
                                  const std::optional<VectorFilter>& filter) {
  std::vector<Candidate> out;
  const auto read = store.read_candidates(ids, filter);
  for (const auto& m : read->memories)
    out.push_back({m.id, m.memory_type, m.created_at, m.importance, m.is_archived});
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
  return out;
}

// The snapshot stays open until the read returns; this result is the reference the kept-candidate
// reads are compared against.
std::vector<Candidate> from_table(SqliteMemoryStore& store, const std::vector<std::string>& ids,
                                  const std::optional<VectorFilter>& filter) {
  auto snapshot = store.open_snapshot();
  return candidates(store, ids, filter);
}

// Filters over the columns add_odd_rows disturbs: none, each archive state, and all four equality
// columns together. The list is built once and reused.
const std::vector<std::optional<VectorFilter>>& equality_filters() {
  static const std::vector<std::optional<VectorFilter>> filters = {
      std::nullopt,
      VectorFilter{VectorCondition::equals("is_archived", false)},
      VectorFilter{VectorCondition::equals("is_archived", true)},
      VectorFilter{VectorCondition::equals("is_archived", false), VectorCondition::equals("project_id", "p1"),
                   VectorCondition::equals("memory_type", "fact"),
                   VectorCondition::equals("source_agent", "claude")},
  };
  return filters;
}

// Rows stored as another program may store them: SQL's comparison decides what a filter passes.
void add_odd_rows(SqliteMemoryStore& store, sql::Database db) {
  // The rows start as default memories. The updates give them values of types or numbers the store
  // itself would not write, so SQL comparison alone decides whether each equality filter matches
  // them.
  for (const char* id : {"archived-two", "archived-text", "project-blob", "agent-number"})
    store.insert_memory(make_memory(id));
  db.exec("UPDATE memories SET is_archived = 2 WHERE id = 'archived-two'");
  db.exec("UPDATE memories SET is_archived = 'yes' WHERE id = 'archived-text'");
  db.exec("UPDATE memories SET project_id = CAST('p1' AS BLOB) WHERE id = 'project-blob'");
  db.exec("UPDATE memories SET source_agent = 7 WHERE id = 'agent-number'");
}

// After each change, whether made outside the store or through it, reads of candidates must equal
// a fresh read of the table under every filter. At the end, access marks must add no rank note.
TEST_F(LitestoreTest, KeptCandidatesFollowEveryChangeButAnAccessMark) {
  for (const char* id : {"a", "b", "c", "d", "e", "f"}) store->insert_memory(make_memory(id));
  add_odd_rows(*store, raw());
  const std::vector<std::string> ids = {
      "a", "b", "c", "d", "d2", "e", "f", "archived-two", "archived-text", "project-blob", "agent-number"};
  // Runs every filter and compares the reads against the table; `after` names the change in
  // failure traces.
  auto expect_as_table = [&](const char* after) {
    LogCapture logs;  // the row made unreadable is said at each read
    for (const auto& filter : equality_filters()) {
      SCOPED_TRACE(std::string(after) + ", filter " + vector_filter_to_json(filter).dump());
      // Twice: the first read may read rows from the table, the second finds them kept.
      const auto table = from_table(*store, ids, filter);
      EXPECT_EQ(candidates(*store, ids, filter), table);
      EXPECT_EQ(candidates(*store, ids, filter), table);
    }
  };
  expect_as_table("first reads");

  struct Change {
    const char* name;
    std::function<void()> make;
  };
  // Changes through raw() bypass the store's own methods, while archive, restore and delete go
  // through it; the next reads must reflect both kinds.
  const Change changes[] = {
      {"type and importance",
       [&] { raw().exec("UPDATE memories SET memory_type = 'decision', importance = 0.9 WHERE id = 'a'"); }},
      {"creation time", [&] { raw().exec("UPDATE memories SET created_at = '2025-03-04T05:06:07.000000'"); }},
      {"archived by another program",
       [&] { raw().exec("UPDATE memories SET is_archived = 1 WHERE id = 'b'"); }},
      {"archived by the store", [&] { store->archive_memory("c", "2026-02-01T00:00:00Z"); }},
      {"restored by the store", [&] { store->restore_memory("b", "2026-02-02T00:00:00Z"); }},
      {"another project", [&] { raw().exec("UPDATE memories SET project_id = 'p2' WHERE id = 'e'"); }},
      {"another id", [&] { raw().exec("UPDATE memories SET id = 'd2' WHERE id = 'd'"); }},
      {"deleted", [&] { store->delete_memories({"e"}); }},
      {"a time no reader reads",
       [&] { raw().exec("UPDATE memories SET updated_at = 'soon' WHERE id = 'f'"); }},
      {"odd values made plain",
       [&] {
         // Every odd row's id contains a hyphen and no other id does, so this makes all four plain
         // and passing again.
         raw().exec(
             "UPDATE memories SET is_archived = 0, project_id = 'p1', "
             "source_agent = 'claude' WHERE id LIKE '%-%'");
       }},
  };
  for (const auto& change : changes) {
    change.make();
    expect_as_table(change.name);
  }

  // The access marks change nothing recall ranks by: they note nothing, and the rows stay kept.
  const int64_t notes = count("SELECT count(*) FROM memory_rank_notes");
  // a is marked by both calls; its count is checked only after close() and comes to 2.
  store->touch_memories({"a", "b"}, "2026-03-01T00:00:00Z");
  store->touch_memories_later({"a", "d2"}, "2026-03-02T00:00:00Z");
  store->close();
  EXPECT_EQ(count("SELECT access_count FROM memories WHERE id = 'a'"), 2);
  // The count of rank notes is unchanged by the access marks.
  EXPECT_EQ(count("SELECT count(*) FROM memory_rank_notes"), notes);
  expect_as_table("access marks");
}

TEST_F(LitestoreTest, CandidatesReadInTheBackgroundAreThoseOfTheTable) {
  // More rows than one slice of the background read, with fields that differ from row to row.
  constexpr int ROWS = 2500;
  // The ids to read, in insertion order, with the odd rows appended after the loop.
  std::vector<std::string> ids;
  {
    auto db = raw();
    store->insert_memory(make_memory("first"));
    // One transaction around all 2500 inserts keeps the setup fast.
    db.exec("BEGIN");
    for (int i = 0; i < ROWS; ++i) {
      StoredMemoryRecord m = make_memory("m" + std::to_string(i));
      // Each field cycles on a different modulus so rows differ: type every 3rd, importance in
      // tenths, agent every 4th, project every 5th, creation day over 20, archived every 7th.
      db.execute(
          "INSERT INTO memories (id, content, content_hash, memory_type, importance, source_agent, "
          "project_id, tags, created_at, updated_at, is_archived) VALUES (?, 'text', ?, ?, ?, ?, ?, "
          "'[]', ?, '2026-01-01T00:00:00.000000', ?)",
          m.id, "hash-" + m.id, i % 3 ? "fact" : "decision", (i % 10) / 10.0, i % 4 ? "claude" : "codex",
          i % 5 ? "p1" : "p2", "2026-01-" + std::to_string(10 + i % 20) + "T00:00:00.000000",
          int64_t{i % 7 == 0});
      ids.push_back(m.id);
    }
    db.exec("COMMIT");
  }
  add_odd_rows(*store, raw());
  for (const char* id : {"archived-two", "archived-text", "project-blob", "agent-number"}) ids.push_back(id);
  // m5 is made unreadable only after it has been inserted.
  raw().exec("UPDATE memories SET updated_at = 'the year 10000' WHERE id = 'm5'");
  // The first read of candidates starts the background read of every row.
  EXPECT_EQ(store->read_candidates({"first"}, std::nullopt)->memories.size(), 1u);
  // Waits for the background read to finish, so the change to m9 below comes after it and must
  // still be seen.
  store->wait_for_ranked_rows();
  raw().exec("UPDATE memories SET importance = 1.0 WHERE id = 'm9'");
  // m5 is active and of the second project.
  const bool passes_m5[] = {true, true, false, false};
  for (size_t f = 0; f < equality_filters().size(); ++f) {
    const auto& filter = equality_filters()[f];
    SCOPED_TRACE(vector_filter_to_json(filter).dump());
    LogCapture logs;
    // The kept candidates must match a read of the table under the same filter.
    EXPECT_EQ(candidates(*store, ids, filter), from_table(*store, ids, filter));
    // A row that cannot be read is left out, and said, where it passes the filter.
    EXPECT_EQ(logs.contains("left out memory m5"), passes_m5[f]);
  }
}

// Candidates kept by row number must still find the memories asked for after those numbers move to
// other rows.
TEST_F(LitestoreTest, KeptRowNumbersThatWentToOtherRowsFindTheMemoriesAsked) {
  for (const char* id : {"a", "b", "c"}) store->insert_memory(make_memory(id));
  // a is asked for twice; the result repeats it in request order.
  const std::vector<std::string> ids = {"a", "b", "c", "a"};
  auto whole = [&] {
    auto snapshot = store->open_snapshot();
    return store->get_memories_by_ids(ids);
  };
  // This read keeps the three rows along with their row numbers.
  ASSERT_EQ(store->read_candidates({"a", "b", "c"}, std::nullopt)->memories.size(), 3u);
  const auto before = whole();
  EXPECT_EQ(store->get_memories_by_ids(ids), before);

  // The rows renumbered, as a VACUUM may, and an unreadable stranger at a's old number.
  {
    auto db = raw();
    const int64_t a_number = db.query_int("SELECT rowid FROM memories WHERE id = 'a'").value();
    // Every rowid is shifted by 100, then a row with an unparseable updated_at takes a's old
    // number; a read that followed the kept number would reach it and log it.
    db.exec("UPDATE memories SET rowid = rowid + 100");
    db.execute(
        "INSERT INTO memories (rowid, id, content, content_hash, memory_type, source_agent, project_id, "
        "created_at, updated_at) VALUES (?, 'stranger', 'x', 'hash-x', 'fact', 'claude', 'p1', "
        "'2026-01-01T00:00:00.000000', 'never')",
        a_number);
  }
  LogCapture logs;
  EXPECT_EQ(store->get_memories_by_ids(ids), before);
  // No log line names the stranger, so its row was never read.
  EXPECT_FALSE(logs.contains("stranger"));
  // Deleted: its number finds nothing, nor does its id.
  raw().exec("DELETE FROM memories WHERE id = 'b'");
  const auto after_delete = store->get_memories_by_ids(ids);
  EXPECT_EQ(this->ids(after_delete), (std::vector<std::string>{"a", "c", "a"}));
  // Once b is deleted, its id is simply dropped from the result, and the duplicate a is still
  // repeated.
  EXPECT_EQ(after_delete, whole());
}

}  // namespace
}  // namespace mnemix::litestore_test

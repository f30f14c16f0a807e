// The memory operations of the contract: writes and look-ups, the lifecycle, listing and keyword search,
// times in and out, and the export.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/isotime.hpp"
#include "common/logging.hpp"
#include "store_factory.hpp"

namespace mnemix::contract_test {
namespace {

// Each contract test runs once per factory in StoreFactories, using the store, factory and
// settings that StoreContractTest prepares.
template <typename F>
using MemoryContract = StoreContractTest<F>;
TYPED_TEST_SUITE(MemoryContract, StoreFactories);

TYPED_TEST(MemoryContract, WritesAndLookups) {
  auto& store = *this->store;
  auto full = memory(1, "the first memory");
  full.memory_type = "decision";
  full.importance = 0.875;
  full.source_session = "session-1";
  full.embedding_id = "emb-1";
  full.supersedes = id(9);
  full.tags = {"alpha", "beta gamma"};
  full.created_at = "2026-03-01T14:00:00+02:00";
  full.updated_at = "2026-03-01T12:00:00.250000Z";
  full.last_accessed_at = "2026-03-02T00:00:00";
  full.access_count = 3;
  store.insert_memory(full);
  store.insert_memory(memory(2));
  auto archived = memory(3);
  archived.is_archived = true;
  store.insert_memory(archived);

  // Times come back in UTC with a Z: 14:00+02:00 becomes 12:00Z, the offset-free last_accessed_at
  // is read as UTC, and fractional seconds are kept.
  auto expected = full;
  expected.created_at = "2026-03-01T12:00:00Z";
  expected.updated_at = "2026-03-01T12:00:00.250000Z";
  expected.last_accessed_at = "2026-03-02T00:00:00Z";
  EXPECT_EQ(store.find_memory_by_id(id(1)), expected);
  EXPECT_EQ(store.find_by_hash("hash-1"), expected);
  EXPECT_EQ(store.find_by_hash("hash-3")->is_archived, true);
  EXPECT_FALSE(store.find_by_hash("no such hash"));
  EXPECT_FALSE(store.find_memory_by_id(id(404)));
  EXPECT_EQ(store.find_memory_by_id(id(2))->last_accessed_at, std::nullopt);
  EXPECT_TRUE(store.find_memory_by_id(id(2))->tags.empty());

  // Results follow the order asked and keep repeats: id(404) is dropped, id(2) appears twice, and
  // the archived id(3) is still returned.
  EXPECT_EQ(ids_of(store.get_memories_by_ids({id(2), id(404), id(1), id(2), id(3)})),
            (std::vector<std::string>{id(2), id(1), id(2), id(3)}));
  EXPECT_TRUE(store.get_memories_by_ids({}).empty());

  // A second memory with a stored id or content hash is refused and writes nothing.
  auto same_hash = memory(4);
  same_hash.content_hash = "hash-1";
  EXPECT_ANY_THROW(store.insert_memory(same_hash));
  EXPECT_ANY_THROW(store.insert_memory(memory(1)));
  // id(4) was refused for its hash, so no row of it exists.
  EXPECT_FALSE(store.find_memory_by_id(id(4)));
  auto bad_time = memory(5);
  bad_time.created_at = "yesterday";
  // A creation time that cannot be parsed throws InvalidTimeError and leaves no row behind.
  EXPECT_THROW(store.insert_memory(bad_time), InvalidTimeError);
  EXPECT_FALSE(store.find_memory_by_id(id(5)));

  // A later link replaces an earlier one, and a link on an unknown memory is ignored without
  // throwing.
  store.set_memory_supersedes(id(2), id(1));
  store.set_memory_supersedes(id(2), id(3));
  store.set_memory_supersedes(id(404), id(1));
  EXPECT_EQ(store.find_memory_by_id(id(2))->supersedes, id(3));
  // updated_at keeps the value memory() gave it, so linking a predecessor does not count as an
  // update.
  EXPECT_EQ(store.find_memory_by_id(id(2))->updated_at, "2026-01-01T00:00:00Z");

  // Memories 1 and 2 are active; 3 is archived, and 4 and 5 were refused.
  EXPECT_EQ(store.count_active_memories(), 2);
  // Source agents: each name once, the archived memories' and empty names left out.
  EXPECT_EQ(store.count_source_agents(), 1);
  // Two memories named "codex" and one with an empty name: codex counts once, and the empty name
  // not at all.
  for (auto [n, agent] : {std::pair{6, "codex"}, {7, "codex"}, {8, ""}}) {
    auto m = memory(n);
    m.source_agent = agent;
    store.insert_memory(m);
  }
  auto archived_agent = memory(9);
  archived_agent.source_agent = "gone";
  archived_agent.is_archived = true;
  store.insert_memory(archived_agent);
  // The agent from the earlier memories plus "codex" make 2, while "gone" is only on an archived
  // row.
  EXPECT_EQ(store.count_source_agents(), 2);
  // All seven stored memories count for P1, archived 3 and 9 among them, so project counts include
  // archived rows.
  EXPECT_EQ(store.count_project_memories(P1), 7);
  EXPECT_EQ(store.count_project_memories(P2), 0);
}

TYPED_TEST(MemoryContract, Lifecycle) {
  auto& store = *this->store;
  store.insert_memory(memory(1));
  store.insert_memory(memory(2));
  store.touch_memories({}, "not a time");  // opens nothing, parses nothing
  // id(1) named twice counts as one access, and 404 is ignored. The offset time is stored in UTC
  // and also becomes updated_at.
  store.touch_memories({id(1), id(1), id(404)}, "2026-02-01T14:00:00+02:00");
  auto touched = *store.find_memory_by_id(id(1));
  EXPECT_EQ(touched.access_count, 1);
  EXPECT_EQ(touched.last_accessed_at, "2026-02-01T12:00:00Z");
  EXPECT_EQ(touched.updated_at, "2026-02-01T12:00:00Z");
  EXPECT_EQ(store.find_memory_by_id(id(2))->access_count, 0);
  // An unparsable time throws even when every id is known.
  EXPECT_THROW(store.touch_memories({id(1)}, "later"), InvalidTimeError);

  // Restoring a memory that is not archived returns false and leaves updated_at alone.
  EXPECT_FALSE(store.restore_memory(id(1), "2026-02-02T00:00:00Z"));
  EXPECT_EQ(store.find_memory_by_id(id(1))->updated_at, "2026-02-01T12:00:00Z");
  EXPECT_TRUE(store.archive_memory(id(1), "2026-02-03T00:00:00Z"));
  // Archiving an archived memory still returns true and moves updated_at to the newer time.
  EXPECT_TRUE(store.archive_memory(id(1), "2026-02-04T00:00:00Z"));
  EXPECT_EQ(store.find_memory_by_id(id(1))->updated_at, "2026-02-04T00:00:00Z");
  EXPECT_TRUE(store.find_memory_by_id(id(1))->is_archived);
  EXPECT_FALSE(store.archive_memory(id(404), "2026-02-04T00:00:00Z"));
  EXPECT_TRUE(store.restore_memory(id(1), "2026-02-05T00:00:00Z"));
  EXPECT_FALSE(store.find_memory_by_id(id(1))->is_archived);
  EXPECT_FALSE(store.restore_memory(id(404), "2026-02-05T00:00:00Z"));

  // Returns each deleted id once; duplicates and unknown ids add nothing.
  EXPECT_EQ(store.delete_memories({id(1), id(1), id(404)}), std::vector<std::string>{id(1)});
  EXPECT_FALSE(store.find_memory_by_id(id(1)));
  EXPECT_TRUE(store.delete_memories({}).empty());
  EXPECT_EQ(store.count_active_memories(), 1);
}

// A memory that replaces others lands with the archive of those still active, or nothing changes.
TYPED_TEST(MemoryContract, AReplacingInsertArchivesTheReplacedMemoriesOrChangesNothing) {
  auto& store = *this->store;
  for (int n : {1, 2, 5, 6}) store.insert_memory(memory(n));
  // id(6) is archived beforehand, so below it counts as already archived.
  ASSERT_TRUE(store.archive_memory(id(6), "2026-02-02T00:00:00Z"));

  auto refused = memory(3);
  refused.content_hash = "hash-2";  // the row is refused: no archive may stay
  // The insert fails on the duplicate hash, and the archive of 1 and 5 must be undone with it.
  EXPECT_ANY_THROW(store.insert_replacing_memories(refused, {id(1), id(5)}, "2026-02-03T00:00:00Z"));
  EXPECT_FALSE(store.find_memory_by_id(id(3)));
  for (int n : {1, 5}) {
    EXPECT_FALSE(store.find_memory_by_id(id(n))->is_archived) << n;
    EXPECT_EQ(store.find_memory_by_id(id(n))->updated_at, "2026-01-01T00:00:00Z") << n;
  }

  auto replacing = memory(3);
  replacing.supersedes = id(1);
  // An unknown id and one archived already change nothing; a repeated id is archived once.
  EXPECT_EQ(store.insert_replacing_memories(replacing, {id(5), id(404), id(6), id(1), id(5)},
                                            "2026-02-03T00:00:00Z"),
            (std::vector<std::string>{id(5), id(1)}));
  // The call returned the memories it actually archived, once each in first-seen order: 5, then 1.
  // supersedes is stored as given, apart from the replaced list.
  EXPECT_EQ(store.find_memory_by_id(id(3))->supersedes, id(1));
  for (int n : {1, 5}) {
    EXPECT_TRUE(store.find_memory_by_id(id(n))->is_archived) << n;
    EXPECT_EQ(store.find_memory_by_id(id(n))->updated_at, "2026-02-03T00:00:00Z") << n;
  }
  // id(6) keeps its earlier archive time, and id(2), never named, stays active.
  EXPECT_EQ(store.find_memory_by_id(id(6))->updated_at, "2026-02-02T00:00:00Z");
  EXPECT_FALSE(store.find_memory_by_id(id(2))->is_archived);
  // A replaced memory that is gone changes no row; the new one is stored all the same.
  EXPECT_TRUE(store.insert_replacing_memories(memory(4), {id(404)}, "2026-02-03T00:00:00Z").empty());
  EXPECT_TRUE(store.find_memory_by_id(id(4)));
}

TYPED_TEST(MemoryContract, ListingFiltersAndOrders) {
  auto& store = *this->store;
  // One stored memory per row; project points at the shared P1 or P2.
  struct Row {
    int n;
    const char* type;
    double importance;
    const char* agent;
    const std::string* project;
    const char* created;
    std::vector<std::string> tags;
    bool archived;
  };
  const Row rows[] = {
      {1, "fact", 0.9, "claude", &P1, "2026-03-01T00:00:00Z", {"a", "b"}, false},
      {2, "decision", 0.9, "codex", &P1, "2026-03-02T00:00:00Z", {"a"}, false},
      {3, "fact", 0.5, "claude", &P2, "2026-03-03T00:00:00Z", {"b"}, false},
      {4, "error", 0.2, "claude", &P1, "2026-03-04T00:00:00Z", {}, false},
      {5, "fact", 0.7, "claude", &P1, "2026-03-05T00:00:00Z", {"a", "b", "c"}, true},
  };
  for (const auto& r : rows) {
    auto m = memory(r.n);
    m.memory_type = r.type;
    m.importance = r.importance;
    m.source_agent = r.agent;
    m.project_id = *r.project;
    m.created_at = r.created;
    m.updated_at = r.created;
    m.tags = r.tags;
    m.is_archived = r.archived;
    store.insert_memory(m);
  }
  struct Case {
    const char* name;
    std::optional<MemoryFilterModel> filter;
    bool include_archived;
    int64_t limit;
    std::vector<int> expected;
  };
  // Wraps a setter into an engaged optional filter, so each case sets only the fields it tests.
  auto filter = [](auto&& set) {
    MemoryFilterModel f;
    set(f);
    return std::optional<MemoryFilterModel>(f);
  };
  // The active order is importance descending, then newest first: 2 and 1 share 0.9 and 2 is
  // newer, then 3 at 0.5 and 4 at 0.2. Archived 5, at 0.7, falls between 1 and 3.
  const Case cases[] = {
      {"no filter: importance, then newest", std::nullopt, false, 10, {2, 1, 3, 4}},
      {"archived included", std::nullopt, true, 10, {2, 1, 5, 3, 4}},
      {"limit", std::nullopt, false, 2, {2, 1}},
      {"limit zero", std::nullopt, false, 0, {}},
      {"type", filter([](auto& f) { f.memory_type = "fact"; }), false, 10, {1, 3}},
      {"agent", filter([](auto& f) { f.source_agent = "codex"; }), false, 10, {2}},
      {"project", filter([](auto& f) { f.project_id = P2; }), false, 10, {3}},
      {"importance zero counts", filter([](auto& f) { f.min_importance = 0.0; }), false, 10, {2, 1, 3, 4}},
      {"importance", filter([](auto& f) { f.min_importance = 0.5; }), false, 10, {2, 1, 3}},
      {"every tag",
       filter([](auto& f) {
         // Every listed tag is required: with archived rows included, 1 and 5 hold both a and b,
         // while 2 has only a.
         f.tags = {"a", "b"};
       }),
       true,
       10,
       {1, 5}},
      {"one tag", filter([](auto& f) { f.tags = {"b"}; }), false, 10, {1, 3}},
      {"empty fields filter nothing",
       filter([](auto& f) {
         f.memory_type = "";
         f.source_agent = "";
         f.project_id = "";
       }),
       false,
       10,
       {2, 1, 3, 4}},
      {"date range inclusive, offsets applied",
       filter([](auto& f) {
         // The start, 02:00+02:00, is exactly 2026-03-02T00:00Z, so memory 2, created then, is
         // included, and the end equals 3's creation time, so 3 is included.
         f.date_range = DateRange{"2026-03-02T02:00:00+02:00", "2026-03-03T00:00:00Z"};
       }),
       false,
       10,
       {2, 3}},
      {"the filter's own archive flag is not read",
       filter([](auto& f) { f.include_archived = true; }),
       false,
       10,
       {2, 1, 3, 4}},
  };
  // Reads each number back by dropping the first 24 characters of the id, so it relies on id(n)
  // ending in n after a 24-character prefix.
  auto numbers = [](const std::vector<StoredMemoryRecord>& records) {
    std::vector<int> out;
    for (const auto& r : records) out.push_back(std::stoi(r.id.substr(24)));
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(numbers(store.list_recent_memories(
                  {.limit = c.limit, .filter_model = c.filter, .include_archived = c.include_archived})),
              c.expected);
  }

  // The further bounds of the pruning listing: importance at most, created strictly before, accesses at most.
  store.touch_memories({id(1)}, "2026-03-10T00:00:00Z");
  // After the touch, id(1) has one access. created_before 03-02, in either offset form, keeps only
  // 1, because 2 is not strictly before. max_access_count 0 drops 1. The combined bounds keep 2
  // and 3, and the limit of 1 keeps 2.
  const std::vector<std::pair<ListRecentOptions, std::vector<int>>> bounded = {
      {{.limit = 10, .max_importance = 0.5}, {3, 4}},
      {{.limit = 10, .created_before = "2026-03-02T00:00:00Z"}, {1}},
      {{.limit = 10, .created_before = "2026-03-02T02:00:00+02:00"}, {1}},
      {{.limit = 10, .max_access_count = 0}, {2, 3, 4}},
      {{.limit = 1, .max_importance = 0.9, .created_before = "2026-03-04T00:00:00Z", .max_access_count = 0},
       {2}},
  };
  for (size_t i = 0; i < bounded.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(numbers(store.list_recent_memories(bounded[i].first)), bounded[i].second);
  }

  // Keyword search: any term, letter case ignored, under the same filters.
  const std::vector<std::pair<KeywordSearchOptions, std::vector<int>>> searches = {
      {{.terms = {"MEMORY 3"}, .limit = 10}, {3}},
      {{.terms = {"memory 1", "memory 4"}, .limit = 10}, {1, 4}},
      {{.terms = {"memory"}, .limit = 10, .filter_model = filter([](auto& f) { f.project_id = P2; })}, {3}},
      {{.terms = {"memory 5"}, .limit = 10}, {}},
      {{.terms = {"memory 5"}, .limit = 10, .include_archived = true}, {5}},
      {{.terms = {""}, .limit = 10}, {2, 1, 3, 4}},
      {{.terms = {}, .limit = 10}, {}},
      {{.terms = {"of memory _"}, .limit = 1}, {2}},
  };
  // An empty term matches every active memory, while an empty term list matches none; archived
  // memories appear only with include_archived.
  for (const auto& [options, expected] : searches) {
    SCOPED_TRACE(options.terms.empty() ? "<no terms>" : options.terms.front());
    EXPECT_EQ(numbers(store.search_memories_by_keyword(options)), expected);
  }
}

TYPED_TEST(MemoryContract, PagesAndTotals) {
  auto& store = *this->store;
  // Inserts 25 memories one minute apart; every fifth goes to DEFAULT_PROJECT_ID, and the 25th is
  // archived.
  for (int n = 1; n <= 25; ++n) {
    auto m = memory(n);
    char when[32];
    std::snprintf(when, sizeof when, "2026-01-01T00:%02d:00Z", n);
    m.created_at = when;
    m.project_id = n % 5 == 0 ? DEFAULT_PROJECT_ID : P1;
    m.is_archived = n == 25;
    store.insert_memory(m);
  }
  // With default options all 24 active memories come back, newest first, starting at id(24).
  auto first = store.list_memories();
  EXPECT_EQ(first.total, 24);
  ASSERT_EQ(first.records.size(), 24u);
  EXPECT_EQ(first.records.front().id, id(24));
  // Page 2 of size 10 starts at the eleventh newest, id(14), and total is still the whole count.
  auto second = store.list_memories({.page = 2, .page_size = 10});
  EXPECT_EQ(second.total, 24);
  EXPECT_EQ(second.records.front().id, id(14));
  EXPECT_EQ(second.records.size(), 10u);
  // global_only returns only the default-project memories 20, 15, 10 and 5; 25 is archived.
  auto global = store.list_memories({.project_id = P1, .global_only = true});
  EXPECT_EQ(global.total, 4);
  EXPECT_EQ(ids_of(global.records), (std::vector<std::string>{id(20), id(15), id(10), id(5)}));
  // Without global_only, P1 matches only its own 20 memories, and an empty project id applies no
  // project filter.
  EXPECT_EQ(store.list_memories({.project_id = P1}).total, 20);
  EXPECT_EQ(store.list_memories({.project_id = ""}).total, 24);
  // A page size of zero returns no records but still reports the total.
  auto none = store.list_memories({.page_size = 0});
  EXPECT_TRUE(none.records.empty());
  EXPECT_EQ(none.total, 24);
}

TYPED_TEST(MemoryContract, DayCountsStartAtUtcMidnight) {
  auto& store = *this->store;
  const auto now = now_utc();
  // Steps back whole 24-hour days from now, so a date is the UTC day of each instant.
  const auto days_ago = [&](int d) { return format_iso8601(now - std::chrono::hours(24 * d)); };
  auto add = [&](int n, const std::string& when, bool archived = false) {
    auto m = memory(n);
    m.created_at = when;
    m.is_archived = archived;
    store.insert_memory(m);
  };
  add(1, days_ago(0));
  add(2, days_ago(0));
  add(3, days_ago(2));
  add(4, days_ago(2), true);
  add(5, days_ago(40));
  // date(d) is the first ten characters of the formatted UTC time, the calendar day
  // memories_by_day groups by.
  const auto date = [&](int d) { return format_iso8601(now - std::chrono::hours(24 * d)).substr(0, 10); };
  // Days run oldest first and days without memories are absent. Archived 4 is not counted, and the
  // memory from 40 days ago falls outside the default span.
  EXPECT_EQ(store.memories_by_day(), (std::vector<DayCount>{{date(2), 1}, {date(0), 2}}));
  // A span of 0 keeps only today, and a span of 2 reaches back to the day of memory 3.
  EXPECT_EQ(store.memories_by_day(0), (std::vector<DayCount>{{date(0), 2}}));
  EXPECT_EQ(store.memories_by_day(2), (std::vector<DayCount>{{date(2), 1}, {date(0), 2}}));
}

TYPED_TEST(MemoryContract, ExportYieldsEveryMemoryOnceAcrossBatches) {
  auto& store = *this->store;
  // 1001 memories sharing one creation time, inserted in an order unrelated to their ids.
  for (int i = 0; i < 1001; ++i) {
    // 7919 shares no factor with 1001 = 7·11·13, so n runs through 1 to 1001 exactly once: i = 0
    // gives 1, and i = 1 gives 7919 mod 1001 + 1 = 913.
    int n = (i * 7919) % 1001 + 1;
    auto m = memory(n);
    m.created_at = "2026-05-01T00:00:00Z";
    // Odd n go to P1 and even n to P2, so 500 of the 1001 are in P2. Every third is archived yet
    // still exported.
    m.project_id = n % 2 ? P1 : P2;
    m.is_archived = n % 3 == 0;
    store.insert_memory(m);
  }
  auto later = memory(2000);
  later.created_at = "2026-05-02T00:00:00Z";
  store.insert_memory(later);

  // Calls next() until it yields nothing, collecting ids in the order the export gives them.
  auto drain = [&](const ExportScope& scope) {
    std::vector<std::string> out;
    auto seq = store.iter_memories(scope);
    while (auto m = seq->next()) out.push_back(m->id);
    return out;
  };
  auto all = drain({});
  ASSERT_EQ(all.size(), 1002u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 1002u);
  // The one memory with a later creation time comes last.
  EXPECT_EQ(all.back(), id(2000));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end() - 1));  // by id among equal times

  EXPECT_EQ(drain({.project_filter = std::vector<std::string>{P2}}).size(), 500u);
  // An empty project list applies no project filter.
  EXPECT_EQ(drain({.project_filter = std::vector<std::string>{}}).size(), 1002u);
  // since is inclusive and offsets are applied: 02:00+02:00 is the same instant as midnight UTC.
  EXPECT_EQ(drain({.since = "2026-05-02T00:00:00Z"}), std::vector<std::string>{id(2000)});
  EXPECT_EQ(drain({.since = "2026-05-02T02:00:00+02:00"}), std::vector<std::string>{id(2000)});
  // until is inclusive too, keeping the 1001 memories created at exactly that instant.
  EXPECT_EQ(drain({.until = "2026-05-01T00:00:00+00:00"}).size(), 1001u);
  // An empty since applies no bound, while an unparsable one throws InvalidTimeError.
  EXPECT_EQ(drain({.since = ""}).size(), 1002u);
  EXPECT_THROW(drain({.since = "whenever"}), InvalidTimeError);
}

TYPED_TEST(MemoryContract, ARowThatCannotBeReadIsLeftOutOfEveryReadOfManyAndNamedWhenReadAlone) {
  auto& store = *this->store;
  std::vector<std::string> readable, unreadable;
  for (int n = 1; n <= 3; ++n) {
    store.insert_memory(memory(n, "a readable memory " + std::to_string(n)));
    readable.push_back(id(n));
  }
  // Each time an older engine could have stored, in each time column of a row of its own.
  int n = 10;
  for (const auto& time : TypeParam::unreadable_times()) {
    for (const std::string column : {"created_at", "updated_at", "last_accessed_at"}) {
      store.insert_memory(memory(n, "a memory whose " + column + " is " + time));
      // store_time writes the raw time into the column directly, without the parsing insert_memory
      // applies.
      this->factory.store_time(*this->settings, id(n), column, time);
      unreadable.push_back(id(n++));
    }
  }
  // And each other value that no record can take, in a row of its own.
  std::vector<std::pair<std::string, std::string>> other_columns;
  for (const auto& [column, value] : TypeParam::unreadable_values()) {
    store.insert_memory(memory(n, "a memory whose " + column + " is " + value));
    // The value is pasted into the SQL as written, so each entry of unreadable_values must already
    // be an SQL literal.
    this->factory.exec(*this->settings,
                       "UPDATE memories SET " + column + " = " + value + " WHERE id = '" + id(n) + "'");
    other_columns.emplace_back(id(n), column);
    unreadable.push_back(id(n++));
  }
  for (const auto& [column, value] : TypeParam::readable_values()) {
    store.insert_memory(memory(n, "a readable memory whose " + column + " is " + value));
    this->factory.exec(*this->settings,
                       "UPDATE memories SET " + column + " = " + value + " WHERE id = '" + id(n) + "'");
    readable.push_back(id(n++));
  }
  // Every row gets a share, but only the share of readable id(1) may come back.
  store.create_memory_shares(id(1), "src", {"target"});
  for (const auto& bad : unreadable) store.create_memory_shares(bad, "src", {"target"});
  const auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // Logs are captured from here on, so only the reads below are checked for left-out messages.
  LogCapture logs;

  EXPECT_EQ(sorted(ids_of(store.list_recent_memories({.limit = 100}))), readable);
  EXPECT_EQ(sorted(ids_of(store.search_memories_by_keyword({.terms = {"memory"}, .limit = 100}))), readable);
  // A limit counts readable memories only, whatever sorts first (an infinite importance does).
  EXPECT_EQ(store.list_recent_memories({.limit = 2}).size(), 2u);
  EXPECT_EQ(store.search_memories_by_keyword({.terms = {"memory"}, .limit = 2}).size(), 2u);
  // Every page but the last is full, and the total counts what the pages hold.
  std::vector<std::string> paged;
  // Runs ceil(readable/2) pages of size 2: with 5 readable rows, pages 1 to 3 would hold 2, 2 and
  // 1.
  for (int64_t p = 1; p <= static_cast<int64_t>(readable.size() + 1) / 2; ++p) {
    ListMemoriesOptions options;
    options.page = p;
    options.page_size = 2;
    auto page = store.list_memories(options);
    EXPECT_EQ(page.records.size(), std::min<size_t>(2, readable.size() - static_cast<size_t>(p - 1) * 2))
        << p;
    EXPECT_EQ(page.total, static_cast<int64_t>(readable.size()));
    // unreadable reports the skipped rows, kept apart from total.
    EXPECT_EQ(page.unreadable, static_cast<int64_t>(unreadable.size()));
    for (const auto& r : page.records) paged.push_back(r.id);
  }
  EXPECT_EQ(sorted(paged), readable);
  EXPECT_EQ(store.count_unreadable_memories(), static_cast<int64_t>(unreadable.size()));
  std::vector<std::string> asked = {id(3), unreadable[0], id(1), unreadable.back(), id(2)};
  // Unreadable ids mixed into a batch lookup are dropped, and the readable ones keep the order
  // asked.
  EXPECT_EQ(ids_of(store.get_memories_by_ids(asked)), (std::vector<std::string>{id(3), id(1), id(2)}));
  auto shares = store.fetch_pending_shares("target");
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].memory.id, id(1));
  auto seq = store.iter_memories({});
  std::vector<std::string> exported;
  while (auto m = seq->next()) exported.push_back(m->id);
  EXPECT_EQ(sorted(exported), readable);
  // left_out counts the skipped rows once the sequence is drained, and each skipped id is logged.
  EXPECT_EQ(seq->left_out(), static_cast<int64_t>(unreadable.size()));
  for (const auto& bad : unreadable) EXPECT_TRUE(logs.contains("left out memory " + bad)) << bad;

  // Read alone, the memory's error names it and the column that cannot be read.
  n = 10;
  for (const auto& time : TypeParam::unreadable_times()) {
    for (const std::string column : {"created_at", "updated_at", "last_accessed_at"}) {
      SCOPED_TRACE(column + " " + time);
      try {
        store.find_memory_by_id(id(n++));
        ADD_FAILURE() << "read";
      } catch (const RecordError& e) {
        // After n++, the id just read is id(n - 1).
        EXPECT_NE(std::string(e.what()).find("memory " + id(n - 1)), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("'" + column + "'"), std::string::npos) << e.what();
      }
    }
  }
  for (const auto& [bad, column] : other_columns) {
    SCOPED_TRACE(column);
    try {
      store.find_memory_by_id(bad);
      ADD_FAILURE() << "read";
    } catch (const RecordError& e) {
      EXPECT_NE(std::string(e.what()).find("memory " + bad + " cannot be read: field '" + column + "'"),
                std::string::npos)
          << e.what();
    }
  }
  // hash-10 belongs to id(10), the first unreadable row, just as hash-1 belongs to id(1) above.
  EXPECT_THROW(store.find_by_hash("hash-10"), RecordError);
  // However it cannot be read, a row can be deleted.
  EXPECT_EQ(store.delete_memories(unreadable), unreadable);
  EXPECT_EQ(sorted(ids_of(store.list_recent_memories({.limit = 100}))), readable);
  // The readable rows are still held after the deletion.
  EXPECT_TRUE(store.holds_memories());
}

TYPED_TEST(MemoryContract, TheExportGoesOnPastABatchWithARowThatCannotBeRead) {
  auto& store = *this->store;
  // The row is in the first batch of 500; the rest of it and a second batch follow.
  for (int n = 1; n <= 600; ++n) store.insert_memory(memory(n));
  // The unreadable time goes into id(7), which falls in the first batch.
  this->factory.store_time(*this->settings, id(7), "updated_at", TypeParam::unreadable_times()[0]);
  auto seq = store.iter_memories({});
  size_t exported = 0;
  while (seq->next()) ++exported;
  // 600 minus the one left out: the second batch of 100 still arrives.
  EXPECT_EQ(exported, 599u);
  EXPECT_EQ(seq->left_out(), 1);
}

}  // namespace
}  // namespace mnemix::contract_test

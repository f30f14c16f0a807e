// Filtered listing, keyword search, paging, per-day counts, projects, snapshots and the export sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/errors.hpp"
#include "store_fixture.hpp"

namespace mnemix::litestore_test {
namespace {

// Seeds five memories whose expected listing order is importance descending, with ties broken by
// the later creation time. m3 and m2 both have 0.5, and m3, created on Jan 3, comes before m2,
// created on Jan 2. m5 is the only archived row, and m3 spells its tag "Alpha" with a capital.
class LitestoreListingTest : public LitestoreTest {
 protected:
  void SetUp() override {
    // id, type, agent, project, importance, created, tags, archived
    add("m1", "fact", "claude", "p1", 0.9, "2026-01-01T10:00:00Z", {"alpha", "beta", "gamma"}, false,
        "The Deploy script");
    add("m2", "decision", "codex", "p1", 0.5, "2026-01-02T10:00:00Z", {"alpha"}, false, "deploy on friday");
    add("m3", "fact", "claude", "p2", 0.5, "2026-01-03T10:00:00Z", {"Alpha", "beta"}, false, "unrelated");
    add("m4", "fact", "claude", "p1", 0.0, "2026-01-04T10:00:00Z", {}, false, "zero importance");
    add("m5", "fact", "claude", "p1", 0.7, "2026-01-05T10:00:00Z", {"alpha", "beta"}, true,
        "archived deploy");
  }
  // Overrides every default of make_memory that the listings can filter on. updated_at equals
  // created_at, so no ordering can depend on the two differing.
  void add(const char* id, const char* type, const char* agent, const char* project, double importance,
           const char* created, std::vector<std::string> tags, bool archived, const char* content) {
    auto m = make_memory(id, content);
    m.memory_type = type;
    m.source_agent = agent;
    m.project_id = project;
    m.importance = importance;
    m.created_at = created;
    m.updated_at = created;
    m.tags = std::move(tags);
    m.is_archived = archived;
    // Goes through the store's public insert, so the schema and any derived tag rows are written
    // the way the store writes them.
    store->insert_memory(m);
  }
};

TEST_F(LitestoreListingTest, FiltersSelectAndOrder) {
  // Builds an optional filter from a default-constructed model with only the fields the lambda
  // sets, so each case shows the effect of one field.
  auto filter = [](auto change) {
    MemoryFilterModel f;
    change(f);
    return std::optional<MemoryFilterModel>(f);
  };
  struct Case {
    const char* name;
    std::optional<MemoryFilterModel> filter;
    bool include_archived;
    int64_t limit;
    std::vector<std::string> expected;
  };
  // Without archived rows the base order is m1, m3, m2, m4. Each case below narrows that list or
  // cuts it with the limit, and a limit of 0 yields no rows.
  const std::vector<Case> cases = {
      {"no filter, archived included", std::nullopt, true, 10, {"m1", "m5", "m3", "m2", "m4"}},
      {"no filter", std::nullopt, false, 10, {"m1", "m3", "m2", "m4"}},
      {"limit", std::nullopt, false, 2, {"m1", "m3"}},
      {"limit zero", std::nullopt, false, 0, {}},
      {"type", filter([](auto& f) { f.memory_type = "decision"; }), false, 10, {"m2"}},
      {"agent", filter([](auto& f) { f.source_agent = "codex"; }), false, 10, {"m2"}},
      {"project", filter([](auto& f) { f.project_id = "p2"; }), false, 10, {"m3"}},
      {"empty texts restrict nothing",
       filter([](auto& f) {
         // Empty strings must act like unset fields, not like a match on an empty column value.
         f.memory_type = "";
         f.source_agent = "";
         f.project_id = "";
       }),
       false,
       10,
       {"m1", "m3", "m2", "m4"}},
      {"min importance zero still applies",
       filter([](auto& f) { f.min_importance = 0.0; }),
       false,
       10,
       {"m1", "m3", "m2", "m4"}},
      {"min importance is inclusive",
       filter([](auto& f) { f.min_importance = 0.5; }),
       false,
       10,
       {"m1", "m3", "m2"}},
      {"date range inclusive, offsets applied",
       filter([](auto& f) {
         // The start time converts to 2026-01-02T10:00:00Z, exactly m2's creation time. The end is
         // exactly m3's. Both ends are kept, so the bounds are inclusive after converting the
         // offset to UTC.
         f.date_range = DateRange{"2026-01-02T12:00:00+02:00", "2026-01-03T10:00:00Z"};
       }),
       false,
       10,
       {"m3", "m2"}},
      {"filter's own include_archived is not read",
       filter([](auto& f) { f.include_archived = true; }),
       false,
       10,
       {"m1", "m3", "m2", "m4"}},
      {"all tags, exact case",
       filter([](auto& f) {
         // Every listed tag must be present. m3's "Alpha" differs in case and m5 is archived, so
         // only m1 carries both tags exactly.
         f.tags = {"alpha", "beta"};
       }),
       false,
       10,
       {"m1"}},
      {"a tag twice counts once",
       filter([](auto& f) {
         // m2 carries "alpha" only once yet still matches, so the duplicate in the request is
         // collapsed before tags are counted.
         f.tags = {"alpha", "alpha"};
       }),
       false,
       10,
       {"m1", "m2"}},
      {"tags with archived", filter([](auto& f) { f.tags = {"beta"}; }), true, 10, {"m1", "m5", "m3"}},
      {"tags and limit", filter([](auto& f) { f.tags = {"alpha"}; }), false, 1, {"m1"}},
      {"tags and limit zero", filter([](auto& f) { f.tags = {"alpha"}; }), false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The archived switch is passed in the options; the case list shows the filter's own flag is
    // ignored.
    EXPECT_EQ(ids(store->list_recent_memories(
                  {.limit = c.limit, .filter_model = c.filter, .include_archived = c.include_archived})),
              c.expected);
  }
  // A date range that cannot be parsed is rejected with InvalidTimeError, not treated as no bound.
  EXPECT_THROW(store->list_recent_memories({.limit = 5, .filter_model = filter([](auto& f) {
                                                          f.date_range = DateRange{"bad", "bad"};
                                                        })}),
               InvalidTimeError);
}

// Puts m2's creation time out of range through the raw connection, since the store's own insert
// would not write such a value.
TEST_F(LitestoreListingTest, ARowThatCannotBeReadIsLeftOutOfEveryListingAndCountedApart) {
  // A time as an older engine could store it, beyond the years 1 to 9999 in UTC.
  raw().exec("UPDATE memories SET created_at = '0000-12-31T23:30:00.000000' WHERE id = 'm2'");
  // Sorts the ids because this test checks which rows appear, not their order.
  auto ids = [](const std::vector<StoredMemoryRecord>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> readable = {"m1", "m3", "m4"};
  EXPECT_EQ(ids(store->list_recent_memories({.limit = 10})), readable);
  // Between them, these terms match every active memory, so m2 is missing only because its time
  // cannot be read.
  EXPECT_EQ(ids(store->search_memories_by_keyword({.terms = {"deploy", "unrelated", "zero"}, .limit = 10})),
            readable);
  auto page = store->list_memories({});
  EXPECT_EQ(ids(page.records), readable);
  // The paged listing reports the skipped row in its unreadable count instead of failing the whole
  // page.
  EXPECT_EQ(page.unreadable, 1);
}

// The filler rows have importance 1.0, so without tag filtering they would fill any limit ahead of
// m1 and m2.
TEST_F(LitestoreListingTest, ALimitCountsOnlyTheMemoriesThatCarryTheTags) {
  // 600 memories without the tag outrank the tagged ones, and some carry it in another case or as a part.
  for (int i = 0; i < 600; ++i)
    add(("n" + std::to_string(i)).c_str(), "fact", "claude", "p1", 1.0, "2026-02-01T00:00:00Z",
        {i % 2 ? "other" : "ALPHA", "alpha beta"}, false, "filler deploy");
  // Only m1 and m2 carry "alpha" exactly among the active rows. "ALPHA" differs in case, "alpha
  // beta" contains it only as part of a longer tag, and m5 is archived.
  MemoryFilterModel f;
  f.tags = {"alpha"};
  EXPECT_EQ(ids(store->list_recent_memories({.limit = 1, .filter_model = f})),
            (std::vector<std::string>{"m1"}));
  // A limit of 3 returns two rows, because the tag filter runs before the limit rather than after
  // a prefetch of the top rows.
  EXPECT_EQ(ids(store->list_recent_memories({.limit = 3, .filter_model = f})),
            (std::vector<std::string>{"m1", "m2"}));
  // Keyword search applies the same exact-tag rule before its limit. The filler content contains
  // "deploy" but the filler rows lack the tag.
  EXPECT_EQ(ids(store->search_memories_by_keyword({.terms = {"deploy"}, .limit = 3, .filter_model = f})),
            (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(LitestoreListingTest, BoundsOnImportanceAgeAndAccessApplyBeforeTheLimit) {
  // m1 gets an access count of 2 and m2 gets 1; the other rows keep the count they had when
  // inserted.
  auto db = raw();
  db.exec(
      "UPDATE memories SET access_count = 2 WHERE id = 'm1'; "
      "UPDATE memories SET access_count = 1 WHERE id = 'm2'");
  MemoryFilterModel band;
  band.project_id = "p1";
  band.min_importance = 0.5;
  struct Case {
    const char* name;
    ListRecentOptions options;
    std::vector<std::string> expected;
  };
  // The importance and access bounds are inclusive and the time cutoff is strict. m3, created
  // exactly at "2026-01-03T10:00:00Z", is left out of the second case. The third cutoff converts
  // to 10:00:00.000001Z, one microsecond later, so m3 is kept while m4 still falls after it.
  const std::vector<Case> cases = {
      {"importance at most", {.limit = 10, .max_importance = 0.5}, {"m3", "m2", "m4"}},
      {"created strictly before", {.limit = 10, .created_before = "2026-01-03T10:00:00Z"}, {"m1", "m2"}},
      {"cutoff with an offset",
       {.limit = 10, .created_before = "2026-01-03T11:00:00.000001+01:00"},
       {"m1", "m3", "m2"}},
      {"access count at most", {.limit = 10, .max_access_count = 1}, {"m3", "m2", "m4"}},
      {"all bounds with the filter",
       {.limit = 10,
        .filter_model = band,
        .max_importance = 0.5,
        .created_before = "2026-02-01T00:00:00Z",
        .max_access_count = 1},
       {"m2"}},
      // 0.9 and 0.7 lie above the band, so the limit takes the band's best rows, not the corpus's.
      {"limit after the bounds", {.limit = 1, .include_archived = true, .max_importance = 0.5}, {"m3"}},
  };
  // Each case passes its whole options struct, so fields left out take the struct's defaults,
  // archived rows excluded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(store->list_recent_memories(c.options)), c.expected);
  }
}

TEST_F(LitestoreListingTest, KeywordSearchMatchesAnyTerm) {
  auto search = [&](std::vector<std::string> terms, bool archived = false,
                    std::optional<MemoryFilterModel> f = {}) {
    return ids(store->search_memories_by_keyword(
        {.terms = std::move(terms), .limit = 10, .filter_model = f, .include_archived = archived}));
  };
  // Matching ignores case, since "DEPLOY" finds "The Deploy script" and "deploy on friday".
  EXPECT_EQ(search({"DEPLOY"}), (std::vector<std::string>{"m1", "m2"}));
  // With archived rows included, m5 falls between m1 (0.9) and m2 (0.5) by importance.
  EXPECT_EQ(search({"deploy"}, true), (std::vector<std::string>{"m1", "m5", "m2"}));
  // m1 matches both terms but is returned once.
  EXPECT_EQ(search({"deploy", "script"}), (std::vector<std::string>{"m1", "m2"}));  // m1 once
  // A term of "%" matches every active row, though no content contains that character.
  EXPECT_EQ(search({"%"}), (std::vector<std::string>{"m1", "m3", "m2", "m4"}));
  // The filter applies on top of the terms. "friday" matches m2, but m2 is a decision, so only m3
  // remains.
  EXPECT_EQ(search({"friday", "unrelated"}, false,
                   [] {
                     MemoryFilterModel f;
                     f.memory_type = "fact";
                     return f;
                   }()),
            (std::vector<std::string>{"m3"}));
  EXPECT_TRUE(search({"nowhere"}).empty());
  // No terms yields no rows rather than every row.
  EXPECT_TRUE(search({}).empty());
}

// The paged listing orders by creation time, newest first, not by importance, and never includes
// the archived m5 in records or totals.
TEST_F(LitestoreListingTest, PagesAndTotals) {
  struct Case {
    const char* name;
    ListMemoriesOptions options;
    std::vector<std::string> expected;
    int64_t total;
  };
  // d1 is the only memory in the default project, which is what global_only selects.
  add("d1", "fact", "claude", DEFAULT_PROJECT_ID, 0.5, "2026-01-06T00:00:00Z", {}, false, "default one");
  auto opts = [](std::optional<std::string> project, bool global_only, int64_t page, int64_t page_size) {
    ListMemoriesOptions o;
    o.project_id = std::move(project);
    o.global_only = global_only;
    o.page = page;
    o.page_size = page_size;
    return o;
  };
  // Totals count every matching row regardless of the page. Page 2 with size 2 over m4, m2, m1
  // leaves only m1, while the total stays 3.
  const Case cases[] = {
      {"all projects", {}, {"d1", "m4", "m3", "m2", "m1"}, 5},
      {"one project", opts("p1", false, 1, 50), {"m4", "m2", "m1"}, 3},
      {"empty project id lists every project", opts("", false, 1, 50), {"d1", "m4", "m3", "m2", "m1"}, 5},
      {"global only wins over a project", opts("p1", true, 1, 50), {"d1"}, 1},
      {"second page", opts("p1", false, 2, 2), {"m1"}, 3},
      {"page zero is the first page", opts("p1", false, 0, 2), {"m4", "m2"}, 3},
      {"page size zero", opts(std::nullopt, false, 1, 0), {}, 5},
      {"negative page size lists the rest", opts("p1", false, 1, -1), {"m4", "m2", "m1"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = store->list_memories(c.options);
    EXPECT_EQ(ids(page.records), c.expected);
    EXPECT_EQ(page.total, c.total);
  }
  // p1 holds m1, m2, m4 and the archived m5, so four.
  EXPECT_EQ(store->count_project_memories("p1"), 4);  // archived included
  EXPECT_EQ(store->count_project_memories("nobody"), 0);
}

TEST_F(LitestoreTest, DayCountsCoverRecentUtcDates) {
  // Midnight UTC of the current day, from which each creation time is offset in days and hours.
  auto today = std::chrono::floor<std::chrono::days>(now_utc());
  auto at = [&](int days_ago, int hour) {
    return format_iso8601(today - std::chrono::days(days_ago) + std::chrono::hours(hour));
  };
  int n = 0;
  auto add = [&](std::string created, bool archived = false) {
    auto m = make_memory("d" + std::to_string(n++));
    m.created_at = m.updated_at = created;
    m.is_archived = archived;
    store->insert_memory(m);
  };
  // Two active memories today and one two days ago. The archived one at hour 2 is not counted, and
  // the one 40 days old lies outside the default window.
  add(at(0, 0));
  add(at(0, 1));
  add(at(0, 2), true);
  add(at(2, 5));
  add(at(40, 5));
  // The first ten characters of the ISO text are the YYYY-MM-DD date that the counts are keyed by.
  auto date = [&](int days_ago) { return format_iso8601(today - std::chrono::days(days_ago)).substr(0, 10); };
  // Days come in ascending date order, and days with no memories are not listed.
  EXPECT_EQ(store->memories_by_day(), (std::vector<DayCount>{{date(2), 1}, {date(0), 2}}));
  // A window of 0 days still covers today.
  EXPECT_EQ(store->memories_by_day(0), (std::vector<DayCount>{{date(0), 2}}));
  // A 60-day window reaches the memory 40 days old, giving three days.
  EXPECT_EQ(store->memories_by_day(60).size(), 3u);
  // A negative window yields an empty list, not an error.
  EXPECT_TRUE(store->memories_by_day(-3).empty());
}

// ---- Projects ----

TEST_F(LitestoreTest, ProjectNamesResolveToOneStoredId) {
  // An empty name maps to the default project without touching the database, as the next check
  // shows.
  EXPECT_EQ(store->resolve_project_id(""), (ProjectResolution{DEFAULT_PROJECT_ID, "default"}));
  EXPECT_FALSE(store->is_open());
  // Giving "default" explicitly creates a stored project with a fresh 36-character id distinct
  // from the default one.
  auto first = store->resolve_project_id("default");  // an ordinary name once given
  EXPECT_NE(first.id, DEFAULT_PROJECT_ID);
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(store->resolve_project_id("default"), first);
  // Names are compared with case, so "Default" becomes another project.
  EXPECT_NE(store->resolve_project_id("Default").id, first.id);
  // A blank name is kept as given, neither trimmed nor mapped to the default, and makes the third
  // stored project.
  EXPECT_EQ(store->resolve_project_id("  ").name, "  ");
  EXPECT_EQ(count("SELECT count(*) FROM projects"), 3);
  auto stored = store->get_project(first.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->path, std::nullopt);
  EXPECT_EQ(store->get_project("default")->id, first.id);  // by name
  // The default project id is never stored as a row, so looking it up finds nothing.
  EXPECT_FALSE(store->get_project(DEFAULT_PROJECT_ID).has_value());
}

TEST_F(LitestoreTest, ConcurrentResolutionsOfANewNameMakeOneProject) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  // Eight threads race to create the same new name, and the store must settle on one row that
  // every thread then returns.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { got[i] = store->resolve_project_id("shared").id; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count("SELECT count(*) FROM projects WHERE name = 'shared'"), 1);
  for (const auto& id : got) EXPECT_EQ(id, got[0]);
}

TEST_F(LitestoreTest, UpsertProjectKeepsItsCreationTime) {
  // The supplied created_at is ignored in favor of a time the store sets itself, ending in Z.
  store->upsert_project({.id = "p1", .name = "one", .path = "/w/one", .created_at = "1999-01-01T00:00:00Z"});
  auto created = store->get_project("p1");
  ASSERT_TRUE(created);
  EXPECT_NE(created->created_at, "1999-01-01T00:00:00Z");
  EXPECT_EQ(created->created_at->back(), 'Z');
  // An upsert replaces the fields it is given; the path left out becomes null, but created_at
  // survives.
  store->upsert_project({.id = "p1", .name = "renamed"});
  auto updated = store->get_project("p1");
  EXPECT_EQ(updated->name, "renamed");
  EXPECT_EQ(updated->path, std::nullopt);
  EXPECT_EQ(updated->created_at, created->created_at);
  // A project's id wins over another project's name.
  store->upsert_project({.id = "p2", .name = "p1"});
  EXPECT_EQ(store->get_project("p1")->id, "p1");
  // The JSON keeps the field order id, name, path, created_at and writes a missing path as null.
  EXPECT_EQ(store->get_project("p1")->to_json().dump(),
            R"({"id":"p1","name":"renamed","path":null,"created_at":")" + *created->created_at + "\"}");
  // A record without its other fields is rejected rather than filled with defaults.
  EXPECT_THROW(ProjectRecord::from_json(Json{{"id", "x"}}), RecordError);
}

// ---- Snapshots ----

TEST_F(LitestoreTest, SnapshotSeesOneStateAndEndsWithARollback) {
  store->insert_memory(make_memory("a"));
  {
    auto snapshot = store->open_snapshot();
    EXPECT_EQ(store->count_active_memories(), 1);
    // The raw connection commits on its own, outside the store's snapshot.
    raw().exec(
        "INSERT INTO memories (id, content, content_hash, memory_type, source_agent, project_id, created_at, "
        "updated_at) VALUES ('other', 'x', 'hx', 'fact', 'a', 'p', '2026-01-01T00:00:00.000000', "
        "'2026-01-01T00:00:00.000000')");
    EXPECT_EQ(store->count_active_memories(), 1);  // the other connection's row is outside the snapshot
    // A second snapshot cannot begin inside the first; the first stays open.
    EXPECT_THROW(store->snapshot_transaction(), sql::SqliteError);
    EXPECT_TRUE(snapshot->connection().in_transaction());
    // The store's own writes are refused rather than undone by the rollback.
    EXPECT_THROW(store->insert_memory(make_memory("lost")), std::logic_error);
    // Ending twice is allowed; the second call does nothing.
    snapshot->end();
    snapshot->end();
  }
  // Once the snapshot is over, the store sees the other connection's row, and the refused write
  // never happened.
  EXPECT_EQ(ids(store->get_memories_by_ids({"a", "other", "lost"})),
            (std::vector<std::string>{"a", "other"}));
}

TEST_F(LitestoreTest, WritesOfOtherThreadsLandBesideTheSnapshotUnseenByIt) {
  store->insert_memory(make_memory("a"));
  {
    // snapshot_transaction is used here, in contrast to open_snapshot above; this block checks
    // that other threads are not held back by it.
    auto snapshot = store->snapshot_transaction();
    // Joined inside the scope: the other thread's writes and reads do not wait for the snapshot to end.
    std::thread other([&] {
      store->insert_memory(make_memory("b"));
      store->archive_memory("a", "2026-05-01T00:00:00Z");
      EXPECT_TRUE(store->find_memory_by_id("b").has_value());
      EXPECT_EQ(store->count_active_memories(), 1);  // b, a now archived
    });
    // Joining inside the scope proves the other thread finished while the snapshot was still open.
    other.join();
    // This thread still sees the state at the snapshot's start, through every kind of read.
    EXPECT_EQ(store->count_active_memories(), 1);
    EXPECT_FALSE(store->find_memory_by_id("b").has_value());
    EXPECT_FALSE(store->find_memory_by_id("a")->is_archived);
    EXPECT_EQ(ids(store->list_memories().records), (std::vector<std::string>{"a"}));
    // Statistics also read through the snapshot, so the archive done by the other thread is not
    // counted.
    EXPECT_EQ(store->get_mnemix_stats().archived_memory_count, 0);
  }
  // After the scope ends, this thread sees the other thread's writes.
  EXPECT_TRUE(store->find_memory_by_id("b").has_value());
  EXPECT_TRUE(store->find_memory_by_id("a")->is_archived);
  // A read after close still answers, so the store opens again when it is next used.
  store->close();
  EXPECT_EQ(store->count_active_memories(), 1);
}

TEST_F(LitestoreTest, SnapshotEndsWhenItsScopeThrows) {
  store->insert_memory(make_memory("kept"));
  try {
    auto snapshot = store->open_snapshot();
    // Deleted on another connection while the snapshot is open.
    raw().exec("DELETE FROM memories WHERE id = 'kept'");
    EXPECT_TRUE(store->find_memory_by_id("kept").has_value());
    // The snapshot reads on a connection that cannot write.
    EXPECT_THROW(snapshot->connection().exec("CREATE TABLE scratch (x)"), sql::SqliteError);
    // Leaves the scope by an exception, so only the snapshot's destructor can end it.
    throw std::runtime_error("block failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "block failed");
  }
  // The refused statement left no table behind.
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'scratch'"), 0);
  EXPECT_FALSE(store->find_memory_by_id("kept").has_value());
  // The store writes normally again. kept is gone and after is new, so one active memory.
  store->insert_memory(make_memory("after"));
  EXPECT_EQ(store->count_active_memories(), 1);
}

TEST_F(LitestoreTest, ReadsAnswerWhileAWriteWaitsForTheLock) {
  store->insert_memory(make_memory("a"));
  // Another program holds the write lock, so the store's next write waits for it.
  auto holder = raw();
  // BEGIN IMMEDIATE takes the write lock at once, so the store's writes must wait until COMMIT.
  holder.exec("BEGIN IMMEDIATE");
  holder.exec(
      "INSERT INTO memories (id, content, content_hash, memory_type, source_agent, project_id, created_at, "
      "updated_at) VALUES ('uncommitted', 'x', 'hx', 'fact', 'a', 'p1', '2026-01-01T00:00:00.000000', "
      "'2026-01-01T00:00:00.000000')");
  std::atomic<bool> started{false}, written{false};
  std::thread writer([&] {
    started = true;
    // The write must wait and then succeed, not fail on a busy lock.
    EXPECT_NO_THROW(store->insert_memory(make_memory("b")));
    written = true;
  });
  while (!started) std::this_thread::yield();
  // Only gives the writer time to reach the lock; nothing below depends on how long it takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Reads of several threads answer while the writer is still waiting (the lock is released only after
  // they are done), and see only what was committed.
  std::vector<std::thread> readers;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Neither the uncommitted row of the holder nor the pending b is visible; only a was
        // committed.
        EXPECT_EQ(ids(store->get_memories_by_ids({"a", "b", "uncommitted"})),
                  (std::vector<std::string>{"a"}));
        EXPECT_EQ(store->list_memories().total, 1);
      }
      ++answered;
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(answered, 4);
  // The writer is still blocked after all reads finished, so the reads did not wait behind it.
  EXPECT_FALSE(written);
  // Releasing the lock lets the writer finish.
  holder.exec("COMMIT");
  writer.join();
  // a, the holder's committed row and b.
  EXPECT_EQ(store->count_active_memories(), 3);
}

TEST_F(LitestoreTest, PooledReadsFollowAWriterCommittingOnAnotherThread) {
  // Opens the store before the threads start, so none of them races to open it.
  store->connect();
  constexpr int kWrites = 60;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) store->insert_memory(make_memory("m" + std::to_string(i)));
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!done) {
        // What one read saw stays seen by the next: no read goes back to an older state.
        const int64_t now = store->count_active_memories();
        EXPECT_GE(now, last);
        last = now;
        // A page size of 1000 exceeds the 60 writes, so the first page holds every row.
        auto page = store->list_memories({.page = 1, .page_size = 1000});
        EXPECT_GE(page.total, last);
        // Records and total come from one state, so they agree even while the writer commits.
        EXPECT_EQ(static_cast<int64_t>(page.records.size()), page.total);
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(store->count_active_memories(), kWrites);
}

// ---- Export ----

ExportScope scope_of(std::vector<std::string> projects) {
  ExportScope s;
  s.project_filter = std::move(projects);
  return s;
}

ExportScope since(std::string when) {
  ExportScope s;
  s.since = std::move(when);
  return s;
}

TEST_F(LitestoreTest, MemoryExportPagesInOrderAndFilters) {
  for (int i = 0; i < 501; ++i) {
    // Zero-padded ids make text order equal numeric order, which the sortedness check relies on.
    auto m = make_memory("m" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i));
    m.project_id = i % 2 ? "odd" : "even";
    // Every seventh memory is archived, yet all 501 are exported, so the export includes archived
    // rows.
    m.is_archived = i % 7 == 0;
    store->insert_memory(m);  // all created at the same time: ordered by id
  }
  auto all = [](MemorySequence seq) {
    std::vector<std::string> out;
    while (auto r = seq->next()) out.push_back(r->id);
    return out;
  };
  auto every = all(store->iter_memories({}));
  ASSERT_EQ(every.size(), 501u);
  EXPECT_TRUE(std::is_sorted(every.begin(), every.end()));
  // An empty project filter restricts nothing.
  EXPECT_EQ(all(store->iter_memories(scope_of({}))).size(), 501u);
  // Odd numbers between 0 and 500 give 250 memories.
  EXPECT_EQ(all(store->iter_memories(scope_of({"odd"}))).size(), 250u);
  // An unknown project in the filter adds no rows and causes no error.
  EXPECT_EQ(all(store->iter_memories(scope_of({"odd", "even", "x"}))).size(), 501u);

  // A sequence may be dropped part-way and reads nothing before its first item is asked for.
  auto seq = store->iter_memories({});
  EXPECT_EQ(seq->next()->id, "m000");
  seq.reset();
  store->close();
  // Creating a sequence neither opens the store nor checks the bound.
  auto lazy = store->iter_memories(since("not a time"));
  EXPECT_FALSE(store->is_open());
  // The bad time is reported only when the first item is read.
  EXPECT_THROW(lazy->next(), InvalidTimeError);
}

// 1001 rows at two creation times. The sequence must yield each id once, in order of time and then
// id.
TEST_F(LitestoreTest, ExportSequenceMissesNoMemoryDeletedBetweenPages) {
  for (int i = 0; i < 1001; ++i) {
    // "m%04d" fills five characters plus the terminator, within eight.
    char id[8];
    std::snprintf(id, sizeof id, "m%04d", i);
    auto m = make_memory(id);
    m.created_at = m.updated_at = i < 600 ? "2026-01-01T00:00:00Z" : "2026-01-02T00:00:00Z";
    store->insert_memory(m);
  }
  auto seq = store->iter_memories({});
  std::vector<std::string> seen;
  for (int i = 0; i < 10; ++i) seen.push_back(seq->next()->id);
  // Memories of the page already read go away; none of the later ones may be skipped for it.
  EXPECT_EQ(store->delete_memories({"m0001", "m0002", "m0003"}).size(), 3u);
  while (auto r = seq->next()) seen.push_back(r->id);
  // Resuming by counting rows would skip three rows after the delete; this requires that every row
  // is still seen exactly once.
  ASSERT_EQ(seen.size(), 1001u);
  for (int i = 0; i < 1001; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "m%04d", i);
    EXPECT_EQ(seen[static_cast<size_t>(i)], id);
  }
}

TEST_F(LitestoreTest, BackupRowsCommitTogetherOrNotAtAll) {
  store->insert_memory(make_memory("held"));
  // Every write made through the writer inside the callback belongs to one batch.
  store->import_backup_rows([](BackupRowWriter& w) {
    w.insert_project({.id = "p2", .name = "two", .path = "/src/two"});
    w.insert_memory(make_memory("m1"));
    w.set_memory_supersedes("m1", "held");
    w.save_audit_run({.run_id = "r1",
                      .scope = "global",
                      .findings = Json::array({{{"category", "gap"}}}),
                      .memories_analyzed = 3,
                      .run_at = "2026-01-01T00:00:00+01:00"});
  });
  EXPECT_EQ(store->find_memory_by_id("m1")->supersedes, "held");
  EXPECT_EQ(store->get_project("p2")->path, "/src/two");
  // The run time is stored in UTC: 00:00 at +01:00 is 23:00 on the previous day.
  EXPECT_EQ(store->get_audit_run("r1")->run_at, "2025-12-31T23:00:00Z");

  // A failing write, or a failure of the caller between writes, leaves nothing of the batch.
  for (bool fail_in_store : {true, false}) {
    SCOPED_TRACE(fail_in_store);
    auto fill = [&](BackupRowWriter& w) {
      w.insert_project({.id = "p3", .name = "three"});
      w.insert_memory(make_memory("m2"));
      // Changes an existing row too, so the checks cover undone updates as well as undone inserts.
      w.set_memory_supersedes("held", "m2");
      if (fail_in_store)
        w.insert_memory(make_memory("m1"));  // the id is held
      else
        throw std::runtime_error("disk full");
    };
    EXPECT_ANY_THROW(store->import_backup_rows(fill));
    EXPECT_FALSE(store->get_project("p3"));
    EXPECT_FALSE(store->find_memory_by_id("m2"));
    // held's supersedes is still unset, so the update to it was undone with the rest.
    EXPECT_FALSE(store->find_memory_by_id("held")->supersedes);
  }
  // A failed batch leaves the store able to write.
  store->upsert_project({.id = "p4", .name = "four"});  // the store writes again afterwards
  EXPECT_TRUE(store->get_project("p4"));
}

// Three memories and three audit runs on consecutive days; run r0 has no project.
TEST_F(LitestoreTest, ExportBoundsAreInclusiveTimes) {
  const char* times[] = {"2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z", "2026-01-03T00:00:00Z"};
  for (int i = 0; i < 3; ++i) {
    auto m = make_memory("m" + std::to_string(i));
    m.created_at = m.updated_at = times[i];
    store->insert_memory(m);
    store->save_audit_run({.run_id = "r" + std::to_string(i),
                           .scope = "project",
                           .project_id = i == 0 ? std::nullopt : std::optional<std::string>("p1"),
                           .findings = Json::array(),
                           .run_at = times[i]});
  }
  store->upsert_project({.id = "p1", .name = "one"});
  // This is 2026-01-02T00:00:00Z, exactly m1's and r1's time, so the start is kept.
  ExportScope scope = since("2026-01-02T02:00:00+02:00");
  // Exactly m2's and r2's time, so the end is kept as well.
  scope.until = "2026-01-03T00:00:00Z";
  std::vector<std::string> memories, runs, projects;
  for (auto s = store->iter_memories(scope); auto r = s->next();) memories.push_back(r->id);
  for (auto s = store->iter_audit_runs(scope); auto r = s->next();) runs.push_back(r->id);
  for (auto s = store->iter_projects(scope); auto r = s->next();) projects.push_back(r->id);
  EXPECT_EQ(memories, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(runs, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(projects, (std::vector<std::string>{"p1"}));  // projects ignore the bounds

  std::vector<Json> all_runs;
  for (auto s = store->iter_audit_runs({}); auto r = s->next();) all_runs.push_back(r->to_json());
  ASSERT_EQ(all_runs.size(), 3u);
  EXPECT_TRUE(all_runs[0]["project_id"].is_null());
  EXPECT_EQ(all_runs[0]["run_at"], "2026-01-01T00:00:00Z");
  std::vector<std::string> filtered;
  // Filtering by project drops r0 because it has no project.
  for (auto s = store->iter_audit_runs(scope_of({"p1"})); auto r = s->next();) filtered.push_back(r->id);
  EXPECT_EQ(filtered, (std::vector<std::string>{"r1", "r2"}));  // a run without a project is left out
  std::vector<std::string> none;
  // Projects do follow the project filter, though not the time bounds.
  for (auto s = store->iter_projects(scope_of({"zz"})); auto r = s->next();) none.push_back(r->id);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace mnemix::litestore_test

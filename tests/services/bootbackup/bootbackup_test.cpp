/*
 * Checks daily_backup, list_backups, bootbackup and read_only_uri against a real SQLite database
 * in WAL mode that holds one row in table t. daily_backup is expected to copy the database to
 * name-YYYY-MM-DD.db in a folder, create nothing when today's copy already exists, remove a stale
 * .partial of today's copy and prune older matching copies beyond its keep limit. bootbackup takes
 * the folder from the ENV variable and uses the local date. Each copy is checked by reopening it
 * and counting rows.
 */
#include "services/bootbackup/bootbackup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "common/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::bootbackup {
namespace {

namespace fs = std::filesystem;
using mnemix::testing::TempDir;

// Only the names of these files matter; their content is never read.
void touch(const fs::path& p) {
  std::ofstream(p) << "x";
}

// A set of bare file names, so comparisons ignore directory order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class Bootbackup : public ::testing::Test {
 protected:
  TempDir dir;
  // Members initialize in declaration order, so `dir` exists before these paths are formed from
  // it.
  fs::path db = dir.file("mnemix.db");
  // Not created here; the permissions test relies on daily_backup creating it.
  fs::path folder = dir.path() / "backups" / "auto";

  void SetUp() override {
    sql::Database d(db.string());
    // WAL mode lets the permissions test keep committed rows in the -wal file, outside the main
    // database file.
    d.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('one');");
  }
  int64_t rows_in(const fs::path& copy, const char* sql = "SELECT count(*) FROM t") {
    sql::Database d(copy.string(), false);
    // -1 marks a query that returned no value.
    return d.query_int(sql).value_or(-1);
  }
};

TEST_F(Bootbackup, FolderContentsDecideWhatIsCopiedAndPruned) {
  // One scenario: the files present before the call, whether a new copy is expected and which
  // names should be pruned.
  struct Case {
    const char* what;
    std::vector<std::string> present;
    bool created;
    std::vector<std::string> pruned;
  } cases[] = {
      {"seven older",
       {"mnemix-2026-03-01.db", "mnemix-2026-03-02.db", "mnemix-2026-03-03.db", "mnemix-2026-03-04.db",
        "mnemix-2026-03-05.db", "mnemix-2026-03-06.db", "mnemix-2026-03-07.db"},
       true,
       {"mnemix-2026-03-01.db"}},
      {"three", {"mnemix-2026-03-01.db", "mnemix-2026-03-02.db", "mnemix-2026-03-03.db"}, true, {}},
      {"today's present", {"mnemix-2026-03-10.db"}, false, {}},
      {"a stale partial", {"mnemix-2026-03-10.db.partial"}, true, {}},
      {"names that do not match",
       {"mnemix-2026-3-01.db", "mnemix-2026-03-01.db.partial", "mnemix-2026-03-01.sqlite",
        "other-2026-03-01.db", "xmnemix-2026-03-01.db", "mnemix-2026-03-\xd9\xa1\xd9\xa1.db",
        "mnemix-20260-3-01.db"},
       true,
       {}},
  };
  // With the default keep, seven old copies plus the new one make eight, and the single oldest is
  // pruned; three plus one make four and nothing goes. Together these show the default keeps
  // seven.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& n : c.present) touch(folder / n);
    auto r = daily_backup(db, {.name = "mnemix", .directory = folder, .now = Date{2026, 3, 10}});
    EXPECT_EQ(r.created, c.created);
    EXPECT_EQ(r.target, folder / "mnemix-2026-03-10.db");
    EXPECT_EQ(r.pruned, c.pruned);
    for (const auto& n : c.present) {
      bool pruned = std::find(c.pruned.begin(), c.pruned.end(), n) != c.pruned.end();
      bool partial_of_today = n == "mnemix-2026-03-10.db.partial";
      // Each file survives unless it was pruned, except today's .partial, which is cleared before
      // the copy.
      EXPECT_EQ(fs::exists(folder / n), !pruned && !partial_of_today) << n;
    }
    if (c.created) {
      EXPECT_EQ(rows_in(r.target), 1);
    }
    EXPECT_FALSE(fs::exists(folder / "mnemix-2026-03-10.db.partial"));
  }
  // keep 0 leaves nothing; a negative keep is refused before anything happens.
  auto none = daily_backup(db, {.name = "mnemix", .directory = folder, .keep = 0, .now = Date{2026, 3, 10}});
  EXPECT_FALSE(none.created);
  EXPECT_FALSE(fs::exists(none.target));
  // No .now is given, since the call is expected to throw before any date is needed.
  EXPECT_THROW(daily_backup(db, {.name = "mnemix", .directory = folder, .keep = -1}), std::invalid_argument);
}

// '.' and '+' would act as pattern characters in a regex, so "aXb+c" and "a.bbc" must not match,
// while a .partial file is left out and a directory with a matching name is listed.
TEST_F(Bootbackup, ListingTakesTheNameLiterallyAndSortsNewestFirst) {
  fs::create_directories(folder);
  for (const char* n : {"a.b+c-2026-01-02.db", "a.b+c-2025-12-31.db", "aXb+c-2026-01-01.db",
                        "a.bbc-2026-01-01.db", "a.b+c-2026-01-03.db.partial"})
    touch(folder / n);
  fs::create_directory(folder / "a.b+c-2026-01-05.db");  // folders that match count too
  EXPECT_EQ(list_backups(folder, "a.b+c"),
            (std::vector<std::string>{"a.b+c-2026-01-05.db", "a.b+c-2026-01-02.db", "a.b+c-2025-12-31.db"}));
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(list_backups(dir.path() / "missing", "a").empty());
}

TEST_F(Bootbackup, EnvironmentDatabaseAndLocalDate) {
  for (const char* blank : {"", "  \t "}) {
    EnvMap env{{ENV, blank}};
    EXPECT_FALSE(bootbackup(db, {.env = &env}));
  }
  EnvMap unset;
  EXPECT_FALSE(bootbackup(db, {.env = &unset}));
  EXPECT_FALSE(fs::exists(folder));
  // The spaces around the folder must be trimmed, since the later call with this env succeeds.
  EnvMap env{{ENV, " " + folder.string() + " "}};
  // A database path that is a directory, or is missing, gives no backup and does not create the
  // folder.
  EXPECT_FALSE(bootbackup(dir.path(), {.env = &env}));           // a folder
  EXPECT_FALSE(bootbackup(dir.file("nothing"), {.env = &env}));  // nothing
  EXPECT_FALSE(fs::exists(folder));

  // The local date, not the UTC one: at 23:30 UTC it is already tomorrow fourteen hours east.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  // Zone chosen 14 hours ahead of UTC; tzset makes localtime_r use it, and the expected name is
  // formatted the same way.
  setenv("TZ", "Pacific/Kiritimati", 1);
  tzset();
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char expected[32];
  std::strftime(expected, sizeof expected, "mnemix-%Y-%m-%d.db", &local);
  auto r = bootbackup(db, {.env = &env});
  // TZ is restored before the assertions, because a failing ASSERT returns at once and would
  // otherwise leave the zone changed for later tests.
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->created);
  EXPECT_EQ(r->target.filename(), expected);
  // An explicit .now replaces the clock.
  auto again = bootbackup(db, {.env = &env, .now = Date{2030, 1, 2}});
  EXPECT_EQ(again->target.filename(), "mnemix-2030-01-02.db");
}

TEST_F(Bootbackup, CopyHoldsUncheckpointedFramesAndIsPrivate) {
  // Another connection commits into the write-ahead log and keeps it from being checkpointed.
  sql::Database writer(db.string());
  // Rows two and three stay in the log: autocheckpoint is off, and the open read transaction keeps
  // a checkpoint from moving them into the main file.
  writer.exec("PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES ('two'); INSERT INTO t VALUES ('three');");
  sql::Database reader(db.string());
  reader.exec("BEGIN; SELECT count(*) FROM t;");
  ASSERT_GT(fs::file_size(dir.file("mnemix.db-wal")), 0u);
  // With umask 0, the 0600 file and 0700 folder checked below can come only from daily_backup's
  // own modes.
  const mode_t old_mask = ::umask(0);
  auto r = daily_backup(db, {.name = "mnemix", .directory = folder, .now = Date{2026, 1, 1}});
  ::umask(old_mask);
  reader.exec("COMMIT");
  // Three rows prove the copy includes the log frames; the main file alone would show one.
  EXPECT_EQ(rows_in(r.target), 3);
  EXPECT_EQ(fs::status(r.target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // Only the finished copy is left, with no .partial beside it.
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"mnemix-2026-01-01.db"}));
}

TEST_F(Bootbackup, PathsWithUriCharactersOpenTheRightFile) {
  fs::path odd = dir.path() / "a?b#c%41 d";
  fs::create_directory(odd);
  fs::copy_file(db, odd / "mnemix.db");
  // '?', '#', '%' and space would be read as URI syntax, so they appear as %3F, %23, %25 and %20,
  // and mode=ro is appended as the query.
  EXPECT_EQ(read_only_uri("/x/a?b#c%41 d/m.db"), "file:/x/a%3Fb%23c%2541%20d/m.db?mode=ro");
  auto r = daily_backup(odd / "mnemix.db",
                        {.name = "mnemix", .directory = odd / "copies", .now = Date{2026, 1, 1}});
  EXPECT_EQ(rows_in(r.target), 1);
}

TEST_F(Bootbackup, AFailingCopyLeavesNoPartialAndPrunesNothing) {
  fs::create_directories(folder);
  // Eight dated copies exceed the default keep of seven, so any pruning would show up as a missing
  // file.
  for (int d = 1; d <= 8; ++d) touch(folder / ("mnemix-2026-02-0" + std::to_string(d) + ".db"));
  // 4096 bytes of 'z' lack SQLite's header, so opening the file as a database fails.
  std::ofstream(dir.file("broken.db")) << std::string(4096, 'z');  // not a database
  EXPECT_THROW(
      daily_backup(dir.file("broken.db"), {.name = "mnemix", .directory = folder, .now = Date{2026, 3, 1}}),
      std::exception);
  EXPECT_THROW(
      daily_backup(dir.file("missing.db"), {.name = "mnemix", .directory = folder, .now = Date{2026, 3, 1}}),
      std::exception);
  EXPECT_EQ(names_in(folder).size(), 8u);
  EXPECT_FALSE(fs::exists(folder / "mnemix-2026-03-01.db.partial"));
  EXPECT_FALSE(fs::exists(folder / "mnemix-2026-03-01.db"));
}

}  // namespace
}  // namespace mnemix::bootbackup

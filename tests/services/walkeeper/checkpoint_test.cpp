// Checkpoints on real database files, the interval setting and the periodic thread.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/logging.hpp"
#include "common/sqlite.hpp"
#include "services/walkeeper/walkeeper.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::walkeeper {
namespace {

namespace fs = std::filesystem;
using mnemix::testing::TempDir;

// A WAL database with a table; the returned connection stays open so that the log is not checkpointed and
// removed when it closes.
sql::Database wal_database(const fs::path& path) {
  sql::Database db(path.string());
  db.set_busy_timeout(std::chrono::milliseconds(5000));
  db.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (x INTEGER)");
  return db;
}

void insert_rows(sql::Database& db, int commits) {
  for (int i = 0; i < commits; ++i) db.execute("INSERT INTO t (x) VALUES (?)", i);
}

std::vector<std::string> walkeeper_lines(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& l : capture.lines())
    if (l.logger == "walkeeper") out.push_back(l.message);
  return out;
}

TEST(CheckpointTest, ResultDictKeepsItsKeysAndValues) {
  CheckpointResult r{.busy = true, .log_frames = 10, .checkpointed_frames = 3, .wal_bytes = 4096};
  EXPECT_EQ(dump_json(r.as_dict()),
            R"({"busy": true, "log_frames": 10, "checkpointed_frames": 3, "wal_bytes": 4096})");
}

TEST(CheckpointTest, TruncateCopiesEveryFrameAndEmptiesTheLog) {
  TempDir dir;
  fs::path path = dir.file("mnemix.db");
  auto writer = wal_database(path);
  insert_rows(writer, 5);
  ASSERT_GT(wal_size(path), 0);
  CheckpointResult full = checkpoint(path, "FULL");
  EXPECT_FALSE(full.busy);
  EXPECT_GT(full.log_frames, 0);
  EXPECT_EQ(full.checkpointed_frames, full.log_frames);
  EXPECT_EQ(full.wal_bytes, wal_size(path));
  EXPECT_GT(full.wal_bytes, 0);
  // A completed TRUNCATE resets the log, so SQLite counts no frames in it.
  insert_rows(writer, 2);
  EXPECT_EQ(checkpoint(path),
            (CheckpointResult{.busy = false, .log_frames = 0, .checkpointed_frames = 0, .wal_bytes = 0}));
  EXPECT_EQ(fs::file_size(path.string() + "-wal"), 0u);
  // The rows are in the database itself now.
  sql::Database reader(path.string());
  EXPECT_EQ(reader.query_int("SELECT count(*) FROM t"), 7);
}

TEST(CheckpointTest, DatabasesWithoutALogReportMinusOneFrames) {
  TempDir dir;
  fs::path rollback = dir.file("rollback.db");
  {
    sql::Database db(rollback.string());
    db.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)");
  }
  const CheckpointResult no_log{.busy = false, .log_frames = -1, .checkpointed_frames = -1, .wal_bytes = 0};
  EXPECT_EQ(checkpoint(rollback), no_log);
  // A missing file in an existing folder becomes an empty database.
  fs::path fresh = dir.file("fresh.db");
  EXPECT_EQ(checkpoint(fresh, "PASSIVE"), no_log);
  EXPECT_TRUE(fs::exists(fresh));
  // A name that looks like a URI is still a file name.
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(checkpoint("file:odd.db?mode=ro"), no_log);
  EXPECT_TRUE(fs::exists(dir.file("file:odd.db?mode=ro")));
  fs::current_path(before);
}

TEST(CheckpointTest, AMissingFolderFailsWithSqlitesErrorAndCreatesNothing) {
  TempDir dir;
  fs::path path = dir.path() / "missing" / "mnemix.db";
  EXPECT_THROW(checkpoint(path), sql::SqliteError);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_EQ(wal_size(path), 0);
}

TEST(CheckpointTest, ModesOutsideTheFourFailBeforeAnythingIsOpened) {
  TempDir dir;
  fs::path path = dir.file("never.db");
  for (const char* mode : {"truncate", "", "TRUNCATE ", "FULL;", "NORMAL"}) {
    SCOPED_TRACE(mode);
    try {
      checkpoint(path, mode);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "unknown checkpoint mode '" + std::string(mode) + "'");
    }
  }
  EXPECT_FALSE(fs::exists(path));
  for (const char* mode : {"PASSIVE", "FULL", "RESTART", "TRUNCATE"}) {
    SCOPED_TRACE(mode);
    EXPECT_NO_THROW(checkpoint(path, mode));
  }
}

TEST(CheckpointTest, AReaderHoldingTheLogMakesItBusy) {
  TempDir dir;
  fs::path path = dir.file("mnemix.db");
  auto writer = wal_database(path);
  checkpoint(path);  // an empty log: each commit below adds one frame
  insert_rows(writer, 3);
  sql::Database reader(path.string());
  reader.exec("BEGIN");
  EXPECT_EQ(reader.query_int("SELECT count(*) FROM t"), 3);  // the snapshot now holds frame 3
  insert_rows(writer, 7);

  CheckpointResult r = checkpoint(path, "TRUNCATE", 0.05);
  EXPECT_TRUE(r.busy);
  EXPECT_EQ(r.log_frames, 10);
  EXPECT_EQ(r.checkpointed_frames, 3);
  EXPECT_GT(r.wal_bytes, 0);

  reader.exec("ROLLBACK");
  EXPECT_EQ(checkpoint(path, "TRUNCATE", 0.05).wal_bytes, 0);
}

TEST(CheckpointTest, IntervalComesFromTheEnvironmentOrTheDefault) {
  struct Case {
    std::optional<std::string> value;
    double expected;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, 300.0, false},
      {"", 300.0, false},
      {" \t ", 300.0, false},
      {" 60 ", 60.0, false},
      {"\xe2\x80\x83"
       "2\n",
       2.0, false},
      {"1.5", 1.5, false},
      {"0", 0.0, false},
      {"-5", -5.0, false},
      {"1e1", 10.0, false},
      {"abc", 300.0, true},
      {"0x10", 300.0, true},
      {"5s", 300.0, true},
      {"1,5", 300.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EnvMap env;
    if (c.value) env[INTERVAL_ENV] = *c.value;
    LogCapture capture;
    EXPECT_EQ(checkpoint_interval(&env), c.expected);
    auto lines = walkeeper_lines(capture);
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "Ignoring MNEMIX_WAL_CHECKPOINT_SECONDS='" + *c.value + "' (not a number)");
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  EnvMap inf{{INTERVAL_ENV, "inf"}};
  EXPECT_TRUE(std::isinf(checkpoint_interval(&inf)));
}

// Waits up to ten seconds for a condition that a background thread brings about.
template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(CheckpointTest, PeriodicThreadCheckpointsBeforeItsFirstWaitAndStopsAtOnce) {
  TempDir dir;
  fs::path path = dir.file("mnemix.db");
  auto writer = wal_database(path);
  insert_rows(writer, 5);
  ASSERT_GT(wal_size(path), 0);
  LogCapture capture;
  {
    // An hour between checkpoints: only the first one can empty the log, and leaving the scope must end the
    // wait rather than sit it out.
    std::jthread periodic = start_periodic_checkpoints(path, 3600.0);
    EXPECT_TRUE(eventually([&] { return wal_size(path) == 0; }));
  }
  EXPECT_TRUE(walkeeper_lines(capture).empty());
}

TEST(CheckpointTest, PeriodicThreadWarnsOnEveryFailureAndCarriesOn) {
  TempDir dir;
  fs::path path = dir.path() / "missing" / "mnemix.db";
  LogCapture capture;
  std::jthread periodic = start_periodic_checkpoints(path, 0.01);
  EXPECT_TRUE(eventually([&] { return walkeeper_lines(capture).size() >= 3; }));
  periodic.request_stop();
  periodic.join();
  for (const auto& line : walkeeper_lines(capture))
    EXPECT_EQ(line, "WAL checkpoint failed: unable to open database file");
}

TEST(CheckpointTest, PeriodicThreadLogsABusyCheckpointWithItsFrameCounts) {
  TempDir dir;
  fs::path path = dir.file("mnemix.db");
  auto writer = wal_database(path);
  checkpoint(path);
  insert_rows(writer, 3);
  sql::Database reader(path.string());
  reader.exec("BEGIN");
  reader.query_int("SELECT count(*) FROM t");
  insert_rows(writer, 7);
  LogCapture capture;
  {
    // The periodic checkpoint waits out its five-second busy timeout for the reader.
    std::jthread periodic = start_periodic_checkpoints(path, 3600.0);
    EXPECT_TRUE(eventually([&] { return !walkeeper_lines(capture).empty(); }));
  }
  auto lines = capture.lines();
  ASSERT_EQ(walkeeper_lines(capture).size(), 1u);
  EXPECT_EQ(walkeeper_lines(capture)[0], "WAL checkpoint was busy; 3/10 frames copied");
  EXPECT_EQ(lines[0].level, spdlog::level::info);
}

}  // namespace
}  // namespace mnemix::walkeeper

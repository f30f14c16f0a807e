// The real engine's own files in its data folder with something else in their place: it writes none of them
// through a link, a FIFO, a folder or a file with another name, leaves what it found as it was and says why.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "support/engine_process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix {
namespace {

namespace fs = std::filesystem;
using testing::EngineProcess;

class DataFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_.start(0);
    fs::create_directories(user_);
    write_file_private(user_ / "notes.txt", kNotes);
  }
  std::string notes() const { return read_file(user_ / "notes.txt"); }

  static constexpr const char* kNotes = "the user's own notes, which no engine may touch\n";
  testing::TempDir root_;
  const fs::path user_ = root_.path() / "user";
  loomwright::LoomwrightStandin standin_;
};

// Something in the place of the lock file, into which the engine writes its pid: the start stops, naming
// it, and leaves it as it was (a hard link to a user's file was emptied before; a FIFO kept the start waiting
// for ever).
TEST_F(DataFiles, ALockFileThatIsNotItsOwnStopsTheStart) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock)> place;
    const char* why;
  } cases[] = {
      {"hard link", [&](const fs::path& lock) { fs::create_hard_link(user_ / "notes.txt", lock); },
       "has other names (a hard link)"},
      {"symbolic link", [&](const fs::path& lock) { fs::create_symlink(user_ / "notes.txt", lock); },
       "is a symbolic link"},
      {"FIFO", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "is not a regular file"},
      {"folder", [](const fs::path& lock) { fs::create_directory(lock); }, "is a folder"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = root_.path() / ("data-" + std::to_string(n++));
    ensure_private_dir(data);
    const fs::path lock = data / "engine.lock";
    c.place(lock);
    EngineProcess engine(data.string(), testing::free_port(), standin_.base_url(), {},
                         (root_.path() / (std::string(c.name) + ".log")).string());
    EXPECT_EQ(engine.wait_exit(), 1);
    EXPECT_NE(engine.log().find("cannot take the lock of the data directory " + data.string() + ": " +
                                lock.string() + " " + c.why),
              std::string::npos)
        << engine.log();
    EXPECT_EQ(notes(), kNotes);
  }
}

// The folder of the temporary files of exports and imports, whose leftovers every start removes, as a link
// to a user's folder: the start leaves that folder's files and says why, and an export or an import is
// refused without writing there.
TEST_F(DataFiles, ATemporaryFolderThatIsALinkIsLeftAlone) {
  const fs::path data = root_.path() / "data";
  ensure_private_dir(data / "backups");
  fs::create_directory_symlink(user_, data / "backups" / "tmp");
  write_file_private(user_ / "export-0123456789abcdef.tmp", "a file named as a leftover is the user's too\n");
  const int port = testing::free_port();
  EngineProcess engine(data.string(), port, standin_.base_url(), {}, (root_.path() / "engine.log").string());
  ASSERT_TRUE(engine.wait_ready());
  EXPECT_NE(engine.log().find((data / "backups" / "tmp").string() +
                              " is a symbolic link, not a folder of its own: the temporary files of exports "
                              "and imports are kept only in a folder of the engine's own"),
            std::string::npos)
      << engine.log();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  client.set_default_headers({{"Authorization", std::string("Bearer ") + testing::kEngineToken}});
  auto exported = client.Post("/api/v1/backup/export", "{}", "application/json");
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->status, 500) << exported->body;
  auto imported = client.Post("/api/v1/backup/import",
                              httplib::MultipartFormDataItems{{"archive", "not an archive", "a.tar.gz", ""}});
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->status, 500) << imported->body;
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(user_)) ++files;
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(notes(), kNotes);
}

// A start of the engine on `data` with `env` that stops, and the line its log must hold.
void expect_start_stops(const fs::path& data, const std::string& standin, std::vector<std::string> env,
                        const fs::path& log, const std::string& line) {
  EngineProcess engine(data.string(), testing::free_port(), standin, std::move(env), log.string());
  EXPECT_EQ(engine.wait_exit(), 1);
  EXPECT_NE(engine.log().find(line), std::string::npos) << engine.log();
}

// The database's write-ahead log or shared-memory index as something other than a regular file of its own,
// beside the database's real file when the settings reach it through a link: the start stops before SQLite
// opens it, naming it, and leaves it and the user's file as they were (SQLite wrote its frames through a
// hard link into the user's file; through a symbolic link, a FIFO or a folder the engine served and every
// request failed).
TEST_F(DataFiles, ADatabaseLogOrIndexThatIsNotItsOwnStopsTheStart) {
  // A database an engine made and stopped cleanly, which leaves neither file.
  const fs::path made = root_.path() / "made";
  {
    const int port = testing::free_port();
    EngineProcess engine(made.string(), port, standin_.base_url(), {}, (root_.path() / "made.log").string());
    ASSERT_TRUE(engine.wait_ready()) << engine.log();
    httplib::Client client("127.0.0.1", port);
    client.set_default_headers({{"Authorization", std::string("Bearer ") + testing::kEngineToken}});
    auto written =
        client.Post("/api/v1/memories", R"({"content": "Kept in the database", "memory_type": "fact"})",
                    "application/json");
    ASSERT_TRUE(written);
    ASSERT_EQ(written->status, 201) << written->body;
    ASSERT_EQ(engine.terminate(), 0);
  }
  ASSERT_FALSE(fs::exists(made / "mnemix.db-wal"));
  ASSERT_FALSE(fs::exists(made / "mnemix.db-shm"));

  const auto symlink = [&](const fs::path& at) { fs::create_symlink(user_ / "notes.txt", at); };
  const auto hard_link = [&](const fs::path& at) { fs::create_hard_link(user_ / "notes.txt", at); };
  struct Case {
    const char* name;
    const char* suffix;
    std::function<void(const fs::path&)> place;
    const char* why;
    bool database_through_link = false;
  } cases[] = {
      {"log as a symbolic link", "-wal", symlink, "is a symbolic link"},
      {"log as a hard link", "-wal", hard_link, "has other names (a hard link)"},
      {"log as a FIFO", "-wal", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "is not a regular file"},
      {"index as a symbolic link", "-shm", symlink, "is a symbolic link"},
      {"index as a hard link", "-shm", hard_link, "has other names (a hard link)"},
      {"index as a folder", "-shm", [](const fs::path& at) { fs::create_directory(at); }, "is a folder"},
      {"log beside the real file of a database reached through a link", "-wal", hard_link,
       "has other names (a hard link)", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = root_.path() / ("data-" + std::to_string(n)),
                   elsewhere = root_.path() / ("elsewhere-" + std::to_string(n++));
    fs::copy(made, data, fs::copy_options::recursive);
    std::vector<std::string> env;
    fs::path database = data / "mnemix.db", real = database;
    if (c.database_through_link) {
      fs::create_directory(elsewhere);
      real = elsewhere / "mnemix.db";
      fs::rename(database, real);
      database = data / "linked.db";
      fs::create_symlink(real, database);
      env.push_back("MNEMIX_SQLITE_DB_PATH=" + database.string());
    }
    const fs::path placed = real.string() + c.suffix;
    c.place(placed);
    const auto type = fs::symlink_status(placed).type();
    expect_start_stops(
        data, standin_.base_url(), env, root_.path() / (std::string(c.name) + ".log"),
        "cannot open the database " + database.string() + ": " + placed.string() + " " + c.why);
    EXPECT_EQ(fs::symlink_status(placed).type(), type);
    EXPECT_TRUE(notes() == kNotes) << "the user's file was written";
    write_file_private(user_ / "notes.txt", kNotes);
  }
}

// The per-launch token's file or its spare as a link to a user's file, or a token file that an engine killed
// before its stop left as a link where a fixed key is set: the engine keeps its token in a file of its own,
// writes nothing through the link, and the user's file is as it was after the start and after the stop.
TEST_F(DataFiles, ATokenFileThatIsALinkIsNeverWrittenThrough) {
  const auto symlink = [&](const fs::path& at) { fs::create_symlink(user_ / "notes.txt", at); };
  const auto hard_link = [&](const fs::path& at) { fs::create_hard_link(user_ / "notes.txt", at); };
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> place;
    bool per_launch;
  } cases[] = {
      {"token file as a symbolic link", "engine-token", symlink, true},
      {"token file as a hard link", "engine-token", hard_link, true},
      {"spare as a symbolic link", "engine-token.spare", symlink, true},
      {"spare as a hard link", "engine-token.spare", hard_link, true},
      {"left token file as a symbolic link, fixed key", "engine-token", symlink, false},
      {"left token file as a hard link, fixed key", "engine-token", hard_link, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = root_.path() / ("data-" + std::to_string(n++));
    ensure_private_dir(data);
    c.place(data / c.file);
    const int port = testing::free_port();
    std::vector<std::string> env;
    if (c.per_launch) env.push_back("MNEMIX_API_KEY=");
    EngineProcess engine(data.string(), port, standin_.base_url(), env,
                         (root_.path() / (std::string(c.name) + ".log")).string());
    ASSERT_TRUE(engine.wait_ready()) << engine.log();
    EXPECT_EQ(notes(), kNotes);
    std::string token = testing::kEngineToken;
    if (c.per_launch) {
      ASSERT_EQ(fs::symlink_status(data / "engine-token").type(), fs::file_type::regular);
      EXPECT_EQ(fs::hard_link_count(data / "engine-token"), 1u);
      token = read_file(data / "engine-token");
      ASSERT_EQ(token.size(), 65u);
      token.pop_back();
    }
    httplib::Client client("127.0.0.1", port);
    client.set_default_headers({{"Authorization", "Bearer " + token}});
    auto listed = client.Get("/api/v1/memories");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200) << listed->body;
    EXPECT_EQ(engine.terminate(), 0);
    EXPECT_EQ(notes(), kNotes);
    // Whatever name is left in the data folder is a file of the engine's own or none.
    for (const char* name : {"engine-token", "engine-token.spare"}) {
      const auto type = fs::symlink_status(data / name).type();
      EXPECT_TRUE(type == fs::file_type::not_found ||
                  (type == fs::file_type::regular && fs::hard_link_count(data / name) == 1))
          << name;
    }
  }
}

}  // namespace
}  // namespace mnemix

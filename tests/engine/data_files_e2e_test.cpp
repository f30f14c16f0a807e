// The real engine's own files in its data folder with something else in their place: it writes none of them
// through a link, a FIFO, a folder or a file with another name, leaves what it found as it was and says why.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <string>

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

}  // namespace
}  // namespace mnemix

// Files the engine writes again by name are opened only when they are its own regular files: anything else in
// their place is refused, without stalling and without a byte of it changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/fd_stream.hpp"
#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace mnemix {
namespace {

namespace fs = std::filesystem;

TEST(OwnFile, AnythingButARegularFileOfItsOwnIsRefusedAndLeftAsItWas) {
  testing::TempDir dir;
  const fs::path other = dir.path() / "other.txt";
  const std::string kept = "another file's bytes\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    const char* why;  // empty: opened
  } cases[] = {
      {"missing", [](const fs::path&) {}, ""},
      {"own file", [](const fs::path& p) { write_file_private(p, "old bytes\n"); }, ""},
      {"symbolic link", [&](const fs::path& p) { fs::create_symlink(other, p); }, " is a symbolic link"},
      {"hard link", [&](const fs::path& p) { fs::create_hard_link(other, p); },
       " has other names (a hard link)"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, " is not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, " is a folder"},
      {"read-only file",
       [](const fs::path& p) {
         write_file_private(p, "old bytes\n");
         fs::permissions(p, fs::perms::owner_read);
       },
       " is read-only"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_private(other, kept);
    const fs::path path = dir.path() / ("file-" + std::to_string(n++));
    c.place(path);
    std::string why;
    // O_TRUNC empties only a file that passed.
    const int fd = open_own_file(path, O_RDWR | O_CREAT | O_TRUNC, why);
    EXPECT_EQ(read_file(other), kept);
    if (*c.why) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(why, path.string() + c.why);
      EXPECT_THROW(open_own_file(path, O_WRONLY), std::runtime_error);
      continue;
    }
    ASSERT_GE(fd, 0) << why;
    {
      FdOutputStream out(fd);
      out << "new bytes\n";
      out.close();
      EXPECT_TRUE(out);
    }
    EXPECT_EQ(read_file(path), "new bytes\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// The folder whose files the engine removes at will: a link in its place, or a file, is refused; its own
// folder is made private.
TEST(OwnFile, AFolderOfItsOwnIsNeverALink) {
  testing::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, dir.path() / "linked");
  EXPECT_THROW(ensure_own_dir(dir.path() / "linked"), std::runtime_error);
  write_file_private(dir.path() / "file", "x");
  EXPECT_THROW(ensure_own_dir(dir.path() / "file"), std::runtime_error);
  const fs::path open = dir.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  ensure_own_dir(open);
  ensure_own_dir(dir.path() / "new" / "tmp");
  for (const fs::path& made : {open, dir.path() / "new" / "tmp"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
}

}  // namespace
}  // namespace mnemix

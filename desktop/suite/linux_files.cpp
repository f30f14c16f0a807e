/*
 * Implements the suite's environment lookup, XDG folder resolution and owner-only file writes on
 * plain POSIX calls. XdgFolders reads variables through the Environment it was given, and
 * OwnerOnlyFiles reports failures as std::error_code values built from errno.
 */
#include "desktop/suite/linux_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "desktop/core/suite_paths.hpp"

namespace mnemix::desktop {
namespace {

// Must be called right after the failing call, before anything else can change errno.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

std::error_code write_whole(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A short write advances done, and the rest goes out on the next pass.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::optional<std::string> LinuxEnvironment::get(std::string_view name) const {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

int64_t LinuxEnvironment::process_id() const {
  return ::getpid();
}

std::optional<fs::path> XdgFolders::base(const char* variable, const char* fallback) const {
  // A relative or empty value is ignored. With XDG_CONFIG_HOME=cfg and HOME=/home/u, config_home
  // gives /home/u/.config. Without an absolute HOME the result is nullopt, and so is every folder
  // built on it.
  if (auto v = env_.get(variable); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto home = env_.get("HOME"); home && fs::path(*home).is_absolute()) return fs::path(*home) / fallback;
  return std::nullopt;
}

std::optional<fs::path> XdgFolders::data_home() const {
  return base("XDG_DATA_HOME", ".local/share");
}
std::optional<fs::path> XdgFolders::config_home() const {
  return base("XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> XdgFolders::suite_root() const {
  auto c = config_home();
  return c ? std::optional(*c / "kitefold") : std::nullopt;
}
std::optional<fs::path> XdgFolders::app_data_dir() const {
  auto d = data_home();
  return d ? std::optional(*d / "com.quorvane.mnemix") : std::nullopt;
}
std::optional<fs::path> XdgFolders::app_local_data_dir() const {
  return app_data_dir();
}
std::optional<fs::path> XdgFolders::settings_dir() const {
  auto c = config_home();
  return c ? std::optional(*c / "mnemix") : std::nullopt;
}

std::optional<fs::path> XdgFolders::user_cache_dir() const {
  return base("XDG_CACHE_HOME", ".cache");
}

std::error_code OwnerOnlyFiles::write_file_protected(const fs::path& target, std::string_view bytes) {
  // The pid keeps the names of different processes apart and the counter keeps those of one
  // process apart. O_EXCL then fails only on a leftover or foreign file, which is never
  // overwritten.
  fs::path tmp = protected_temp_path(target, pid_, counter_.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  // Each fail(last_error()) reads errno before close and unlink can change it.
  auto fail = [&](std::error_code ec) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return ec;
  };
  // The umask can reduce the open mode; fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail(last_error());
  if (auto ec = write_whole(fd, bytes)) return fail(ec);
  if (::fsync(fd) != 0) return fail(last_error());
  // rename replaces the target in one step, so readers see either the old content or the new,
  // never a part of it.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(last_error());
  ::close(fd);
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Flushing the folder makes the rename itself durable. A folder that cannot be opened or flushed
  // does not fail the write.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::error_code OwnerOnlyFiles::create_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder.
  if (::stat(dir.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  fs::path parent = dir.parent_path();
  // The root is its own parent, which ends the recursion. A relative single name has an empty
  // parent, which returns at once.
  if (parent != dir)
    if (auto ec = create_dirs(parent)) return ec;
  // The umask can reduce mkdir's mode, so after success the mode is set to 0700 again. EEXIST
  // means another creator made the folder first, which counts as success.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return last_error();
  }
  ::chmod(dir.c_str(), 0700);
  return {};
}

std::error_code OwnerOnlyFiles::write_in_place(const fs::path& target, std::string_view bytes) {
  // Unlike write_file_protected, this truncates the target and writes into it directly, so a
  // failure leaves it short. The 0600 mode applies only when the file is created.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  std::error_code ec = write_whole(fd, bytes);
  ::close(fd);
  return ec;
}

}  // namespace mnemix::desktop

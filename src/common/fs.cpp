/*
 * Finds the home and XDG folders, creates private folders, and opens, writes and reads files while
 * refusing links, foreign owners and non-regular files. write_file_private writes a temporary file
 * beside the target and renames it over the target. overwrite_file_in_place rewrites an existing
 * file without growing it. Both use write_all, which fsyncs so that late space failures surface as
 * ENOSPC system_errors. read_regular_file reports a status instead of throwing, and describe turns
 * that status into words.
 */
#include "common/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace mnemix {
namespace fs = std::filesystem;

namespace {

// The home folder that the password database gives `user` (none: the process's user), or "".
std::string passwd_home(const char* user) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it knows no limit; a 16384-byte buffer is used then.
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // A named user is looked up by name, otherwise the entry of the process's real user id; a
  // nonzero rc or no entry gives "".
  int rc = user ? ::getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found)
                : ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found || !found->pw_dir) return "";
  return found->pw_dir;
}

}  // namespace

std::string home_folder(const EnvMap* env) {
  // A nonempty HOME wins, whether it comes from the map or from the process; an empty one falls
  // back to the password database.
  if (auto home = env_value("HOME", env); home && !home->empty()) return *home;
  std::string home = passwd_home(nullptr);
  if (home.empty())
    throw std::invalid_argument(
        "the home folder is not known: HOME is not set and the password database has no entry for this user");
  return home;
}

std::string expand_home(std::string_view path, const EnvMap* env, std::string_view separators) {
  if (path.empty() || path.front() != '~') return std::string(path);
  // end is the first separator after the tilde, or the path's end. "~svc/x" gives the user "svc"
  // and the rest "/x", and "~" alone gives an empty user and an empty rest.
  const size_t end = std::min(path.find_first_of(separators, 1), path.size());
  const std::string user(path.substr(1, end - 1));
  std::string home;
  if (user.empty()) {
    home = home_folder(env);
  } else {
    home = passwd_home(user.c_str());
    if (home.empty())
      throw std::invalid_argument("cannot expand '~" + user + "': the password database has no such user");
  }
  std::string_view rest = path.substr(end);
  // "~/x" under a home of "/" is "/x", not "//x".
  if (!rest.empty() && !home.empty() && separators.find(home.back()) != std::string_view::npos)
    rest.remove_prefix(1);
  return home + std::string(rest);
}

namespace {
fs::path home_dir() {
  // Always reads the process environment, never a map.
  return home_folder();
}
}  // namespace

// Relative values are ignored, as the XDG base-directory rules say.
fs::path xdg_data_home() {
  const char* x = std::getenv("XDG_DATA_HOME");
  // Only an absolute value is used; unset, empty or relative falls back to ~/.local/share.
  if (x && *x == '/') return x;
  return home_dir() / ".local" / "share";
}

fs::path xdg_config_home() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && *x == '/') return x;
  return home_dir() / ".config";
}

void ensure_private_dir(const fs::path& dir) {
  // An existing folder is returned as it is, with its mode untouched. The empty parent of a
  // relative path ends the recursion.
  if (dir.empty() || fs::exists(dir)) return;
  // Missing ancestors are created first, each with mode 0700.
  ensure_private_dir(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // EEXIST means the folder appeared since the exists check, which counts as success.
    if (errno == EEXIST) return;
    throw std::runtime_error("cannot create folder " + dir.string() + ": " + std::strerror(errno));
  }
  ::chmod(dir.c_str(), 0700);  // a umask could have taken bits the owner needs
}

void make_owner_only(const fs::path& path) {
  ::chmod(path.c_str(), 0600);
}

int open_own_file(const fs::path& path, int flags, std::string& why) {
  // O_TRUNC is held back so nothing is emptied before the checks below. O_NOFOLLOW refuses a
  // symbolic link as the last component, and 0600 applies only if the file is created.
  const int fd =
      ::open(path.c_str(), (flags & ~O_TRUNC) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    // The failed open gives no reason of its own, so lstat looks at what sits at the path to
    // explain it.
    const bool seen = ::lstat(path.c_str(), &st) == 0;
    if (seen && S_ISLNK(st.st_mode))
      why = path.string() + " is a symbolic link";
    else if (seen && S_ISDIR(st.st_mode))
      why = path.string() + " is a folder";
    else if (seen && !S_ISREG(st.st_mode))
      why = path.string() + " is not a regular file";
    else if (seen && error == EACCES && !(st.st_mode & S_IWUSR))
      why = path.string() + " is read-only";
    else
      why = "cannot open " + path.string() + ": " + std::strerror(error);
    return -1;
  }
  struct stat st {};
  // These checks use fstat on the descriptor, so they describe the very file that was opened. The
  // order sets which reason is reported when several apply.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = path.string() + " is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    why = path.string() + " belongs to another user";
  } else if (!(st.st_mode & S_IWUSR)) {
    why = path.string() + " is read-only";
  } else if (st.st_nlink > 1) {
    why = path.string() + " has other names (a hard link)";
  } else if ((flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) {
    why = "cannot empty " + path.string() + ": " + std::strerror(errno);
  } else {
    // Back to blocking reads and writes: O_NONBLOCK only kept a FIFO in its place from stalling the open.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0) return fd;
    why = "cannot open " + path.string() + ": " + std::strerror(errno);
  }
  ::close(fd);
  return -1;
}

// Same as the three-argument form, but a refusal throws its reason as std::runtime_error.
int open_own_file(const fs::path& path, int flags) {
  std::string why;
  const int fd = open_own_file(path, flags, why);
  if (fd < 0) throw std::runtime_error(why);
  return fd;
}

void ensure_own_dir(const fs::path& dir) {
  struct stat st {};
  // lstat, so a symbolic link is seen as such instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT)
      throw std::runtime_error("cannot look at folder " + dir.string() + ": " + std::strerror(errno));
    // A missing folder is created, with its ancestors, and then examined again.
    ensure_private_dir(dir);
    if (::lstat(dir.c_str(), &st) != 0)
      throw std::runtime_error("cannot look at folder " + dir.string() + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode))
    throw std::runtime_error(dir.string() + " is a symbolic link, not a folder of its own");
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid())
    throw std::runtime_error("folder " + dir.string() + " belongs to another user");
  // Any mode other than exactly 0700 is reset, so 0755 becomes 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    throw std::runtime_error("cannot make folder " + dir.string() + " private: " + std::strerror(errno));
}

namespace {
[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, std::string_view content, const fs::path& path) {
  size_t done = 0;
  while (done < content.size()) {
    // pwrite writes at offsets counted from zero, so the descriptor's file position does not
    // matter; partial writes loop until every byte is written.
    ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot write " + path.string());
    }
    done += static_cast<size_t>(n);
  }
  // A file system that allocates late reports a full disk only here.
  if (::fsync(fd) != 0) throw_errno(errno, "cannot write " + path.string());
}
}  // namespace

void write_file_private(const fs::path& path, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // The name joins the pid with a process-wide counter, so threads and processes writing into one
  // folder do not pick the same name.
  fs::path tmp = dir / ("tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // O_EXCL makes an existing file of that name an error rather than something to reuse.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno(errno, "cannot write " + path.string());
  try {
    write_all(fd, content, path);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  // The temporary file sits in the target's folder, so rename stays within one file system and
  // replaces the target in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink can change it.
    int err = errno;
    ::unlink(tmp.c_str());
    throw_errno(err, "cannot move " + tmp.string() + " over " + path.string());
  }
}

void overwrite_file_in_place(const fs::path& path, std::string_view content) {
  // Opened through open_own_file's checks; Closer closes the descriptor on every way out, thrown
  // or not.
  int fd = open_own_file(path, O_WRONLY);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(errno, "cannot write " + path.string());
  // Only bytes the file already has are written, so no block needs to be found for them.
  if (static_cast<uint64_t>(st.st_size) < content.size())
    throw_errno(ENOSPC, "cannot write " + path.string());
  ::fchmod(fd, 0600);
  write_all(fd, content, path);
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0 || ::fsync(fd) != 0)
    throw_errno(errno, "cannot write " + path.string());
}

FileRead read_regular_file(const fs::path& path, size_t max_bytes, const fs::path* inside) {
  FileRead out;
  const std::string& name = path.native();
  // An empty name or an embedded NUL cannot be passed to open, so it is reported as missing.
  if (name.empty() || name.find('\0') != std::string::npos) {
    out.status = FileReadStatus::missing;
    out.error = std::make_error_code(std::errc::no_such_file_or_directory);
    return out;
  }
  // O_NONBLOCK keeps a FIFO from stalling the open; the fstat check below then refuses it.
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    out.error = std::error_code(err, std::generic_category());
    // Names that cannot lead to a file count as missing, and other errors as failed.
    out.status = (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG)
                     ? FileReadStatus::missing
                     : FileReadStatus::failed;
    return out;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = std::error_code(errno, std::generic_category());
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.status = FileReadStatus::not_regular;
    return out;
  }
  if (inside) {
    std::error_code ec;
    // The /proc link names the file actually opened, with links resolved. path_is_under then
    // compares it with inside component by component, without resolving inside.
    fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) {
      out.error = ec;
      return out;
    }
    if (!path_is_under(real, *inside)) {
      out.status = FileReadStatus::outside;
      return out;
    }
  }
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    out.status = FileReadStatus::too_large;
    return out;
  }
  // The file may grow after fstat: read one byte beyond the limit to notice.
  std::string data;
  // Example: max 10 and size 4 give a 5-byte buffer; 4 bytes and then end of file give content of
  // 4. If the file has grown to 20, the full buffer grows to 10 and then to 11. Once 11 bytes are
  // read, done exceeds max and the file counts as too large.
  data.resize(std::min<size_t>(max_bytes, static_cast<size_t>(st.st_size)) + 1);
  size_t done = 0;
  for (;;) {
    if (done == data.size()) {
      if (done > max_bytes) break;
      data.resize(std::min(max_bytes + 1, data.size() * 2));
    }
    ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = std::error_code(errno, std::generic_category());
      return out;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > max_bytes) {
    out.status = FileReadStatus::too_large;
    return out;
  }
  data.resize(done);
  out.content = std::move(data);
  out.status = FileReadStatus::ok;
  return out;
}

std::string describe(const FileRead& read) {
  switch (read.status) {
    case FileReadStatus::ok:
      return "read";
    case FileReadStatus::missing:
      return "no such file";
    case FileReadStatus::not_regular:
      return "not a regular file";
    case FileReadStatus::too_large:
      return "larger than the size limit";
    case FileReadStatus::outside:
      return "links outside its folder";
    case FileReadStatus::failed:
      break;
  }
  // Only failed, or a status left unset, reaches here; it gives the system message, or the
  // fallback when no error code was kept.
  return read.error ? read.error.message() : std::string("cannot be read");
}

// Compares components without normalising: "/a/b/c" is under "/a/b", "/a/bc" is not, and ".." is
// not resolved. An empty root holds every path.
bool path_is_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    // A trailing separator shows up as an empty last component; it adds nothing.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Throws when the file cannot be opened; read_whole_file reports the same failure as nullopt.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried; any other read error closes the file and gives nullopt.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace mnemix

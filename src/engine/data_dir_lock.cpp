#include "engine/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "common/fs.hpp"
#include "common/logging.hpp"

namespace mnemix::engine {

namespace fs = std::filesystem;

namespace {

// The process that /proc/locks names as holding a flock on the file open as `fd`, or none.
std::optional<std::string> flock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "3: FLOCK  ADVISORY  WRITE 22052 fe:00:10961160 0 EOF"
    char kind[16] = {}, mode[16] = {};
    long pid = 0;
    unsigned major_no = 0, minor_no = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), "%*[^:]: %15s %*s %15s %ld %x:%x:%lu", kind, mode, &pid, &major_no,
                    &minor_no, &inode) != 6)
      continue;
    if (std::string_view(kind) == "FLOCK" && pid > 0 && major_no == major(st.st_dev) &&
        minor_no == minor(st.st_dev) && inode == st.st_ino)
      return std::to_string(pid);
  }
  return std::nullopt;
}

}  // namespace

void LockFile::take(const fs::path& file, const std::string& what, bool own_file) {
  if (fd_ >= 0) return;
  // The lock file is ours: a regular file of this user's, never a link, with no other name, since the engine
  // writes its pid into it. The database may be reached through a link, as SQLite reaches it, and is only
  // read through this descriptor.
  int fd = -1;
  if (own_file) {
    std::string why;
    fd = open_own_file(file, O_RDWR | O_CREAT, why);
    if (fd < 0)
      throw std::runtime_error("cannot take the lock of the " + what + ": " + why +
                               "; the engine writes its lock only into a regular file of its own there");
  } else {
    fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    std::string holder = "unknown";
    if (own_file) {
      char buf[32] = {};
      ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      if (n > 0) holder.assign(buf, static_cast<size_t>(n));
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    } else if (auto pid = flock_holder(fd)) {
      holder = *pid;
    }
    ::close(fd);
    if (err == EWOULDBLOCK)
      throw std::runtime_error(what + " is in use by another engine (pid " + holder + ")");
    throw std::runtime_error("cannot lock " + file.string() + ": " + std::strerror(err));
  }
  if (own_file) {
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      ::close(fd);
      throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
    }
  }
  fd_ = fd;
}

void LockFile::acquire(const fs::path& file, const std::string& what) {
  take(file, what, true);
}

void LockFile::acquire_in_place(const fs::path& file, const std::string& what) {
  take(file, what, false);
}

void LockFile::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void lock_data_dir(LockFile& lock, const fs::path& dir) {
  if (lock.held()) return;
  ensure_private_dir(dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    if (::chmod(dir.c_str(), 0700) != 0)
      throw std::runtime_error("cannot make the data directory " + dir.string() +
                               " private: " + std::strerror(errno));
    module_logger("engine")->info("data directory {} was open to other users; set it to 0700", dir.string());
  }
  lock.acquire(dir / DATA_DIR_LOCK_FILE, "data directory " + dir.string());
}

// The lock is a flock(2) on the database file itself: a lock belongs to the file, not to one of its names,
// so a hard link (or any symbolic link) meets it. It must not be a POSIX record lock (fcntl F_SETLK), which
// SQLite takes on the same file for its own locking: record locks belong to the process, so SQLite closing
// any descriptor of the file (a connection of a read pool, the launch backup's) would silently drop ours,
// and ours would merge with SQLite's own. A flock belongs to our open file description and stays until our
// descriptor closes; Linux keeps it apart from record locks. (On NFS, where flock is emulated by record
// locks, SQLite's write-ahead log does not work anyway.) The reverse still holds: closing our descriptor
// drops every record lock SQLite holds on the file in this process, so the lock is taken before any
// connection opens and released only after the last one closed.
void lock_database(LockFile& lock, const fs::path& db_path) {
  if (lock.held()) return;
  lock.acquire_in_place(db_path, "database " + db_path.string());
}

void require_writable_database(const fs::path& db_path) {
  if (::access(db_path.c_str(), W_OK) != 0)
    throw std::runtime_error("the database " + db_path.string() +
                             " cannot be written: " + std::strerror(errno));
  const fs::path folder = db_path.parent_path().empty() ? fs::path(".") : db_path.parent_path();
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    throw std::runtime_error(
        "the folder " + folder.string() + " of the database " + db_path.string() +
        " cannot be written (SQLite keeps its write-ahead log there): " + std::strerror(errno));
}

void require_own_log_files(const fs::path& db_path) {
  // SQLite names the log and the index after the database's real file, past any symbolic link to it.
  std::error_code ec;
  fs::path real = fs::canonical(db_path, ec);
  if (ec) real = db_path;
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path file = real.string() + suffix;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) continue;  // missing: SQLite makes its own
    std::string why;
    if (S_ISLNK(st.st_mode))
      why = "is a symbolic link";
    else if (S_ISDIR(st.st_mode))
      why = "is a folder";
    else if (!S_ISREG(st.st_mode))
      why = "is not a regular file";
    else if (st.st_nlink > 1)
      why = "has other names (a hard link)";
    if (why.empty()) continue;
    throw std::runtime_error(
        "cannot open the database " + db_path.string() + ": " + file.string() + " " + why +
        "; SQLite keeps the database's write-ahead log and its index only in regular files "
        "of their own beside it, and the engine leaves this one as it is");
  }
}

}  // namespace mnemix::engine

#include "engine/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/fs.hpp"
#include "common/logging.hpp"

namespace mnemix::engine {

namespace fs = std::filesystem;

void LockFile::acquire(const fs::path& file, const std::string& what) {
  if (fd_ >= 0) return;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    std::string holder = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("unknown");
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    if (err == EWOULDBLOCK)
      throw std::runtime_error(what + " is in use by another engine (pid " + holder + ")");
    throw std::runtime_error("cannot lock " + file.string() + ": " + std::strerror(err));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    ::close(fd);
    throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
  }
  fd_ = fd;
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

fs::path database_lock_path(const fs::path& db_path) {
  fs::path path = fs::absolute(db_path);
  // SQLite follows a link that the database path names, also one whose target does not exist yet; so does
  // this, hop by hop.
  for (int hops = 0; hops < 40; ++hops) {
    const fs::path dir = fs::weakly_canonical(path.parent_path());
    path = dir / path.filename();
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path.string() + ".lock";
    fs::path target = fs::read_symlink(path);
    path = target.is_absolute() ? target : dir / target;
  }
  throw std::runtime_error("too many symbolic links in the database path " + db_path.string());
}

void lock_database(LockFile& lock, const fs::path& db_path) {
  if (lock.held()) return;
  lock.acquire(database_lock_path(db_path), "database " + db_path.string());
}

}  // namespace mnemix::engine

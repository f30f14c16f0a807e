#pragma once
// One engine per data directory and per database: exclusive locks held for the engine's whole life, each in
// a file that names the holder's pid.
#include <filesystem>
#include <string>

namespace mnemix::engine {

inline constexpr const char* DATA_DIR_LOCK_FILE = "engine.lock";

// An exclusive lock on one file (created 0600 when missing), with this process's id written into it.
class LockFile {
 public:
  LockFile() = default;
  ~LockFile() { release(); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Throws std::runtime_error "<what> is in use by another engine (pid N)" when another process holds it.
  void acquire(const std::filesystem::path& file, const std::string& what);
  // Lets go of the lock (the file stays).
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The lock on "engine.lock" in the data directory.
class DataDirLock {
 public:
  // Creates the directory (0700) if needed and narrows one that others may read to 0700, saying so in the
  // log; then takes the lock. Throws std::runtime_error naming the directory and the pid that holds it when
  // another process has it.
  void acquire(const std::filesystem::path& dir);
  void release() { lock_.release(); }
  bool held() const { return lock_.held(); }

 private:
  LockFile lock_;
};

// The lock file of the database that `db_path` names: "<name>.lock" beside the file itself, once every
// symbolic link on the way (of the folders and of the file) is followed, so that every path to one database
// finds the same lock. The database's folder must exist.
std::filesystem::path database_lock_path(const std::filesystem::path& db_path);

// The lock on the database, whichever data directory names it. Throws std::runtime_error naming the
// database and the pid that holds it when another process has it.
class DatabaseLock {
 public:
  void acquire(const std::filesystem::path& db_path);
  void release() { lock_.release(); }
  bool held() const { return lock_.held(); }

 private:
  LockFile lock_;
};

}  // namespace mnemix::engine

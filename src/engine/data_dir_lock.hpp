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

// Takes `lock` on "engine.lock" in the data directory `dir`, after creating the directory (0700) if needed
// and narrowing one that others may read to 0700, saying so in the log.
void lock_data_dir(LockFile& lock, const std::filesystem::path& dir);

// The lock file of the database that `db_path` names: "<name>.lock" beside the file itself, once every
// symbolic link on the way (of the folders and of the file) is followed, so that every path to one database
// finds the same lock. The database's folder must exist.
std::filesystem::path database_lock_path(const std::filesystem::path& db_path);

// Takes `lock` on the database's lock file, whichever data directory names the database.
void lock_database(LockFile& lock, const std::filesystem::path& db_path);

}  // namespace mnemix::engine

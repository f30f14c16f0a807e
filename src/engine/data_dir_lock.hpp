#pragma once
// One engine per data directory and per database: exclusive locks held for the engine's whole life, one in
// the data directory's lock file (which names the holder's pid), one on the database file itself.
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
  // The same lock on a file whose content is not the lock's (created 0600 when missing, written never): the
  // holder is found in the kernel's table of locks.
  void acquire_in_place(const std::filesystem::path& file, const std::string& what);
  // Lets go of the lock (the file stays).
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  // Opens the file and takes the lock; a refusal closes the descriptor again and names the holder.
  void take(const std::filesystem::path& file, const std::string& what, bool own_file);
  int fd_ = -1;
};

// Takes `lock` on "engine.lock" in the data directory `dir`, after creating the directory (0700) if needed
// and narrowing one that others may read to 0700, saying so in the log.
void lock_data_dir(LockFile& lock, const std::filesystem::path& dir);

// Takes `lock` on the database file itself (created empty when missing, which SQLite takes for a new
// database), so that every name of it, a symbolic or a hard link in any data directory's settings, meets the
// same lock. The database's folder must exist. Release it only once every SQLite connection of the process
// to the file has closed (see the .cpp).
void lock_database(LockFile& lock, const std::filesystem::path& db_path);

// Throws std::runtime_error naming the file when the database file or its folder (where SQLite keeps its
// write-ahead log and index) cannot be written: a read-only file system, say. Every write would fail later,
// and in write-ahead-log mode most reads as well.
void require_writable_database(const std::filesystem::path& db_path);

// Throws std::runtime_error naming the file when the database's write-ahead log or shared-memory index
// ("-wal", "-shm" beside its real file) is there as something other than a regular file of one name: SQLite
// would write its frames through a hard link into another file, and cannot open the database through a
// symbolic link, a FIFO or a folder. Call it before any connection opens.
void require_own_log_files(const std::filesystem::path& db_path);

}  // namespace mnemix::engine

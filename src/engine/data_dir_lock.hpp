#pragma once
// One engine per data directory: an exclusive lock on "engine.lock" in it, held for the engine's whole life.
#include <filesystem>
#include <string>

namespace mnemix::engine {

inline constexpr const char* DATA_DIR_LOCK_FILE = "engine.lock";

class DataDirLock {
 public:
  DataDirLock() = default;
  ~DataDirLock() { release(); }
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  // Creates the directory (0700) if needed and narrows one that others may read to 0700, saying so in the
  // log; then takes the lock and writes this process's id into the lock file. Throws std::runtime_error
  // naming the directory and the pid that holds it when another process has it.
  void acquire(const std::filesystem::path& dir);
  // Lets go of the lock (the file stays).
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace mnemix::engine

#pragma once
// A fresh folder under the system temp dir, removed with everything in it when the object goes.
#include <filesystem>
#include <string>

namespace mnemix::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now and that no other test of this machine is given.
int free_port();

// The value of an environment variable that a test script provides, or "" (then the test should skip).
std::string service_env(const char* name);

// Every byte of the file at `path`, or "" when there is none.
std::string file_bytes(const std::filesystem::path& path);
// Every byte of the database in `dir` and of its write-ahead log, as `strings` would search them.
std::string database_bytes(const std::filesystem::path& dir);

}  // namespace mnemix::testing

#pragma once
// The real mnemix-engine program in a child process, for end-to-end tests: its own data folder and port, the
// model service at a given URL, and any further environment the test adds.
#include <sys/types.h>

#include <string>
#include <vector>

namespace mnemix::testing {

class EngineProgram {
 public:
  // Starts `binary`; MNEMIX_ and LOOMWRIGHT_ variables of the test's environment are not passed on.
  EngineProgram(const std::string& binary, const std::string& data_dir, int port, const std::string& token,
                const std::string& loomwright_url, const std::vector<std::string>& extra_env = {});
  // Kills it if it still runs.
  ~EngineProgram();
  EngineProgram(const EngineProgram&) = delete;
  EngineProgram& operator=(const EngineProgram&) = delete;

  // Waits up to 15 seconds for /health to answer 200; false when the program exited or never answered.
  bool wait_ready();
  // Sends SIGTERM and returns the exit status (-1 when it did not exit normally).
  int terminate();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_;
};

}  // namespace mnemix::testing

#pragma once
// The real mnemix-engine program in a child process, for end-to-end tests: its own data folder and port, the
// model service at a given URL, and any further environment the test chooses.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace mnemix::testing {

// The token the engine is started with unless the test's environment names another (MNEMIX_API_KEY=...).
inline constexpr const char* kEngineToken = "e2e-engine-token-0123456789abcdef";

class EngineProcess {
 public:
  // Starts `binary` (empty: the mnemix-engine program of this build). MNEMIX_ and LOOMWRIGHT_ variables of
  // the test's environment are not passed on, but for the sqlite-vec path; an empty `loomwright_url` sets
  // none. Each of `extra_env` ("NAME=value") replaces an earlier value of its name. Standard output and
  // error go to `log_path` when given.
  EngineProcess(const std::string& data_dir, int port, const std::string& loomwright_url,
                std::vector<std::string> extra_env = {}, std::string log_path = "", std::string binary = "");
  // Kills it if it still runs.
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Waits up to a minute for /health to answer 200; false when the program exited or never answered.
  bool wait_ready();
  // Waits for the process to end by itself and returns its exit code (-1 for a signal or a time-out).
  int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(20));
  // Waits until the process stops itself (SIGSTOP, a crash-test switch); false when it ends or the time
  // passes.
  bool wait_stopped(std::chrono::seconds timeout = std::chrono::seconds(60));
  // kill -9, and waits for the end.
  void kill_now();
  // Lets a process that stopped itself go on.
  void resume();
  // Sends SIGTERM and returns the exit status (-1 when it did not exit normally).
  int terminate();
  pid_t pid() const { return pid_; }
  // What the program wrote to `log_path`.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int port_;
  int exit_status_ = -1;
  std::string log_path_;
};

}  // namespace mnemix::testing

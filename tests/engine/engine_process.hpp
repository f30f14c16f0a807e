/*
 * Launches the engine binary with posix_spawn and owns the child until a test ends it. The
 * environment is built from the parent's own, minus every MNEMIX_ and LOOMWRIGHT_ variable, then
 * the fixed settings, then the caller's overrides. pid_ tracks the child; a method that reaps it
 * sets pid_ to -1, so the destructor neither kills nor waits a second time. Call wait_ready before
 * sending requests. exit_status_ keeps the code seen when the child ended during a wait.
 */
#pragma once
// The real mnemix-engine program started as a child process with the environment a test chooses.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mnemix::testing {

// Passed to the child as MNEMIX_API_KEY, so requests must carry this value as their bearer token.
inline constexpr const char* kEngineToken = "e2e-engine-token-0123456789abcdef";

class EngineProcess {
 public:
  // `extra_env` entries ("NAME=value") come last and win. Output goes to `log_path` when given.
  EngineProcess(const std::string& data_dir, int port, const std::string& loomwright_url,
                std::vector<std::string> extra_env = {}, std::string log_path = "")
      : port_(port), log_path_(std::move(log_path)) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // A starts-with test. Dropping inherited engine settings keeps the caller's shell or CI
      // values from reaching the child; only what is added below applies.
      if (kv.rfind("MNEMIX_", 0) == 0 || kv.rfind("LOOMWRIGHT_", 0) == 0) continue;
      env.push_back(kv);
    }
    env.push_back("MNEMIX_DATA_DIR=" + data_dir);
    env.push_back(std::string("MNEMIX_API_KEY=") + kEngineToken);
    env.push_back("MNEMIX_ENGINE_PORT=" + std::to_string(port));
    if (!loomwright_url.empty()) env.push_back("LOOMWRIGHT_BASE_URL=" + loomwright_url);
    env.push_back("LOOMWRIGHT_REQUEST_TIMEOUT_SECONDS=5");
    // This is the one inherited MNEMIX_ variable that is passed back. It is read from the parent,
    // because the loop above dropped it.
    if (const char* vec = std::getenv("MNEMIX_SQLITE_VEC_PATH"))
      env.push_back(std::string("MNEMIX_SQLITE_VEC_PATH=") + vec);
    for (auto& kv : extra_env) {
      // The name keeps its '=', so "MNEMIX_DATA_DIR=x" removes only MNEMIX_DATA_DIR. Entries are
      // expected in NAME=value form.
      std::string name = kv.substr(0, kv.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      env.push_back(std::move(kv));
    }
    std::vector<char*> envp;
    // envp points into env's strings, so env must stay unchanged until posix_spawn has run.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = MNEMIX_ENGINE_BINARY;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!log_path_.empty()) {
      // Opened in the child as fd 1, in append mode, so an existing log grows rather than being
      // overwritten.
      posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      // Runs after the open, so stderr joins stdout in the same log.
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // SIGKILL, then a reap, so a child still running when the test ends leaves no zombie.
  ~EngineProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // There are 300 rounds, each with a 50 ms sleep, so it waits at least 15 s. Each failed connect
  // adds up to 200 ms. It returns false early if the child exits, and false when the rounds run
  // out with the child still running.
  bool wait_ready() {
    httplib::Client client("127.0.0.1", port_);
    // 0 s plus 200000 µs gives a 200 ms connect timeout.
    client.set_connection_timeout(0, 200000);
    for (int i = 0; i < 300; ++i) {
      if (auto res = client.Get("/health"); res && res->status == 200) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits for the process to end by itself and returns its exit code (-1 for a signal or a time-out).
  int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    // If the child was already reaped, this returns the stored code: the code from an earlier
    // wait, or -1.
    if (pid_ <= 0) return exit_status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child keeps running and pid_ stays set, so the destructor will still kill it.
    return -1;
  }
  // Waits until the process stops itself (SIGSTOP, a crash-test switch); false when it ends or the time
  // passes.
  bool wait_stopped(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    if (pid_ <= 0) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WUNTRACED makes waitpid report a stop as well. pid_ is kept, so resume and kill_now still
      // reach the child.
      if (::waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_) {
        if (WIFSTOPPED(status)) return true;
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // kill -9, and waits for the end.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Lets a process that stopped itself go on.
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  // Sends SIGTERM and returns the exit status.
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }
  // Reads the whole file as it is now, so it can be called while the engine is still writing. It
  // gives an empty string when there is no log.
  std::string log() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  pid_t pid_ = -1;
  int port_;
  int exit_status_ = -1;
  std::string log_path_;
};

}  // namespace mnemix::testing

#include "support/engine_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace mnemix::testing {

using namespace std::chrono_literals;

namespace {

int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

EngineProcess::EngineProcess(const std::string& data_dir, int port, const std::string& loomwright_url,
                             std::vector<std::string> extra_env, std::string log_path, std::string binary)
    : port_(port), log_path_(std::move(log_path)) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("MNEMIX_", 0) == 0 || kv.rfind("LOOMWRIGHT_", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back("MNEMIX_DATA_DIR=" + data_dir);
  env.push_back(std::string("MNEMIX_API_KEY=") + kEngineToken);
  env.push_back("MNEMIX_ENGINE_PORT=" + std::to_string(port));
  if (!loomwright_url.empty()) env.push_back("LOOMWRIGHT_BASE_URL=" + loomwright_url);
  env.push_back("LOOMWRIGHT_REQUEST_TIMEOUT_SECONDS=5");
  if (const char* vec = std::getenv("MNEMIX_SQLITE_VEC_PATH"))
    env.push_back(std::string("MNEMIX_SQLITE_VEC_PATH=") + vec);
  for (auto& kv : extra_env) {
    const std::string name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(std::move(kv));
  }
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = binary.empty() ? std::string(MNEMIX_ENGINE_BINARY) : std::move(binary);
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!log_path_.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

EngineProcess::~EngineProcess() {
  kill_now();
}

bool EngineProcess::wait_ready() {
  if (pid_ <= 0) return false;
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(0, 200000);
  // Generous: a loaded machine may take long to start a program that opens its stores and loads sqlite-vec.
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (auto res = client.Get("/health"); res && res->status == 200) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = exit_code(status);
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

int EngineProcess::wait_exit(std::chrono::seconds timeout) {
  if (pid_ <= 0) return exit_status_;
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = exit_code(status);
      return exit_status_;
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

bool EngineProcess::wait_stopped(std::chrono::seconds timeout) {
  if (pid_ <= 0) return false;
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_) {
      if (WIFSTOPPED(status)) return true;
      pid_ = -1;
      exit_status_ = exit_code(status);
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void EngineProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void EngineProcess::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

int EngineProcess::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  exit_status_ = exit_code(status);
  return exit_status_;
}

std::string EngineProcess::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace mnemix::testing

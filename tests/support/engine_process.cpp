#include "support/engine_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace mnemix::testing {

EngineProgram::EngineProgram(const std::string& binary, const std::string& data_dir, int port,
                             const std::string& token, const std::string& loomwright_url,
                             const std::vector<std::string>& extra_env)
    : port_(port) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("MNEMIX_", 0) == 0 || kv.rfind("LOOMWRIGHT_", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back("MNEMIX_DATA_DIR=" + data_dir);
  env.push_back("MNEMIX_API_KEY=" + token);
  env.push_back("MNEMIX_ENGINE_PORT=" + std::to_string(port));
  env.push_back("LOOMWRIGHT_BASE_URL=" + loomwright_url);
  env.push_back("LOOMWRIGHT_REQUEST_TIMEOUT_SECONDS=5");
  if (const char* vec = std::getenv("MNEMIX_SQLITE_VEC_PATH"))
    env.push_back(std::string("MNEMIX_SQLITE_VEC_PATH=") + vec);
  for (const auto& kv : extra_env) env.push_back(kv);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = binary;
  char* argv[] = {program.data(), nullptr};
  if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
}

EngineProgram::~EngineProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool EngineProgram::wait_ready() {
  using namespace std::chrono_literals;
  if (pid_ <= 0) return false;
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(0, 200000);
  for (int i = 0; i < 300; ++i) {
    if (auto res = client.Get("/health"); res && res->status == 200) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

int EngineProgram::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace mnemix::testing

#include "support/nats_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace mnemix::testing {

NatsServer::NatsServer(std::filesystem::path dir, int max_payload)
    : NatsServer(std::move(dir), NatsServerOptions{.max_payload = max_payload}) {}

NatsServer::NatsServer(std::filesystem::path dir, NatsServerOptions options)
    : dir_(std::move(dir)), port_(free_port()), options_(std::move(options)) {
  std::filesystem::create_directories(dir_);
  start();
}

NatsServer::~NatsServer() {
  stop();
}

void NatsServer::start() {
  if (pid_ > 0) return;
  std::string program = service_env("MNEMIX_TEST_NATS_SERVER");
  if (program.empty()) throw std::runtime_error("MNEMIX_TEST_NATS_SERVER is not set");
  auto config = dir_ / "nats.conf";
  {
    std::ofstream out(config);
    out << "listen: \"127.0.0.1:" << port_ << "\"\n";
    if (options_.jetstream) out << "jetstream {\n  store_dir: \"" << (dir_ / "store").string() << "\"\n}\n";
    if (options_.max_payload > 0) out << "max_payload: " << options_.max_payload << "\n";
    if (!options_.tls_cert.empty())
      out << "tls {\n  cert_file: \"" << options_.tls_cert.string() << "\"\n  key_file: \""
          << options_.tls_key.string() << "\"\n}\n";
  }
  auto log = dir_ / ("nats-" + std::to_string(++starts_) + ".log");
  std::vector<std::string> args = {program, "-c", config.string(), "-l", log.string()};
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The server logs to its file: it keeps none of the test's output open, so a test that dies leaves no
    // server holding the runner's pipe, and it ends with the test that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (int null = ::open("/dev/null", O_RDWR); null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("nats-server exited at start: " + file_bytes(log));
    }
    if (file_bytes(log).find("Server is ready") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  throw std::runtime_error("nats-server was not ready within 20 s");
}

void NatsServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

}  // namespace mnemix::testing

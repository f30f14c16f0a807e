#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

namespace mnemix::testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "mnemix-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Ports handed to tests lie below the kernel's range for outgoing connections (32768 and up by default), so a
// client's own end of a connection never takes a port that a test is about to listen on; and each is reserved
// by an flock on a file of its own that the process keeps until it ends, so two tests running at once (or two
// checkouts' test runs) never get the same one.
constexpr int kFirstPort = 20000;
constexpr int kLastPort = 32767;

bool reserve(int port) {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "mnemix-test-ports").string();
    ::mkdir(d.c_str(), 01777);
    ::chmod(d.c_str(), 01777);
    return d;
  }();
  std::string path = dir + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and with it the reservation, until the process ends
}

bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int free_port() {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::lock_guard<std::mutex> lock(mu);
  std::uniform_int_distribution<int> pick(kFirstPort, kLastPort);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = pick(rng);
    if (reserve(port) && bindable(port)) return port;
  }
  throw std::runtime_error("no free loopback port between 20000 and 32767");
}

std::string service_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string database_bytes(const std::filesystem::path& dir) {
  return file_bytes(dir / "mnemix.db") + file_bytes(dir / "mnemix.db-wal");
}

}  // namespace mnemix::testing

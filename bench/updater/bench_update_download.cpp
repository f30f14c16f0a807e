// bench_update_download [--sizes 10,200] (megabytes)
//
// For each size: the update server stand-in, in a child process of its own, serves an installer of that many
// megabytes over loopback; this process downloads it with the updater's download and checks it with its
// verification. Prints seconds and MB/s of each step and how far this process's peak resident memory grew,
// which must stay near the 64 KiB buffer's size, not the installer's.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "desktop/core/updater.hpp"
#include "desktop/platform/linux/linux_platform.hpp"
#include "tools/update-server/standin.hpp"

namespace fs = std::filesystem;
using namespace mnemix;
using Clock = std::chrono::steady_clock;

namespace {

// VmHWM of /proc/self/status in KiB.
long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string installer_bytes(size_t n) {
  std::string out(n, '\0');
  uint32_t seed = 7;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 16);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes{10, 200};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--sizes") {
      sizes.clear();
      std::stringstream list(argv[i + 1]);
      std::string item;
      while (std::getline(list, item, ',')) sizes.push_back(std::stoul(item));
    }
  }
  const fs::path dir = fs::temp_directory_path() / ("bench-update-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("%8s %10s %10s %10s %10s %14s\n", "MB", "download s", "MB/s", "verify s", "MB/s",
              "peak growth KiB");
  for (size_t mb : sizes) {
    const size_t n = mb * 1000 * 1000;
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    pid_t server = ::fork();
    if (server == 0) {
      ::close(ready[0]);
      auto key = updateserver::generate_signing_key();
      updateserver::UpdateServerStandin standin(
          {.private_key = key.private_key, .key_id = "kitefold-ed-01", .signing_label = "x\n"});
      // The installer and its digest live in this child only, so the parent's peak is the client's own.
      std::string bytes = installer_bytes(n);
      std::string digest = sha256_hex(bytes);
      standin.add_file("bench.run", std::move(bytes));
      standin.start();
      int port = standin.port();
      if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
      if (::write(ready[1], digest.data(), 64) != 64) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    int port = 0;
    std::string sha(64, '\0');
    if (::read(ready[0], &port, sizeof port) != sizeof port || ::read(ready[0], sha.data(), 64) != 64)
      return 1;
    ::close(ready[0]);

    desktop::UpdaterConfig config;
    config.base_url = "http://127.0.0.1:" + std::to_string(port);
    desktop::OwnerOnlyFiles files(::getpid());
    const fs::path installer = dir / "bench.run";
    desktop::UpdateArtifact artifact{"bench.run", sha, n};
    const long before = peak_kib();
    auto t0 = Clock::now();
    desktop::download_installer(config, desktop::download_url(config, "bench.run"), installer, n, files,
                                nullptr);
    auto t1 = Clock::now();
    desktop::verify_installer(installer, artifact);
    auto t2 = Clock::now();
    const long after = peak_kib();
    double d = std::chrono::duration<double>(t1 - t0).count(),
           v = std::chrono::duration<double>(t2 - t1).count();
    std::printf("%8zu %10.3f %10.1f %10.3f %10.1f %14ld\n", mb, d, mb / d, v, mb / v, after - before);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    fs::remove(installer);
  }
  fs::remove_all(dir);
  return 0;
}

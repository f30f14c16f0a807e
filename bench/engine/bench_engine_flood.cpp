// The engine's resident memory under a flood of requests without the token: `--connections` clients at once,
// each writing the headers and the whole body (`--body-mib` MiB, declared with Content-Length) of a memory
// write before it reads, as many clients do. Prints the engine's resident memory before the flood, at its
// peak while the flood runs, and once every connection of the flood has closed, for `--rounds` floods in a
// row.
//
//   bench_engine_flood [--engine PATH] [--connections 128] [--body-mib 8] [--rounds 3]
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_process.hpp"
#include "support/processes.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

using namespace mnemix;
using namespace std::chrono_literals;

namespace {

// Open sockets of the process.
int socket_count(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int n = 0;
  char target[64];
  while (dirent* e = ::readdir(d)) {
    ssize_t len = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string engine;  // empty: the mnemix-engine of this build
  int connections = 128, body_mib = 8, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--engine")
      engine = argv[i + 1];
    else if (a == "--connections")
      connections = std::atoi(argv[i + 1]);
    else if (a == "--body-mib")
      body_mib = std::atoi(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::atoi(argv[i + 1]);
  }
  mnemix::testing::TempDir data;
  const int port = mnemix::testing::free_port();
  mnemix::testing::EngineProcess program(data.path().string(), port, "", {}, "", engine);
  if (!program.wait_ready()) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  const pid_t pid = program.pid();
  const int idle_sockets = socket_count(pid);
  const std::string body(static_cast<size_t>(body_mib) * 1024 * 1024, 'x');
  const std::string head =
      "POST /api/v1/memories HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  std::printf("engine %s, %d connections without the token, %d MiB bodies\n",
              engine.empty() ? "of this build" : engine.c_str(), connections, body_mib);
  std::printf("resident before the first flood: %.1f MiB\n", mnemix::testing::resident_kib(pid) / 1024.0);
  for (int round = 1; round <= rounds; ++round) {
    const long before = mnemix::testing::resident_kib(pid);
    std::atomic<bool> flooding{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
      while (flooding) {
        long now = mnemix::testing::resident_kib(pid);
        if (now > peak) peak = now;
        std::this_thread::sleep_for(5ms);
      }
    });
    std::atomic<int> refused{0}, other{0};
    auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c)
      clients.emplace_back([&] {
        mnemix::testing::RawConnection conn(port);
        conn.send(head + body);
        int status = mnemix::testing::raw_status(conn.read_response(120s));
        (status == 401 ? refused : other)++;
      });
    for (auto& t : clients) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Every connection of the flood gone on the engine's side too.
    for (int i = 0; i < 3000 && socket_count(pid) > idle_sockets; ++i) std::this_thread::sleep_for(10ms);
    flooding = false;
    sampler.join();
    const long after = mnemix::testing::resident_kib(pid);
    std::printf(
        "flood %d: %d answered 401, %d otherwise, in %.2f s; resident before %.1f MiB, "
        "peak %.1f MiB (%+.1f), after %.1f MiB (%+.1f)\n",
        round, refused.load(), other.load(), seconds, before / 1024.0, peak / 1024.0,
        (peak - before) / 1024.0, after / 1024.0, (after - before) / 1024.0);
  }
  return program.terminate() == 0 ? 0 : 1;
}

// The engine's resident memory around a full event queue: conversations of `--event-kib` KiB each are
// posted until the engine refuses them (the queue's byte bound, MNEMIX_EVENT_QUEUE_MAX_BYTES, or its count
// bound), then the queue drains through extraction and the memory write against the local model stand-in.
// Prints, for `--rounds` floods in a row, the engine's resident memory before the flood, once the queue is
// full, at its peak while the queue drains, and once the engine is idle again. While the queue fills, the
// stand-in answers generate requests after 2 s, so that the queue fills on any machine.
//
//   bench_engine_event_queue [--engine PATH] [--event-kib 64] [--rounds 3] [--memories-per-event 4]
//                            [--style chatter|run|random|sentence] [--env NAME=VALUE]...
//
// The drain counts as done once every accepted conversation has reached the model service and the engine has
// then used no CPU for a second.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.hpp"
#include "support/engine_process.hpp"
#include "support/processes.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

using namespace mnemix;
using namespace std::chrono_literals;

namespace {

// User and system CPU time of the process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string all = mnemix::testing::proc_file(pid, "stat");
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// A conversation of about `bytes` bytes: `memories` sentences that extraction keeps as memories, then filler
// that it leaves (no keyword of a memory type), each event's text its own. The filler is chatter, one run of
// letters ("run"), or random words of letters and digits ("random"); or the whole text is one sentence that
// extraction keeps ("sentence").
std::string conversation(size_t bytes, int memories, int round, int n, const std::string& style) {
  std::string text;
  if (style == "sentence") {
    // One sentence of the whole size, which extraction keeps as one memory of about as many bytes.
    text = "user: we decided that release " + std::to_string(round) + "-" + std::to_string(n) + " ships";
    uint64_t seed = static_cast<uint64_t>(round) * 1000003u + static_cast<uint64_t>(n);
    while (text.size() < bytes) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      text += " word" + std::to_string((seed >> 33) % 100000);
    }
    return text;
  }
  if (style == "run" || style == "random") {
    for (int m = 0; m < memories; ++m)
      text += "user: we decided that service " + std::to_string(round) + "-" + std::to_string(n) + "-" +
              std::to_string(m) + " deploys through the blue green pipeline.\n";
    uint64_t seed = static_cast<uint64_t>(round) * 1000003u + static_cast<uint64_t>(n);
    const char* letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    while (text.size() < bytes) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      if (style == "run")
        text.push_back('x');
      else
        text.push_back(text.size() % 12 == 11 ? ' ' : letters[(seed >> 33) % 62]);
    }
    return text;
  }
  for (int m = 0; m < memories; ++m)
    text += "user: we decided that service " + std::to_string(round) + "-" + std::to_string(n) + "-" +
            std::to_string(m) + " deploys through the blue green pipeline.\n";
  const std::string filler = "assistant: okay, noted, thanks, let me look at that for a moment now.\n";
  while (text.size() + filler.size() <= bytes) text += filler;
  return text;
}

std::string post_event(const std::string& content) {
  const std::string body = dump_json(Json{{"source", "bench"}, {"content", content}});
  return "POST /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Authorization: Bearer " +
         std::string(mnemix::testing::kEngineToken) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

double mib(long kib) {
  return kib / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string engine;  // empty: the mnemix-engine of this build
  int event_kib = 64, rounds = 3, memories = 4;
  std::string style = "chatter";
  std::vector<std::string> env;  // --env NAME=VALUE, for the engine
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--engine")
      engine = argv[i + 1];
    else if (a == "--event-kib")
      event_kib = std::atoi(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else if (a == "--memories-per-event")
      memories = std::atoi(argv[i + 1]);
    else if (a == "--style")
      style = argv[i + 1];
    else if (a == "--env")
      env.push_back(argv[i + 1]);
  }
  loomwright::LoomwrightStandin standin;
  standin.start(0);
  mnemix::testing::TempDir data;
  const int port = mnemix::testing::free_port();
  mnemix::testing::EngineProcess program(data.path().string(), port, standin.base_url(), env,
                                         (data.path() / "engine.log").string(), engine);
  if (!program.wait_ready()) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  // An engine started through a wrapper (a heap profiler, say) is measured as the engine process under it.
  pid_t pid = program.pid();
  if (auto under = mnemix::testing::children_running(pid, {"mnemix-engine"}); !under.empty()) pid = under[0];
  auto idle = [&] {
    // Idle: no CPU used for a second.
    long last = cpu_ticks(pid);
    for (int quiet = 0; quiet < 10;) {
      std::this_thread::sleep_for(100ms);
      long now = cpu_ticks(pid);
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
  };
  const std::string events = style == "sentence"
                                 ? "each one memory of that size"
                                 : std::to_string(memories) + " memories each beside " + style;
  std::printf("engine %s, events of %d KiB, %s\n", engine.empty() ? "of this build" : engine.c_str(),
              event_kib, events.c_str());
  idle();
  for (int round = 1; round <= rounds; ++round) {
    // The stand-in keeps every request it answers; each round counts its own.
    standin.clear_requests();
    const long before = mnemix::testing::resident_kib(pid);
    // The model service answers slowly while the queue fills, so that it fills whatever the machine's speed;
    // then at once again, and the queue drains.
    standin.set_delay(std::chrono::milliseconds(2000), loomwright::GENERATE_PATH);
    int accepted = 0;
    auto started = std::chrono::steady_clock::now();
    for (;; ++accepted) {
      std::string answer = mnemix::testing::raw_exchange(
          port,
          post_event(conversation(static_cast<size_t>(event_kib) * 1024, memories, round, accepted, style)),
          30s);
      int status = mnemix::testing::raw_status(answer);
      if (status == 503) break;
      if (status != 202) {
        std::fprintf(stderr, "an event was answered %d: %s\n", status, answer.substr(0, 300).c_str());
        return 1;
      }
    }
    const long full = mnemix::testing::resident_kib(pid);
    standin.set_delay(std::chrono::milliseconds(0), loomwright::GENERATE_PATH);
    const double flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::atomic<bool> draining{true};
    std::atomic<long> peak{full};
    std::thread sampler([&] {
      while (draining) {
        long now = mnemix::testing::resident_kib(pid);
        if (now > peak) peak = now;
        std::this_thread::sleep_for(5ms);
      }
    });
    // Drained: every accepted conversation has reached the model service, and the engine is idle.
    while (standin.request_count(loomwright::GENERATE_PATH) < static_cast<size_t>(accepted))
      std::this_thread::sleep_for(50ms);
    idle();
    draining = false;
    sampler.join();
    const double drain_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() - flood_s;
    const long after = mnemix::testing::resident_kib(pid);
    std::printf(
        "round %d: %d events accepted in %.1f s, drained in %.1f s; resident before %.1f MiB, full %.1f MiB, "
        "peak while draining %.1f MiB, after %.1f MiB (%+.1f from before)\n",
        round, accepted, flood_s, drain_s, mib(before), mib(full), mib(peak), mib(after),
        mib(after - before));
    std::fflush(stdout);
  }
  if (pid != program.pid()) {
    // The wrapper may not pass the signal on; the engine ends first, so that a profiler sees it end.
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 600 && !mnemix::testing::process_ended(pid); ++i) std::this_thread::sleep_for(100ms);
  }
  return program.terminate() == 0 ? 0 : 1;
}

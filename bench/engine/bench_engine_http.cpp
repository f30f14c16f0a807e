// The engine over HTTP, served in this process with the model-service stand-in: write and recall throughput
// at 10,000 memories, and /health latency while the model service hangs, each for 1, 2, 4, 8 and 32 clients
// with p50, p95 and p99, printed side by side.
//
//   bench_engine_http [--memories 10000] [--clients 1,2,4,8,32] [--requests 400] [--dir PATH]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "engine/engine.hpp"
#include "engine/http/server.hpp"
#include "engine/routes/routes.hpp"
#include "tools/loomwright/standin.hpp"

using namespace mnemix;
using Clock = std::chrono::steady_clock;

namespace {

const char* kWords[] = {"sqlite",    "wal",    "index",   "cache",   "redis",  "vector",   "embedding",
                        "recall",    "agent",  "session", "project", "memory", "conflict", "schema",
                        "migration", "backup", "error",   "timeout", "retry",  "queue",    "worker",
                        "deploy",    "config", "token",   "login",   "cookie", "endpoint", "route",
                        "latency",   "thread", "mutex",   "lock"};
const char* kTypes[] = {"decision", "error", "pattern", "entity", "preference", "context", "fact"};

std::string sentence(std::mt19937& rng, int words) {
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[pick(rng)];
  }
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t idx = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

std::vector<int> parse_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  return out;
}

struct Figures {
  double per_second = 0;
  double p50 = 0, p95 = 0, p99 = 0;
};

// `total` requests shared by `clients` threads; each call returns whether its answer was right.
Figures run(int clients, int total, const std::function<bool(httplib::Client&, std::mt19937&, int)>& call,
            const std::function<std::unique_ptr<httplib::Client>()>& make_client,
            std::atomic<int>& failures) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<int> next{0};
  auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      auto client = make_client();
      std::mt19937 rng(static_cast<unsigned>(c * 7919 + total));
      for (int i = next++; i < total; i = next++) {
        auto s = Clock::now();
        if (!call(*client, rng, i)) ++failures;
        latencies[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      }
    });
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  return {total / seconds, percentile(all, 0.5), percentile(all, 0.95), percentile(all, 0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  int memories = 10000;
  std::vector<int> client_counts = {1, 2, 4, 8, 32};
  int requests = 400;
  std::filesystem::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--memories")
      memories = std::atoi(argv[i + 1]);
    else if (a == "--clients")
      client_counts = parse_list(argv[i + 1]);
    else if (a == "--requests")
      requests = std::atoi(argv[i + 1]);
    else if (a == "--dir")
      dir = argv[i + 1];
  }
  bool own_dir = dir.empty();
  if (own_dir) dir = std::filesystem::temp_directory_path() / ("mnemix-bench-http-" + random_token_hex(4));
  std::filesystem::create_directories(dir);

  loomwright::LoomwrightStandin standin;
  standin.start(0);
  auto settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir));
  settings->loomwright_base_url = standin.base_url();
  // Writes caught by the paused model service give up after this long.
  settings->loomwright_request_timeout_seconds = 2;

  engine::Engine app(settings);
  app.start();
  engine::http::Dispatcher dispatcher(engine::all_routes(app), app.token.value);
  engine::http::HttpServer server(dispatcher);
  int port = server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.serve(); });
  while (!server.running()) std::this_thread::yield();

  const std::string token = app.token.value;
  auto make_client = [&] {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(60, 0);
    c->set_default_headers({{"Authorization", "Bearer " + token}});
    return c;
  };
  std::atomic<int> written{0};
  auto write = [&](httplib::Client& c, std::mt19937& rng, int) {
    int n = written++;
    Json body{{"content", "note " + std::to_string(n) + ": " + sentence(rng, 12)},
              {"memory_type", kTypes[n % 7]},
              {"project", "bench-" + std::to_string(n % 4)},
              {"importance", 0.1 + 0.8 * ((n * 37) % 100) / 100.0}};
    auto res = c.Post("/api/v1/memories", dump_json(body), "application/json");
    return res && (res->status == 200 || res->status == 201);
  };
  auto recall = [](httplib::Client& c, std::mt19937& rng, int) {
    Json body{{"query", sentence(rng, 4)}, {"limit", 10}};
    auto res = c.Post("/api/v1/memories/recall", dump_json(body), "application/json");
    return res && res->status == 200;
  };
  auto health = [](httplib::Client& c, std::mt19937&, int) {
    auto res = c.Get("/health");
    return res && res->status == 200;
  };
  std::atomic<int> failures{0};

  std::printf("engine over HTTP (stand-in model service), data in %s\n", dir.c_str());
  std::printf("filling to %d memories with 8 clients\n", memories);
  std::fflush(stdout);
  {
    std::atomic<bool> filling{true};
    std::thread progress([&] {
      auto last = Clock::now();
      while (filling) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (filling && Clock::now() - last >= std::chrono::seconds(5)) {
          last = Clock::now();
          std::printf("  ... %d of %d memories written\n", std::min(written.load(), memories), memories);
          std::fflush(stdout);
        }
      }
    });
    Figures fill = run(8, memories, write, make_client, failures);
    filling = false;
    progress.join();
    std::printf("  %d memories in %.1f s (%.1f writes/s)\n", memories, memories / fill.per_second,
                fill.per_second);
  }

  std::printf("%8s | %10s %8s %8s %8s | %10s %8s %8s %8s | %8s %8s %8s\n", "clients", "writes/s", "p50 ms",
              "p95 ms", "p99 ms", "recalls/s", "p50 ms", "p95 ms", "p99 ms", "health", "p95 ms", "p99 ms");
  std::printf("%8s | %39s | %39s | %26s\n", "", "write", "recall", "p50 ms (model paused)");
  for (int clients : client_counts) {
    Figures w = run(clients, requests, write, make_client, failures);
    Figures r = run(clients, requests, recall, make_client, failures);
    // The model service hangs: 16 writes wait on it while the clients ask for /health.
    // Longer than the engine's 2 s limit, short enough that the stand-in's own threads are free again soon.
    standin.set_delay(std::chrono::milliseconds(3000));
    std::vector<std::thread> hung;
    for (int i = 0; i < 16; ++i)
      hung.emplace_back([&] {
        auto c = make_client();
        std::mt19937 rng(static_cast<unsigned>(i));
        write(*c, rng, 0);
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::atomic<int> ignored{0};
    Figures h = run(clients, requests, health, make_client, ignored);
    failures += ignored.load();
    standin.set_delay(std::chrono::milliseconds(0));
    for (auto& t : hung) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::printf("%8d | %10.1f %8.2f %8.2f %8.2f | %10.1f %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f\n", clients,
                w.per_second, w.p50, w.p95, w.p99, r.per_second, r.p50, r.p95, r.p99, h.p50, h.p95, h.p99);
    std::fflush(stdout);
  }
  // The writes caught by the pause fail by design and are not counted.
  int unexpected = failures.load();
  if (unexpected > 0) std::printf("failed requests: %d\n", unexpected);

  server.stop();
  serving.join();
  app.stop();
  standin.stop();
  if (own_dir) std::filesystem::remove_all(dir);
  return unexpected > 0 ? 1 : 0;
}

// Write throughput and recall latency over HTTP against an engine served in this process with the
// model-service stand-in, beside the same recall called in-process, so the HTTP layer's share is visible.
//
//   bench_engine_http [--sizes 1000,10000] [--clients 8] [--recalls 400] [--dir PATH]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "services/query/query_service.hpp"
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

std::vector<int> parse_sizes(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1000, 10000};
  int clients = 8;
  int recalls = 400;
  std::filesystem::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sizes")
      sizes = parse_sizes(argv[i + 1]);
    else if (a == "--clients")
      clients = std::atoi(argv[i + 1]);
    else if (a == "--recalls")
      recalls = std::atoi(argv[i + 1]);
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
  const std::string token = random_token_hex(32);

  engine::Engine app(settings);
  app.start();
  engine::http::Dispatcher dispatcher(engine::all_routes(app), token);
  engine::http::HttpServer server(dispatcher);
  int port = server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.serve(); });
  while (!server.running()) std::this_thread::yield();

  auto make_client = [&] {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(60, 0);
    c->set_default_headers({{"Authorization", "Bearer " + token}});
    return c;
  };

  std::printf("engine over HTTP with %d clients (stand-in model service), data in %s\n", clients,
              dir.c_str());
  std::printf("%10s %14s %12s %12s %14s %14s %10s\n", "memories", "writes/s", "http p50 ms", "http p95 ms",
              "inproc p50 ms", "inproc p95 ms", "http/inproc");
  int written = 0;
  std::atomic<int> failures{0};
  for (int target : sizes) {
    // Writes: the clients share the batch up to the target size.
    int batch = target - written;
    std::atomic<int> next{0};
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto client = make_client();
        std::mt19937 rng(static_cast<unsigned>(written + c * 7919));
        for (int i = next++; i < batch; i = next++) {
          int n = written + i;
          Json body{{"content", "note " + std::to_string(n) + ": " + sentence(rng, 12)},
                    {"memory_type", kTypes[n % 7]},
                    {"project", "bench-" + std::to_string(n % 4)},
                    {"importance", 0.1 + 0.8 * ((n * 37) % 100) / 100.0}};
          auto res = client->Post("/api/v1/memories", dump_json(body), "application/json");
          if (!res || (res->status != 200 && res->status != 201)) ++failures;
        }
      });
    }
    // Writing thousands of memories takes minutes: say how far it got every few seconds.
    std::atomic<bool> writing{true};
    std::thread progress([&] {
      auto last = Clock::now();
      while (writing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (writing && Clock::now() - last >= std::chrono::seconds(5)) {
          last = Clock::now();
          std::printf("  ... %d of %d memories written\n", written + std::min(next.load(), batch), target);
          std::fflush(stdout);
        }
      }
    });
    for (auto& t : threads) t.join();
    writing = false;
    progress.join();
    double write_s = std::chrono::duration<double>(Clock::now() - t0).count();
    written = target;

    // Recall latency over HTTP.
    std::vector<std::vector<double>> http_lat(static_cast<size_t>(clients));
    threads.clear();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto client = make_client();
        std::mt19937 rng(static_cast<unsigned>(c + 17));
        for (int i = c; i < recalls; i += clients) {
          Json body{{"query", sentence(rng, 4)}, {"limit", 10}};
          auto s = Clock::now();
          auto res = client->Post("/api/v1/memories/recall", dump_json(body), "application/json");
          http_lat[static_cast<size_t>(c)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - s).count());
          if (!res || res->status != 200) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();

    // The same recalls in-process: same queries, same clients, no HTTP.
    std::vector<std::vector<double>> local_lat(static_cast<size_t>(clients));
    threads.clear();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        std::mt19937 rng(static_cast<unsigned>(c + 17));
        for (int i = c; i < recalls; i += clients) {
          RecallOptions options{.query = sentence(rng, 4), .limit = 10};
          auto s = Clock::now();
          app.query->recall(options);
          local_lat[static_cast<size_t>(c)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        }
      });
    }
    for (auto& t : threads) t.join();

    std::vector<double> http_all, local_all;
    for (auto& v : http_lat) http_all.insert(http_all.end(), v.begin(), v.end());
    for (auto& v : local_lat) local_all.insert(local_all.end(), v.begin(), v.end());
    double hp50 = percentile(http_all, 0.5), hp95 = percentile(http_all, 0.95);
    double lp50 = percentile(local_all, 0.5), lp95 = percentile(local_all, 0.95);
    std::printf("%10d %14.1f %12.2f %12.2f %14.2f %14.2f %10.2f\n", target, batch / write_s, hp50, hp95, lp50,
                lp95, lp50 > 0 ? hp50 / lp50 : 0.0);
    std::fflush(stdout);
  }
  if (failures) std::printf("failed requests: %d\n", failures.load());

  server.stop();
  serving.join();
  app.stop();
  standin.stop();
  if (own_dir) std::filesystem::remove_all(dir);
  return failures ? 1 : 0;
}

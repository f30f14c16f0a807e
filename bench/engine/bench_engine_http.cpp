// The engine with the model-service stand-in: recall over HTTP and in process, interleaved round by round
// for 1, 2, 4, 8 and 32 clients at 10,000 memories, every query unique so no embedding or answer is reused,
// and, where the vector copy is large enough to be scanned on several threads, over HTTP for 1 and 8 clients
// with every scan kept on one thread;
// writes with 8 clients at 10,000 and 100,000 memories; /health latency while the model service hangs; and
// writes and recalls with 1 and 8 clients in the container mode beside the embedded mode, both grown over
// HTTP to 1,000 memories (skipped, saying so, without the services scripts/test starts).
// Each figure is recalls (or writes) per second with p50, p95 and p99.
//
//   bench_engine_http [--memories 10000] [--write-sizes 10000,100000] [--clients 1,2,4,8,32] [--rounds 5]
//                     [--requests 200] [--container-memories 1000] [--roads http,process] [--dir PATH]
//
// The corpus is written straight into the store's file with random vectors before the engine starts (writing
// 100,000 memories over HTTP would take an hour); the stand-in embeds the queries.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/corpus.hpp"
#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "engine/engine.hpp"
#include "engine/http/server.hpp"
#include "engine/routes/routes.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "services/litevectors/vector_copy.hpp"
#include "services/query/query_service.hpp"
#include "support/nats_server.hpp"
#include "support/pg_database.hpp"
#include "support/raw_redis.hpp"
#include "tools/loomwright/standin.hpp"
#include "tools/qdrant/standin.hpp"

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

std::vector<int> parse_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  return out;
}

// Latencies and busy time gathered over several slices of one kind of request.
struct Tally {
  std::vector<double> latencies;
  double seconds = 0;
  int requests = 0;
  double per_second() const { return seconds > 0 ? requests / seconds : 0; }
  double p(double q) const { return bench::percentile(latencies, q); }
};

using Call = std::function<bool(httplib::Client*, std::mt19937&)>;

// `total` requests shared by `clients` threads, added to `tally`; failed calls are counted.
void run(int clients, int total, const Call& call, bool http,
         const std::function<std::unique_ptr<httplib::Client>()>& make_client, Tally& tally,
         std::atomic<int>& failures) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<int> next{0};
  static std::atomic<unsigned> seed{1};
  auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      auto client = http ? make_client() : nullptr;
      std::mt19937 rng(seed++);
      for (int i = next++; i < total; i = next++) {
        auto s = Clock::now();
        if (!call(client.get(), rng)) ++failures;
        latencies[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      }
    });
  for (auto& t : threads) t.join();
  tally.seconds += std::chrono::duration<double>(Clock::now() - started).count();
  tally.requests += total;
  for (auto& v : latencies) tally.latencies.insert(tally.latencies.end(), v.begin(), v.end());
}

// One engine on its own data folder, served over HTTP on a loopback port.
struct Served {
  std::shared_ptr<MnemixEngineSettings> settings;
  std::unique_ptr<engine::Engine> app;
  std::unique_ptr<engine::http::Dispatcher> dispatcher;
  std::unique_ptr<engine::http::HttpServer> server;
  std::thread serving;
  int port = 0;

  // `adjust` changes the settings before the engine is made (the container mode's services, say).
  Served(const std::filesystem::path& data, const std::string& model_url, int64_t corpus,
         const std::function<void(MnemixEngineSettings&)>& adjust = {}) {
    std::filesystem::create_directories(data);
    settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(data));
    settings->loomwright_base_url = model_url;
    if (adjust) adjust(*settings);
    // Writes caught by the paused model service give up after this long.
    settings->loomwright_request_timeout_seconds = 2;
    if (corpus > 0) {
      // The stores make their tables, then the corpus goes straight into the file.
      SqliteMemoryStore memories(settings);
      SqliteVectorStore vectors(settings);
      memories.connect();
      vectors.connect();
      std::mt19937_64 rng(20251216 + static_cast<uint64_t>(corpus));
      auto started = Clock::now();
      bench::load_corpus(settings->sqlite_db_path, vectors.memory_table(), corpus, rng);
      std::printf("  %lld memories written into the file in %.1f s\n", static_cast<long long>(corpus),
                  std::chrono::duration<double>(Clock::now() - started).count());
      memories.close();
      vectors.close();
    }
    app = std::make_unique<engine::Engine>(settings);
    app->start();
    dispatcher = std::make_unique<engine::http::Dispatcher>(engine::all_routes(*app), app->token.value);
    server = std::make_unique<engine::http::HttpServer>(*dispatcher);
    port = server->bind("127.0.0.1", 0);
    serving = std::thread([this] { server->serve(); });
    while (!server->running()) std::this_thread::yield();
  }
  ~Served() {
    server->stop();
    serving.join();
    app->stop();
  }
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(60, 0);
    c->set_default_headers({{"Authorization", "Bearer " + app->token.value}});
    return c;
  }
};

void print_row(const char* what, int clients, const Tally& t) {
  std::printf("%-18s %7d | %10.1f %8.2f %8.2f %8.2f\n", what, clients, t.per_second(), t.p(0.5), t.p(0.95),
              t.p(0.99));
}

// Whether many clients keep what eight reach: 32 clients over 8, when both were run.
void print_crowd_ratio(std::map<int, Tally>& over_http, std::map<int, Tally>& in_process) {
  if (!over_http.count(8) || !over_http.count(32) || over_http[8].per_second() <= 0) return;
  std::printf(
      "32 clients over 8: %.2fx the recalls/s over HTTP, %.2fx in process\n",
      over_http[32].per_second() / over_http[8].per_second(),
      in_process[8].per_second() > 0 ? in_process[32].per_second() / in_process[8].per_second() : 0.0);
}

// The container mode's services as scripts/test starts them: PostgreSQL with the template database, Redis
// and the nats-server program; the Qdrant stand-in runs in this process. Empty when one is missing.
std::string container_services_missing() {
  std::string missing;
  for (const char* name : {"MNEMIX_TEST_DATABASE_URL", "MNEMIX_TEST_REDIS_URL", "MNEMIX_TEST_NATS_SERVER"})
    if (mnemix::testing::service_env(name).empty())
      missing += std::string(missing.empty() ? "" : ", ") + name;
  return missing;
}

// Writes and recalls with 1 and 8 clients in the container mode (PostgreSQL, Qdrant, Redis, NATS) beside
// the embedded mode, both engines grown from empty to `corpus` memories by 8 writing clients first.
void container_lines(const std::filesystem::path& dir, const std::string& model_url, int corpus, int rounds,
                     int requests, const Call& write, const Call& recall_body, std::atomic<int>& failures) {
  std::printf("container mode beside the embedded mode at %d memories\n", corpus);
  if (std::string missing = container_services_missing(); !missing.empty()) {
    std::printf("  skipped: %s not set (scripts/bench engine starts the services)\n", missing.c_str());
    return;
  }
  std::fflush(stdout);
  auto database = mnemix::testing::PgDatabase::create();
  // The server's URL with the database of this run in its path.
  std::string database_url = mnemix::testing::service_env("MNEMIX_TEST_DATABASE_URL");
  database_url =
      database_url.substr(0, database_url.find('/', database_url.find("://") + 3)) + "/" + database->name();
  std::string redis_url = mnemix::testing::service_env("MNEMIX_TEST_REDIS_URL");
  redis_url = redis_url.substr(0, redis_url.rfind('/')) + "/14";  // a database number of its own
  mnemix::testing::RawRedis(redis_url).run({"FLUSHDB"});
  mnemix::testing::NatsServer nats(dir / "nats");
  qdrant_standin::QdrantStandin qdrant;
  qdrant.start(0);
  auto container = [&](MnemixEngineSettings& s) {
    s.backend = "docker";
    s.database_url = database_url;
    s.qdrant_url = qdrant.base_url();
    s.redis_url = redis_url;
    s.nats_url = nats.url();
  };
  const std::vector<std::pair<const char*, std::function<void(MnemixEngineSettings&)>>> modes = {
      {"embedded", {}}, {"container", container}};
  std::printf("%-18s %7s | %10s %8s %8s %8s\n", "", "clients", "per s", "p50 ms", "p95 ms", "p99 ms");
  for (const auto& [mode, adjust] : modes) {
    Served served(dir / (std::string("mode-") + mode), model_url, 0, adjust);
    auto make_client = [&] { return served.client(); };
    Tally grown;
    run(8, corpus, write, true, make_client, grown, failures);
    std::map<int, Tally> writes, recalls;
    for (int round = 0; round < rounds; ++round)
      for (int clients : {1, 8}) {
        run(clients, std::max(requests, clients * 4), write, true, make_client, writes[clients], failures);
        run(clients, std::max(requests, clients * 4), recall_body, true, make_client, recalls[clients],
            failures);
      }
    for (int clients : {1, 8}) print_row((std::string(mode) + " write").c_str(), clients, writes[clients]);
    for (int clients : {1, 8}) print_row((std::string(mode) + " recall").c_str(), clients, recalls[clients]);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int memories = 10000;
  std::vector<int> write_sizes = {10000, 100000};
  std::vector<int> client_counts = {1, 2, 4, 8, 32};
  int rounds = 5;
  int requests = 200;
  int container_memories = 1000;
  bool over_http_road = true, in_process_road = true;
  std::filesystem::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--memories")
      memories = std::atoi(argv[i + 1]);
    else if (a == "--write-sizes")
      write_sizes = parse_list(argv[i + 1]);
    else if (a == "--clients")
      client_counts = parse_list(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--requests")
      requests = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--dir")
      dir = argv[i + 1];
    else if (a == "--roads") {
      const std::string roads = argv[i + 1];
      over_http_road = roads.find("http") != std::string::npos;
      in_process_road = roads.find("process") != std::string::npos;
    } else if (a == "--container-memories")
      container_memories = std::max(0, std::atoi(argv[i + 1]));
  }
  bool own_dir = dir.empty();
  if (own_dir) dir = std::filesystem::temp_directory_path() / ("mnemix-bench-http-" + random_token_hex(4));
  std::filesystem::create_directories(dir);

  loomwright::LoomwrightStandin standin;
  standin.start(0);
  std::atomic<int> failures{0};
  std::atomic<int> counter{0};
  // Every query and every memory text carries a number of its own: nothing is answered from a cache.
  auto unique_query = [&](std::mt19937& rng) {
    return "question " + std::to_string(counter++) + ": " + sentence(rng, 4);
  };
  Call write = [&](httplib::Client* c, std::mt19937& rng) {
    int n = counter++;
    Json body{{"content", "note " + std::to_string(n) + ": " + sentence(rng, 12)},
              {"memory_type", kTypes[n % 7]},
              {"importance", 0.1 + 0.8 * ((n * 37) % 100) / 100.0}};
    auto res = c->Post("/api/v1/memories", dump_json(body), "application/json");
    return res && (res->status == 200 || res->status == 201);
  };

  std::printf("engine with the stand-in model service, data in %s, load average %.1f on %u cores\n",
              dir.c_str(), bench::load_average(), std::thread::hardware_concurrency());
  std::printf("recall at %d memories, limit 10, unique queries, %d interleaved rounds\n", memories, rounds);
  std::fflush(stdout);
  {
    Served served(dir / "recall", standin.base_url(), memories);
    auto make_client = [&] { return served.client(); };
    Call http_recall = [&](httplib::Client* c, std::mt19937& rng) {
      Json body{{"query", unique_query(rng)}, {"limit", 10}};
      auto res = c->Post("/api/v1/memories/recall", dump_json(body), "application/json");
      return res && res->status == 200;
    };
    Call direct_recall = [&](httplib::Client*, std::mt19937& rng) {
      try {
        served.app->query->recall({.query = unique_query(rng), .limit = 10});
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
    // Warm-up of both roads (the first recall loads the vector copy), then the rounds.
    Tally warm;
    run(4, 40, http_recall, true, make_client, warm, failures);
    run(4, 40, direct_recall, false, make_client, warm, failures);
    // The same over HTTP with every scan kept on one thread: what the reads' own parallelism gives, apart
    // from the scan's split over cores (which a lone client has to itself, and eight clients share).
    // Only worth running where the copy is large enough to be split.
    auto* vectors = static_cast<size_t>(memories) * litevectors::EMBED_DIMS >=
                            2 * litevectors::VectorCopy::PARALLEL_MIN_FLOATS
                        ? dynamic_cast<SqliteVectorStore*>(served.app->vector_store.get())
                        : nullptr;
    const std::vector<int> unsplit_counts = {1, 8};
    std::map<int, Tally> over_http, in_process, unsplit;
    Tally writes;
    // At least 25 recalls a client: in a shorter slice the start of the threads and the tail, where fewer
    // clients are left, weigh on many clients more than on few.
    auto slice = [&](int clients) { return std::max(requests, clients * 25); };
    for (int round = 0; round < rounds; ++round) {
      for (int clients : client_counts) {
        const int total = slice(clients);
        if (over_http_road) run(clients, total, http_recall, true, make_client, over_http[clients], failures);
        if (in_process_road)
          run(clients, total, direct_recall, false, make_client, in_process[clients], failures);
      }
      if (vectors && over_http_road) {
        vectors->set_scan_split_floats(std::numeric_limits<size_t>::max());
        for (int clients : unsplit_counts)
          run(clients, slice(clients), http_recall, true, make_client, unsplit[clients], failures);
        vectors->set_scan_split_floats(litevectors::VectorCopy::PARALLEL_MIN_FLOATS);
      }
      run(8, requests, write, true, make_client, writes, failures);
    }
    std::printf("%-18s %7s | %10s %8s %8s %8s\n", "", "clients", "per s", "p50 ms", "p95 ms", "p99 ms");
    if (over_http_road)
      for (int clients : client_counts) print_row("recall over HTTP", clients, over_http[clients]);
    if (in_process_road)
      for (int clients : client_counts) print_row("recall in process", clients, in_process[clients]);
    if (vectors && over_http_road)
      for (int clients : unsplit_counts) print_row("HTTP, 1-thread scan", clients, unsplit[clients]);
    print_row("write over HTTP", 8, writes);
    auto ratio = [](const char* what, const Tally& one, const Tally& eight) {
      if (one.per_second() > 0 && one.p(0.95) > 0)
        std::printf("8 clients over 1%s: %.2fx the recalls/s, p95 %.2fx\n", what,
                    eight.per_second() / one.per_second(), eight.p(0.95) / one.p(0.95));
    };
    ratio("", over_http[1], over_http[8]);
    ratio(" in process", in_process[1], in_process[8]);
    if (vectors && over_http_road) ratio(", scans on one thread", unsplit[1], unsplit[8]);
    print_crowd_ratio(over_http, in_process);

    // The model service hangs: 16 writes wait on it while the clients ask for /health.
    std::printf("/health while the model service hangs\n");
    for (int clients : client_counts) {
      // Longer than the engine's 2 s limit, short enough that the stand-in's own threads are free again soon.
      standin.set_delay(std::chrono::milliseconds(3000));
      std::vector<std::thread> hung;
      for (int i = 0; i < 16; ++i)
        hung.emplace_back([&, i] {
          auto c = served.client();
          std::mt19937 rng(static_cast<unsigned>(i));
          write(c.get(), rng);
        });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Tally h;
      std::atomic<int> ignored{0};
      run(
          clients, requests,
          [](httplib::Client* c, std::mt19937&) {
            auto res = c->Get("/health");
            return res && res->status == 200;
          },
          true, make_client, h, ignored);
      failures += ignored.load();
      standin.set_delay(std::chrono::milliseconds(0));
      for (auto& t : hung) t.join();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      print_row("health", clients, h);
    }
  }

  {
    Call http_recall = [&](httplib::Client* c, std::mt19937& rng) {
      Json body{{"query", unique_query(rng)}, {"limit", 10}};
      auto res = c->Post("/api/v1/memories/recall", dump_json(body), "application/json");
      return res && res->status == 200;
    };
    container_lines(dir, standin.base_url(), container_memories, rounds, requests, write, http_recall,
                    failures);
  }

  for (int size : write_sizes) {
    std::printf("writes with 8 clients at %d memories\n", size);
    std::fflush(stdout);
    Served served(dir / ("writes-" + std::to_string(size)), standin.base_url(), size);
    auto make_client = [&] { return served.client(); };
    Tally warm, writes;
    run(8, 16, write, true, make_client, warm, failures);
    for (int round = 0; round < rounds; ++round) run(8, requests, write, true, make_client, writes, failures);
    print_row("write over HTTP", 8, writes);
    std::fflush(stdout);
  }

  // The writes caught by the pause fail by design and are not counted.
  int unexpected = failures.load();
  if (unexpected > 0) std::printf("failed requests: %d\n", unexpected);
  standin.stop();
  if (own_dir) std::filesystem::remove_all(dir);
  return unexpected > 0 ? 1 : 0;
}

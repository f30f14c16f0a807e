// A rule-only (llm_call_limit 0) "cross" audit of 200 project + 200 global memories on stores of 10,000 and
// 100,000 memories with 768-wide vectors, timed beside the 400 bare find_similar calls (limit 8, threshold
// 0.8) of the same memories in the same run, so the audit's own cost over the pair search shows.
//
//   bench_audit [--sizes 10000,100000] [--iterations 5] [--dir <scratch folder>]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/corpus.hpp"
#include "common/crypto.hpp"
#include "common/isotime.hpp"
#include "common/sqlite.hpp"
#include "host/settings.hpp"
#include "services/audit/audit_service.hpp"
#include "services/embedder/loomwright_client.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"

namespace {

using namespace mnemix;
using Clock = std::chrono::steady_clock;

// The fixed project that the cross run audits; the first 200 memories of the corpus are written
// into it.
constexpr const char* PROJECT = "0be7c400-0000-4000-a000-0000000000b1";
// Memories on each side of the audit. The run must analyze 2 * SIDE = 400. The same number is the
// page size of the listings that gather those memories for the bare searches, and the smallest
// corpus that main accepts.
constexpr int64_t SIDE = 200;

// `count` memories with vectors, written in two transactions on a connection of its own. The newest 200 of
// the project and the newest 200 of the default project are what a cross run audits; the rest are older and
// spread over other projects.
void load_corpus(const std::filesystem::path& db_path, const std::string& vec_table, int64_t count,
                 std::mt19937_64& rng) {
  static const char* TYPES[] = {"decision", "error", "pattern", "entity", "preference", "context", "fact"};
  // The first word of each content cycles through these by i % 8. For example, i = 9 gives "deploy
  // benchmark memory 9 about component 9".
  static const char* WORDS[] = {"currently", "deploy", "cache", "retry", "login", "TODO:", "schema", "queue"};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const TimePoint now = now_utc();
  sql::Database db(db_path.string(), false);
  sql::load_sqlite_vec(db);
  std::vector<std::string> ids;
  {
    // Every memory row goes into this one transaction, committed after the loop; the vectors
    // follow in a transaction of their own.
    sql::WriteScope tx(db);
    // The 16 placeholders must match the columns of MEMORY_COLUMNS in the order bind_all passes
    // its values below.
    auto st = db.prepare(std::string("INSERT INTO memories (") + litestore::MEMORY_COLUMNS +
                         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (int64_t i = 0; i < count; ++i) {
      const std::string id = uuid4();
      std::string content = std::string(WORDS[i % 8]) + " benchmark memory " + std::to_string(i) +
                            " about component " + std::to_string(i % 97);
      // Every fortieth memory (i = 0, 40, 80, …) gets a 1200-character second line, so 10 of the
      // 400 audited memories carry long content.
      if (i % 40 == 0) content += "\n" + std::string(1200, 'x');
      const bool audited = i < 2 * SIDE;
      // Memories 0–199 go to PROJECT and 200–399 to the default project. Every later one gets a
      // fresh random project of its own.
      const std::string project = i < SIDE ? PROJECT : i < 2 * SIDE ? DEFAULT_PROJECT_ID : uuid4();
      // Audited memory i is i seconds old, so memory 399 is 399 s old. The others are 90 to 180
      // days old, since (1 + unit) lies in [1, 2) times 90 days in microseconds. The audited 400
      // are therefore the newest.
      const auto age = audited
                           ? std::chrono::microseconds(i * 1000000)
                           : std::chrono::microseconds(static_cast<int64_t>((1 + unit(rng)) * 90 * 86400e6));
      const std::string created = format_naive_utc(now - age);
      st.reset();
      // The fifth value is a random number in [0, 1] rounded to two decimals (0.4567 becomes
      // 0.46). The id is bound twice, and every third memory carries the tag list ["agent-stack"].
      st.bind_all(id, content, sha256_hex(content), TYPES[i % 7], std::round(unit(rng) * 100) / 100, "claude",
                  sql::Null{}, project, id, sql::Null{},
                  std::string(i % 3 == 0 ? R"(["agent-stack"])" : "[]"), created, created, sql::Null{},
                  int64_t{0}, int64_t{0});
      st.run();
      ids.push_back(id);
    }
    tx.commit();
  }
  // The ids are kept in insert order, and the same rng goes on to draw one random unit vector for
  // each of them.
  bench::write_random_vectors(db, vec_table, ids, rng);
}

// The median is the 0.5 quantile. Five samples give rank 2, the third smallest; four give rank
// 1.5, the mean of the second and third.
double median(std::vector<double> v) {
  return bench::percentile(std::move(v), 0.5);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void run_size(const std::filesystem::path& dir, int64_t count, int iterations) {
  // Each size gets a folder of its own, cleared first so that no store from an earlier run is
  // reopened.
  const auto data_dir = dir / ("corpus-" + std::to_string(count));
  std::filesystem::remove_all(data_dir);
  std::filesystem::create_directories(data_dir);
  auto settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(data_dir));
  auto memories = std::make_shared<SqliteMemoryStore>(settings);
  auto vectors = std::make_shared<SqliteVectorStore>(settings);
  // Both stores connect before load_corpus, which writes straight into the memories table and the
  // store's vector table on a connection of its own.
  memories->connect();
  vectors->connect();
  // The seed depends on the size, so each size's corpus is the same from run to run but differs
  // from the other size's.
  std::mt19937_64 rng(20261216 + static_cast<uint64_t>(count));
  const auto load_start = Clock::now();
  load_corpus(settings->sqlite_db_path, vectors->memory_table(), count, rng);
  std::fprintf(stderr, "loaded %lld memories in %.1f s\n", static_cast<long long>(count),
               ms_since(load_start) / 1000);

  auto model = std::make_shared<LoomwrightClient>(std::make_shared<MnemixEngineSettings>());
  std::vector<double> run_ms, search_ms;
  int64_t analyzed = 0;
  size_t findings = 0;
  // Runs iterations + 1 rounds; the first is dropped below.
  for (int i = 0; i < iterations + 1; ++i) {
    // A new AuditService for each round, so no round starts from state another left behind.
    AuditService audit(memories, vectors, model, AuditOptions{.llm_call_limit = 0});
    auto start = Clock::now();
    AuditResponse response = audit.run({.scope = "cross", .project_id = PROJECT});
    const double r = ms_since(start);
    // The counts printed are those of the last round.
    analyzed = response.memories_analyzed;
    findings = response.findings.size();

    // The same 400 memories the audit covers, gathered as 200 from PROJECT plus 200 global, then
    // searched one by one with their results thrown away: only the time counts.
    std::vector<StoredMemoryRecord> all =
        memories->list_memories({.project_id = PROJECT, .page_size = SIDE}).records;
    auto global = memories->list_memories({.global_only = true, .page_size = SIDE}).records;
    all.insert(all.end(), global.begin(), global.end());
    start = Clock::now();
    for (const auto& m : all) vectors->find_similar({.memory_id = m.id, .limit = 8, .threshold = 0.8});
    const double s = ms_since(start);
    if (i > 0) {  // the first round warms the caches
      run_ms.push_back(r);
      search_ms.push_back(s);
    }
  }
  // If the audit did not cover exactly 400 memories, the ratio would compare unlike work, so the
  // run stops and main exits with 1.
  if (analyzed != 2 * SIDE) throw std::runtime_error("the run did not audit 400 memories");
  // The ratio is taken of the medians; for example, a 120 ms audit against 60 ms of searches
  // prints 2.00.
  std::printf("%10lld %10lld %9zu %14.1f %16.1f %8.2f\n", static_cast<long long>(count),
              static_cast<long long>(analyzed), findings, median(run_ms), median(search_ms),
              median(run_ms) / median(search_ms));
  memories->close();
  vectors->close();
  // The per-size folder is deleted, but a folder passed with --dir stays.
  std::filesystem::remove_all(data_dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes{10000, 100000};
  int iterations = 5;
  std::filesystem::path dir;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // A flag that comes last with no value falls through to the usage message and exit code 2.
      if (arg == "--sizes" && i + 1 < argc) {
        sizes.clear();
        std::string text = argv[++i];
        // Splits the list on commas: "10000,100000" gives 10000, then 100000. A trailing comma
        // hands std::stoll an empty string, which throws and ends with exit code 1.
        for (size_t pos = 0; pos <= text.size();) {
          size_t comma = text.find(',', pos);
          long long n =
              std::stoll(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
          // Smaller corpora could not hold the 400 memories the run must audit.
          if (n < 2 * SIDE) throw std::invalid_argument("each size must be at least 400");
          sizes.push_back(n);
          if (comma == std::string::npos) break;
          pos = comma + 1;
        }
      } else if (arg == "--iterations" && i + 1 < argc) {
        // A value that is not a number makes atoi return 0, which is raised to 1 round.
        iterations = std::max(1, std::atoi(argv[++i]));
      } else if (arg == "--dir" && i + 1 < argc) {
        dir = argv[++i];
      } else {
        std::fprintf(stderr, "usage: %s [--sizes 10000,100000] [--iterations 5] [--dir <folder>]\n", argv[0]);
        return 2;
      }
    }
    bool own_dir = false;
    if (dir.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "mnemix-bench-audit-XXXXXX").string();
      // mkdtemp replaces XXXXXX with a unique suffix and creates the folder. own_dir makes sure
      // only a folder made here is removed at the end.
      if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a scratch folder");
      dir = tmpl;
      own_dir = true;
    }
    std::printf(
        "rule-only cross audit of 200 + 200 memories vs their 400 bare find_similar calls, %d runs, "
        "medians in ms\n",
        iterations);
    std::printf("%10s %10s %9s %14s %16s %8s\n", "memories", "audited", "findings", "audit run",
                "400 searches", "ratio");
    for (int64_t n : sizes) run_size(dir, n, iterations);
    if (own_dir) std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_audit: %s\n", e.what());
    return 1;
  }
  return 0;
}

// A rule-only (llm_call_limit 0) audit of one memory of "- item\n" lines at 100, 200, 400 and 800 KB, with a
// skill and a configuration file beside it, so the growth of the audit's time with a memory's size shows:
// about twice the time for twice the size.
//
//   bench_audit_memory_size [--sizes 100,200,400,800] [--iterations 5] [--dir <scratch folder>]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/corpus.hpp"
#include "common/crypto.hpp"
#include "host/settings.hpp"
#include "services/audit/audit_service.hpp"
#include "services/embedder/loomwright_client.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"

namespace {

using namespace mnemix;
using Clock = std::chrono::steady_clock;

// Returns the median time in ms of the measured rounds for a memory of `kilobytes` KB.
double run_size(const std::filesystem::path& dir, int64_t kilobytes, int iterations) {
  const auto data_dir = dir / ("memory-" + std::to_string(kilobytes) + "k");
  std::filesystem::remove_all(data_dir);
  std::filesystem::create_directories(data_dir);
  auto settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(data_dir));
  auto memories = std::make_shared<SqliteMemoryStore>(settings);
  auto vectors = std::make_shared<SqliteVectorStore>(settings);
  memories->connect();
  vectors->connect();

  StoredMemoryRecord m;
  m.id = uuid4();
  while (m.content.size() < static_cast<size_t>(kilobytes) * 1024) m.content += "- item\n";
  // The hash is taken of the final content, after the loop.
  m.content_hash = sha256_hex(m.content);
  m.memory_type = "context";
  m.source_agent = "bench";
  m.project_id = DEFAULT_PROJECT_ID;
  m.created_at = m.updated_at = "2026-01-01T00:00:00Z";
  // The store is connected above, so the insert lands in its tables before the first audit.
  memories->insert_memory(m);

  // A skill and a configuration file that share the memory's words, so its tokens and preferences are read
  // too (the model is never asked: the budget is 0).
  const std::vector<SkillEntry> skills = {{"lists", "Use item lists instead of tables"}};
  const std::vector<ConfigEntry> config = {{"rules.md", "Keep each item list short"}};
  auto model = std::make_shared<LoomwrightClient>(std::make_shared<MnemixEngineSettings>());
  std::vector<double> run_ms;
  // iterations + 1 rounds, each with a new AuditService; the first round's time is dropped.
  for (int i = 0; i < iterations + 1; ++i) {
    AuditService audit(memories, vectors, model, AuditOptions{.llm_call_limit = 0});
    const auto start = Clock::now();
    AuditResponse response = audit.run({.scope = "global", .skills = skills, .config_files = config});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Every round must analyze exactly the one memory written above, or the times would not
    // measure its size.
    if (response.memories_analyzed != 1) throw std::runtime_error("the run did not audit the memory");
    if (i > 0) run_ms.push_back(ms);  // the first round warms the caches
  }
  memories->close();
  vectors->close();
  std::filesystem::remove_all(data_dir);
  // The median of the kept rounds, by linear interpolation.
  return bench::percentile(std::move(run_ms), 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes{100, 200, 400, 800};
  int iterations = 5;
  std::filesystem::path dir;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--sizes" && i + 1 < argc) {
        sizes.clear();
        std::string text = argv[++i];
        for (size_t pos = 0; pos <= text.size();) {
          size_t comma = text.find(',', pos);
          // When no comma is left, comma - pos is huge, and substr clamps it to the end of the
          // text, so the last number is read whole.
          int64_t n = std::stoll(text.substr(pos, comma - pos));
          // Zero or negative sizes are rejected, and the exception ends the program with exit code
          // 1.
          if (n < 1) throw std::invalid_argument("each size must be at least 1 KB");
          sizes.push_back(n);
          if (comma == std::string::npos) break;
          pos = comma + 1;
        }
      } else if (arg == "--iterations" && i + 1 < argc) {
        iterations = std::max(1, std::atoi(argv[++i]));
      } else if (arg == "--dir" && i + 1 < argc) {
        dir = argv[++i];
      } else {
        std::fprintf(stderr, "usage: %s [--sizes 100,200,400,800] [--iterations 5] [--dir <folder>]\n",
                     argv[0]);
        return 2;
      }
    }
    bool own_dir = false;
    if (dir.empty()) {
      // mkdtemp makes a unique folder from the template; only such a folder is removed at the end.
      std::string tmpl = (std::filesystem::temp_directory_path() / "mnemix-bench-audit-size-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a scratch folder");
      dir = tmpl;
      own_dir = true;
    }
    std::printf("rule-only audit of one memory of \"- item\" lines, %d runs, medians\n", iterations);
    std::printf("%10s %12s %14s\n", "KB", "audit ms", "ms per 100 KB");
    for (int64_t kb : sizes) {
      // The second column divides by kb: 50 ms at 200 KB prints 25.00. A column that stays level
      // across sizes means the time grows in step with the size.
      const double ms = run_size(dir, kb, iterations);
      std::printf("%10lld %12.1f %14.2f\n", static_cast<long long>(kb), ms,
                  ms * 100.0 / static_cast<double>(kb));
      // Each row is printed as soon as its size is done, even when stdout is a pipe or a file and
      // so fully buffered.
      std::fflush(stdout);
    }
    if (own_dir) std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_audit_memory_size: %s\n", e.what());
    return 1;
  }
  return 0;
}

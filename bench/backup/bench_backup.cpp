// bench_backup [--sizes 10000,100000] [--dir PATH] [--only read,export,sealed,copy,insert,import,...]
//
// For each corpus size: a temporary engine database with that many memories (768-wide vectors), some
// projects and audit runs. Then, each in a child process of its own so that its peak resident memory is its
// own: a bare read of the records and vectors through the stores, export (plain, sealed), the online copy of
// the database, a bare batched insert of the same records and vectors into an empty engine, and import
// (into an empty engine, into the same engine, dry run). Prints seconds, memories/s, MB/s of archive,
// archive size and peak resident memory, and the load average when each step ended. --only runs the named
// steps (import, import-sealed, import-same, dry) and the exports they read.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/corpus.hpp"
#include "common/crypto.hpp"
#include "common/sqlite.hpp"
#include "host/settings.hpp"
#include "services/backup/backup_service.hpp"
#include "services/bootbackup/bootbackup.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"

namespace fs = std::filesystem;
using namespace mnemix;
using Clock = std::chrono::steady_clock;

namespace {

// The width of the random vectors written by build_corpus.
constexpr int WIDTH = 768;

// Settings, both stores and a BackupService opened on one folder. Each step builds its own inside
// its child process, so nothing opened in the parent is shared.
struct Stores {
  SettingsPtr settings;
  std::shared_ptr<SqliteMemoryStore> memories;
  std::shared_ptr<SqliteVectorStore> vectors;
  std::unique_ptr<backup::BackupService> service;
  explicit Stores(const fs::path& dir) {
    settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir));
    // The database file is always dir/mnemix.db. The online copy step reads source / "mnemix.db",
    // so the two names must agree.
    settings->sqlite_db_path = dir / "mnemix.db";
    fs::create_directories(dir);
    memories = std::make_shared<SqliteMemoryStore>(settings);
    vectors = std::make_shared<SqliteVectorStore>(settings);
    memories->connect();
    vectors->connect();
    // The backup service's temp folder is derived from the same folder, so each engine keeps its
    // scratch files beside its database.
    service = std::make_unique<backup::BackupService>(
        memories, vectors, backup::BackupServiceOptions{.temp_dir = backup::backup_temp_dir(dir)});
  }
};

void build_corpus(const fs::path& dir, int64_t size) {
  // Opening the stores first has them connected before the second connection below inserts into
  // their tables. s stays open until loading ends.
  Stores s(dir);
  sql::Database loader(s.settings->sqlite_db_path.string());
  sql::load_sqlite_vec(loader);
  // A fixed seed, so every run with the same size writes the same vectors.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  // Every row of the corpus goes into one transaction, committed at the end.
  loader.exec("BEGIN");
  // Projects grow with the size: 10000 memories give 15 projects, and 100000 give 105.
  const int64_t projects = 5 + size / 1000;
  for (int64_t p = 0; p < projects; ++p)
    loader.execute(
        "INSERT INTO projects (id, name, path, created_at) VALUES (?, ?, ?, '2025-01-01T00:00:00.000000')",
        "project-" + std::to_string(p), "Project " + std::to_string(p), "/src/p" + std::to_string(p));
  auto memory = loader.prepare(
      "INSERT INTO memories (id, content, content_hash, memory_type, source_agent, project_id, tags, "
      "created_at, updated_at, is_archived) VALUES (?, ?, ?, 'fact', 'bench', ?, '[\"bench\"]', ?, ?, 0)");
  auto vector = loader.prepare("INSERT INTO " + s.vectors->memory_table() + "(id, embedding) VALUES (?, ?)");
  for (int64_t i = 0; i < size; ++i) {
    std::string id = uuid4();
    std::string content =
        "Memory " + std::to_string(i) + ": the build uses ninja and ccache; tests run with ctest.";
    char when[40];
    // Spreads created times over months, days and hours. For example, i = 13 gives
    // "2025-02-14T13:00:00.000000".
    std::snprintf(when, sizeof when, "2025-%02lld-%02lldT%02lld:00:00.000000",
                  static_cast<long long>(1 + i % 12), static_cast<long long>(1 + i % 28),
                  static_cast<long long>(i % 24));
    memory.reset();
    // Memories go round-robin over the projects inserted above.
    memory.bind_all(id, content, sha256_hex(content), "project-" + std::to_string(i % projects), when, when);
    memory.run();
    Embedding v(WIDTH);
    double norm = 0;
    for (auto& x : v) {
      x = normal(rng);
      norm += x * x;
    }
    // Divides by the length so each vector has unit norm.
    for (auto& x : v) x /= std::sqrt(norm);
    vector.reset();
    vector.bind(1, id).bind(2, sql::Blob{litevectors::pack_vector(v)});
    vector.run();
  }
  // Fifty audit runs with one finding each, so the backup also has audit history to carry.
  for (int r = 0; r < 50; ++r)
    loader.execute(
        "INSERT INTO audit_runs (id, scope, project_id, findings, memories_analyzed, suppressed_count, "
        "run_at) VALUES (?, 'project', 'project-0', '[{\"category\": \"gap\"}]', 10, 0, "
        "'2025-06-01T00:00:00.000000')",
        "run-" + std::to_string(r));
  loader.exec("COMMIT");
}

struct Figures {
  double seconds = 0;
  long peak_kb = 0;
  bool ok = false;
};

// Runs `work` in a child process; its time and peak resident memory.
Figures in_child(const std::function<void()>& work) {
  // Pending output is written before fork, so the child does not start with a copy of the parent's
  // buffer.
  std::fflush(stdout);
  auto started = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      work();
      ::_exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "  failed: %s\n", e.what());
      ::_exit(1);
    }
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  f.peak_kb = usage.ru_maxrss;
  // The step counts as ok only on a normal exit with status 0. A thrown exception (status 1) or a
  // signal both report FAILED.
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

void report(const char* what, const Figures& f, int64_t memories, uint64_t archive_bytes) {
  // Rates are per wall second of the child. For example, 100000 memories in 4 s print 25000
  // memories/s, and a 200e6-byte archive in that time prints 50.0 MB/s.
  std::printf("  %-28s %8.2f s  %9.0f memories/s", what, f.seconds, memories / f.seconds);
  // Steps without an archive pass 0 and get blank columns of the same width, keeping the table
  // aligned.
  if (archive_bytes)
    std::printf("  %7.1f MB/s  archive %7.1f MB", archive_bytes / 1e6 / f.seconds, archive_bytes / 1e6);
  else
    std::printf("  %7s       %15s", "", "");
  std::printf("  peak %7.1f MB  load %4.1f%s\n", f.peak_kb / 1024.0, bench::load_average(),
              f.ok ? "" : "  (FAILED)");
}

// Step names from --only, taken as given: unknown names are never checked.
std::set<std::string> g_only;  // empty: every step
bool wanted(const std::string& step) {
  if (g_only.empty() || g_only.count(step)) return true;
  // Imports read the archives that the exports write, so asking for an import also runs the export
  // it needs. For example, --only dry runs export, then dry.
  if (step == "export") return g_only.count("import") || g_only.count("import-same") || g_only.count("dry");
  return step == "sealed" && g_only.count("import-sealed");
}

void run(const fs::path& root, int64_t size) {
  // The whole root folder, a --dir one included, is deleted before each size and again after it.
  fs::remove_all(root);
  const fs::path source = root / "source";
  auto built = Clock::now();
  // The corpus is built in the parent, outside any timed child.
  build_corpus(source, size);
  std::printf("corpus of %lld memories (768-wide vectors) built in %.1f s; load average %.1f on %u cores\n",
              static_cast<long long>(size), std::chrono::duration<double>(Clock::now() - built).count(),
              bench::load_average(), std::thread::hardware_concurrency());
  // The exports write these paths, and the import steps later read them.
  const fs::path plain = root / "plain.tar.gz", sealed = root / "sealed.mnemixpack";

  if (wanted("read"))
    report("bare read through the stores", in_child([&] {
             Stores s(source);
             // As the export reads them: the vectors of 256 memories at a time.
             int64_t n = 0;
             std::vector<std::string> group;
             // Counts only the memories whose vector is found, then empties the group for the next
             // 256.
             auto lookup = [&] {
               for (const auto& v : s.vectors->get_memory_embeddings(group)) n += v ? 1 : 0;
               group.clear();
             };
             auto seq = s.memories->iter_memories({});
             while (auto r = seq->next()) {
               group.push_back(r->id);
               if (group.size() == 256) lookup();
             }
             // The last group is shorter than 256 unless the size is a multiple of 256.
             lookup();
             // Every memory must have its vector, or the child fails with exit code 1.
             if (n != size) throw std::runtime_error("read " + std::to_string(n) + " vectors");
           }),
           size, 0);
  if (wanted("export")) {
    Figures f = in_child([&] {
      Stores s(source);
      std::ofstream out(plain, std::ios::binary);
      s.service->export_archive(out, {}, {.mnemix_version = "bench"});
    });
    // A failed export may leave no file, in which case the size is shown as 0 with blank archive
    // columns.
    report("export, plain", f, size, fs::exists(plain) ? fs::file_size(plain) : 0);
  }
  if (wanted("sealed")) {
    Figures f = in_child([&] {
      Stores s(source);
      std::ofstream out(sealed, std::ios::binary);
      s.service->export_archive(out, {}, {.mnemix_version = "bench", .passphrase = "bench passphrase"});
    });
    report("export, sealed", f, size, fs::exists(sealed) ? fs::file_size(sealed) : 0);
  }
  if (wanted("copy"))
    report("online copy of the database", in_child([&] {
             // A copy of the live database file into root/copies, timed on its own.
             bootbackup::daily_backup(source / "mnemix.db", {.name = "bench", .directory = root / "copies"});
           }),
           size, 0);
  if (wanted("insert"))
    report("bare batched insert", in_child([&] {
             Stores from(source);
             Stores to(root / "bare-insert");
             // The memory rows go through import_backup_rows with a callback that writes each
             // record read from the source.
             to.memories->import_backup_rows([&](BackupRowWriter& w) {
               auto seq = from.memories->iter_memories({});
               while (auto r = seq->next()) w.insert_memory(*r);
             });
             std::vector<MemoryEmbeddingUpsert> batch;
             auto seq = from.memories->iter_memories({});
             while (auto r = seq->next()) {
               // One vector lookup per memory; the result is dereferenced without a check.
               batch.push_back({.memory_id = r->id, .vector = *from.vectors->get_memory_embedding(r->id)});
               if (batch.size() == 256) {
                 to.vectors->upsert_memory_embeddings(batch);
                 batch.clear();
               }
             }
             // Writes the last partial batch.
             to.vectors->upsert_memory_embeddings(batch);
           }),
           size, 0);
  // Each import runs in a child of its own against the folder given. The archive's inserted and
  // skipped memories must add up to the corpus size.
  auto import_into = [&](const fs::path& dir, const fs::path& archive, backup::ImportMode mode,
                         std::optional<std::string> passphrase = std::nullopt) {
    return in_child([&] {
      Stores s(dir);
      std::ifstream in(archive, std::ios::binary);
      auto r = s.service->import_archive(in, {.mode = mode, .passphrase = passphrase});
      if (r.inserted_memories + r.skipped_memories != size) throw std::runtime_error("counts do not add up");
    });
  };
  if (wanted("import"))
    report("import into an empty engine", import_into(root / "empty", plain, backup::ImportMode::APPLY), size,
           fs::file_size(plain));
  if (wanted("import-sealed"))
    report("import, sealed, empty engine",
           import_into(root / "empty-sealed", sealed, backup::ImportMode::APPLY, "bench passphrase"), size,
           fs::file_size(sealed));
  // Imports into the source engine itself, so every memory of the archive is already there.
  if (wanted("import-same"))
    report("import into the same engine", import_into(source, plain, backup::ImportMode::APPLY), size,
           fs::file_size(plain));
  if (wanted("dry"))
    report("dry run into an empty engine", import_into(root / "dry", plain, backup::ImportMode::DRY_RUN),
           size, fs::file_size(plain));
  std::printf("\n");
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes = {10000, 100000};
  // The default root holds the process id, so runs started at the same time do not share a folder.
  fs::path dir = fs::temp_directory_path() / ("bench_backup-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::string list = argv[++i];
      // An empty --sizes list leaves no sizes, and nothing runs.
      for (size_t start = 0; start < list.size();) {
        size_t comma = list.find(',', start);
        sizes.push_back(std::stoll(list.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      std::string list = argv[++i];
      // Splits the step names on commas into g_only.
      for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        g_only.insert(list.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--sizes 10000,100000] [--dir PATH] [--only STEP,...]\n", argv[0]);
      return 2;
    }
  }
  try {
    // Any exception from building, or from a missing archive's file size, ends the program with
    // exit code 1.
    for (int64_t size : sizes) run(dir, size);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_backup: %s\n", e.what());
    return 1;
  }
  return 0;
}

#pragma once
// Export of the corpus (memories with their vectors, projects, audit runs) to one archive, optionally sealed
// with a passphrase, and its import without duplicating what the stores hold.
//
// Both directions keep memory bounded: members are staged in private temporary files, the archive and the
// envelope are streamed. The export hands its output the first byte only after every store read succeeded;
// the import checks everything before its first write and writes atomically: on a failure the stores are left
// as they were. These operations log nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "common/json_text.hpp"
#include "contracts/memory_store.hpp"
#include "contracts/vector_store.hpp"
#include "host/records.hpp"
#include "services/backup/archive.hpp"
#include "services/backup/backup_error.hpp"
#include "services/backup/envelope.hpp"

namespace mnemix::backup {

inline constexpr int64_t BACKUP_SCHEMA_VERSION = 1;
inline constexpr const char* MAX_ARCHIVE_ENV = "MNEMIX_BACKUP_MAX_ARCHIVE_BYTES";
inline constexpr uint64_t DEFAULT_MAX_ARCHIVE_BYTES = uint64_t{4} << 30;
// Members may expand to this many times the archive's size, and always to the floor.
inline constexpr uint64_t EXPANSION_FACTOR = 32;
inline constexpr uint64_t EXPANSION_FLOOR = uint64_t{64} << 20;
inline constexpr size_t MAX_LINE_BYTES = size_t{64} << 20;
inline constexpr size_t MAX_ERROR_TEXTS = 1000;

// The archive size limit from MNEMIX_BACKUP_MAX_ARCHIVE_BYTES (a positive integer), else the default.
uint64_t max_archive_bytes_from_env(const EnvMap* env = nullptr);

struct EncryptionConfig {
  std::string algorithm = "AES-256-GCM";
  std::string kdf = "PBKDF2-HMAC-SHA256";
  int64_t iterations = PBKDF2_ITERATIONS;
  Json to_json() const;
};

struct ExportCounts {
  int64_t memories = 0;
  int64_t projects = 0;
  int64_t audit_runs = 0;
  int64_t vectors = 0;
  Json to_json() const;  // {"memories", "projects", "audit_runs", "vectors"}
};

struct ExportResult {
  std::string archive_sha256;  // of exactly the bytes the output received
  uint64_t bytes_written = 0;
  ExportCounts counts;
  // The memories, projects and audit runs of the scope left out because their stored rows cannot be read
  // (the store's log names each); the archive does not record them.
  int64_t unreadable_memories = 0;
  int64_t unreadable_projects = 0;
  int64_t unreadable_audit_runs = 0;
  // {"archive_sha256", "bytes_written", "counts", "unreadable_memories", "unreadable_projects",
  // "unreadable_audit_runs"}
  Json to_json() const;
};

struct ExportOptions {
  std::string mnemix_version;
  std::optional<EncryptionConfig> encryption;  // only recorded in the manifest
  std::string postgres_version = "unknown";
  std::string exporter = "cli";
  std::optional<std::string> passphrase;  // present and non-empty: the archive is sealed
};

enum class ImportMode { DRY_RUN, APPLY };
enum class ConflictPolicy { SKIP_BY_HASH };

struct ImportResult {
  ImportMode mode = ImportMode::APPLY;
  int64_t inserted_memories = 0, inserted_projects = 0, inserted_audit_runs = 0, inserted_vectors = 0;
  int64_t skipped_memories = 0, skipped_projects = 0, skipped_audit_runs = 0;
  std::vector<std::string> errors;  // at most MAX_ERROR_TEXTS
  int64_t errors_omitted = 0;       // the parse errors beyond them
  // {"mode": "dry_run" | "apply", "inserted", "skipped", "errors", "errors_omitted"}
  Json to_json() const;
  bool wrote_anything() const;
};

struct ImportOptions {
  ImportMode mode = ImportMode::APPLY;
  ConflictPolicy conflict_policy = ConflictPolicy::SKIP_BY_HASH;
  std::optional<std::string> passphrase;
};

struct BackupServiceOptions {
  std::filesystem::path temp_dir;  // backup_temp_dir(data directory)
  uint64_t max_archive_bytes = DEFAULT_MAX_ARCHIVE_BYTES;
  // Vectors read per lookup and written per vector-store transaction: at 1,024 an import of 10,000 768-wide
  // vectors spends a fifth less in its writes than at 256, for about 8 MB more in hand.
  size_t vector_batch = 1024;
  // For crash tests: called after each batch of an import's vector writes with how many it wrote so far,
  // and once its rows are committed, before its journal is removed.
  std::function<void(int64_t)> after_vector_batch;
  std::function<void()> after_rows_committed;
};

// What the start-up clearing of the temporary folder did.
struct TempDirRecovery {
  int64_t imports_undone = 0;    // imports cut off before their rows were committed: their vectors put back
  int64_t imports_finished = 0;  // journals of imports whose rows had been committed: nothing to undo
  size_t files_removed = 0;      // other leftovers of cut-off exports and imports
  std::vector<std::string> failures;  // journals that could not be undone, kept for the next start
};

class BackupService {
 public:
  // The vector store may be null: then no vector is exported or imported.
  BackupService(std::shared_ptr<BackupStore> store, std::shared_ptr<VectorBackupStore> vector_store,
                BackupServiceOptions options);

  // Writes the archive of the scope to `output`; nothing reaches it when a store read fails.
  ExportResult export_archive(std::ostream& output, const ExportScope& scope, const ExportOptions& options);
  // Restores the archive read from `source`.
  ImportResult import_archive(std::istream& source, const ImportOptions& options);
  // As import_archive, with the archive already in a file.
  ImportResult import_archive_file(const std::filesystem::path& source, const ImportOptions& options);

  // Undoes the vector writes of imports that a crash cut off, from their journals, then empties the temporary
  // folder (a journal whose undo fails stays for the next start). For the engine's start, before any export
  // or import runs.
  TempDirRecovery recover_temp_dir();

  const BackupServiceOptions& options() const { return options_; }

  // The journals of imports that failed and whose undo failed as well (or whose journal stayed): each
  // import that writes puts them back first, so that it cannot write over what they hold.
  struct PendingUndos;

 private:
  enum class Settled { NOTHING, FINISHED, UNDONE };
  // Judges a journal left behind and acts on it: the import's rows were committed (its vectors stay) or
  // not (its vector writes are put back); then the journal and the id the rows recorded go.
  Settled settle_journal(const std::filesystem::path& path);

  std::shared_ptr<BackupStore> store_;
  std::shared_ptr<VectorBackupStore> vector_store_;
  BackupServiceOptions options_;
  std::shared_ptr<PendingUndos> pending_;
};

}  // namespace mnemix::backup

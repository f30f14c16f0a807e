#pragma once
// The launch backup: at most once per local calendar day a consistent copy of the engine database goes into
// the folder that KITEFOLD_DB_BACKUPS names, as "<name>-YYYY-MM-DD.db", written under a ".partial" name and
// then moved into place; only the newest copies stay. Plain blocking code on the caller's thread, through
// SQLite connections of its own; it logs nothing.
//
// Every copy holds every memory: folders are created 0700 and copies 0600, whatever the umask.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/env.hpp"

namespace mnemix::bootbackup {

inline constexpr const char* ENV = "KITEFOLD_DB_BACKUPS";
inline constexpr int DEFAULT_KEEP = 7;
// How long a copy that SQLite answers with busy or locked is tried again.
inline constexpr std::chrono::milliseconds BUSY_RETRY{5000};

struct BackupResult {
  bool created = false;
  std::filesystem::path target;          // today's copy, new or found
  std::vector<std::string> pruned = {};  // file names removed (or found gone), newest first
};

// A calendar date given by the caller instead of the clock.
struct Date {
  int year = 0;
  unsigned month = 0, day = 0;
};

// The folder KITEFOLD_DB_BACKUPS names (trimmed, not expanded or created), or none when it is blank.
std::optional<std::filesystem::path> backup_dir(const EnvMap* env = nullptr);

// The names in `directory` that are backups of `name` ("<name>-dddd-dd-dd.db", the name taken literally and
// the digits ASCII), newest first. A missing folder has none.
std::vector<std::string> list_backups(const std::filesystem::path& directory, const std::string& name);

struct DailyBackupOptions {
  std::string name;                        // required
  std::filesystem::path directory;         // required
  int keep = DEFAULT_KEEP;                 // a negative count is std::invalid_argument
  std::optional<Date> now = std::nullopt;  // default: today's local date
};

// Copies the database unless today's copy exists, then prunes to the newest `keep`.
BackupResult daily_backup(const std::filesystem::path& db_path, const DailyBackupOptions& options);

struct BootBackupOptions {
  const EnvMap* env = nullptr;
  std::optional<Date> now = std::nullopt;
};

// The engine's launch backup ("mnemix", keep 7) of the database file; none when no folder is configured or
// `db_path` is not a regular file or is empty (no database yet).
std::optional<BackupResult> bootbackup(const std::filesystem::path& db_path,
                                       const BootBackupOptions& options = {});

// The URI that opens `path` read-only: "file:" and the absolute path percent-encoded, then "?mode=ro".
std::string read_only_uri(const std::filesystem::path& path);

}  // namespace mnemix::bootbackup

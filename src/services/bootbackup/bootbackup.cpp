/*
 * Makes the launch backup of the engine database. bootbackup finds the folder from the environment
 * and skips a missing or empty database file. daily_backup names today's copy and, when no file is
 * there yet, has copy_database fill a ".partial" file that is renamed into place only after the
 * copy succeeded. It then lists the dated copies of the same name newest first and removes every
 * one past `keep`. copy_database reads the source through a read-only URI and uses SQLite's online
 * backup API, so the source stays readable while it is copied.
 */
#include "services/bootbackup/bootbackup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "common/fs.hpp"
#include "common/sqlite.hpp"
#include "common/url.hpp"

namespace mnemix::bootbackup {
namespace fs = std::filesystem;

namespace {

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// "<name>-dddd-dd-dd.db" with the name compared byte for byte.
bool is_backup_of(const std::string& file, const std::string& name) {
  // Each '0' in the pattern stands for one ASCII digit and every other character must match
  // exactly, so "mnemix-1234-56-78.db" is accepted: the digits are not checked as a date.
  const std::string_view tail = "-0000-00-00.db";
  // The length test comes first, so the loop below never indexes past the end of `file`.
  if (file.size() != name.size() + tail.size() || file.compare(0, name.size(), name) != 0) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = file[name.size() + i];
    if (tail[i] == '0' ? !is_ascii_digit(c) : c != tail[i]) return false;
  }
  return true;
}

// The parts are zero-padded to a fixed width, so comparing two names as plain strings orders them
// by date; list_backups' newest-first sort relies on this.
std::string date_text(const std::optional<Date>& now) {
  Date d;
  if (now) {
    d = *now;
  } else {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    d = {local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday)};
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, d.month, d.day);
  return buf;
}

// Without a handle there is no connection message to read, so the text falls back to the one
// SQLite keeps for the result code.
void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK)
    throw sql::SqliteError(rc, std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// Owns one handle, so every throw in copy_database closes whatever was opened; close() resets the
// pointer, which makes a second close do nothing.
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { close(); }
  void close() {
    if (db) sqlite3_close_v2(db);
    db = nullptr;
  }
};

// One online backup of every page in a single step, tried again while SQLite answers busy or locked.
void copy_database(const fs::path& source, const fs::path& partial) {
  sql::initialize_library();
  Connection src, dst;
  // fs::canonical throws when the source does not exist, before any file is created.
  std::string uri = read_only_uri(fs::canonical(source));
  check(src.db, sqlite3_open_v2(uri.c_str(), &src.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
        "cannot open the database");
  // The busy timeout lets the read side wait for a writer's lock instead of failing at once.
  sqlite3_busy_timeout(src.db, static_cast<int>(BUSY_RETRY.count()));
  // Created owner-only before SQLite writes a byte into it.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL fails on a leftover partial file, which is why daily_backup removes one before calling
  // this.
  if (fd < 0) throw std::runtime_error("cannot create " + partial.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  ::close(fd);
  // SQLite opens the file that was just created, so it keeps the 0600 mode set above.
  check(dst.db, sqlite3_open_v2(partial.c_str(), &dst.db, SQLITE_OPEN_READWRITE, nullptr),
        "cannot open the copy");
  sqlite3_backup* backup = sqlite3_backup_init(dst.db, "main", src.db, "main");
  // The error of a failed backup_init is reported on the destination handle.
  if (!backup) throw sql::SqliteError(sqlite3_errcode(dst.db), sqlite3_errmsg(dst.db));
  // The deadline is fixed once, so busy retries with their 50 ms pauses stop after BUSY_RETRY in
  // total, not per try.
  const auto deadline = std::chrono::steady_clock::now() + BUSY_RETRY;
  int rc;
  while (true) {
    // A count of -1 copies every remaining page in one step.
    rc = sqlite3_backup_step(backup, -1);
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    break;
  }
  // Finish runs before rc is judged, so the backup object is released on failure too.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE)
    throw sql::SqliteError(rc, std::string("cannot copy the database: ") + sqlite3_errstr(rc));
  // The copy carries the source's journal mode in its header; a copy in WAL mode is turned back so that no
  // -wal or -shm file stays beside it.
  check(dst.db, sqlite3_exec(dst.db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr),
        "cannot finish the copy");
  // Closed here rather than by the destructor so that a failed close is reported; the pointer is
  // cleared first so the destructor does not close it again.
  int closed = sqlite3_close_v2(dst.db);
  dst.db = nullptr;
  if (closed != SQLITE_OK) throw sql::SqliteError(closed, "cannot close the copy");
  src.close();
}

}  // namespace

std::string read_only_uri(const fs::path& path) {
  return "file:" + percent_encode(fs::absolute(path).string(), "/") + "?mode=ro";
}

std::optional<fs::path> backup_dir(const EnvMap* env) {
  auto value = env_nonblank(ENV, env);
  if (!value) return std::nullopt;
  return fs::path(*value);
}

std::vector<std::string> list_backups(const fs::path& directory, const std::string& name) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing folder yields an empty list; any other error opening it throws.
  fs::directory_iterator it(directory, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    throw fs::filesystem_error("cannot list the backups", directory, ec);
  }
  for (const auto& entry : it) {
    std::string file = entry.path().filename().string();
    if (is_backup_of(file, name)) out.push_back(std::move(file));
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

BackupResult daily_backup(const fs::path& db_path, const DailyBackupOptions& options) {
  // Rejected before any folder or file is touched.
  if (options.keep < 0) throw std::invalid_argument("keep must be zero or more");
  ensure_private_dir(options.directory);
  BackupResult result;
  const std::string file = options.name + "-" + date_text(options.now) + ".db";
  result.target = options.directory / file;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(result.target, ec))) {
    fs::path partial = options.directory / (file + ".partial");
    // Clears a partial file left by an earlier failed run, which the O_EXCL open would otherwise
    // refuse.
    fs::remove(partial, ec);
    try {
      copy_database(db_path, partial);
      // The rename happens only after a complete copy, so the dated name never holds half a
      // database.
      fs::rename(partial, result.target);
    } catch (...) {
      fs::remove(partial, ec);
      // Also removes the rollback journal that SQLite may leave beside the partial file.
      fs::remove(options.directory / (file + ".partial-journal"), ec);
      throw;
    }
    result.created = true;
  }
  auto names = list_backups(options.directory, options.name);
  // Pruning runs whether or not a copy was made. With keep 7 and nine names, indexes 7 and 8, the
  // two oldest, go; keep 0 removes all of them, today's copy included.
  for (size_t i = static_cast<size_t>(options.keep); i < names.size(); ++i) {
    fs::remove(options.directory / names[i]);  // a file already gone is no error; others propagate
    result.pruned.push_back(names[i]);
  }
  return result;
}

std::optional<BackupResult> bootbackup(const fs::path& db_path, const BootBackupOptions& options) {
  auto dir = backup_dir(options.env);
  if (!dir) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(db_path, ec)) return std::nullopt;
  // An empty file holds no database yet (the engine's lock on a new database creates it so).
  if (fs::file_size(db_path, ec) == 0 && !ec) return std::nullopt;
  return daily_backup(db_path,
                      {.name = "mnemix", .directory = *dir, .keep = DEFAULT_KEEP, .now = options.now});
}

}  // namespace mnemix::bootbackup

/*
 * Implements the RAII SQLite layer. Every failed call goes through error_of, which attaches the
 * errno behind the failure and reports a full disk or a read-only file system before throwing
 * SqliteError. Statements own their handle and name map. Database owns its connection and a small
 * cache of kept statements, which it finalizes before closing. WriteScope runs BEGIN, COMMIT and
 * ROLLBACK through Database::exec, so failures there are classified the same way.
 */
#include "common/sqlite.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/disk_full.hpp"

#ifndef MNEMIX_DEFAULT_VEC_PATH
// Last resort of sqlite_vec_path, used when no setting, environment variable or file beside the
// program gives a path.
#define MNEMIX_DEFAULT_VEC_PATH "/usr/local/lib/mnemix/sqlite-vec/vec0.so"
#endif

namespace mnemix::sql {

// Extended result codes are on (see the constructor), so the primary code is the low byte:
// SQLITE_CONSTRAINT_UNIQUE, 2067, masks to 19, SQLITE_CONSTRAINT.
bool SqliteError::is_constraint() const {
  return (code & 0xFF) == SQLITE_CONSTRAINT;
}
bool SqliteError::is_busy() const {
  return (code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED;
}

bool SqliteError::is_read_only() const {
  return (code & 0xFF) == SQLITE_READONLY || system_errno == EROFS;
}

bool SqliteError::is_disk_full() const {
  return (code & 0xFF) == SQLITE_FULL ||
         ((code & 0xFF) == SQLITE_IOERR && (system_errno == ENOSPC || system_errno == EDQUOT));
}

namespace {
// The error of a failed call on `db`; one that a full disk caused is noted, so that work accepted now to be
// written later can be refused while writes fail.
// The errno behind a failure. SQLite records one for some of its I/O errors only: a write of the log that
// fails at a commit (a file system that turned read-only after the start, say) leaves sqlite3_system_errno
// at 0, and then the errno that the failing call left in this thread says it, as SQLite's own VFS would
// answer. An extension's statement (sqlite-vec's) answers a write that failed under it with a plain error;
// a read-only file system is still known by the errno it left.
int errno_behind(sqlite3* db, int rc, int left) {
  if (!db) return 0;
  // Outside I/O errors, the thread's errno is kept only when it is EROFS; any other leftover value
  // is reported as 0.
  if ((rc & 0xFF) != SQLITE_IOERR) return left == EROFS ? EROFS : 0;
  const int recorded = sqlite3_system_errno(db);
  return recorded != 0 ? recorded : left;
}

SqliteError error_of(sqlite3* db, int rc, const std::string& message, int left_errno = 0) {
  const int system_errno = errno_behind(db, rc, left_errno);
  // SQLite's "disk I/O error" alone does not say what went wrong.
  SqliteError error(rc, system_errno ? message + " (" + std::strerror(system_errno) + ")" : message,
                    system_errno);
  if (error.is_disk_full()) {
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    // An in-memory or nameless connection reports an empty file name.
    note_disk_full(file ? file : "");
  }
  if (error.is_read_only()) note_read_only();
  return error;
}

[[noreturn]] void throw_db(sqlite3* db, int rc, int left_errno = 0) {
  // With no connection there is no connection message, so the generic text for the code is used.
  throw error_of(db, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), left_errno);
}
}  // namespace

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
// The source gives up its handle, so its destructor finalizes nothing; db_ is a borrowed
// connection and is only copied.
Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), names_(std::move(o.names_)) {
  o.stmt_ = nullptr;
}
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // Finalizes this statement's own handle before taking the other's, so no handle leaks.
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    names_ = std::move(o.names_);
    o.stmt_ = nullptr;
  }
  return *this;
}
Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throw_db(db_, rc);
}

Statement& Statement::bind(int i, Null) {
  check(sqlite3_bind_null(stmt_, i));
  return *this;
}
Statement& Statement::bind(int i, int64_t v) {
  check(sqlite3_bind_int64(stmt_, i, v));
  return *this;
}
Statement& Statement::bind(int i, double v) {
  check(sqlite3_bind_double(stmt_, i, v));
  return *this;
}
Statement& Statement::bind(int i, std::string_view t) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after binding. The
  // explicit size means no terminator is needed.
  check(sqlite3_bind_text64(stmt_, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind(int i, const Blob& b) {
  check(sqlite3_bind_blob64(stmt_, i, b.bytes.data(), b.bytes.size(), SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::bind(int i, const Value& v) {
  std::visit([&](const auto& x) { bind(i, x); }, v);
  return *this;
}
Statement& Statement::bind_values(const std::vector<Value>& values) {
  // values[0] goes to parameter 1, matching SQLite's 1-based numbering.
  for (size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  return *this;
}

bool Statement::step() {
  // errno is cleared so that the value read right after the step belongs to this step;
  // errno_behind falls back on it.
  errno = 0;
  int rc = sqlite3_step(stmt_);
  const int left = errno;
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_db(db_, rc, left);
}

void Statement::run() {
  while (step()) {
  }
}

// Clearing bindings after the reset means a reuse that binds fewer parameters sees NULL in the
// rest, not stale values.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}
std::string Statement::column_name(int i) const {
  return sqlite3_column_name(stmt_, i);
}

int Statement::column_index(std::string_view name) const {
  if (names_.empty()) {
    // Filled once, from the current statement's result columns. A repeated name keeps its first
    // index: in "SELECT a, a", "a" is column 0.
    for (int i = 0; i < column_count(); ++i) names_.emplace(column_name(i), i);
  }
  auto it = names_.find(name);
  if (it == names_.end()) throw std::out_of_range("no result column named " + std::string(name));
  return it->second;
}

bool Statement::has_column(std::string_view name) const {
  try {
    column_index(name);
    return true;
  } catch (const std::out_of_range&) {
    return false;
  }
}

bool Statement::is_null(int i) const {
  return sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}
int64_t Statement::get_int(int i) const {
  return sqlite3_column_int64(stmt_, i);
}
double Statement::get_double(int i) const {
  return sqlite3_column_double(stmt_, i);
}
std::string Statement::get_text(int i) const {
  auto* p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  // The byte count is taken after the text call, so it measures the text form. A NULL column gives
  // an empty string; get_optional_text tells the two apart.
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
std::string Statement::get_blob(int i) const {
  const void* p = sqlite3_column_blob(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
Value Statement::get_value(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return get_int(i);
    case SQLITE_FLOAT:
      return get_double(i);
    case SQLITE_TEXT:
      return get_text(i);
    case SQLITE_BLOB:
      return Blob{get_blob(i)};
    default:
      return Null{};
  }
}
std::optional<std::string> Statement::get_optional_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return get_text(i);
}
std::optional<int64_t> Statement::get_optional_int(int i) const {
  if (is_null(i)) return std::nullopt;
  return get_int(i);
}
std::optional<double> Statement::get_optional_double(int i) const {
  if (is_null(i)) return std::nullopt;
  return get_double(i);
}

Database::Database(const std::string& path, bool create)
    : Database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0)) {}

Database Database::open_read_only(const std::string& path) {
  return Database(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
}

void initialize_library() {
  // A function-local static runs its initializer once, even when called from several threads at
  // once.
  static const bool done = [] {
    // Fails with SQLITE_MISUSE when SQLite was started already; its options then stay as they are.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
    return true;
  }();
  (void)done;
}

Database::Database(const std::string& path, int flags) : path_(path) {
  initialize_library();
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message is read before closing, because a failed open can still return a handle that
    // must be closed.
    SqliteError error = error_of(db_, rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw error;
  }
  sqlite3_extended_result_codes(db_, 1);
  // This enables only the C call sqlite3_load_extension, not SQL's load_extension() function.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
}
struct Database::Kept {
  Statement statement;
  bool lent = false;
};

Database::KeptStatement::~KeptStatement() {
  if (!kept_) return;
  sqlite3_reset(kept_->statement.raw());
  sqlite3_clear_bindings(kept_->statement.raw());
  kept_->lent = false;
}

Statement& Database::KeptStatement::operator*() {
  // A loan of a statement that was prepared afresh owns it in fresh_, which finalizes it when the
  // loan ends.
  return kept_ ? kept_->statement : *fresh_;
}

Database::KeptStatement Database::prepare_kept(std::string_view sql) {
  auto found = kept_.find(std::string(sql));
  if (found != kept_.end()) {
    // The same text already on loan, as in a nested use, gets a separate statement so the two do
    // not share bindings or rows.
    if (found->second->lent) return KeptStatement(prepare(sql));
    found->second->lent = true;
    return KeptStatement(found->second.get());
  }
  // The cache never evicts; once it is full, new texts are prepared on every call.
  if (kept_.size() >= KEPT_STATEMENTS) return KeptStatement(prepare(sql));
  // Held by unique_ptr so the Kept a loan points to stays put when the map rehashes or the
  // Database moves.
  auto kept = std::make_unique<Kept>(Kept{prepare(sql)});
  kept->lent = true;
  Kept* lent = kept.get();
  kept_.emplace(std::string(sql), std::move(kept));
  return KeptStatement(lent);
}

Database::Database(Database&& o) noexcept : db_(o.db_), path_(std::move(o.path_)), kept_(std::move(o.kept_)) {
  o.db_ = nullptr;
}
Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    path_ = std::move(o.path_);
    kept_ = std::move(o.kept_);
    o.db_ = nullptr;
  }
  return *this;
}
Database::~Database() {
  close();
}

void Database::close() {
  kept_.clear();  // finalized before the connection goes
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view need not be.
  std::string text(sql);
  char* err = nullptr;
  errno = 0;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  const int left = errno;
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw error_of(db_, rc, msg, left);
  }
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // The size is passed so the view needs no terminator; any text after the first statement is
  // ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) throw_db(db_, rc);
  return Statement(db_, st);
}

int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}
int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}
bool Database::in_transaction() const {
  // Autocommit off means an explicit transaction is open; a closed connection counts as none.
  return db_ && sqlite3_get_autocommit(db_) == 0;
}
void Database::set_busy_timeout(std::chrono::milliseconds t) {
  sqlite3_busy_timeout(db_, static_cast<int>(t.count()));
}
int Database::variable_limit() const {
  // -1 reads the limit without changing it.
  return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
}

void Database::load_extension(const std::string& path) {
  char* err = nullptr;
  int rc = sqlite3_load_extension(db_, path.c_str(), nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw SqliteError(rc, msg);
  }
}

WriteScope::WriteScope(Database& db, std::string_view begin) : db_(&db) {
  // If BEGIN throws, the constructor fails, so no destructor runs and nothing is rolled back.
  db.exec(begin);
}
WriteScope::~WriteScope() {
  if (open_) {
    try {
      rollback();
    } catch (...) {
    }
  }
}
void WriteScope::commit() {
  // open_ is cleared only after COMMIT succeeds; if COMMIT throws, the destructor still rolls
  // back.
  db_->exec("COMMIT");
  open_ = false;
  note_write_succeeded();
}
void WriteScope::rollback() {
  // Cleared first, so a ROLLBACK that throws is not tried again by the destructor. The check skips
  // a transaction that SQLite has already ended.
  open_ = false;
  if (db_->in_transaction()) db_->exec("ROLLBACK");
}

std::string sqlite_vec_path(const std::string& configured) {
  namespace fs = std::filesystem;
  if (!configured.empty()) return configured;
  // An empty variable counts as unset.
  if (const char* env = std::getenv("MNEMIX_SQLITE_VEC_PATH"); env && *env) return env;
  std::error_code ec;
  // Linux's link to the running executable; if reading it fails, the step is skipped.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = exe.parent_path() / "vec0.so";
    if (fs::exists(beside, ec)) return beside.string();
  }
  return MNEMIX_DEFAULT_VEC_PATH;
}

void load_sqlite_vec(Database& db, const std::string& configured) {
  std::string path = sqlite_vec_path(configured);
  try {
    db.load_extension(path);
  } catch (const SqliteError& e) {
    throw std::runtime_error("sqlite-vec could not be loaded from " + path + ": " + e.what());
  }
}

}  // namespace mnemix::sql

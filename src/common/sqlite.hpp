#pragma once
// A thin RAII layer over SQLite: a connection, prepared statements with typed binding and reading, a write
// scope that rolls back on an exception, and loading of the sqlite-vec extension.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace mnemix::sql {

// SQLite's own error, with its message ("no such table: memories") and its result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message, int system_errno = 0)
      : std::runtime_error(message), code(code), system_errno(system_errno) {}
  int code;
  // The errno behind an I/O error (EROFS also behind another error), 0 for other errors.
  int system_errno;
  bool is_constraint() const;
  bool is_busy() const;
  // SQLITE_READONLY, or a write the read-only file system refused.
  bool is_read_only() const;
  // SQLITE_FULL, or an I/O error that ENOSPC or EDQUOT caused (growing the shared-memory file of the log).
  bool is_disk_full() const;
};

struct Blob {
  std::string bytes;
};
struct Null {};
using Value = std::variant<Null, int64_t, double, std::string, Blob>;

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Statement& bind(int index, Null);
  Statement& bind(int index, std::nullptr_t) { return bind(index, Null{}); }
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const Blob& blob);
  Statement& bind(int index, const Value& value);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, Null{});
  }
  // Binds the arguments to parameters 1, 2, ... in order.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int i = 1;
    (bind(i++, args), ...);
    return *this;
  }
  Statement& bind_values(const std::vector<Value>& values);

  // Advances to the next row; false when the statement has finished.
  bool step();
  // Runs the statement to its end, discarding rows.
  void run();
  void reset();

  int column_count() const;
  std::string column_name(int i) const;
  // Index of a result column by name; throws std::out_of_range for an unknown name.
  int column_index(std::string_view name) const;
  bool has_column(std::string_view name) const;

  bool is_null(int i) const;
  int64_t get_int(int i) const;
  double get_double(int i) const;
  std::string get_text(int i) const;
  std::string get_blob(int i) const;
  Value get_value(int i) const;
  std::optional<std::string> get_optional_text(int i) const;
  std::optional<int64_t> get_optional_int(int i) const;
  std::optional<double> get_optional_double(int i) const;

  bool is_null(std::string_view c) const { return is_null(column_index(c)); }
  int64_t get_int(std::string_view c) const { return get_int(column_index(c)); }
  double get_double(std::string_view c) const { return get_double(column_index(c)); }
  std::string get_text(std::string_view c) const { return get_text(column_index(c)); }
  std::string get_blob(std::string_view c) const { return get_blob(column_index(c)); }
  Value get_value(std::string_view c) const { return get_value(column_index(c)); }
  std::optional<std::string> get_optional_text(std::string_view c) const {
    return get_optional_text(column_index(c));
  }
  std::optional<int64_t> get_optional_int(std::string_view c) const {
    return get_optional_int(column_index(c));
  }
  std::optional<double> get_optional_double(std::string_view c) const {
    return get_optional_double(column_index(c));
  }

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  void check(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Looked up by the caller's view of a name, with no string made for it: a row's fields are read by name.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };
  mutable std::unordered_map<std::string, int, NameHash, std::equal_to<>> names_;
};

// Sets the process-wide SQLite options once, before the first connection opens: no memory statistics, which
// would take one lock shared by every connection on every allocation. Every connection made through Database
// calls it; code that opens SQLite on its own calls it first. A library that was already started by someone
// else keeps its options.
void initialize_library();

class Database {
  struct Kept;

 public:
  // A statement this connection prepared once and keeps, lent out for one use: dropping the loan resets the
  // statement and clears its bindings, so no read stays open behind it.
  class KeptStatement {
   public:
    explicit KeptStatement(Kept* kept) : kept_(kept) {}
    explicit KeptStatement(Statement fresh) : fresh_(std::move(fresh)) {}
    KeptStatement(const KeptStatement&) = delete;
    KeptStatement& operator=(const KeptStatement&) = delete;
    ~KeptStatement();
    Statement& operator*();
    Statement* operator->() { return &**this; }

   private:
    Kept* kept_ = nullptr;
    std::optional<Statement> fresh_;
  };

  // Opens (and by default creates) the file; ":memory:" works too. Extension loading is enabled.
  explicit Database(const std::string& path, bool create = true);
  // Opens an existing file read-only; a write through it fails with SQLITE_READONLY.
  static Database open_read_only(const std::string& path);
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements separated by semicolons.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  // For statements a connection runs again and again (look-ups by key): the first call prepares, later ones
  // reuse. A statement already out on loan, or one past the first KEPT_STATEMENTS texts, is prepared afresh.
  KeptStatement prepare_kept(std::string_view sql);
  static constexpr size_t KEPT_STATEMENTS = 32;
  // Prepares, binds and runs a statement; returns the number of rows it changed.
  template <typename... Args>
  int64_t execute(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    st.run();
    return changes();
  }
  // First column of the first row, or nullopt when there is no row or it is NULL.
  template <typename... Args>
  std::optional<int64_t> query_int(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    if (!st.step()) return std::nullopt;
    return st.get_optional_int(0);
  }

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  bool in_transaction() const;
  void set_busy_timeout(std::chrono::milliseconds timeout);
  // The most parameters one statement may bind.
  int variable_limit() const;
  void load_extension(const std::string& path);
  void close();
  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  Database(const std::string& path, int flags);
  sqlite3* db_ = nullptr;
  std::string path_;
  std::unordered_map<std::string, std::unique_ptr<Kept>> kept_;
};

// Begins a transaction; commit() ends it, and leaving the scope any other way (an exception) rolls it back,
// so a failed write never leaves rows that a later commit would make durable.
class WriteScope {
 public:
  explicit WriteScope(Database& db, std::string_view begin = "BEGIN");
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  ~WriteScope();
  void commit();
  void rollback();

 private:
  Database* db_;
  bool open_ = true;
};

// Where vec0.so is: the setting or MNEMIX_SQLITE_VEC_PATH, else next to the running program, else the
// location that scripts/setup installs to.
std::string sqlite_vec_path(const std::string& configured = "");
// Loads sqlite-vec into the connection; throws std::runtime_error when it cannot be loaded.
void load_sqlite_vec(Database& db, const std::string& configured = "");

}  // namespace mnemix::sql

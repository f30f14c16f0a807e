// The PostgreSQL store's export sequences and the restore's writes.
#include "services/postgres/store_internal.hpp"

#include <deque>

namespace mnemix {

using namespace pgstore;

namespace {

// The project filter and the time bounds of an export; a field counts only when it is non-empty.
std::string export_where(const ExportScope& scope, const char* id_column, const char* time_column,
                         Args& args) {
  // Starting from an always-true condition lets each bound be appended as " AND ..." whichever
  // fields are set. Placeholders are numbered in the order args.arg is called, so the caller's own
  // conditions must go into the same Args afterwards. Example: a project filter plus since gives
  // "WHERE 1=1 AND project_id = ANY($1::uuid[]) AND created_at >= $2::timestamp".
  std::string where = "WHERE 1=1";
  if (scope.project_filter && !scope.project_filter->empty())
    where += std::string(" AND ") + id_column + " = ANY(" + args.arg(text_array(*scope.project_filter)) +
             "::uuid[])";
  // The projects export passes no time column, so since and until are ignored there and only the
  // id filter applies.
  if (!time_column) return where;
  if (scope.since && !scope.since->empty())
    where += std::string(" AND ") + time_column + " >= " + args.arg(naive(*scope.since)) + "::timestamp";
  if (scope.until && !scope.until->empty())
    where += std::string(" AND ") + time_column + " <= " + args.arg(naive(*scope.until)) + "::timestamp";
  return where;
}

// The ids of the restores whose rows were committed.
constexpr const char* BACKUP_IMPORTS_TABLE =
    "CREATE TABLE IF NOT EXISTS backup_imports "
    "(id text PRIMARY KEY, committed_at timestamptz NOT NULL DEFAULT now())";

// The writes of a restore, on the connection of its transaction.

class PgBackupRowWriter final : public BackupRowWriter {
 public:
  // The writer keeps a reference to the transaction's connection, so it must not outlive the
  // callback that import_backup_rows hands it to.
  explicit PgBackupRowWriter(Connection& c) : c_(c) {}
  void insert_project(const ProjectRecord& project) override {
    c_.exec("INSERT INTO projects (id, name, path) VALUES ($1::uuid, $2, $3)",
            {text(project.id), text(project.name), opt(project.path)});
  }
  void insert_memory(const StoredMemoryRecord& record) override {
    c_.exec(INSERT_MEMORY, memory_row_params(record));
  }
  void set_memory_supersedes(std::string_view memory_id, std::string_view supersedes) override {
    c_.exec(SET_SUPERSEDES, {text(memory_id), text(supersedes)});
  }
  void save_audit_run(const SaveAuditRunOptions& options) override {
    c_.exec(INSERT_AUDIT_RUN, audit_run_params(options));
  }
  void record_import(std::string_view import_id) override {
    // Made on first use; inside the restore's transaction, as the rows are.
    c_.exec(BACKUP_IMPORTS_TABLE);
    // If this id is already recorded, the primary key refuses the insert, and exec throws
    // PostgresUniqueViolation (SQLSTATE 23505) out of the fill callback.
    c_.exec("INSERT INTO backup_imports (id) VALUES ($1)", {text(import_id)});
  }

 private:
  Connection& c_;
};

// The projects or audit runs of an export: few rows, all read by the first step; a row that cannot be read
// is left out with a warning and counted.
template <class T>
class FetchOnceSequence final : public Sequence<T> {
 public:
  using Runner = std::function<void(const std::function<void(Connection&)>&)>;
  using Select = std::function<std::string(Args&)>;
  using Row = std::function<std::optional<T>(const Result&, int, int64_t*)>;
  FetchOnceSequence(Runner run, Select select, Row row)
      : run_(std::move(run)), select_(std::move(select)), row_(std::move(row)) {}

  // The first call runs a single query through the runner and buffers every row that the row
  // callback accepts. Later calls only pop from the buffer, so the sequence never queries again
  // and returns nullopt once the buffer is drained.
  std::optional<T> next() override {
    if (!fetched_) {
      Args args;
      // The SQL is built before the runner is called, so the placeholders that select_ numbered
      // match the args that are sent with it.
      const std::string sql = select_(args);
      run_([&](Connection& c) {
        auto r = c.exec(sql, args);
        for (int i = 0; i < r.rows(); ++i)
          if (auto item = row_(r, i, &left_out_)) buffer_.push_back(std::move(*item));
      });
      fetched_ = true;
    }
    if (buffer_.empty()) return std::nullopt;
    auto item = std::move(buffer_.front());
    buffer_.pop_front();
    return item;
  }

  // Stays 0 until the first next() call has run the query.
  int64_t left_out() const override { return left_out_; }

 private:
  Runner run_;
  Select select_;
  Row row_;
  bool fetched_ = false;
  std::deque<T> buffer_;
  int64_t left_out_ = 0;
};

}  // namespace

class PostgresMemorySequence final : public Sequence<StoredMemoryRecord> {
 public:
  PostgresMemorySequence(PostgresMemoryStore& store, ExportScope scope)
      : store_(store), scope_(std::move(scope)) {}

  // A loop is needed because a batch can add nothing to the buffer while rows still remain, when
  // every row it read was left out as unreadable.
  std::optional<StoredMemoryRecord> next() override {
    while (buffer_.empty()) {
      if (ended_) return std::nullopt;
      fetch_batch();
    }
    auto r = std::move(buffer_.front());
    buffer_.pop_front();
    return r;
  }

  int64_t left_out() const override { return left_out_; }

 private:
  // Pages by the key (created_at, id) of the last row read: rows sharing a creation time are neither
  // skipped nor repeated between batches.
  void fetch_batch() {
    Args args;
    std::string sql = std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories " +
                      export_where(scope_, "project_id", "created_at", args);
    // Keyset paging. Take two rows that share created_at t, with ids a < b, where the last batch
    // ended at a. The row comparison (t, b) > (t, a) keeps b, while "created_at > t" would skip it
    // and ">=" would repeat a.
    if (last_) {
      sql += " AND (created_at, id) > (" + args.arg(last_->first) + "::timestamp, " +
             args.arg(last_->second) + "::uuid)";
    }
    sql += " ORDER BY created_at ASC, id ASC LIMIT " + std::to_string(postgres::EXPORT_BATCH_SIZE);
    std::vector<StoredMemoryRecord> rows;
    std::optional<std::pair<std::string, std::string>> last;
    int read = 0;
    store_.run([&](Connection& c) {
      auto r = c.exec(sql, args);
      rows = memory_records(r, "export", &left_out_);
      read = r.rows();
      // The cursor comes from the raw result, counting rows that memory_records left out, so
      // unreadable rows still move paging forward.
      if (read > 0) last = std::make_pair(r.text(read - 1, "created_at"), r.text(read - 1, "id"));
    });
    // The end is judged by the rows read, not the rows kept. A full batch triggers one more query,
    // which may return nothing and then ends the sequence.
    if (read < postgres::EXPORT_BATCH_SIZE) ended_ = true;
    // An empty batch keeps the previous cursor.
    if (last) last_ = std::move(last);
    for (auto& r : rows) buffer_.push_back(std::move(r));
  }

  PostgresMemoryStore& store_;
  ExportScope scope_;
  bool ended_ = false;
  std::optional<std::pair<std::string, std::string>> last_;  // created_at as the server wrote it, id
  std::deque<StoredMemoryRecord> buffer_;
  int64_t left_out_ = 0;
};

// No query runs here; each next() call fetches a batch when its buffer is empty.
MemorySequence PostgresMemoryStore::iter_memories(const ExportScope& scope) {
  return std::make_unique<PostgresMemorySequence>(*this, scope);
}

ProjectSequence PostgresMemoryStore::iter_projects(const ExportScope& scope) {
  // The row callback ignores the counter, so left_out() of this sequence stays 0.
  return std::make_unique<FetchOnceSequence<ProjectRecord>>(
      [this](const Work& work) { run(work); },
      [scope](Args& args) {
        // scope is captured by value, so the lambda does not depend on the caller's ExportScope
        // still existing when next() runs.
        return "SELECT id, name, path, created_at FROM projects " + export_where(scope, "id", nullptr, args) +
               " ORDER BY created_at ASC, id ASC";
      },
      [](const Result& r, int row, int64_t*) { return std::optional(listed_project(r, row)); });
}

AuditRunSequence PostgresMemoryStore::iter_audit_runs(const ExportScope& scope) {
  return std::make_unique<FetchOnceSequence<AuditRunRecord>>(
      [this](const Work& work) { run(work); },
      [scope](Args& args) {
        return std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_runs " +
               export_where(scope, "project_id", "run_at", args) + " ORDER BY run_at ASC, id ASC";
      },
      [](const Result& r, int row, int64_t* left_out) {
        // The label names this listing in the warning that is given for each audit run left out.
        return readable_audit_run(r, row, "listing of audit runs", left_out);
      });
}

void PostgresMemoryStore::import_backup_rows(const BackupRowsFn& fill) {
  // Every write that fill makes goes through one writer bound to this transaction's connection,
  // and that writer exists only for the callback.
  transact([&](Connection& c) {
    PgBackupRowWriter writer(c);
    fill(writer);
  });
}

bool PostgresMemoryStore::import_recorded(std::string_view import_id) {
  bool found = false;
  run([&](Connection& c) {
    // A database where no restore recorded one yet has no table.
    if (c.exec("SELECT to_regclass('backup_imports') IS NOT NULL AS present").boolean(0, "present"))
      found = c.exec("SELECT 1 FROM backup_imports WHERE id = $1", {text(import_id)}).rows() > 0;
  });
  return found;
}

void PostgresMemoryStore::forget_import(std::string_view import_id) {
  run([&](Connection& c) {
    // Without the table there is nothing to forget, so the call does nothing.
    if (c.exec("SELECT to_regclass('backup_imports') IS NOT NULL AS present").boolean(0, "present"))
      c.exec("DELETE FROM backup_imports WHERE id = $1", {text(import_id)});
  });
}

}  // namespace mnemix

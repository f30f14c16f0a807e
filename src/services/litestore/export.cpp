// The SQLite store's export sequences and the restore's writes.
#include "services/litestore/store_internal.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace mnemix {

using namespace litestore_detail;

namespace {

// At most this many ids go into one page's read, each bound as its own parameter after the scope's
// values: with two project ids and a since bound, a full page binds 503 values.
constexpr int64_t EXPORT_PAGE_SIZE = 500;

// The export filter: project ids, then the inclusive time bounds on `time_column` (none for projects).
void append_export_filter(const ExportScope& scope, const char* id_column, const char* time_column,
                          std::string& sql, std::vector<sql::Value>& params) {
  // The always-true start lets every later condition begin with AND whether or not an earlier one
  // was added; with nothing set in the scope, every row is selected.
  sql += "WHERE 1=1";
  // An absent or empty project list adds no condition, so it means every project rather than none.
  if (scope.project_filter && !scope.project_filter->empty()) {
    sql +=
        std::string(" AND ") + id_column + " IN (" + placeholders(scope.project_filter->size(), ", ") + ")";
    for (const auto& id : *scope.project_filter) params.emplace_back(id);
  }
  if (!time_column) return;
  if (scope.since && !scope.since->empty()) {
    sql += std::string(" AND ") + time_column + " >= ?";
    // _fmt brings the bound to the stored naive UTC form, so the text comparison in SQL is a time
    // comparison; an empty bound is treated like an absent one.
    params.emplace_back(_fmt(*scope.since));
  }
  if (scope.until && !scope.until->empty()) {
    sql += std::string(" AND ") + time_column + " <= ?";
    params.emplace_back(_fmt(*scope.until));
  }
}

}  // namespace

// Hands out the scope's memories oldest first, ties broken by id, holding at most one page of
// records at a time in buffer_.
class SqliteMemorySequence final : public Sequence<StoredMemoryRecord> {
 public:
  SqliteMemorySequence(SqliteMemoryStore& store, ExportScope scope)
      : store_(store), scope_(std::move(scope)) {}

  // The loop is needed because a page can come back empty (its memories deleted, moved out of
  // scope or unreadable) while later ids remain; only an ended listing with an empty buffer
  // returns nullopt.
  std::optional<StoredMemoryRecord> next() override {
    while (buffer_.empty()) {
      if (ended_) return std::nullopt;
      fetch_page();
    }
    auto r = std::move(buffer_.front());
    buffer_.pop_front();
    return r;
  }

  // The count of rows passed over as unreadable, kept by readable_memory through the pointer each
  // page hands it; it grows only as pages are read.
  int64_t left_out() const override { return left_out_; }

 private:
  // The order is taken once, from the ids alone, when the first memory is asked for; each page then reads its
  // rows by id. (Without an index on the sort key, a page read by its key made SQLite read and sort the whole
  // table again: 8.5 s for 100,000 memories.) A memory deleted or moved out of the scope meanwhile is
  // skipped, and no other one shifts out of the sequence.
  void list_order() {
    // base_sql_ keeps the FROM and WHERE parts and params_ their values, so each page repeats the
    // scope's conditions and a memory that has left the scope since the listing is not read.
    base_sql_ = std::string("FROM memories ");
    append_export_filter(scope_, "project_id", "created_at", base_sql_, params_);
    auto read = store_.reader();
    auto st = read->prepare("SELECT id " + base_sql_ + " ORDER BY created_at ASC, id ASC");
    st.bind_values(params_);
    while (st.step()) {
      // Ids are packed end to end with their end offsets: ids "ab" and "cde" give ids_ "abcde" and
      // ends_ {2, 5}.
      ids_ += st.get_text(0);
      ends_.push_back(ids_.size());
    }
    listed_ = true;
  }

  void fetch_page() {
    if (!listed_) list_order();
    const size_t first = next_;
    // With 1,200 listed ids the pages cover [0, 500), [500, 1000) and [1000, 1200); the third
    // reaches the end and sets ended_. With no ids, first and last are both 0 and no page query
    // runs.
    const size_t last = std::min(ends_.size(), first + static_cast<size_t>(EXPORT_PAGE_SIZE));
    next_ = last;
    if (next_ == ends_.size()) ended_ = true;
    if (first == last) return;
    // Maps each id of the page to its slot, so the rows, which the IN query returns in no promised
    // order, are put back in listed order; the views point into ids_, which no longer changes once
    // listed.
    std::unordered_map<std::string_view, size_t> place;
    // The scope's values come first because the page's statement repeats base_sql_ before its id
    // list.
    std::vector<sql::Value> params = params_;
    for (size_t i = first; i < last; ++i) {
      const size_t begin = i == 0 ? 0 : ends_[i - 1];
      std::string_view id = std::string_view(ids_).substr(begin, ends_[i] - begin);
      place.emplace(id, i - first);
      params.emplace_back(std::string(id));
    }
    auto read = store_.reader();
    // The access marks still waiting are counted into the page's records before they are placed.
    const auto marks = store_.marks_view(read);
    auto st = read->prepare(std::string("SELECT ") + MEMORY_COLUMNS + " " + base_sql_ + " AND id IN (" +
                            placeholders(last - first, ", ") + ")");
    st.bind_values(params);
    std::vector<StoredMemoryRecord> rows;
    while (st.step())
      if (auto r = readable_memory(st, "export", &left_out_)) rows.push_back(std::move(*r));
    marks.count_in(rows);
    // Slots left empty stand for ids with no readable row now; they are dropped and the other
    // records keep their order.
    std::vector<std::optional<StoredMemoryRecord>> page(last - first);
    for (auto& r : rows)
      if (auto at = place.find(r.id); at != place.end()) page[at->second] = std::move(r);
    for (auto& r : page)
      if (r) buffer_.push_back(std::move(*r));
  }

  SqliteMemoryStore& store_;
  ExportScope scope_;
  bool listed_ = false;
  bool ended_ = false;
  std::string base_sql_;
  std::vector<sql::Value> params_;
  std::string ids_;           // the ids in the export's order, one after the other
  std::vector<size_t> ends_;  // where each one ends in ids_
  size_t next_ = 0;           // the first id of the next page
  std::deque<StoredMemoryRecord> buffer_;
  int64_t left_out_ = 0;
};

// Reads every project in scope at the first next and hands them out by created_at; only the
// project list applies, matched against the project's own id, and left_out_ stays 0.
class SqliteProjectSequence final : public Sequence<ProjectRecord> {
 public:
  SqliteProjectSequence(SqliteMemoryStore& store, ExportScope scope)
      : store_(store), scope_(std::move(scope)) {}

  std::optional<ProjectRecord> next() override {
    if (!fetched_) fetch();
    if (buffer_.empty()) return std::nullopt;
    auto r = std::move(buffer_.front());
    buffer_.pop_front();
    return r;
  }

  int64_t left_out() const override { return left_out_; }

 private:
  void fetch() {
    auto read = store_.reader();
    auto& db = *read;
    std::string sql = "SELECT id, name, path, created_at FROM projects ";
    std::vector<sql::Value> params;
    // No time column, so since and until never narrow projects.
    append_export_filter(scope_, "id", nullptr, sql, params);
    sql += " ORDER BY created_at ASC";
    auto st = db.prepare(sql);
    st.bind_values(params);
    while (st.step()) buffer_.push_back(listed_project(st));
    fetched_ = true;
  }

  SqliteMemoryStore& store_;
  ExportScope scope_;
  bool fetched_ = false;
  std::deque<ProjectRecord> buffer_;
  int64_t left_out_ = 0;
};

// Hands out the audit runs in scope ordered by run_at, read in one query at the first next; rows
// readable_audit_run refuses are counted into left_out_.
class SqliteAuditRunSequence final : public Sequence<AuditRunRecord> {
 public:
  SqliteAuditRunSequence(SqliteMemoryStore& store, ExportScope scope)
      : store_(store), scope_(std::move(scope)) {}

  std::optional<AuditRunRecord> next() override {
    if (!fetched_) fetch();
    if (runs_.empty()) return std::nullopt;
    AuditRunRecord run = std::move(runs_.front());
    runs_.pop_front();
    return run;
  }

  int64_t left_out() const override { return left_out_; }

 private:
  void fetch() {
    auto read = store_.reader();
    auto& db = *read;
    std::string sql = std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_runs ";
    std::vector<sql::Value> params;
    append_export_filter(scope_, "project_id", "run_at", sql, params);
    sql += " ORDER BY run_at ASC";
    auto st = db.prepare(sql);
    st.bind_values(params);
    while (st.step())
      if (auto run = readable_audit_run(st, "listing of audit runs", &left_out_))
        runs_.push_back(std::move(*run));
    fetched_ = true;
  }

  SqliteMemoryStore& store_;
  ExportScope scope_;
  bool fetched_ = false;
  std::deque<AuditRunRecord> runs_;
  int64_t left_out_ = 0;
};

// The sequences keep a reference to the store, so it must outlive them; nothing is read until
// their first next.
MemorySequence SqliteMemoryStore::iter_memories(const ExportScope& scope) {
  return std::make_unique<SqliteMemorySequence>(*this, scope);
}

ProjectSequence SqliteMemoryStore::iter_projects(const ExportScope& scope) {
  return std::make_unique<SqliteProjectSequence>(*this, scope);
}

AuditRunSequence SqliteMemoryStore::iter_audit_runs(const ExportScope& scope) {
  return std::make_unique<SqliteAuditRunSequence>(*this, scope);
}

namespace {

// The writes of import_backup_rows on the store's connection, inside its transaction.
class SqliteBackupRowWriter final : public BackupRowWriter {
 public:
  explicit SqliteBackupRowWriter(sql::Database& db) : db_(db) {}

  // created_at is set to the time of the import, not taken from the backup's record.
  void insert_project(const ProjectRecord& project) override {
    db_.execute("INSERT INTO projects (id, name, path, created_at) VALUES (?, ?, ?, ?)", project.id,
                project.name, project.path, _now());
  }
  void insert_memory(const StoredMemoryRecord& record) override {
    if (!insert_memory_) insert_memory_ = prepare_memory_insert(db_);
    insert_memory_row(*insert_memory_, record);
  }
  void set_memory_supersedes(std::string_view memory_id, std::string_view supersedes) override {
    db_.execute("UPDATE memories SET supersedes = ? WHERE id = ?", supersedes, memory_id);
  }
  void save_audit_run(const SaveAuditRunOptions& options) override { insert_audit_run_row(db_, options); }
  // Runs on the same transaction as the restored rows, so when fill calls it the id is recorded
  // only if those rows commit too.
  void record_import(std::string_view import_id) override {
    db_.execute("INSERT INTO backup_imports (id, committed_at) VALUES (?, ?)", import_id, _now());
  }

 private:
  sql::Database& db_;
  // Prepared at the first memory and kept for the rest of the import.
  std::optional<sql::Statement> insert_memory_;
};

}  // namespace

// Every write of fill goes through writer onto this one BEGIN IMMEDIATE transaction under the
// write lock; if fill throws, the commit is never reached.
void SqliteMemoryStore::import_backup_rows(const BackupRowsFn& fill) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  SqliteBackupRowWriter writer(db);
  fill(writer);
  tx.commit();
}

// No row gives no value, which reads as false. It reads on the writable connection under the write
// lock, which writes waiting marks first.
bool SqliteMemoryStore::import_recorded(std::string_view import_id) {
  auto lock = write_lock();
  return writable_db_locked()
             .query_int("SELECT EXISTS (SELECT 1 FROM backup_imports WHERE id = ?)", import_id)
             .value_or(0) != 0;
}

void SqliteMemoryStore::forget_import(std::string_view import_id) {
  auto lock = write_lock();
  writable_db_locked().execute("DELETE FROM backup_imports WHERE id = ?", import_id);
}

}  // namespace mnemix

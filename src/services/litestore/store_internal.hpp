#pragma once
// What the SQLite store's files share: stored rows read back as records and the row writes common to the
// operations and the restore. Private to this folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"
#include "services/litestore/litestore.hpp"

namespace mnemix {

using litestore::_fmt;
using litestore::_fmt_dt;
using litestore::_iso;
using litestore::_now;
using litestore::_to_memory;
using litestore::MEMORY_COLUMNS;

namespace litestore_detail {

// The row's record, or none, with a warning that names the memory and `reader`, for a row that cannot be read
// (a time an older engine stored beyond the years 1 to 9999, say): one such row costs its reader that
// memory, not the whole answer. `left_out`, when given, counts such rows.
std::optional<StoredMemoryRecord> readable_memory(const sql::Statement& row, std::string_view reader,
                                                  int64_t* left_out = nullptr);
// The row's record; a row that cannot be read is a RecordError naming the memory.
StoredMemoryRecord named_memory(const sql::Statement& row);

// The SQL condition, true of exactly the memories rows that _to_memory can read: a listing that puts it in
// its WHERE fills its LIMIT with memories it can answer and counts only them. register_row_checks gives a
// connection the function it calls.
extern const char* const READABLE_MEMORY;
void register_row_checks(sql::Database& db);

inline constexpr const char* AUDIT_COLUMNS =
    "id, scope, project_id, findings, memories_analyzed, suppressed_count, run_at";

std::string placeholders(size_t n, const char* separator = ",");

// The first column of the first row as an integer, as _scalar reads it.
int64_t scalar(sql::Database& db, std::string_view sql, const std::vector<sql::Value>& args = {});

std::optional<std::string> non_empty(std::optional<std::string> v);

// The row's project; a creation time that cannot be read is a RecordError naming the field.
ProjectRecord project_record(const sql::Statement& row);
// The project a look-up by id or name finds: its id, name and path whatever its creation time holds (left
// out when it cannot be read).
ProjectRecord lookup_project(const sql::Statement& row);
// The same for the reads of many projects (the export, the project list), with a warning naming the project
// whose creation time is left out: a project goes wherever its memories go.
ProjectRecord listed_project(const sql::Statement& row);

// The row's audit run; findings or a time that cannot be read are a RecordError naming the field.
AuditRunRecord audit_run_record(const sql::Statement& row);
// The same, or none with a warning naming the run and `reader`, for the reads of many runs.
std::optional<AuditRunRecord> readable_audit_run(const sql::Statement& row, std::string_view reader,
                                                 int64_t* left_out = nullptr);

// The insert of one memory row with every field as the record gives it; times in the stored form.
void insert_memory_row(sql::Database& db, const StoredMemoryRecord& record);
// The statement insert_memory_row runs, for a caller that inserts many rows on one connection; each call
// resets it before binding.
sql::Statement prepare_memory_insert(sql::Database& db);
void insert_memory_row(sql::Statement& insert, const StoredMemoryRecord& record);

// The insert of one audit run, findings as JSON text and run_at in the stored form.
void insert_audit_run_row(sql::Database& db, const SaveAuditRunOptions& o);

}  // namespace litestore_detail

template <class Row, class... Args>
auto SqliteMemoryStore::read_first(std::string_view sql, Row row, const Args&... args)
    -> std::optional<decltype(row(std::declval<const sql::Statement&>()))> {
  auto read = reader();
  auto& db = *read;
  auto kept = db.prepare_kept(sql);
  auto& st = *kept;
  st.bind_all(args...);
  if (!st.step()) return std::nullopt;
  return row(st);
}

template <class... Args>
std::optional<StoredMemoryRecord> SqliteMemoryStore::read_first_memory(std::string_view sql,
                                                                       const Args&... args) {
  auto read = reader();
  auto& db = *read;
  const auto marks = marks_view(read);
  auto kept = db.prepare_kept(sql);
  auto& st = *kept;
  st.bind_all(args...);
  if (!st.step()) return std::nullopt;
  auto record = litestore_detail::named_memory(st);
  marks.count_in(record);
  return record;
}

}  // namespace mnemix

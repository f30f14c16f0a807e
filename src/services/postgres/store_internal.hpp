#pragma once
// What the PostgreSQL store's files share: the values it sends, its rows read back as records, the row
// writes common to the operations and the restore, and the savepoint frame. Private to this folder.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "services/postgres/postgres_store.hpp"

namespace mnemix {

using postgres::Args;
using postgres::Connection;
using postgres::MEMORY_COLUMNS;
using postgres::Param;
using postgres::Result;

namespace pgstore {

// ---- Values ----

Param text(std::string_view v);
Param opt(const std::optional<std::string>& v);
Param integer(int64_t v);
Param real(double v);
Param boolean(bool v);
// A text of the request's field `field`; PostgreSQL text cannot hold a NUL character, so such a value is
// refused as data naming the field (the pool would refuse it without a name).
const std::string& storable(const char* field, const std::string& value);
// Times without a zone (the memory tables) and with one (the artifact tables).
Param naive(std::string_view iso);
Param aware(std::string_view iso);
Param text_array(const std::vector<std::string>& items);

std::string iso_z(const Result& r, int row, const char* column);
std::optional<std::string> optional_iso_z(const Result& r, int row, const char* column);
std::optional<std::string> non_empty(std::optional<std::string> v);
void require_non_negative(int64_t value, const char* name);

// ---- Rows to records ----

StoredMemoryRecord memory_record(const Result& r, int row);
// The SQL condition, true of exactly the memories rows that memory_record can read: a listing that puts it in
// its WHERE fills its LIMIT with memories it can answer and counts only them.
extern const char* const READABLE_MEMORY;
// The row's record, or none, with a warning that names the memory and `reader`, for a row that cannot be read
// (a time an older engine stored beyond the years 1 to 9999, say): one such row costs its reader that
// memory, not the whole answer. `left_out`, when given, counts such rows.
std::optional<StoredMemoryRecord> readable_memory(const Result& r, int row, std::string_view reader,
                                                  int64_t* left_out = nullptr);
// The row's record; a row that cannot be read is a RecordError naming the memory.
StoredMemoryRecord named_memory(const Result& r, int row);
// The records of the result's rows, as readable_memory gives them.
std::vector<StoredMemoryRecord> memory_records(const Result& r, std::string_view reader,
                                               int64_t* left_out = nullptr);
// A project or audit run of a row; a time or findings that cannot be read are a RecordError naming the
// field.
ProjectRecord project_record(const Result& r, int row);
AuditRunRecord audit_run_record(const Result& r, int row);
// The same, or none with a warning naming the row, for the reads of many.
std::optional<AuditRunRecord> readable_audit_run(const Result& r, int row, std::string_view reader,
                                                 int64_t* left_out = nullptr);
// The project a look-up by id or name finds: its id, name and path whatever its creation time holds.
ProjectRecord lookup_project(const Result& r, int row);
// The same for the reads of many projects (the export, the project list), with a warning naming the project
// whose creation time is left out: a project goes wherever its memories go.
ProjectRecord listed_project(const Result& r, int row);
// An audit run read alone: one that cannot be read is a RecordError naming the run and the field.
AuditRunRecord named_audit_run(const Result& r, int row);

// The record of a result's first row, if it has one.
template <class Row>
auto first_row(const Result& r, Row row) -> std::optional<decltype(row(r, 0))> {
  if (r.rows() == 0) return std::nullopt;
  return row(r, 0);
}

// ---- Row writes shared by the operations and the restore ----

inline constexpr const char* AUDIT_COLUMNS =
    "id, scope, project_id, findings, memories_analyzed, suppressed_count, run_at";

inline constexpr const char* INSERT_MEMORY =
    "INSERT INTO memories (id, content, content_hash, memory_type, importance, source_agent, source_session, "
    "project_id, embedding_id, supersedes, tags, created_at, updated_at, last_accessed_at, access_count, "
    "is_archived) VALUES ($1, $2, $3, $4::memory_type, $5, $6, $7, $8::uuid, $9, $10::uuid, $11::text[], "
    "$12::timestamp, $13::timestamp, $14::timestamp, $15, $16)";

inline constexpr const char* INSERT_AUDIT_RUN =
    "INSERT INTO audit_runs (id, scope, project_id, findings, memories_analyzed, suppressed_count, run_at) "
    "VALUES ($1::uuid, $2, $3::uuid, $4::jsonb, $5, $6, $7::timestamp)";

inline constexpr const char* SET_SUPERSEDES = "UPDATE memories SET supersedes = $2::uuid WHERE id = $1::uuid";

std::vector<Param> memory_row_params(const StoredMemoryRecord& m);
std::vector<Param> audit_run_params(const SaveAuditRunOptions& o);

// ---- The operation frame ----

// Runs `work` inside a savepoint of the open transaction: a failure undoes only what `work` did and leaves
// the transaction usable.
void in_savepoint(Connection& c, const std::function<void(Connection&)>& work);

}  // namespace pgstore

template <class Row>
auto PostgresMemoryStore::select_first(std::string_view sql, const std::vector<postgres::Param>& params,
                                       Row row)
    -> std::optional<decltype(row(std::declval<const postgres::Result&>(), 0))> {
  std::optional<decltype(row(std::declval<const postgres::Result&>(), 0))> out;
  run([&](Connection& c) { out = pgstore::first_row(c.exec(sql, params), row); });
  return out;
}

}  // namespace mnemix

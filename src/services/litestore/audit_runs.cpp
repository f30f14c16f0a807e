// Audit runs of the SQLite store.
#include "services/litestore/store_internal.hpp"

#include <stdexcept>

#include "contracts/memory_rows.hpp"

namespace mnemix {

using namespace litestore_detail;

namespace litestore_detail {

AuditRunRecord audit_run_record(const sql::Statement& row) {
  AuditRunRecord r;
  r.id = row.get_text("id");
  r.scope = row.get_text("scope");
  r.project_id = non_empty(row.get_optional_text("project_id"));
  // Findings and run_at are converted from their stored text by stored_findings and stored_time.
  r.findings = stored_findings(row.get_text("findings"));
  r.memories_analyzed = row.get_int("memories_analyzed");
  r.suppressed_count = row.get_int("suppressed_count");
  r.run_at = stored_time("run_at", row.get_text("run_at"), _iso);
  return r;
}

std::optional<AuditRunRecord> readable_audit_run(const sql::Statement& row, std::string_view reader,
                                                 int64_t* left_out) {
  // A row that cannot be converted yields nullopt through row_or_skip instead of throwing;
  // left_out is passed straight through.
  return row_or_skip<AuditRunRecord>(
      "litestore", reader, "audit run", row.get_text("id"), [&] { return audit_run_record(row); }, left_out);
}

}  // namespace litestore_detail

void SqliteMemoryStore::save_audit_run(const SaveAuditRunOptions& o) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  // The check runs after the database is opened but before the transaction starts.
  if (!o.findings.is_array()) throw std::invalid_argument("findings must be a list");
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  insert_audit_run_row(db, o);
  tx.commit();
}

std::vector<AuditHistoryEntry> SqliteMemoryStore::get_audit_history(const AuditHistoryOptions& o) {
  auto read = reader();
  auto& db = *read;
  // The always-true base lets each filter be appended with AND; an empty scope or project id
  // counts as no filter.
  std::string where = "WHERE 1=1";
  std::vector<sql::Value> params;
  if (o.scope && !o.scope->empty()) {
    where += " AND scope = ?";
    params.emplace_back(*o.scope);
  }
  if (o.project_id && !o.project_id->empty()) {
    where += " AND project_id = ?";
    params.emplace_back(*o.project_id);
  }
  // The rows are read until `limit` of them could be, so that a run that cannot be read never cuts the
  // history short.
  auto st = db.prepare(std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_runs " + where +
                       " ORDER BY run_at DESC");
  st.bind_values(params);
  std::vector<AuditRunRecord> runs;
  // A negative limit reads every row and 0 reads none; only readable runs count, so with limit 2
  // and one unreadable run among the newest three, three rows are read.
  while ((o.limit < 0 || static_cast<int64_t>(runs.size()) < o.limit) && st.step())
    if (auto run = readable_audit_run(st, "audit history")) runs.push_back(std::move(*run));
  std::vector<AuditHistoryEntry> out;
  out.reserve(runs.size());
  for (auto& run : runs) out.push_back(AuditHistoryEntry::of_run(std::move(run)));
  return out;
}

std::optional<AuditRunRecord> SqliteMemoryStore::get_audit_run(std::string_view run_id) {
  return read_first(
      std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_runs WHERE id = ?",
      [](const sql::Statement& row) {
        // Unlike the history, a single run that cannot be read goes through row_or_error instead
        // of being skipped.
        return row_or_error("audit run", row.get_text("id"), [&] { return audit_run_record(row); });
      },
      run_id);
}

}  // namespace mnemix

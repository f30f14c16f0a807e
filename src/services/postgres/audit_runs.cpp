// Audit runs of the PostgreSQL store.
#include "services/postgres/store_internal.hpp"

namespace mnemix {

using namespace pgstore;

// Builds the parameters before a connection is taken, so an error in building them never reaches
// the database.
void PostgresMemoryStore::save_audit_run(const SaveAuditRunOptions& o) {
  auto params = audit_run_params(o);
  run([&](Connection& c) { c.exec(INSERT_AUDIT_RUN, params); });
}

// Rejects a negative limit before any query. Each args.arg call adds a bound parameter and returns
// its placeholder, so scope, project and the limit are all sent as values, never spliced into the
// SQL.
std::vector<AuditHistoryEntry> PostgresMemoryStore::get_audit_history(const AuditHistoryOptions& o) {
  require_non_negative(o.limit, "limit");
  Args args;
  // Only runs that can be read, so that the LIMIT counts what the history answers.
  std::string where =
      "WHERE jsonb_typeof(findings) = 'array' AND run_at >= '0001-01-01' AND run_at < '10000-01-01'";
  // An empty scope or project is treated like an absent one: no filter is added.
  if (o.scope && !o.scope->empty()) where += " AND scope = " + args.arg(*o.scope);
  if (o.project_id && !o.project_id->empty())
    where += " AND project_id = " + args.arg(*o.project_id) + "::uuid";
  const std::string sql = std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_runs " + where +
                          " ORDER BY run_at DESC LIMIT " + args.arg(integer(o.limit));
  std::vector<AuditRunRecord> runs;
  run([&](Connection& c) {
    auto r = c.exec(sql, args);
    for (int i = 0; i < r.rows(); ++i)
      if (auto run = readable_audit_run(r, i, "audit history")) runs.push_back(std::move(*run));
  });
  std::vector<AuditHistoryEntry> out;
  out.reserve(runs.size());
  for (auto& run : runs) out.push_back(AuditHistoryEntry::of_run(std::move(run)));
  return out;
}

// Fetched by id alone, with no project check. Rows are mapped through named_audit_run.
std::optional<AuditRunRecord> PostgresMemoryStore::get_audit_run(std::string_view run_id) {
  return select_first(std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_runs WHERE id = $1::uuid",
                      {text(run_id)}, named_audit_run);
}

}  // namespace mnemix

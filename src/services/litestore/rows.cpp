// Stored times and rows of the SQLite memory store read back as records, and the row writes its files share.
#include "services/litestore/store_internal.hpp"

#include <cmath>
#include <stdexcept>

#include "common/errors.hpp"
#include "contracts/memory_rows.hpp"

namespace mnemix {

using namespace litestore_detail;

namespace litestore {

// Sixteen columns, in the order that the placeholders of prepare_memory_insert and the arguments
// of bind_all in insert_memory_row follow; a column added here must be added in both places too.
const char* const MEMORY_COLUMNS =
    "id, content, content_hash, memory_type, importance, source_agent, source_session, project_id, "
    "embedding_id, supersedes, tags, created_at, updated_at, last_accessed_at, access_count, is_archived";

// The current UTC time in the same naive text form that every stored time column holds.
std::string _now() {
  return _fmt_dt(now_utc());
}

std::string _fmt_dt(TimePoint utc) {
  return format_naive_utc(utc);
}

std::string _fmt_dt(const IsoTime& time) {
  return format_naive_utc(time.utc());
}

// Each 'Z' becomes "+00:00" so that parse_iso8601 reads it as a zero offset; the next search
// starts 6 bytes on, just past the inserted text, so "…12:00Z" becomes "…12:00+00:00" and is then
// written back in the naive stored form.
std::string _fmt(std::string_view value) {
  std::string text(value);
  for (size_t pos = text.find('Z'); pos != std::string::npos; pos = text.find('Z', pos + 6))
    text.replace(pos, 1, "+00:00");
  return _fmt_dt(parse_iso8601(text));
}

std::string _iso(std::string_view stored) {
  return stored_to_iso_z(stored);
}

// Reads each column by name and passes it through the stored_* checks; readable_memory and
// named_memory wrap this call to decide what happens to a row whose values those checks refuse.
StoredMemoryRecord _to_memory(const sql::Statement& row) {
  StoredMemoryRecord r;
  // SQLite keeps whatever another program put in a column: every text a record carries must be UTF-8.
  const auto text = [&](const char* column) { return stored_text(column, row.get_text(column)); };
  const auto optional_text = [&](const char* column) {
    return stored_text(column, row.get_optional_text(column));
  };
  r.id = text("id");
  r.content = text("content");
  r.content_hash = text("content_hash");
  r.memory_type = stored_memory_type(row.get_text("memory_type"));
  r.importance = stored_importance(row.get_double("importance"));
  r.source_agent = text("source_agent");
  r.source_session = optional_text("source_session");
  r.project_id = text("project_id");
  r.embedding_id = optional_text("embedding_id");
  r.supersedes = optional_text("supersedes");
  // A null tags column or empty text leaves the record's tags at their default; only other text is
  // decoded.
  if (auto tags = row.get_optional_text("tags"); tags && !tags->empty()) r.tags = stored_tags(*tags);
  // A null time stays absent and empty text passes through as ""; only non-empty text is converted
  // through stored_time with _iso.
  auto time_field = [&](const char* name) -> std::optional<std::string> {
    auto v = row.get_optional_text(name);
    if (v && !v->empty()) return stored_time(name, *v, _iso);
    return v;
  };
  // Required times: a null column reads as the empty string.
  r.created_at = time_field("created_at").value_or("");
  r.updated_at = time_field("updated_at").value_or("");
  r.last_accessed_at = time_field("last_accessed_at");
  r.access_count = row.get_int("access_count");
  // A null is_archived counts as not archived; any non-zero integer counts as archived.
  r.is_archived = !row.is_null("is_archived") && row.get_int("is_archived") != 0;
  return r;
}

}  // namespace litestore

namespace litestore_detail {

// The id is read straight from the row, so it is at hand for the skip even when the conversion
// fails; left_out is handed on unchanged.
std::optional<StoredMemoryRecord> readable_memory(const sql::Statement& row, std::string_view reader,
                                                  int64_t* left_out) {
  return memory_row_or_skip(
      "litestore", reader, row.get_text("id"), [&] { return _to_memory(row); }, left_out);
}

// Same conversion for a row asked for by id, going through memory_row_or_error instead of being
// skipped.
StoredMemoryRecord named_memory(const sql::Statement& row) {
  return memory_row_or_error(row.get_text("id"), [&] { return _to_memory(row); });
}

// n question marks joined by separator: n = 3 with ", " gives "?, ?, ?"; n = 0 gives the empty
// string.
std::string placeholders(size_t n, const char* separator) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += separator;
    out += '?';
  }
  return out;
}

// The first column of the first row as an integer. No row, null or empty text give 0; a double is
// truncated toward zero (-2.7 gives -2); text must parse whole, so "12" gives 12 while "12a"
// throws std::invalid_argument (std::stoll itself throws on text with no leading number or out of
// range); a blob throws.
int64_t scalar(sql::Database& db, std::string_view sql, const std::vector<sql::Value>& args) {
  auto st = db.prepare(sql);
  st.bind_values(args);
  if (!st.step()) return 0;
  auto v = st.get_value(0);
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(std::trunc(*d));
  if (auto* s = std::get_if<std::string>(&v)) {
    if (s->empty()) return 0;
    size_t used = 0;
    int64_t n = std::stoll(*s, &used);
    if (used != s->size()) throw std::invalid_argument("not an integer: '" + *s + "'");
    return n;
  }
  if (std::holds_alternative<sql::Null>(v)) return 0;
  throw std::invalid_argument("a blob is not an integer");
}

// Folds empty text into absence, so callers treat "" and null alike.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// created_at is set only for non-empty text; a value that stored_time refuses leaves this call
// with its exception, which lookup_project and listed_project catch.
ProjectRecord project_record(const sql::Statement& row) {
  ProjectRecord p;
  p.id = row.get_text("id");
  p.name = row.get_text("name");
  p.path = row.get_optional_text("path");
  auto created = row.get_optional_text("created_at");
  if (created && !created->empty()) p.created_at = stored_time("created_at", *created, _iso);
  return p;
}

// Falls back to the record without its creation time, reading the same columns again.
ProjectRecord lookup_project(const sql::Statement& row) {
  try {
    return project_record(row);
  } catch (const std::invalid_argument&) {
    // A lookup finds the project by its id or name, which it can read, whatever its creation time holds.
    ProjectRecord p;
    p.id = row.get_text("id");
    p.name = row.get_text("name");
    p.path = row.get_optional_text("path");
    return p;
  }
}

// Warns with the refusal's message, then returns the record without its creation time.
ProjectRecord listed_project(const sql::Statement& row) {
  try {
    return project_record(row);
  } catch (const std::invalid_argument& e) {
    warn_field_left_out("litestore", "listing of projects", "project", row.get_text("id"), e.what());
    return lookup_project(row);
  }
}

// One placeholder per column of MEMORY_COLUMNS.
sql::Statement prepare_memory_insert(sql::Database& db) {
  return db.prepare(std::string("INSERT INTO memories (") + MEMORY_COLUMNS +
                    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
}

// Prepares a fresh statement for a single row; the overload taking a Statement lets a caller reuse
// one statement across many rows.
void insert_memory_row(sql::Database& db, const StoredMemoryRecord& record) {
  auto st = prepare_memory_insert(db);
  insert_memory_row(st, record);
}

// The times are converted before the reset, so a time that _fmt refuses throws before anything is
// bound.
void insert_memory_row(sql::Statement& st, const StoredMemoryRecord& record) {
  // Tags are stored as JSON array text; no tags give "[]".
  Json tags = Json::array();
  for (const auto& t : record.tags) tags.push_back(t);
  std::string created = _fmt(record.created_at);
  std::string updated = _fmt(record.updated_at);
  std::optional<std::string> accessed;
  // An absent or empty last access time stays absent and binds as null.
  if (record.last_accessed_at && !record.last_accessed_at->empty()) accessed = _fmt(*record.last_accessed_at);
  // The reset lets a statement that already ran for an earlier row run again.
  st.reset();
  st.bind_all(record.id, record.content, record.content_hash, record.memory_type, record.importance,
              record.source_agent, record.source_session, record.project_id, record.embedding_id,
              record.supersedes, dump_json(tags), created, updated, accessed, record.access_count,
              record.is_archived);
  st.run();
}

// A findings value that is not a JSON list is refused before anything is written; run_at goes
// through the same normalisation as memory times.
void insert_audit_run_row(sql::Database& db, const SaveAuditRunOptions& o) {
  if (!o.findings.is_array()) throw std::invalid_argument("findings must be a list");
  const std::string findings = dump_json(o.findings);
  const std::string run_at = _fmt(o.run_at);
  db.execute(
      "INSERT INTO audit_runs (id, scope, project_id, findings, memories_analyzed, suppressed_count, run_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      o.run_id, o.scope, o.project_id, findings, o.memories_analyzed, o.suppressed_count, run_at);
}

}  // namespace litestore_detail

}  // namespace mnemix

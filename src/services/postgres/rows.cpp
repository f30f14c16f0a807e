// Values as the PostgreSQL store sends them, and its rows read back as records.
#include "services/postgres/store_internal.hpp"

#include "common/json_text.hpp"
#include "contracts/memory_rows.hpp"

namespace mnemix {

namespace pgstore {

// Every value reaches the server as text: a string is copied whole, and the helpers below turn
// numbers, flags, times and lists into text the same way.
Param text(std::string_view v) {
  return std::string(v);
}
Param opt(const std::optional<std::string>& v) {
  return v;
}
// Decimal text, so 42 goes out as "42" and -7 as "-7".
Param integer(int64_t v) {
  return std::to_string(v);
}
Param real(double v) {
  return format_float(v);
}
// "true" and "false" are PostgreSQL's own boolean input forms.
Param boolean(bool v) {
  return std::string(v ? "true" : "false");
}
// PostgreSQL text cannot hold a NUL character, so it is refused here, before any statement is
// sent. The same reference comes back, which lets a caller check and pass the value in one place,
// as memory_row_params does.
const std::string& storable(const char* field, const std::string& value) {
  if (value.find('\0') != std::string::npos)
    throw postgres::PostgresDataError("", std::string("'") + field + "' must not contain a NUL character");
  return value;
}
// Both parse the ISO text before anything is sent. naive is the one record_cache_lookup pairs with
// a ::timestamp cast.
Param naive(std::string_view iso) {
  return postgres::naive_param(postgres::_parse_timestamp(iso));
}
Param aware(std::string_view iso) {
  return postgres::tz_param(postgres::_parse_timestamp(iso));
}
// The whole list goes out as one array-literal parameter.
Param text_array(const std::vector<std::string>& items) {
  return postgres::array_literal(items);
}

namespace {
// Reads the server's timestamp text and writes it in the store's ISO form. It refuses infinities,
// years BC and years past 9999, which is why READABLE_MEMORY bounds the years.
std::string timestamp_iso_z(std::string_view text) {
  return postgres::_serialize_timestamp(postgres::read_timestamp(text));
}
// A time of a memory row; a value that cannot be read names its column.
std::string memory_time(const Result& r, int row, const char* column) {
  return stored_time(column, r.text(row, column), timestamp_iso_z);
}
}  // namespace

// Unlike memory_time, a value that cannot be read fails with the conversion's own error and no
// column name.
std::string iso_z(const Result& r, int row, const char* column) {
  return timestamp_iso_z(r.text(row, column));
}
// NULL comes back as absent. An aggregate such as min(created_at) over no rows is NULL, which
// get_cache_stats relies on.
std::optional<std::string> optional_iso_z(const Result& r, int row, const char* column) {
  if (r.is_null(row, column)) return std::nullopt;
  return iso_z(r, row, column);
}

// Empty text reads as absent, so an audit run's project_id of "" and one of NULL come back alike.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Zero passes; only values below it fail, with the name in the message, as in "limit must not be
// negative".
void require_non_negative(int64_t value, const char* name) {
  if (value < 0) throw std::invalid_argument(std::string(name) + " must not be negative");
}

// Times of the years 1 to 9999 (timestamp_iso_z refuses the rest: infinities, years BC and past 9999); tags
// a flat list without a NULL; an importance from 0 to 1 (NaN sorts above every number, so it is left out
// too).
const char* const READABLE_MEMORY =
    "(importance >= 0 AND importance <= 1 "
    "AND created_at >= '0001-01-01' AND created_at < '10000-01-01' "
    "AND updated_at >= '0001-01-01' AND updated_at < '10000-01-01' "
    "AND (last_accessed_at IS NULL OR (last_accessed_at >= '0001-01-01' AND last_accessed_at < "
    "'10000-01-01')) "
    "AND CASE WHEN array_ndims(tags) > 1 THEN false ELSE array_position(tags, NULL) IS NULL END)";

// Columns are read by name, so the select list's order does not matter here. Bad tags raise a
// RecordError, and unreadable times raise whatever stored_time throws.
StoredMemoryRecord memory_record(const Result& r, int row) {
  StoredMemoryRecord m;
  m.id = r.text(row, "id");
  m.content = r.text(row, "content");
  m.content_hash = r.text(row, "content_hash");
  m.memory_type = r.text(row, "memory_type");
  m.importance = stored_importance(r.real(row, "importance"));
  m.source_agent = r.text(row, "source_agent");
  m.source_session = r.optional_text(row, "source_session");
  m.project_id = r.text(row, "project_id");
  m.embedding_id = r.optional_text(row, "embedding_id");
  m.supersedes = r.optional_text(row, "supersedes");
  // NULL tags leave the list empty rather than failing.
  if (!r.is_null(row, "tags")) {
    std::vector<std::optional<std::string>> tags;
    try {
      // parse_array throws invalid_argument on a nested array, which is reported as a list of
      // lists.
      tags = postgres::parse_array(r.text(row, "tags"));
    } catch (const std::invalid_argument&) {
      throw RecordError("field 'tags' holds a list of lists, not a list of texts");
    }
    for (auto& tag : tags) {
      // A single NULL element makes the whole row unreadable; no partial tag list is kept.
      if (!tag) throw RecordError("field 'tags' holds a list with a NULL in it, not a list of texts");
      m.tags.push_back(std::move(*tag));
    }
  }
  m.created_at = memory_time(r, row, "created_at");
  m.updated_at = memory_time(r, row, "updated_at");
  // A NULL last access leaves the field unset rather than empty.
  if (!r.is_null(row, "last_accessed_at")) m.last_accessed_at = memory_time(r, row, "last_accessed_at");
  m.access_count = r.integer(row, "access_count");
  m.is_archived = r.boolean(row, "is_archived");
  return m;
}

// An unreadable row yields nothing instead of throwing. memory_row_or_skip gets the reader's name,
// the row's id and left_out, so a listing can go on past that row.
std::optional<StoredMemoryRecord> readable_memory(const Result& r, int row, std::string_view reader,
                                                  int64_t* left_out) {
  return memory_row_or_skip(
      "postgres", reader, r.text(row, "id"), [&] { return memory_record(r, row); }, left_out);
}

// The strict counterpart: a row that cannot be read raises an error naming its id.
StoredMemoryRecord named_memory(const Result& r, int row) {
  return memory_row_or_error(r.text(row, "id"), [&] { return memory_record(r, row); });
}

// Skipped rows make the result shorter than the result set. The reserve is only an upper bound.
std::vector<StoredMemoryRecord> memory_records(const Result& r, std::string_view reader, int64_t* left_out) {
  std::vector<StoredMemoryRecord> out;
  out.reserve(static_cast<size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i)
    if (auto m = readable_memory(r, i, reader, left_out)) out.push_back(std::move(*m));
  return out;
}

ProjectRecord project_record(const Result& r, int row) {
  ProjectRecord p;
  p.id = r.text(row, "id");
  p.name = r.text(row, "name");
  p.path = r.optional_text(row, "path");
  p.created_at = stored_time("created_at", r.text(row, "created_at"), timestamp_iso_z);
  return p;
}

// Only invalid_argument from reading the creation time is absorbed. The record then keeps its
// default created_at, while id, name and path are read again as they stand.
ProjectRecord lookup_project(const Result& r, int row) {
  try {
    return project_record(r, row);
  } catch (const std::invalid_argument&) {
    // A lookup finds the project by its id or name, which it can read, whatever its creation time holds.
    ProjectRecord p;
    p.id = r.text(row, "id");
    p.name = r.text(row, "name");
    p.path = r.optional_text(row, "path");
    return p;
  }
}

// The listing warns about the unreadable field and still includes the project, without its
// creation time.
ProjectRecord listed_project(const Result& r, int row) {
  try {
    return project_record(r, row);
  } catch (const std::invalid_argument& e) {
    warn_field_left_out("postgres", "listing of projects", "project", r.text(row, "id"), e.what());
    return lookup_project(r, row);
  }
}

namespace {
// NULL findings read as an empty JSON array. Any other text goes through stored_findings.
Json findings_of(const Result& r, int row) {
  if (r.is_null(row, "findings")) return Json::array();
  return stored_findings(r.text(row, "findings"));
}
}  // namespace

AuditRunRecord audit_run_record(const Result& r, int row) {
  AuditRunRecord a;
  a.id = r.text(row, "id");
  a.scope = r.text(row, "scope");
  a.project_id = non_empty(r.optional_text(row, "project_id"));
  a.findings = findings_of(r, row);
  a.memories_analyzed = r.integer(row, "memories_analyzed");
  a.suppressed_count = r.integer(row, "suppressed_count");
  a.run_at = stored_time("run_at", r.text(row, "run_at"), timestamp_iso_z);
  return a;
}

std::optional<AuditRunRecord> readable_audit_run(const Result& r, int row, std::string_view reader,
                                                 int64_t* left_out) {
  return row_or_skip<AuditRunRecord>(
      "postgres", reader, "audit run", r.text(row, "id"), [&] { return audit_run_record(r, row); }, left_out);
}

AuditRunRecord named_audit_run(const Result& r, int row) {
  return row_or_error("audit run", r.text(row, "id"), [&] { return audit_run_record(r, row); });
}

// The sixteen values must stay in the column order of MEMORY_COLUMNS, which the insert uses. A
// missing or empty last_accessed_at is sent as an absent value.
std::vector<Param> memory_row_params(const StoredMemoryRecord& m) {
  // Tags and source_session go through text_array and opt, which do no NUL check, so they are
  // checked first. Every check runs before the list is built, so a bad field fails before anything
  // is sent.
  for (const auto& tag : m.tags) storable("tags", tag);
  if (m.source_session) storable("source_session", *m.source_session);
  return {text(m.id),
          text(storable("content", m.content)),
          text(m.content_hash),
          text(storable("memory_type", m.memory_type)),
          real(m.importance),
          text(storable("source_agent", m.source_agent)),
          opt(m.source_session),
          text(m.project_id),
          opt(m.embedding_id),
          opt(m.supersedes),
          text_array(m.tags),
          naive(m.created_at),
          naive(m.updated_at),
          (m.last_accessed_at && !m.last_accessed_at->empty()) ? naive(*m.last_accessed_at) : Param{},
          integer(m.access_count),
          boolean(m.is_archived)};
}

// Findings must already be a JSON array; they are sent as its dumped text. Any other JSON value is
// refused before anything is sent.
std::vector<Param> audit_run_params(const SaveAuditRunOptions& o) {
  if (!o.findings.is_array()) throw std::invalid_argument("findings must be a list");
  return {text(o.run_id),
          text(o.scope),
          opt(o.project_id),
          dump_json(o.findings),
          integer(o.memories_analyzed),
          integer(o.suppressed_count),
          naive(o.run_at)};
}

}  // namespace pgstore

}  // namespace mnemix

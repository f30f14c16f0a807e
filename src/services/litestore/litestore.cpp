/*
 * Keeps memories, projects, artifacts, cache entries, metrics, agents, shares and audit runs in
 * one SQLite file, with a single writable connection guarded by mutex_ and a pool of read
 * connections, all configured alike. Each write takes write_lock, which first commits queued
 * access marks, then writable_db_locked, which refuses a thread holding a snapshot, then runs
 * inside a BEGIN IMMEDIATE WriteScope. Access marks from recalls either commit in shared batches
 * (touch_memories) or queue for a background writer (touch_memories_later), and loads by id count
 * queued marks in without writing them. Times are stored as fixed-width naive UTC text and turned
 * to ISO on the way out, so SQL text comparisons act as time comparisons.
 */
#include "services/litestore/litestore.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "common/crypto.hpp"
#include "common/disk_full.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/sqlite_pool.hpp"
#include "host/access_marks.hpp"
#include "services/litestore/slices/slices.hpp"
#include "services/walkeeper/walkeeper.hpp"

namespace mnemix {

namespace litestore {

// insert_memory_row binds its sixteen values in exactly this order, while _to_memory reads by
// name. fetch_pending_shares splits this list on comma-space to prefix each name, so entries must
// stay separated that way.
const char* const MEMORY_COLUMNS =
    "id, content, content_hash, memory_type, importance, source_agent, source_session, project_id, "
    "embedding_id, supersedes, tags, created_at, updated_at, last_accessed_at, access_count, is_archived";

namespace {

// Tables, then each table's indexes right after it. Every statement is idempotent, so the script runs on
// every open.
constexpr const char* SCHEMA_SCRIPT = R"SQL(
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    path TEXT,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memories (
    id TEXT PRIMARY KEY,
    content TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    memory_type TEXT NOT NULL,
    importance REAL NOT NULL DEFAULT 0.5,
    source_agent TEXT NOT NULL,
    source_session TEXT,
    project_id TEXT NOT NULL,
    embedding_id TEXT,
    supersedes TEXT,
    tags TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_accessed_at TEXT,
    access_count INTEGER NOT NULL DEFAULT 0,
    is_archived INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS memories_content_hash_idx ON memories (content_hash);
CREATE INDEX IF NOT EXISTS memories_project_id_idx ON memories (project_id);
CREATE INDEX IF NOT EXISTS memories_memory_type_idx ON memories (memory_type);
CREATE INDEX IF NOT EXISTS memories_is_archived_idx ON memories (is_archived);
CREATE TABLE IF NOT EXISTS semantic_cache (
    id TEXT PRIMARY KEY,
    query_hash TEXT NOT NULL,
    query_text TEXT NOT NULL,
    response_text TEXT NOT NULL,
    embedding_id TEXT,
    model TEXT NOT NULL,
    context_depth INTEGER NOT NULL DEFAULT 1,
    hit_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS cache_query_hash_idx ON semantic_cache (query_hash);
CREATE INDEX IF NOT EXISTS cache_expires_at_idx ON semantic_cache (expires_at);
CREATE INDEX IF NOT EXISTS cache_model_idx ON semantic_cache (model);
CREATE TABLE IF NOT EXISTS cache_metrics (
    scope TEXT PRIMARY KEY,
    hit_count INTEGER NOT NULL DEFAULT 0,
    miss_count INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_runs (
    id TEXT PRIMARY KEY,
    scope TEXT NOT NULL,
    project_id TEXT,
    findings TEXT NOT NULL,
    memories_analyzed INTEGER NOT NULL DEFAULT 0,
    suppressed_count INTEGER NOT NULL DEFAULT 0,
    run_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_runs_scope_idx ON audit_runs (scope);
CREATE INDEX IF NOT EXISTS audit_runs_project_id_idx ON audit_runs (project_id);
CREATE INDEX IF NOT EXISTS audit_runs_run_at_idx ON audit_runs (run_at DESC);
CREATE TABLE IF NOT EXISTS agents (
    id TEXT PRIMARY KEY,
    agent_type TEXT NOT NULL,
    display_name TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    project_id TEXT,
    session_id TEXT,
    host_kind TEXT,
    client_version TEXT,
    session_count INTEGER NOT NULL DEFAULT 0,
    memory_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS memory_shares (
    id TEXT PRIMARY KEY,
    memory_id TEXT NOT NULL,
    source_agent_id TEXT NOT NULL,
    target_agent_id TEXT NOT NULL,
    shared_at TEXT NOT NULL,
    acknowledged_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_memory_shares_target ON memory_shares (target_agent_id) WHERE acknowledged_at IS NULL;
CREATE TABLE IF NOT EXISTS context_artifacts (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    content_digest TEXT NOT NULL,
    media_type TEXT NOT NULL,
    content TEXT NOT NULL,
    byte_count INTEGER NOT NULL,
    line_count INTEGER NOT NULL,
    token_count INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    redaction_policy_version TEXT NOT NULL,
    redaction_count INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS context_artifacts_project_digest_idx ON context_artifacts (project_id, content_digest);
CREATE TABLE IF NOT EXISTS expansion_metrics (
    scope TEXT PRIMARY KEY,
    expansion_count INTEGER NOT NULL DEFAULT 0,
    total_latency_ms INTEGER NOT NULL DEFAULT 0,
    total_returned_tokens INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_sources (
    id TEXT PRIMARY KEY,
    artifact_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    source_receipt_id TEXT,
    source_run_id TEXT,
    source_task_id TEXT,
    source_attempt_number INTEGER,
    recorded_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_artifact_sources_artifact_id ON artifact_sources (artifact_id);
)SQL";

// The columns that an older agents table lacks, in the order they are added.
constexpr std::pair<const char*, const char*> AGENT_MIGRATIONS[] = {
    {"project_id", "ALTER TABLE agents ADD COLUMN project_id TEXT"},
    {"session_id", "ALTER TABLE agents ADD COLUMN session_id TEXT"},
    {"host_kind", "ALTER TABLE agents ADD COLUMN host_kind TEXT"},
    {"client_version", "ALTER TABLE agents ADD COLUMN client_version TEXT"},
};

}  // namespace

// The current UTC time in the stored naive form that every time column written here uses.
std::string _now() {
  return _fmt_dt(now_utc());
}

std::string _fmt_dt(TimePoint utc) {
  return format_naive_utc(utc);
}

// An IsoTime is brought to UTC before formatting, so its offset does not survive into the stored
// text.
std::string _fmt_dt(const IsoTime& time) {
  return format_naive_utc(time.utc());
}

// Turns ISO text into the stored form: each Z becomes +00:00 so the parser reads it as a zero
// offset. The search resumes six characters on, just past the inserted +00:00, so the loop never
// meets its own replacement.
std::string _fmt(std::string_view value) {
  std::string text(value);
  for (size_t pos = text.find('Z'); pos != std::string::npos; pos = text.find('Z', pos + 6))
    text.replace(pos, 1, "+00:00");
  return _fmt_dt(parse_iso8601(text));
}

// The reverse of _fmt, applied to stored times on their way out.
std::string _iso(std::string_view stored) {
  return stored_to_iso_z(stored);
}

// Columns are read by name, so any SELECT that returns these names, in any order, can be turned
// into a record.
StoredMemoryRecord _to_memory(const sql::Statement& row) {
  StoredMemoryRecord r;
  r.id = row.get_text("id");
  r.content = row.get_text("content");
  r.content_hash = row.get_text("content_hash");
  r.memory_type = row.get_text("memory_type");
  r.importance = row.get_double("importance");
  r.source_agent = row.get_text("source_agent");
  r.source_session = row.get_optional_text("source_session");
  r.project_id = row.get_text("project_id");
  r.embedding_id = row.get_optional_text("embedding_id");
  r.supersedes = row.get_optional_text("supersedes");
  // NULL or empty tags give an empty list. Anything other than a JSON array of strings throws
  // RecordError, which ends the whole read of any caller looping over rows with this function.
  if (auto tags = row.get_optional_text("tags"); tags && !tags->empty()) {
    Json parsed = parse_json(*tags);
    if (!parsed.is_array()) throw RecordError("StoredMemoryRecord: field 'tags' must be a list of strings");
    for (const auto& t : parsed) {
      if (!t.is_string()) throw RecordError("StoredMemoryRecord: field 'tags' must be a list of strings");
      r.tags.push_back(t.get<std::string>());
    }
  }
  // NULL stays nullopt and empty text stays empty; only non-empty text goes through _iso.
  auto time_field = [&](const char* name) -> std::optional<std::string> {
    auto v = row.get_optional_text(name);
    if (v && !v->empty()) return _iso(*v);
    return v;
  };
  // The two required times fall back to empty text when NULL.
  r.created_at = time_field("created_at").value_or("");
  r.updated_at = time_field("updated_at").value_or("");
  r.last_accessed_at = time_field("last_accessed_at");
  r.access_count = row.get_int("access_count");
  // A NULL is_archived reads as not archived, any nonzero value as archived.
  r.is_archived = !row.is_null("is_archived") && row.get_int("is_archived") != 0;
  return r;
}

}  // namespace litestore

using litestore::_fmt;
using litestore::_fmt_dt;
using litestore::_iso;
using litestore::_now;
using litestore::_to_memory;
using litestore::MEMORY_COLUMNS;

namespace {

// The body column is left out, so lookups never load artifact content; read_artifact_body selects
// it on its own when a slice is wanted.
constexpr const char* ARTIFACT_COLUMNS =
    "id, project_id, content_digest, media_type, byte_count, line_count, token_count, created_at, "
    "expires_at, "
    "redaction_policy_version, redaction_count";

constexpr const char* AUDIT_COLUMNS =
    "id, scope, project_id, findings, memories_analyzed, suppressed_count, run_at";

// A page shorter than this ends the memory export, so when exactly this many rows remain, one
// more, empty, query runs.
constexpr int64_t EXPORT_PAGE_SIZE = 500;

// Joins n question marks with the separator: placeholders(3) gives ?,?,? and with ", " gives ?, ?,
// ?.
std::string placeholders(size_t n, const char* separator = ",") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += separator;
    out += '?';
  }
  return out;
}

// The first column of the first row as an integer, as _scalar reads it.
int64_t scalar(sql::Database& db, std::string_view sql, const std::vector<sql::Value>& args = {}) {
  auto st = db.prepare(sql);
  st.bind_values(args);
  // No row counts as 0, the same as NULL, so a missing cache_metrics row reads as zero hits.
  if (!st.step()) return 0;
  auto v = st.get_value(0);
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  // Reals are truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(std::trunc(*d));
  if (auto* s = std::get_if<std::string>(&v)) {
    if (s->empty()) return 0;
    size_t used = 0;
    // Text must be an integer in full: "42" gives 42, while "42 rows" stops early and throws
    // invalid_argument; empty text gave 0 above.
    int64_t n = std::stoll(*s, &used);
    if (used != s->size()) throw std::invalid_argument("not an integer: '" + *s + "'");
    return n;
  }
  if (std::holds_alternative<sql::Null>(v)) return 0;
  throw std::invalid_argument("a blob is not an integer");
}

// Every row is converted; a row _to_memory rejects throws and so fails the whole listing.
std::vector<StoredMemoryRecord> read_memories(sql::Statement& st) {
  std::vector<StoredMemoryRecord> out;
  while (st.step()) out.push_back(_to_memory(st));
  return out;
}

// Empty text counts as absent, so columns holding either NULL or an empty string read the same.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Builds the response from a row of ARTIFACT_COLUMNS; the URI is the fixed prefix followed by the
// id, and any row found is reported available, including one whose body cleanup has emptied.
ArtifactCreateResponse artifact_record(const sql::Statement& row) {
  ArtifactCreateResponse a;
  a.schema_version = ARTIFACT_SCHEMA_VERSION;
  a.artifact_id = row.get_text("id");
  a.artifact_uri = ARTIFACT_URI_PREFIX + a.artifact_id;
  a.project_id = row.get_text("project_id");
  a.content_digest = row.get_text("content_digest");
  a.media_type = row.get_text("media_type");
  a.byte_count = row.get_int("byte_count");
  a.line_count = row.get_int("line_count");
  a.token_count = row.get_int("token_count");
  a.created_at = row.get_text("created_at");
  a.expires_at = row.get_text("expires_at");
  a.redaction_policy_version = row.get_text("redaction_policy_version");
  a.redaction_count = row.get_int("redaction_count");
  a.availability = "available";
  return a;
}

// findings is stored JSON text and is parsed here as it stands; an empty project_id comes back
// absent.
AuditRunRecord audit_run_record(const sql::Statement& row) {
  AuditRunRecord r;
  r.id = row.get_text("id");
  r.scope = row.get_text("scope");
  r.project_id = non_empty(row.get_optional_text("project_id"));
  r.findings = parse_json(row.get_text("findings"));
  r.memories_analyzed = row.get_int("memories_analyzed");
  r.suppressed_count = row.get_int("suppressed_count");
  r.run_at = _iso(row.get_text("run_at"));
  return r;
}

// created_at stays unset when the stored value is NULL or empty, instead of going through _iso.
ProjectRecord project_record(const sql::Statement& row) {
  ProjectRecord p;
  p.id = row.get_text("id");
  p.name = row.get_text("name");
  p.path = row.get_optional_text("path");
  auto created = row.get_optional_text("created_at");
  if (created && !created->empty()) p.created_at = _iso(*created);
  return p;
}

// Conditions of a filtered memory listing, in the order the filter's fields are read.
void append_filter(const MemoryFilterModel& f, std::string& sql, std::vector<sql::Value>& params) {
  // Each text field that is empty is read as no filter; every condition only narrows, joined by
  // AND. Tags are not handled here but collected by filtered_query.
  if (f.memory_type && !f.memory_type->empty()) {
    sql += " AND memory_type = ?";
    params.emplace_back(*f.memory_type);
  }
  if (f.source_agent && !f.source_agent->empty()) {
    sql += " AND source_agent = ?";
    params.emplace_back(*f.source_agent);
  }
  if (f.project_id && !f.project_id->empty()) {
    sql += " AND project_id = ?";
    params.emplace_back(*f.project_id);
  }
  if (f.min_importance) {
    sql += " AND importance >= ?";
    params.emplace_back(*f.min_importance);
  }
  // A date range must give both ends, or the listing fails with invalid_argument; both ends are
  // inclusive.
  if (f.date_range) {
    if (!f.date_range->from_date || !f.date_range->to_date)
      throw std::invalid_argument("date_range needs both from_date and to_date");
    // Both ends go through _fmt so they compare as text against stored created_at values of the
    // same fixed-width form.
    std::string from = _fmt(*f.date_range->from_date);
    std::string to = _fmt(*f.date_range->to_date);
    sql += " AND created_at >= ? AND created_at <= ?";
    params.emplace_back(std::move(from));
    params.emplace_back(std::move(to));
  }
}

// The export filter: project ids, then the inclusive time bounds on `time_column` (none for projects).
void append_export_filter(const ExportScope& scope, const char* id_column, const char* time_column,
                          std::string& sql, std::vector<sql::Value>& params) {
  // The always-true start lets the project and time conditions each be appended with AND on their
  // own.
  sql += "WHERE 1=1";
  if (scope.project_filter && !scope.project_filter->empty()) {
    sql +=
        std::string(" AND ") + id_column + " IN (" + placeholders(scope.project_filter->size(), ", ") + ")";
    for (const auto& id : *scope.project_filter) params.emplace_back(id);
  }
  if (!time_column) return;
  if (scope.since && !scope.since->empty()) {
    sql += std::string(" AND ") + time_column + " >= ?";
    params.emplace_back(_fmt(*scope.since));
  }
  if (scope.until && !scope.until->empty()) {
    sql += std::string(" AND ") + time_column + " <= ?";
    params.emplace_back(_fmt(*scope.until));
  }
}

// The insert of one memory row with every field as the record gives it; times in the stored form.
void insert_memory_row(sql::Database& db, const StoredMemoryRecord& record) {
  // Tags are stored as a JSON array of strings, the only form _to_memory accepts back.
  Json tags = Json::array();
  for (const auto& t : record.tags) tags.push_back(t);
  std::string created = _fmt(record.created_at);
  std::string updated = _fmt(record.updated_at);
  std::optional<std::string> accessed;
  // An absent or empty last_accessed_at is stored as NULL; the other two times are required and go
  // through _fmt.
  if (record.last_accessed_at && !record.last_accessed_at->empty()) accessed = _fmt(*record.last_accessed_at);
  auto st = db.prepare(std::string("INSERT INTO memories (") + MEMORY_COLUMNS +
                       ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // Values are bound in MEMORY_COLUMNS order; the statement is prepared anew on each call.
  st.bind_all(record.id, record.content, record.content_hash, record.memory_type, record.importance,
              record.source_agent, record.source_session, record.project_id, record.embedding_id,
              record.supersedes, dump_json(tags), created, updated, accessed, record.access_count,
              record.is_archived);
  st.run();
}

// The insert of one audit run, findings as JSON text and run_at in the stored form.
void insert_audit_run_row(sql::Database& db, const SaveAuditRunOptions& o) {
  // Rejected before any write, so a run whose findings are not a JSON array never reaches the
  // table.
  if (!o.findings.is_array()) throw std::invalid_argument("findings must be a list");
  const std::string findings = dump_json(o.findings);
  const std::string run_at = _fmt(o.run_at);
  db.execute(
      "INSERT INTO audit_runs (id, scope, project_id, findings, memories_analyzed, suppressed_count, run_at) "
      "VALUES "
      "(?, ?, ?, ?, ?, ?, ?)",
      o.run_id, o.scope, o.project_id, findings, o.memories_analyzed, o.suppressed_count, run_at);
}

// Keeps the records carrying every wanted tag, then cuts to `limit` (a negative limit cuts nothing).
std::vector<StoredMemoryRecord> keep_tagged(std::vector<StoredMemoryRecord> records,
                                            const std::vector<std::string>& wanted, int64_t limit) {
  std::vector<StoredMemoryRecord> out;
  for (auto& r : records) {
    // all_of over an empty list is true, so with no wanted tags every record is kept; otherwise a
    // record must carry every wanted tag, not just one.
    bool all = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& tag) {
      return std::find(r.tags.begin(), r.tags.end(), tag) != r.tags.end();
    });
    if (all) out.push_back(std::move(r));
  }
  // The cut comes after filtering, so the limit counts kept records: with limit 3 and 10 tagged
  // among 50 read, the first 3 in rank order remain.
  if (limit >= 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace

// ---- Export sequences ----

class SqliteMemorySequence final : public Sequence<StoredMemoryRecord> {
 public:
  SqliteMemorySequence(SqliteMemoryStore& store, ExportScope scope)
      : store_(store), scope_(std::move(scope)) {}

  // ended_ is only set by a short page, so when the scope holds exactly 500 memories one more
  // query returns nothing before nullopt.
  std::optional<StoredMemoryRecord> next() override {
    while (buffer_.empty()) {
      if (ended_) return std::nullopt;
      fetch_page();
    }
    auto r = std::move(buffer_.front());
    buffer_.pop_front();
    return r;
  }

 private:
  // Pages by the sort key, not by position: a memory deleted or added between two pages shifts no other
  // memory out of the sequence.
  void fetch_page() {
    // Each page takes a fresh read connection and so may see a newer state of the table than the
    // page before.
    auto read = store_.reader();
    auto& db = *read;
    if (!built_) {
      // page_key repeats created_at so its raw stored text can be kept: the record's own
      // created_at has been through _iso and would no longer compare with stored values.
      base_sql_ = std::string("SELECT ") + MEMORY_COLUMNS + ", created_at AS page_key FROM memories ";
      append_export_filter(scope_, "project_id", "created_at", base_sql_, params_);
      built_ = true;
    }
    std::string sql = base_sql_;
    std::vector<sql::Value> params = params_;
    if (last_key_) {
      // Takes the rows strictly after the last pair handed out: after the key (t, b), the next
      // page has rows with created_at after t, or equal to t and an id after b.
      sql += " AND (created_at > ? OR (created_at = ? AND id > ?))";
      params.emplace_back(last_key_->first);
      params.emplace_back(last_key_->first);
      params.emplace_back(last_key_->second);
    }
    // This order must match the two keys of the condition above, or rows would be skipped or
    // repeated between pages.
    sql += " ORDER BY created_at ASC, id ASC LIMIT ?";
    params.emplace_back(EXPORT_PAGE_SIZE);
    auto st = db.prepare(sql);
    st.bind_values(params);
    int64_t rows = 0;
    while (st.step()) {
      ++rows;
      buffer_.push_back(_to_memory(st));
      // Updated on every row, so after the loop it holds the key of the page's last row.
      last_key_ = std::make_pair(st.get_text("page_key"), buffer_.back().id);
    }
    if (rows < EXPORT_PAGE_SIZE) ended_ = true;
  }

  SqliteMemoryStore& store_;
  ExportScope scope_;
  bool built_ = false;
  bool ended_ = false;
  std::string base_sql_;
  std::vector<sql::Value> params_;
  std::optional<std::pair<std::string, std::string>> last_key_;
  std::deque<StoredMemoryRecord> buffer_;
};

// Reads every project in scope at the first next and hands them out by created_at; only the
// project list, matched against the id, narrows it.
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

 private:
  void fetch() {
    auto read = store_.reader();
    auto& db = *read;
    std::string sql = "SELECT id, name, path, created_at FROM projects ";
    std::vector<sql::Value> params;
    // Projects take no time bounds: since and until do not narrow them.
    append_export_filter(scope_, "id", nullptr, sql, params);
    sql += " ORDER BY created_at ASC";
    auto st = db.prepare(sql);
    st.bind_values(params);
    while (st.step()) buffer_.push_back(project_record(st));
    fetched_ = true;
  }

  SqliteMemoryStore& store_;
  ExportScope scope_;
  bool fetched_ = false;
  std::deque<ProjectRecord> buffer_;
};

class SqliteAuditRunSequence final : public Sequence<AuditRunRecord> {
 public:
  SqliteAuditRunSequence(SqliteMemoryStore& store, ExportScope scope)
      : store_(store), scope_(std::move(scope)) {}

  // Findings are decoded as each run is handed out, so a malformed row ends the sequence at that row.
  std::optional<AuditRunRecord> next() override {
    if (!fetched_) fetch();
    if (rows_.empty()) return std::nullopt;
    Row row = std::move(rows_.front());
    rows_.pop_front();
    AuditRunRecord r;
    r.id = std::move(row.id);
    r.scope = std::move(row.scope);
    r.project_id = non_empty(std::move(row.project_id));
    r.findings = parse_json(row.findings);
    r.memories_analyzed = row.memories_analyzed;
    r.suppressed_count = row.suppressed_count;
    r.run_at = _iso(row.run_at);
    return r;
  }

 private:
  // Holds a run's columns as raw text until next decodes them, so the fetch reads every row
  // without parsing any findings.
  struct Row {
    std::string id, scope;
    std::optional<std::string> project_id;
    std::string findings;
    int64_t memories_analyzed = 0, suppressed_count = 0;
    std::string run_at;
  };

  void fetch() {
    auto read = store_.reader();
    auto& db = *read;
    std::string sql = std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_runs ";
    std::vector<sql::Value> params;
    append_export_filter(scope_, "project_id", "run_at", sql, params);
    // Runs come out oldest first by run_at, the opposite of get_audit_history.
    sql += " ORDER BY run_at ASC";
    auto st = db.prepare(sql);
    st.bind_values(params);
    while (st.step()) {
      rows_.push_back(Row{st.get_text("id"), st.get_text("scope"), st.get_optional_text("project_id"),
                          st.get_text("findings"), st.get_int("memories_analyzed"),
                          st.get_int("suppressed_count"), st.get_text("run_at")});
    }
    fetched_ = true;
  }

  SqliteMemoryStore& store_;
  ExportScope scope_;
  bool fetched_ = false;
  std::deque<Row> rows_;
};

// ---- Store lifecycle ----

namespace {

// Every connection of the store waits the same time for a lock and keeps the same journal bound.
void configure_connection(sql::Database& db) {
  db.set_busy_timeout(std::chrono::milliseconds(litestore::BUSY_TIMEOUT_MS));
  db.exec("PRAGMA journal_size_limit=" + std::to_string(walkeeper::JOURNAL_SIZE_LIMIT));
  // foreign_keys is a per-connection setting in SQLite, so it is applied to each pooled connection
  // as well as the writable one.
  db.exec("PRAGMA foreign_keys=ON");
}

}  // namespace

// The writable connection is not opened here; the first connect, reader or write opens it and runs
// the schema. The pool applies configure_connection to each connection it opens.
SqliteMemoryStore::SqliteMemoryStore(SettingsPtr settings)
    : settings_(settings_or_default(std::move(settings))),
      db_path_(settings_->sqlite_db_path),
      pool_(std::make_unique<sql::ReadPool>(db_path_.string(), sql::ReadPool::default_capacity(),
                                            configure_connection)) {}

SqliteMemoryStore::~SqliteMemoryStore() {
  // Marks still waiting are written, as on a close.
  try {
    // close stops the mark writer itself; the call below covers a close that threw first, such as
    // one refused because this thread holds a snapshot.
    close();
  } catch (const std::exception& e) {
    module_logger("litestore")->warn("The memory store did not close cleanly: {}", e.what());
  }
  stop_mark_writer();
}

bool SqliteMemoryStore::is_open() const {
  Lock lock(mutex_);
  return db_ != nullptr;
}

// An atomic read without the mutex: true from the end of the first schema setup until close.
bool SqliteMemoryStore::is_ready() const {
  return ready_.load();
}

void SqliteMemoryStore::connect() {
  Lock lock(mutex_);
  connect_locked();
}

// Called with mutex_ held; it opens the connection and ensures the schema, each at most once until
// close.
void SqliteMemoryStore::connect_locked() {
  if (!db_) {
    // The connection is kept as soon as it exists, so a failing pragma is not repeated on the next call.
    db_ = std::make_unique<sql::Database>(db_path_.string());
    // Before the pragmas, which a full disk can fail.
    variable_limit_ = db_->variable_limit();
    // The vector store, the WAL checkpoint and the launch backup open the same file on connections of their
    // own.
    db_->set_busy_timeout(std::chrono::milliseconds(litestore::BUSY_TIMEOUT_MS));
    // WAL mode is recorded in the database file, so the pooled readers opened on the same file use
    // it without setting it.
    db_->exec("PRAGMA journal_mode=WAL");
    configure_connection(*db_);
  }
  // ready_ is set only once ensure_schema returns, so a failed schema step is tried again by the
  // next connect.
  if (!ready_) {
    ensure_schema();
    ready_ = true;
  }
}

void SqliteMemoryStore::ensure_schema() {
  if (!db_) throw AssertionError();
  if (db_->in_transaction()) db_->exec("COMMIT");
  db_->exec(litestore::SCHEMA_SCRIPT);
  std::set<std::string> columns;
  {
    auto st = db_->prepare("PRAGMA table_info(agents)");
    while (st.step()) columns.insert(st.get_text("name"));
  }
  // Each missing column is added in the listed order: an agents table that already has project_id
  // and session_id gets only host_kind and client_version.
  for (const auto& [column, statement] : litestore::AGENT_MIGRATIONS)
    if (!columns.count(column)) db_->exec(statement);
}

void SqliteMemoryStore::close() {
  // Refused first, before the mark writer is stopped or anything is written, when this thread
  // holds a snapshot.
  if (own_snapshot()) throw std::logic_error("the memory store cannot close while a snapshot of it is open");
  // Before the lock: the writer may be waiting for it.
  stop_mark_writer();
  Lock lock(mutex_);
  // Queued marks are committed before the connection goes, so a close loses none that can still be
  // written.
  write_later_marks_locked();
  // Waits for the reads and snapshots of other threads to end.
  pool_->close();
  // The pool is closed even when the writable connection was never opened.
  if (!db_) return;
  db_->close();
  db_.reset();
  // With ready_ cleared, the next reader or write reconnects and runs the schema again.
  ready_ = false;
}

// The counter lets threads skip the map's mutex while no snapshot is open anywhere; otherwise the
// map gives this thread's snapshot connection, if any.
sql::Database* SqliteMemoryStore::own_snapshot() const {
  if (snapshot_count_.load() == 0) return nullptr;
  std::lock_guard lock(snapshots_mutex_);
  auto found = snapshots_.find(std::this_thread::get_id());
  return found == snapshots_.end() ? nullptr : found->second;
}

// Inside this thread's snapshot the read goes to the snapshot's connection with no lease and no
// BEGIN, so it sees the snapshot's state. Otherwise it connects if needed, writes waiting marks
// when asked, and leases a pooled connection.
SqliteMemoryStore::ReadConnection SqliteMemoryStore::reader(bool one_state, Marks marks) {
  ReadConnection read;
  if (auto* own = own_snapshot()) {
    read.db_ = own;
    return read;
  }
  // ready_ is checked without the mutex as a fast path; connect_locked checks again under it.
  if (!ready_.load()) {
    Lock lock(mutex_);
    connect_locked();
  }
  // With Marks::Written the queued access marks are committed first, so counts read afterwards
  // include them.
  if (marks == Marks::Written) write_waiting_marks();
  read.lease_.emplace(pool_->acquire());
  read.db_ = &read.lease_->db();
  // Rolled back when the lease goes back to the pool.
  if (one_state) read.db_->exec("BEGIN");
  return read;
}

SqliteMemoryStore::Lock SqliteMemoryStore::write_lock() {
  // Checked before the lock is taken: a close waiting for this thread's snapshot holds it.
  if (own_snapshot()) throw std::logic_error("the memory store cannot write while a snapshot of it is open");
  Lock lock(mutex_);
  // In their own transaction, so that a write that fails takes no marks with it. Written first, so that no
  // mark of an earlier recall lands after a later write (and its update time before the write's).
  write_later_marks_locked();
  // The lock goes back to the caller, who holds it for the whole write and its transaction.
  return lock;
}

sql::Database& SqliteMemoryStore::db_locked() {
  connect_locked();
  if (!db_) throw AssertionError();
  return *db_;
}

sql::Database& SqliteMemoryStore::writable_db_locked() {
  // A write by the thread holding a snapshot would stay unseen by the snapshot's reads; it is refused
  // rather than left to surprise.
  if (own_snapshot()) throw std::logic_error("the memory store cannot write while a snapshot of it is open");
  return db_locked();
}

// Reads on the writable connection rather than a pooled reader, so inside an open write
// transaction it sees that transaction's uncommitted rows; it throws AssertionError when the store
// is not connected.
int64_t SqliteMemoryStore::_scalar(std::string_view sql, const std::vector<sql::Value>& args) {
  Lock lock(mutex_);
  if (!db_) throw AssertionError();
  return scalar(*db_, sql, args);
}

// ---- Memories ----

std::optional<StoredMemoryRecord> SqliteMemoryStore::find_by_hash(std::string_view content_hash) {
  auto read = reader();
  auto& db = *read;
  // content_hash has a unique index, so at most one row can match; archived memories are found
  // too.
  auto st =
      db.prepare(std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE content_hash = ? LIMIT 1");
  st.bind_all(content_hash);
  if (!st.step()) return std::nullopt;
  return _to_memory(st);
}

std::optional<StoredMemoryRecord> SqliteMemoryStore::find_memory_by_id(std::string_view memory_id) {
  auto read = reader();
  auto& db = *read;
  // Archived memories are returned as well; an unknown id gives nullopt.
  auto st = db.prepare(std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE id = ? LIMIT 1");
  st.bind_all(memory_id);
  if (!st.step()) return std::nullopt;
  return _to_memory(st);
}

std::unordered_map<std::string, SqliteMemoryStore::Waiting> SqliteMemoryStore::waiting_marks(
    const std::vector<std::string>& ids) {
  std::unordered_map<std::string, Waiting> out;
  // Only the asked ids get an entry, so marks for other memories are passed over; an id asked
  // twice still has one entry.
  for (const auto& id : ids) out.try_emplace(id);
  std::lock_guard queue(marks_mutex_);
  // In the order they will be written: the write under way, then the queue. Each call counts once per memory
  // however often it names it, and the last call's time is the one left in the file.
  std::unordered_set<std::string_view> named;
  auto count = [&](const std::vector<Touch>& calls) {
    for (const auto& call : calls) {
      named.clear();
      for (const auto& id : call.ids) {
        auto found = out.find(id);
        // A call naming "a" twice adds 1; two calls naming "a" add 2 and leave the second call's
        // time.
        if (found == out.end() || !named.insert(id).second) continue;
        ++found->second.count;
        found->second.when = call.when;
      }
    }
  };
  count(marks_writing_);
  count(marks_queued_);
  // Asked ids with no waiting mark are dropped, so the map holds only memories whose stored counts
  // need adding to.
  std::erase_if(out, [](const auto& entry) { return entry.second.count == 0; });
  return out;
}

std::vector<StoredMemoryRecord> SqliteMemoryStore::get_memories_by_ids(
    const std::vector<std::string>& memory_ids) {
  if (memory_ids.empty()) return {};
  // Recall loads its memories here: the marks still waiting are counted rather than written first, which
  // would commit once per recall.
  auto read = reader(false, Marks::Unneeded);
  auto& db = *read;
  // A shared hold on marks_commit_: write_later_marks_locked holds it exclusively while committing
  // and clearing the marks, so this load counts each mark either as waiting or as already in the
  // file, never both or neither.
  std::shared_lock counted(marks_commit_, std::defer_lock);
  std::unordered_map<std::string, Waiting> waiting;
  // A snapshot sees the marks of its own moment only (it opened after they were written). Marks queued after
  // this check come from recalls that ran beside this one.
  if (read.lease_ && marks_waiting_.load() > 0) {
    counted.lock();
    waiting = waiting_marks(memory_ids);
  }
  auto st = db.prepare(std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE id IN (" +
                       placeholders(memory_ids.size()) + ")");
  // One parameter per id, duplicates included, so the id list must fit the connection's variable
  // limit.
  for (size_t i = 0; i < memory_ids.size(); ++i) st.bind(static_cast<int>(i + 1), memory_ids[i]);
  std::map<std::string, StoredMemoryRecord> by_id;
  while (st.step()) {
    std::string id = st.get_text("id");
    auto record = _to_memory(st);
    if (auto w = waiting.find(id); w != waiting.end()) {
      // Counted in as the touch UPDATE would: the count rises by the marks waiting, and both
      // last_accessed_at and updated_at take the latest mark's time.
      record.access_count += w->second.count;
      record.last_accessed_at = litestore::_iso(w->second.when);
      record.updated_at = *record.last_accessed_at;
    }
    by_id.emplace(std::move(id), std::move(record));
  }
  st.reset();
  if (counted.owns_lock()) counted.unlock();
  std::vector<StoredMemoryRecord> out;
  // Records come back in the order asked, repeated for a repeated id; ids without a row are
  // skipped. Asking for b, a, b with only b stored gives b twice.
  for (const auto& id : memory_ids)
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(it->second);
  return out;
}

void SqliteMemoryStore::insert_memory(const StoredMemoryRecord& record) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // A duplicate id or content_hash breaks the primary key or the unique index, so the row cannot
  // be added.
  insert_memory_row(db, record);
  tx.commit();
}

void SqliteMemoryStore::set_memory_supersedes(std::string_view memory_id, std::string_view supersedes) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // An unknown memory_id changes no row and is not reported.
  db.execute("UPDATE memories SET supersedes = ? WHERE id = ?", supersedes, memory_id);
  tx.commit();
}

// With one touch no savepoint is used and its SqliteError reaches the caller. With several, each
// runs in its own savepoint: a SqliteError is stored at the touch's index and only that touch is
// rolled back. Other exceptions end the loop either way.
std::vector<std::exception_ptr> SqliteMemoryStore::run_touches(sql::Database& db,
                                                               const std::vector<Touch>& touches) {
  std::vector<std::exception_ptr> errors(touches.size());
  const bool several = touches.size() > 1;
  for (size_t t = 0; t < touches.size(); ++t) {
    const auto& touch = touches[t];
    if (several) db.exec("SAVEPOINT touch");
    try {
      auto st = db.prepare(
          "UPDATE memories SET last_accessed_at = ?, updated_at = ?, access_count = access_count + 1 "
          "WHERE id IN (" +
          placeholders(touch.ids.size()) + ")");
      // Parameters 1 and 2 are the time, then the ids from 3: two ids fill ?3 and ?4.
      st.bind(1, touch.when).bind(2, touch.when);
      for (size_t i = 0; i < touch.ids.size(); ++i) st.bind(static_cast<int>(i + 3), touch.ids[i]);
      st.run();
    } catch (const sql::SqliteError&) {
      if (!several) throw;
      errors[t] = std::current_exception();
      db.exec("ROLLBACK TO touch");
    }
    // ROLLBACK TO keeps the savepoint open, so the RELEASE follows on both paths.
    if (several) db.exec("RELEASE touch");
  }
  return errors;
}

void SqliteMemoryStore::touch_memories(const std::vector<std::string>& memory_ids,
                                       std::string_view accessed_at) {
  if (memory_ids.empty()) return;
  if (own_snapshot()) throw std::logic_error("the memory store cannot write while a snapshot of it is open");
  // Marks that arrive while another commit is under way are written together in the next transaction, in
  // the order they came, each with its own time: one commit (one sync of the log) for many calls, and still
  // nothing returns before its marks are durable.
  std::string when = _fmt(accessed_at);
  // Each caller adds its marks to the pending batch and waits; when no write is under way, the
  // first caller to wake takes the whole batch and writes it for everyone in it.
  std::unique_lock queue(touch_mutex_);
  if (!touch_pending_) touch_pending_ = std::make_shared<TouchBatch>();
  std::shared_ptr<TouchBatch> mine = touch_pending_;
  // The caller's slot in the batch, used to pick out its own error once the batch is done.
  const size_t my_item = mine->items.size();
  mine->items.push_back({{memory_ids, std::move(when)}, nullptr});
  touch_changed_.wait(queue, [&] { return mine->done || !touch_writing_; });
  if (mine->done) {
    if (mine->error) std::rethrow_exception(mine->error);
    if (mine->items[my_item].error) std::rethrow_exception(mine->items[my_item].error);
    return;
  }
  // This thread writes the pending marks, its own among them.
  auto batch = std::move(touch_pending_);
  touch_writing_ = true;
  queue.unlock();
  try {
    auto lock = write_lock();
    auto& db = writable_db_locked();
    sql::WriteScope tx(db, "BEGIN IMMEDIATE");
    // Each call's marks stand or fall on their own: one that fails (too many ids, say) fails its call and no
    // other.
    const std::vector<Touch> touches(batch->items.begin(), batch->items.end());
    const auto errors = run_touches(db, touches);
    for (size_t i = 0; i < errors.size(); ++i) batch->items[i].error = errors[i];
    tx.commit();
  } catch (...) {
    // A failure outside the single touches, in the lock, the BEGIN or the commit, fails every
    // caller of the batch.
    batch->error = std::current_exception();
  }
  queue.lock();
  // done and touch_writing_ change under the queue lock before the wake-up, so the waiters of this
  // batch return and one waiter of the next batch becomes its writer.
  batch->done = true;
  touch_writing_ = false;
  queue.unlock();
  touch_changed_.notify_all();
  if (batch->error) std::rethrow_exception(batch->error);
  if (batch->items[my_item].error) std::rethrow_exception(batch->items[my_item].error);
}

void SqliteMemoryStore::touch_memories_later(const std::vector<std::string>& memory_ids,
                                             std::string_view accessed_at) {
  if (memory_ids.empty()) return;
  if (own_snapshot()) throw std::logic_error("the memory store cannot write while a snapshot of it is open");
  // What the statement would refuse is refused now, while the caller is there to hear it.
  std::string when = _fmt(accessed_at);
  if (!ready_.load()) {
    Lock lock(mutex_);
    connect_locked();
  }
  // Two parameters hold the time, so the ids may fill the rest of the limit: with a limit of 999,
  // at most 997 ids.
  if (memory_ids.size() + 2 > static_cast<size_t>(variable_limit_.load()))
    throw sql::SqliteError(SQLITE_ERROR, "too many SQL variables");
  // The disk is full: the write would fail, and the marks would be dropped then.
  if (writes_failing())
    throw std::system_error(ENOSPC, std::generic_category(), "writes to the database are failing");
  std::lock_guard queue(marks_mutex_);
  marks_queued_.push_back({memory_ids, std::move(when)});
  // marks_waiting_ counts calls, not ids; write_later_marks_locked takes off as many calls as it
  // writes.
  ++marks_waiting_;
  // The writer thread starts with the first queued mark, and again after stop_mark_writer has
  // taken it away.
  if (!mark_writer_.joinable())
    mark_writer_ = std::jthread([this](std::stop_token stop) { write_marks_in_background(stop); });
  // The writer is woken on the first mark, to start its delay, and again when the queue reaches a
  // full batch; marks in between wake no one.
  if (marks_queued_.size() == 1 || marks_queued_.size() >= litestore::MARK_BATCH) marks_came_.notify_all();
}

// Waits for a mark, then up to MARK_DELAY for a full batch, then writes everything queued.
// marks_mutex_ is dropped before mutex_ is taken, because write_later_marks_locked takes
// marks_mutex_ under mutex_; holding them the other way round could deadlock with it.
void SqliteMemoryStore::write_marks_in_background(std::stop_token stop) {
  std::unique_lock queue(marks_mutex_);
  while (!stop.stop_requested()) {
    // The wait returns false only when a stop is asked for with the queue still empty.
    if (!marks_came_.wait(queue, stop, [&] { return !marks_queued_.empty(); })) break;
    // The marks of the recalls that come meanwhile go into the same transaction.
    marks_came_.wait_for(queue, stop, litestore::MARK_DELAY,
                         [&] { return marks_queued_.size() >= litestore::MARK_BATCH; });
    if (stop.stop_requested()) break;
    queue.unlock();
    {
      Lock lock(mutex_);
      write_later_marks_locked();
    }
    queue.lock();
  }
}

void SqliteMemoryStore::stop_mark_writer() {
  // The thread is moved out under the queue lock but joined outside it, since the writer needs
  // that lock to leave its waits.
  std::jthread writer;
  {
    std::lock_guard queue(marks_mutex_);
    writer = std::move(mark_writer_);
  }
  if (writer.joinable()) {
    writer.request_stop();
    writer.join();
  }
}

void SqliteMemoryStore::write_waiting_marks() {
  // Nothing queued means no lock is taken, which keeps reads cheap when recalls mark nothing.
  if (marks_waiting_.load() == 0) return;
  Lock lock(mutex_);
  write_later_marks_locked();
}

void SqliteMemoryStore::write_later_marks_locked() {
  // Not connected, or inside an open transaction on this connection, the marks stay queued for a
  // later call.
  if (!db_ || db_->in_transaction()) return;
  {
    std::lock_guard queue(marks_mutex_);
    if (marks_queued_.empty()) return;
    // Moved to marks_writing_ rather than dropped, so waiting_marks still counts them until the
    // commit.
    marks_writing_ = std::move(marks_queued_);
    marks_queued_.clear();
  }
  // Only this thread changes marks_writing_ until it is cleared (it holds mutex_), so it reads it unlocked.
  const size_t calls = marks_writing_.size();
  bool settled = false;
  // settle clears the written calls and takes their number off marks_waiting_, once, whatever path
  // the write takes.
  auto settle = [&] {
    std::lock_guard queue(marks_mutex_);
    marks_writing_.clear();
    marks_waiting_ -= calls;
    settled = true;
  };
  size_t failed = 0;
  std::exception_ptr error;
  try {
    sql::WriteScope tx(*db_, "BEGIN IMMEDIATE");
    for (const auto& e : run_touches(*db_, marks_writing_))
      if (e) {
        ++failed;
        if (!error) error = e;
      }
    // No load by id runs while the marks move from waiting into the file.
    std::unique_lock loads(marks_commit_);
    try {
      tx.commit();
    } catch (...) {
      // settle runs here, still under the exclusive lock, before the error reaches the outer
      // handler.
      settle();
      throw;
    }
    settle();
  } catch (...) {
    // A failed transaction loses all its marks, so every call counts as failed.
    failed = calls;
    error = std::current_exception();
  }
  // A failed write drops its marks: they are not kept for a retry that would meet the same failure.
  if (!settled) settle();
  // The write is reported to the mark log when at least one call's marks reached the file.
  if (failed < calls) access_mark_log().written();
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // A full disk is reported to the mark log as skipped; any other error is logged as a warning
    // with counts, such as 2 of 5 recalls. No error is thrown: the callers that queued these marks
    // have already returned.
    if (is_disk_full(e))
      access_mark_log().skipped(e);
    else
      module_logger("litestore")
          ->warn("The access marks of {} of {} recalls were not written: {}", failed, calls, e.what());
  }
}

bool SqliteMemoryStore::archive_memory(std::string_view memory_id, std::string_view archived_at) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  std::string when = _fmt(archived_at);
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // Matches archived memories too, so archiving twice returns true and moves updated_at again;
  // restore_memory instead requires is_archived = 1.
  int64_t changed =
      db.execute("UPDATE memories SET is_archived = 1, updated_at = ? WHERE id = ?", when, memory_id);
  tx.commit();
  return changed == 1;
}

bool SqliteMemoryStore::restore_memory(std::string_view memory_id, std::string_view restored_at) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  std::string when = _fmt(restored_at);
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // Only an archived memory changes, so restoring an active or unknown one returns false.
  int64_t changed =
      db.execute("UPDATE memories SET is_archived = 0, updated_at = ? WHERE id = ? AND is_archived = 1", when,
                 memory_id);
  tx.commit();
  return changed == 1;
}

std::vector<std::string> SqliteMemoryStore::delete_memories(const std::vector<std::string>& memory_ids) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  std::vector<std::string> removed;
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // One statement serves every id. A repeated id is deleted once and listed once, since its second
  // run changes no row; unknown ids are left out of the result.
  auto st = db.prepare("DELETE FROM memories WHERE id = ?");
  for (const auto& id : memory_ids) {
    st.reset();
    st.bind(1, id);
    st.run();
    if (db.changes() == 1) removed.push_back(id);
  }
  tx.commit();
  return removed;
}

int64_t SqliteMemoryStore::count_active_memories() {
  auto read = reader();
  return scalar(*read, "SELECT count(*) FROM memories WHERE is_archived = 0");
}

// ---- Listing and search ----

namespace {

struct FilteredQuery {
  std::string sql;
  std::vector<sql::Value> params;
  // The filter's tags, checked in memory by keep_tagged after the SQL read.
  std::vector<std::string> tags;
};

FilteredQuery filtered_query(const std::optional<MemoryFilterModel>& filter, bool include_archived) {
  FilteredQuery q;
  // The always-true start lets each condition be appended with AND.
  q.sql = std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE 1 = 1";
  if (!include_archived) q.sql += " AND is_archived = 0";
  if (filter) {
    append_filter(*filter, q.sql, q.params);
    q.tags = filter->tags;
  }
  return q;
}

// The SQL limit: the caller's, or enough rows for the in-memory tag filter to choose from.
int64_t read_limit(int64_t limit, bool tagged) {
  if (!tagged) return limit;
  // With tags the read widens to five times the limit, at least 50 rows, and stops at the int64
  // maximum: limit 4 reads 50, limit 100 reads 500.
  int64_t widened =
      limit > std::numeric_limits<int64_t>::max() / 5 ? std::numeric_limits<int64_t>::max() : limit * 5;
  return std::max<int64_t>(widened, 50);
}

}  // namespace

std::vector<StoredMemoryRecord> SqliteMemoryStore::list_recent_memories(const ListRecentOptions& options) {
  auto read = reader();
  auto& db = *read;
  auto q = filtered_query(options.filter_model, options.include_archived);
  if (options.max_importance) {
    q.sql += " AND importance <= ?";
    q.params.emplace_back(*options.max_importance);
  }
  if (options.created_before) {
    // Stored times are the fixed-width naive UTC form, so text order is time order.
    q.sql += " AND created_at < ?";
    q.params.emplace_back(_fmt(*options.created_before));
  }
  if (options.max_access_count) {
    q.sql += " AND access_count <= ?";
    q.params.emplace_back(*options.max_access_count);
  }
  q.sql += " ORDER BY importance DESC, created_at DESC LIMIT ?";
  // The tag filter runs after the SQL limit, so the widened read gives keep_tagged more rows to
  // choose from before it cuts to the caller's limit.
  q.params.emplace_back(read_limit(options.limit, !q.tags.empty()));
  auto st = db.prepare(q.sql);
  st.bind_values(q.params);
  auto rows = read_memories(st);
  // Without tags the SQL limit is the caller's, so the rows are final.
  if (q.tags.empty()) return rows;
  return keep_tagged(std::move(rows), q.tags, options.limit);
}

std::vector<StoredMemoryRecord> SqliteMemoryStore::search_memories_by_keyword(
    const KeywordSearchOptions& options) {
  auto read = reader();
  auto& db = *read;
  // No term can be contained in any content.
  if (options.terms.empty()) return {};
  auto q = filtered_query(options.filter_model, options.include_archived);
  // Terms are joined with OR, each matched anywhere in the content: terms db and wal give (content
  // LIKE %db% OR content LIKE %wal%). SQLite's LIKE ignores ASCII case.
  q.sql += " AND (";
  for (size_t i = 0; i < options.terms.size(); ++i) {
    if (i) q.sql += " OR ";
    q.sql += "content LIKE ?";
    q.params.emplace_back("%" + options.terms[i] + "%");
  }
  q.sql += ")";
  q.sql += " ORDER BY importance DESC, created_at DESC LIMIT ?";
  q.params.emplace_back(read_limit(options.limit, !q.tags.empty()));
  auto st = db.prepare(q.sql);
  st.bind_values(q.params);
  auto rows = read_memories(st);
  if (q.tags.empty()) return rows;
  return keep_tagged(std::move(rows), q.tags, options.limit);
}

int64_t SqliteMemoryStore::count_project_memories(std::string_view project_id) {
  auto read = reader();
  return scalar(*read, "SELECT count(*) FROM memories WHERE project_id = ?", {std::string(project_id)});
}

MemoryPage SqliteMemoryStore::list_memories(const ListMemoriesOptions& options) {
  // One read state for the count and the page, so the total matches the rows the page was cut
  // from.
  auto read = reader(true);
  auto& db = *read;
  // Page numbers start at 1: page 3 of size 20 skips 40 rows and returns rows 41 to 60, newest
  // first.
  int64_t offset = (options.page - 1) * options.page_size;
  std::string where = "WHERE is_archived = 0";
  std::vector<sql::Value> params;
  // global_only wins over project_id and keeps only the default project's memories.
  if (options.global_only) {
    where += " AND project_id = ?";
    params.emplace_back(std::string(DEFAULT_PROJECT_ID));
  } else if (options.project_id && !options.project_id->empty()) {
    where += " AND project_id = ?";
    params.emplace_back(*options.project_id);
  }
  MemoryPage page;
  page.total = scalar(db, "SELECT count(*) FROM memories " + where, params);
  auto st = db.prepare(std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories " + where +
                       " ORDER BY created_at DESC LIMIT ? OFFSET ?");
  st.bind_values(params);
  st.bind(static_cast<int>(params.size()) + 1, options.page_size);
  st.bind(static_cast<int>(params.size()) + 2, offset);
  page.records = read_memories(st);
  return page;
}

std::vector<DayCount> SqliteMemoryStore::memories_by_day(int64_t days) {
  auto read = reader();
  auto& db = *read;
  auto st = db.prepare(
      "SELECT date(created_at) AS date, count(*) AS count FROM memories WHERE is_archived = 0 AND created_at "
      ">= "
      "date('now', ? || ' days') GROUP BY date(created_at) ORDER BY date ASC");
  // With 7 this binds -7, so date('now', '-7 days') gives midnight UTC seven days back; with the
  // current day, up to eight calendar days can appear, each counted by its created_at date.
  st.bind(1, "-" + std::to_string(days));
  std::vector<DayCount> out;
  while (st.step()) out.push_back(DayCount{st.get_text("date"), st.get_int("count")});
  return out;
}

// ---- Projects and snapshots ----

SqliteSnapshot::SqliteSnapshot(SqliteMemoryStore& store)
    : store_(&store), owner_(std::this_thread::get_id()) {
  // Inside a snapshot of this thread the reader is that snapshot's connection, and BEGIN fails there.
  auto read = store.reader();
  read->exec("BEGIN");
  // BEGIN alone reads nothing; the first read fixes the state the snapshot sees, so it happens now.
  read->query_int("SELECT count(*) FROM sqlite_schema");
  // The lease moves out of the ReadConnection, so the connection stays with the snapshot when read
  // goes out of scope.
  lease_.emplace(std::move(*read.lease_));
  open_ = true;
  std::lock_guard lock(store.snapshots_mutex_);
  // Keyed by thread: while this entry exists, every reader call on this thread goes to this
  // connection, and writes from it are refused.
  store.snapshots_[owner_] = &lease_->db();
  ++store.snapshot_count_;
}

SqliteSnapshot::~SqliteSnapshot() {
  // Errors from end are dropped, since a destructor must not throw; the connection has gone back
  // to the pool either way.
  try {
    end();
  } catch (...) {
  }
}

sql::Database& SqliteSnapshot::connection() {
  if (!open_) throw std::logic_error("the snapshot has ended");
  return lease_->db();
}

void SqliteSnapshot::end() {
  // A second end does nothing, so calling end before the destructor is allowed.
  if (!open_) return;
  open_ = false;
  {
    // The snapshot is unregistered before the rollback, so a rollback that throws still leaves the
    // thread free to read and write normally.
    std::lock_guard lock(store_->snapshots_mutex_);
    store_->snapshots_.erase(owner_);
    --store_->snapshot_count_;
  }
  // The connection goes back to the pool whatever the rollback does (one still in a transaction is closed
  // there), so a failed end never holds a connection.
  auto lease = std::move(*lease_);
  lease_.reset();
  lease->exec("ROLLBACK");
}

std::unique_ptr<SqliteSnapshot> SqliteMemoryStore::open_snapshot() {
  return std::unique_ptr<SqliteSnapshot>(new SqliteSnapshot(*this));
}

SnapshotPtr SqliteMemoryStore::snapshot_transaction() {
  return open_snapshot();
}

void SqliteMemoryStore::upsert_project(const ProjectRecord& project) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // On an existing id only name and path change; created_at keeps its first value.
  db.execute(
      "INSERT INTO projects (id, name, path, created_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, path = excluded.path",
      project.id, project.name, project.path, _now());
  tx.commit();
}

ProjectResolution SqliteMemoryStore::resolve_project_id(const std::optional<std::string>& project_name) {
  if (!project_name || project_name->empty())
    return ProjectResolution{DEFAULT_PROJECT_ID, DEFAULT_PROJECT_NAME};
  auto find = [&](sql::Database& db) -> std::optional<ProjectResolution> {
    auto st = db.prepare("SELECT id, name FROM projects WHERE name = ? LIMIT 1");
    st.bind(1, *project_name);
    if (st.step()) return ProjectResolution{st.get_text("id"), st.get_text("name")};
    return std::nullopt;
  };
  // Inside a snapshot the lookup sees the snapshot; a project it lacks cannot be created there.
  if (auto* own = own_snapshot())
    if (auto found = find(*own)) return *found;
  // The lookup and the insert share the write lock, so two threads never create the same name twice.
  auto lock = write_lock();
  auto& wdb = writable_db_locked();
  // Looked up again under the write lock, since another thread may have created the name after any
  // earlier lookup.
  if (auto found = find(wdb)) return *found;
  std::string id = uuid4();
  sql::WriteScope tx(wdb, "BEGIN IMMEDIATE");
  wdb.execute("INSERT INTO projects (id, name, path, created_at) VALUES (?, ?, NULL, ?)", id, *project_name,
              _now());
  tx.commit();
  return ProjectResolution{id, *project_name};
}

std::optional<ProjectRecord> SqliteMemoryStore::get_project(std::string_view project_id) {
  // Recall looks its project up here.
  auto read = reader(true, Marks::Unneeded);
  auto& db = *read;
  // The id is tried first, then the same value as a name, so an id that matches one project wins
  // over a name matching another.
  for (const char* column : {"id", "name"}) {
    auto st = db.prepare(std::string("SELECT id, name, path, created_at FROM projects WHERE ") + column +
                         " = ? LIMIT 1");
    st.bind(1, project_id);
    if (st.step()) return project_record(st);
  }
  return std::nullopt;
}

// ---- Export ----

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

  void insert_project(const ProjectRecord& project) override {
    db_.execute("INSERT INTO projects (id, name, path, created_at) VALUES (?, ?, ?, ?)", project.id,
                project.name, project.path, _now());
  }
  void insert_memory(const StoredMemoryRecord& record) override { insert_memory_row(db_, record); }
  void set_memory_supersedes(std::string_view memory_id, std::string_view supersedes) override {
    db_.execute("UPDATE memories SET supersedes = ? WHERE id = ?", supersedes, memory_id);
  }
  void save_audit_run(const SaveAuditRunOptions& options) override { insert_audit_run_row(db_, options); }

 private:
  sql::Database& db_;
};

}  // namespace

void SqliteMemoryStore::import_backup_rows(const BackupRowsFn& fill) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  SqliteBackupRowWriter writer(db);
  fill(writer);
  tx.commit();
}

// ---- Context artifacts ----

ArtifactCreateResult SqliteMemoryStore::create_or_get_artifact(const ArtifactCreateOptions& o) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  // The lookup, the quota counts and the inserts run under one lock and one transaction: concurrent creates
  // cannot pass a quota together, and a failure leaves neither an artifact nor a provenance row behind.
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  std::optional<ArtifactCreateResponse> found;
  {
    auto st = db.prepare(std::string("SELECT ") + ARTIFACT_COLUMNS +
                         " FROM context_artifacts WHERE project_id = ? AND content_digest = ? LIMIT 1");
    st.bind_all(o.project_id, o.content_digest);
    if (st.step()) found = artifact_record(st);
  }
  // True when a row for the same project and content digest already existed; its stored record is
  // returned unchanged.
  const bool deduplicated = found.has_value();
  if (!found) {
    const int64_t project_quota = settings_->artifact_project_quota;
    int64_t project_count =
        _scalar("SELECT count(*) FROM context_artifacts WHERE project_id = ?", {o.project_id});
    // The count must be below the quota: with a project quota of 100, the 100th artifact is still
    // created and the 101st throws.
    if (project_count >= project_quota)
      throw ArtifactQuotaExceededError("project", project_quota, project_count);
    const int64_t global_quota = settings_->artifact_global_quota;
    int64_t total = _scalar("SELECT count(*) FROM context_artifacts");
    if (total >= global_quota) throw ArtifactQuotaExceededError("global", global_quota, total);
    std::string id = uuid4();
    std::string created = _fmt(o.created_at);
    std::string expires = _fmt(o.expires_at);
    db.execute(
        "INSERT INTO context_artifacts (id, project_id, content_digest, media_type, content, byte_count, "
        "line_count, token_count, created_at, expires_at, redaction_policy_version, redaction_count) VALUES "
        "(?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, o.project_id, o.content_digest, o.media_type, o.canonical_content, o.byte_count, o.line_count,
        o.token_count, created, expires, ARTIFACT_REDACTION_POLICY_VERSION, o.redaction_count);
    // Read back in the stored form, so a new artifact is returned exactly as a later lookup would
    // return it.
    auto st = db.prepare(std::string("SELECT ") + ARTIFACT_COLUMNS +
                         " FROM context_artifacts WHERE id = ? LIMIT 1");
    st.bind(1, id);
    if (!st.step()) throw AssertionError();
    found = artifact_record(st);
  }
  // A provenance row is added on every call, for new and deduplicated artifacts alike.
  db.execute(
      "INSERT INTO artifact_sources (id, artifact_id, project_id, source_receipt_id, source_run_id, "
      "source_task_id, source_attempt_number, recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      uuid4(), found->artifact_id, found->project_id, o.source_receipt_id, o.source_run_id, o.source_task_id,
      o.source_attempt_number, _now());
  tx.commit();
  return ArtifactCreateResult{*found, deduplicated};
}

std::optional<ArtifactCreateResponse> SqliteMemoryStore::get_artifact_by_id(std::string_view project_id,
                                                                            std::string_view artifact_id) {
  auto read = reader();
  auto& db = *read;
  auto st = db.prepare(std::string("SELECT ") + ARTIFACT_COLUMNS +
                       " FROM context_artifacts WHERE id = ? AND project_id = ? LIMIT 1");
  // The project must match too, so an id from another project gives nullopt;
  // get_artifact_by_id_any_project drops that check.
  st.bind_all(artifact_id, project_id);
  if (!st.step()) return std::nullopt;
  return artifact_record(st);
}

std::optional<ArtifactCreateResponse> SqliteMemoryStore::get_artifact_by_id_any_project(
    std::string_view artifact_id) {
  auto read = reader();
  auto& db = *read;
  auto st =
      db.prepare(std::string("SELECT ") + ARTIFACT_COLUMNS + " FROM context_artifacts WHERE id = ? LIMIT 1");
  st.bind_all(artifact_id);
  if (!st.step()) return std::nullopt;
  return artifact_record(st);
}

ArtifactCleanupReport SqliteMemoryStore::cleanup_expired_artifact_bodies(std::string_view now) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  // Stored times are naive UTC of fixed width; `now` is brought to that form so that the text comparison is a
  // time comparison whatever offset the caller wrote.
  const std::string cutoff = _fmt(now);
  ArtifactCleanupReport report;
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // Counts every artifact, expired or not, inside the same transaction as the update.
  report.scanned = _scalar("SELECT count(*) FROM context_artifacts");
  {
    // Bodies that expire exactly at the cutoff count as expired; rows emptied by an earlier run
    // are counted separately as already_deleted.
    auto st =
        db.prepare("SELECT id, project_id FROM context_artifacts WHERE expires_at <= ? AND content != ''");
    st.bind(1, cutoff);
    while (st.step()) report.expired.push_back(ExpiredArtifact{st.get_text("id"), st.get_text("project_id")});
  }
  report.cleaned = static_cast<int64_t>(report.expired.size());
  report.already_deleted =
      _scalar("SELECT count(*) FROM context_artifacts WHERE expires_at <= ? AND content = ''", {cutoff});
  // Only the body is emptied; the row and its metadata stay, and artifact_record still reports it
  // available.
  db.execute("UPDATE context_artifacts SET content = '' WHERE expires_at <= ? AND content != ''", cutoff);
  tx.commit();
  return report;
}

std::vector<ArtifactSourceModel> SqliteMemoryStore::list_artifact_sources(std::string_view artifact_id) {
  auto read = reader();
  auto& db = *read;
  auto st = db.prepare(
      "SELECT artifact_id, project_id, source_receipt_id, source_run_id, source_task_id, "
      "source_attempt_number, "
      "recorded_at FROM artifact_sources WHERE artifact_id = ? ORDER BY recorded_at ASC");
  // Provenance rows come oldest first by recorded_at.
  st.bind_all(artifact_id);
  std::vector<ArtifactSourceModel> out;
  while (st.step()) {
    ArtifactSourceModel s;
    s.artifact_id = st.get_text("artifact_id");
    s.project_id = st.get_text("project_id");
    s.source_receipt_id = st.get_optional_text("source_receipt_id");
    s.source_run_id = st.get_optional_text("source_run_id");
    s.source_task_id = st.get_optional_text("source_task_id");
    s.source_attempt_number = st.get_optional_int("source_attempt_number");
    s.recorded_at = _iso(st.get_text("recorded_at"));
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

struct ArtifactBody {
  ArtifactCreateResponse record;
  std::string content;
};

// Reads the row with its body, for the slicers; nullopt when the id is not in that project.
std::optional<ArtifactBody> read_artifact_body(sql::Database& db, std::string_view project_id,
                                               std::string_view artifact_id) {
  auto st = db.prepare(
      "SELECT id, project_id, content_digest, media_type, content, byte_count, line_count, token_count, "
      "created_at, expires_at, redaction_policy_version, redaction_count FROM context_artifacts WHERE id = ? "
      "AND "
      "project_id = ? LIMIT 1");
  st.bind_all(artifact_id, project_id);
  if (!st.step()) return std::nullopt;
  return ArtifactBody{artifact_record(st), st.get_text("content")};
}

}  // namespace

std::optional<ArtifactExpansionResult> SqliteMemoryStore::expand_artifact_lines(const ExpandLinesOptions& o) {
  auto read = reader();
  auto body = read_artifact_body(*read, o.project_id, o.artifact_id);
  if (!body) return std::nullopt;
  // The slicing rules and limits belong to the slices module; this only supplies the stored record
  // and body.
  return litestore::_slice_artifact_content(body->record, body->content, o.start_line, o.end_line,
                                            o.max_lines, o.max_bytes, o.max_tokens);
}

std::optional<ArtifactExpansionResult> SqliteMemoryStore::expand_artifact_head_tail(
    const ExpandHeadTailOptions& o) {
  auto read = reader();
  auto body = read_artifact_body(*read, o.project_id, o.artifact_id);
  if (!body) return std::nullopt;
  return litestore::_slice_artifact_head_tail(body->record, body->content, o.head_lines, o.tail_lines,
                                              o.max_lines, o.max_bytes, o.max_tokens);
}

std::optional<ArtifactExpansionResult> SqliteMemoryStore::expand_artifact_search(
    const ExpandSearchOptions& o) {
  auto read = reader();
  auto body = read_artifact_body(*read, o.project_id, o.artifact_id);
  if (!body) return std::nullopt;
  return litestore::_slice_artifact_search(body->record, body->content, o.query, o.max_lines, o.max_bytes,
                                           o.max_tokens);
}

// ---- Semantic-cache rows ----

std::optional<CacheEntryRow> SqliteMemoryStore::fetch_cache_entry(std::string_view entry_id) {
  auto read = reader();
  auto& db = *read;
  auto st = db.prepare(
      "SELECT id, query_hash, query_text, response_text, embedding_id, model, context_depth, hit_count, "
      "created_at, expires_at FROM semantic_cache WHERE id = ? LIMIT 1");
  st.bind_all(entry_id);
  if (!st.step()) return std::nullopt;
  CacheEntryRow e;
  e.id = st.get_text("id");
  e.query_hash = st.get_text("query_hash");
  e.query_text = st.get_text("query_text");
  e.response_text = st.get_text("response_text");
  e.embedding_id = st.get_optional_text("embedding_id");
  e.model = st.get_text("model");
  e.context_depth = st.get_int("context_depth");
  e.hit_count = st.get_int("hit_count");
  e.created_at = _iso(st.get_text("created_at"));
  e.expires_at = _iso(st.get_text("expires_at"));
  return e;
}

void SqliteMemoryStore::increment_cache_hit_count(std::string_view entry_id) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  db.execute("UPDATE semantic_cache SET hit_count = hit_count + 1 WHERE id = ?", entry_id);
  tx.commit();
}

std::string SqliteMemoryStore::upsert_cache_entry(const CacheEntryRow& e) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  std::string created = _fmt(e.created_at);
  std::string expires = _fmt(e.expires_at);
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // A row with the same query_hash keeps its id, hit_count and created_at; text, embedding, model,
  // depth and expiry are replaced.
  db.execute(
      "INSERT INTO semantic_cache (id, query_hash, query_text, response_text, embedding_id, model, "
      "context_depth, "
      "hit_count, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(query_hash) DO UPDATE SET query_text = excluded.query_text, response_text = "
      "excluded.response_text, embedding_id = excluded.embedding_id, model = excluded.model, context_depth = "
      "excluded.context_depth, expires_at = excluded.expires_at",
      e.id, e.query_hash, e.query_text, e.response_text, e.embedding_id, e.model, e.context_depth,
      e.hit_count, created, expires);
  // The id is read back because on a conflict it is the existing row's, not e.id.
  auto st = db.prepare("SELECT id FROM semantic_cache WHERE query_hash = ? LIMIT 1");
  st.bind(1, e.query_hash);
  if (!st.step()) throw std::runtime_error("the cache row of query hash " + e.query_hash + " is gone");
  std::string id = st.get_text(0);
  tx.commit();
  return id;
}

// project_id is not used: every entry whose model starts with recall: is deleted, across all
// projects.
void SqliteMemoryStore::invalidate_recall_cache(std::string_view /*project_id*/) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  db.exec("DELETE FROM semantic_cache WHERE model LIKE 'recall:%'");
  tx.commit();
}

// ---- Statistics and metrics ----

MnemixStatsModel SqliteMemoryStore::get_mnemix_stats() {
  auto read = reader(true);
  auto& db = *read;
  const auto clock = now_utc();
  const std::string now = _fmt_dt(clock);
  // Agents seen within the last 15 minutes count as active, the same window list_active_agents
  // uses.
  const std::string agent_cutoff = _fmt_dt(clock - std::chrono::minutes(15));
  MnemixStatsModel s;
  s.memory_count = scalar(db, "SELECT count(*) FROM memories WHERE is_archived = 0");
  s.archived_memory_count = scalar(db, "SELECT count(*) FROM memories WHERE is_archived = 1");
  s.cache_entry_count = scalar(db, "SELECT count(*) FROM semantic_cache WHERE expires_at > ?", {now});
  int64_t hits = scalar(db, "SELECT COALESCE(hit_count, 0) FROM cache_metrics WHERE scope = 'global'");
  int64_t misses = scalar(db, "SELECT COALESCE(miss_count, 0) FROM cache_metrics WHERE scope = 'global'");
  int64_t entry_hits =
      scalar(db, "SELECT COALESCE(sum(hit_count), 0) FROM semantic_cache WHERE expires_at > ?", {now});
  s.project_count = scalar(db, "SELECT count(*) FROM projects");
  s.agent_count = scalar(db, "SELECT count(*) FROM agents WHERE last_seen > ?", {agent_cutoff});
  int64_t requests = hits + misses;
  // The rate comes from the global lookup counters when there are any; otherwise from the live
  // entries: 3 entries with 6 hits in all give 6 / (3 + 6), about 0.67.
  if (requests > 0) {
    s.cache_hit_rate = static_cast<double>(hits) / static_cast<double>(requests);
  } else {
    int64_t fallback = s.cache_entry_count + entry_hits;
    s.cache_hit_rate = fallback > 0 ? static_cast<double>(entry_hits) / static_cast<double>(fallback) : 0.0;
  }
  // This store keeps no vectors of its own, so the count is reported as 0.
  s.qdrant_vector_count = 0;
  return s;
}

CacheStatsResponse SqliteMemoryStore::get_cache_stats() {
  auto read = reader(true);
  auto& db = *read;
  const std::string now = _now();
  CacheStatsResponse s;
  // Only entries not yet expired count, for the total and for the oldest and newest times.
  s.total_entries = scalar(db, "SELECT count(*) FROM semantic_cache WHERE expires_at > ?", {now});
  s.hit_count = scalar(db, "SELECT COALESCE(hit_count, 0) FROM cache_metrics WHERE scope = 'global'");
  s.miss_count = scalar(db, "SELECT COALESCE(miss_count, 0) FROM cache_metrics WHERE scope = 'global'");
  {
    auto st = db.prepare("SELECT min(created_at), max(created_at) FROM semantic_cache WHERE expires_at > ?");
    st.bind(1, now);
    if (st.step()) {
      auto oldest = st.get_optional_text(0);
      auto newest = st.get_optional_text(1);
      if (oldest && !oldest->empty()) s.oldest_entry_at = _iso(*oldest);
      if (newest && !newest->empty()) s.newest_entry_at = _iso(*newest);
    }
  }
  int64_t requests = s.hit_count + s.miss_count;
  // No lookups recorded gives a rate of 0 rather than a division by zero.
  s.hit_rate = requests > 0 ? static_cast<double>(s.hit_count) / static_cast<double>(requests) : 0.0;
  return s;
}

void SqliteMemoryStore::record_cache_lookup(const CacheLookupOptions& o) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  const int64_t hits = o.hit ? 1 : 0;
  const int64_t misses = o.hit ? 0 : 1;
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // The single global row is created on the first lookup and from then on gains 1 hit or 1 miss
  // per call.
  db.execute(
      "INSERT INTO cache_metrics (scope, hit_count, miss_count, updated_at) VALUES ('global', ?, ?, ?) "
      "ON CONFLICT(scope) DO UPDATE SET hit_count = cache_metrics.hit_count + excluded.hit_count, miss_count "
      "= "
      "cache_metrics.miss_count + excluded.miss_count, updated_at = excluded.updated_at",
      hits, misses, _fmt_dt(o.happened_at));
  tx.commit();
}

void SqliteMemoryStore::record_expansion_metrics(const ExpansionMetricsOptions& o) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // Each call adds one expansion and its latency and token count to the global totals.
  db.execute(
      "INSERT INTO expansion_metrics (scope, expansion_count, total_latency_ms, total_returned_tokens, "
      "updated_at) "
      "VALUES ('global', 1, ?, ?, ?) ON CONFLICT(scope) DO UPDATE SET expansion_count = "
      "expansion_metrics.expansion_count + 1, total_latency_ms = expansion_metrics.total_latency_ms + "
      "excluded.total_latency_ms, total_returned_tokens = expansion_metrics.total_returned_tokens + "
      "excluded.total_returned_tokens, updated_at = excluded.updated_at",
      o.latency_ms, o.returned_tokens, _now());
  tx.commit();
}

ExpansionStatsResponse SqliteMemoryStore::get_expansion_stats() {
  auto read = reader();
  auto& db = *read;
  ExpansionStatsResponse s;
  auto st = db.prepare(
      "SELECT expansion_count, total_latency_ms, total_returned_tokens, updated_at FROM expansion_metrics "
      "WHERE "
      "scope = 'global'");
  // With no row yet, the counts keep their defaults; set_averages then derives the averages from
  // whatever was read.
  if (st.step()) {
    s.expansion_count = st.get_int(0);
    s.total_latency_ms = st.get_int(1);
    s.total_returned_tokens = st.get_int(2);
    auto updated = st.get_optional_text(3);
    if (updated && !updated->empty()) s.updated_at = _iso(*updated);
  }
  s.set_averages();
  return s;
}

// ---- Agents and shares ----

void SqliteMemoryStore::create_memory_shares(std::string_view memory_id, std::string_view source_agent,
                                             const std::vector<std::string>& target_agents) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  struct ShareRow {
    std::string id, target, shared_at;
  };
  std::vector<ShareRow> rows;
  // Ids and times are made before the transaction; each share gets its own time. No targets means
  // an empty transaction.
  for (const auto& target : target_agents) rows.push_back(ShareRow{uuid4(), target, _now()});
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  auto st = db.prepare(
      "INSERT INTO memory_shares (id, memory_id, source_agent_id, target_agent_id, shared_at) VALUES (?, ?, "
      "?, ?, "
      "?)");
  for (const auto& row : rows) {
    st.reset();
    st.bind_all(row.id, memory_id, source_agent, row.target, row.shared_at);
    st.run();
  }
  tx.commit();
}

std::vector<PendingShare> SqliteMemoryStore::fetch_pending_shares(std::string_view agent_id) {
  auto read = reader();
  auto& db = *read;
  std::string columns;
  {
    // Prefixes each memory column with m.: id, content becomes m.id, m.content. Both tables have
    // an id, and the share's own id is read as share_id.
    std::string all = MEMORY_COLUMNS;
    size_t start = 0;
    while (start < all.size()) {
      size_t comma = all.find(", ", start);
      std::string name = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!columns.empty()) columns += ", ";
      columns += "m." + name;
      if (comma == std::string::npos) break;
      start = comma + 2;
    }
  }
  auto st =
      db.prepare("SELECT ms.id AS share_id, " + columns +
                 " FROM memory_shares ms JOIN memories m ON ms.memory_id = m.id WHERE ms.target_agent_id = ? "
                 "AND ms.acknowledged_at IS NULL ORDER BY ms.shared_at ASC");
  st.bind_all(agent_id);
  std::vector<PendingShare> out;
  while (st.step()) out.push_back(PendingShare{st.get_text("share_id"), _to_memory(st)});
  return out;
}

void SqliteMemoryStore::acknowledge_shares(const std::vector<std::string>& share_ids) {
  if (share_ids.empty()) return;
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  auto st = db.prepare("UPDATE memory_shares SET acknowledged_at = ? WHERE id IN (" +
                       placeholders(share_ids.size()) + ")");
  // Parameter 1 is the time, the ids follow from 2; unknown share ids change nothing.
  st.bind(1, _now());
  for (size_t i = 0; i < share_ids.size(); ++i) st.bind(static_cast<int>(i + 2), share_ids[i]);
  st.run();
  tx.commit();
}

void SqliteMemoryStore::upsert_agent(const AgentHeartbeatRequest& req) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  // The row id is derived from req.id with uuid5_dns, so the same agent id always maps to the same
  // row.
  std::string stable_id = uuid5_dns(req.id);
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // On an existing row the four optional fields keep their old values when the heartbeat sends
  // NULL; session_count and memory_count are never touched here.
  db.execute(
      "INSERT INTO agents (id, agent_type, display_name, last_seen, project_id, session_id, host_kind, "
      "client_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET last_seen = "
      "excluded.last_seen, agent_type = excluded.agent_type, display_name = excluded.display_name, "
      "project_id = "
      "COALESCE(excluded.project_id, agents.project_id), session_id = COALESCE(excluded.session_id, "
      "agents.session_id), host_kind = COALESCE(excluded.host_kind, agents.host_kind), client_version = "
      "COALESCE(excluded.client_version, agents.client_version)",
      stable_id, req.agent_type, req.display_name, _now(), req.project_id, req.session_id, req.host_kind,
      req.client_version);
  tx.commit();
}

std::vector<AgentRegistrationModel> SqliteMemoryStore::list_active_agents() {
  auto read = reader();
  auto& db = *read;
  const std::string cutoff = _fmt_dt(now_utc() - std::chrono::minutes(15));
  auto st = db.prepare(
      "SELECT id, agent_type, display_name, last_seen, project_id, session_id, host_kind, client_version "
      "FROM "
      "agents WHERE last_seen > ? ORDER BY last_seen DESC");
  st.bind(1, cutoff);
  std::vector<AgentRegistrationModel> out;
  while (st.step()) {
    AgentRegistrationModel a;
    a.id = st.get_text("id");
    a.agent_type = st.get_text("agent_type");
    a.display_name = st.get_text("display_name");
    a.project_id = non_empty(st.get_optional_text("project_id"));
    a.session_id = non_empty(st.get_optional_text("session_id"));
    a.host_kind = non_empty(st.get_optional_text("host_kind"));
    a.client_version = non_empty(st.get_optional_text("client_version"));
    a.last_seen_at = _iso(st.get_text("last_seen"));
    // registered_at repeats last_seen, since no registration time is stored.
    a.registered_at = a.last_seen_at;
    a.status = "active";
    out.push_back(std::move(a));
  }
  return out;
}

// ---- Audit runs ----

void SqliteMemoryStore::save_audit_run(const SaveAuditRunOptions& o) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  // Checked before the transaction opens; insert_audit_run_row checks again for the restore path.
  if (!o.findings.is_array()) throw std::invalid_argument("findings must be a list");
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  insert_audit_run_row(db, o);
  tx.commit();
}

std::vector<AuditHistoryEntry> SqliteMemoryStore::get_audit_history(const AuditHistoryOptions& o) {
  auto read = reader();
  auto& db = *read;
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
  // The limit is bound last, after the optional scope and project values, to match the placeholder
  // order.
  params.emplace_back(o.limit);
  auto st = db.prepare(std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_runs " + where +
                       " ORDER BY run_at DESC LIMIT ?");
  st.bind_values(params);
  std::vector<AuditRunRecord> runs;
  while (st.step()) runs.push_back(audit_run_record(st));
  std::vector<AuditHistoryEntry> out;
  out.reserve(runs.size());
  // Runs come newest first, each turned into a history entry.
  for (auto& run : runs) out.push_back(AuditHistoryEntry::of_run(std::move(run)));
  return out;
}

std::optional<AuditRunRecord> SqliteMemoryStore::get_audit_run(std::string_view run_id) {
  auto read = reader();
  auto& db = *read;
  auto st = db.prepare(std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_runs WHERE id = ?");
  st.bind_all(run_id);
  // An unknown run id gives nullopt.
  if (!st.step()) return std::nullopt;
  return audit_run_record(st);
}

}  // namespace mnemix

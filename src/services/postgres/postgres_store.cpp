/*
 * Implements the memory store over PostgreSQL. Each operation builds fixed SQL with numbered text
 * parameters and passes a closure to run(). run() first calls connect(), then executes the closure
 * on a borrowed pool connection or, when the calling thread holds an open snapshot, inside a
 * savepoint of that snapshot's transaction. connect() opens the pool once and runs five
 * table-creation steps, recording each success in ready_ so that only unfinished steps are
 * retried. transact() adds BEGIN/COMMIT around statements that must agree with each other.
 * Artifact creation serialises its quota checks with transaction-scoped advisory locks.
 */
#include "services/postgres/postgres_store.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "services/litestore/slices/slices.hpp"
#include "services/projnamer/projnamer.hpp"

namespace mnemix {

namespace postgres {
// The column list every memory SELECT uses and memory_record() reads by name.
// prefixed_memory_columns() splits it on ", ", so entries must stay separated by exactly a comma
// and one space.
const char* const MEMORY_COLUMNS =
    "id, content, content_hash, memory_type, importance, source_agent, source_session, project_id, "
    "embedding_id, supersedes, tags, created_at, updated_at, last_accessed_at, access_count, is_archived";
}  // namespace postgres

using postgres::Args;
using postgres::Connection;
using postgres::MEMORY_COLUMNS;
using postgres::Param;
using postgres::Result;

namespace {

// ---- Table steps ----

constexpr const char* CACHE_METRICS_TABLE =
    "CREATE TABLE IF NOT EXISTS cache_metrics ("
    "scope text PRIMARY KEY, "
    "hit_count integer NOT NULL DEFAULT 0, "
    "miss_count integer NOT NULL DEFAULT 0, "
    "updated_at timestamp NOT NULL DEFAULT now())";

// A share starts with acknowledged_at NULL. acknowledge_shares() sets it, and
// fetch_pending_shares() returns only rows where it is still NULL.
constexpr const char* MEMORY_SHARES_TABLE =
    "CREATE TABLE IF NOT EXISTS memory_shares ("
    "id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
    "memory_id UUID NOT NULL, "
    "source_agent_id TEXT NOT NULL, "
    "target_agent_id TEXT NOT NULL, "
    "shared_at TIMESTAMPTZ NOT NULL DEFAULT now(), "
    "acknowledged_at TIMESTAMPTZ)";
// A partial index holding only unacknowledged rows, matching the target_agent_id and
// acknowledged_at IS NULL condition of fetch_pending_shares().
constexpr const char* MEMORY_SHARES_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_memory_shares_target ON memory_shares(target_agent_id) "
    "WHERE acknowledged_at IS NULL";

// One row per stored artifact. cleanup_expired_artifact_bodies() blanks content to '' after expiry
// but keeps the row with its counts and times.
constexpr const char* CONTEXT_ARTIFACTS_TABLE =
    "CREATE TABLE IF NOT EXISTS context_artifacts ("
    "id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
    "project_id UUID NOT NULL, "
    "content_digest TEXT NOT NULL, "
    "media_type TEXT NOT NULL, "
    "content TEXT NOT NULL, "
    "byte_count INTEGER NOT NULL, "
    "line_count INTEGER NOT NULL, "
    "token_count INTEGER NOT NULL, "
    "created_at TIMESTAMPTZ NOT NULL, "
    "expires_at TIMESTAMPTZ NOT NULL, "
    "redaction_policy_version TEXT NOT NULL, "
    "redaction_count INTEGER NOT NULL DEFAULT 0)";
// The unique (project_id, content_digest) pair is the conflict target of the insert in
// create_or_get_artifact(), so a project holds at most one artifact per digest.
constexpr const char* CONTEXT_ARTIFACTS_INDEX =
    "CREATE UNIQUE INDEX IF NOT EXISTS context_artifacts_project_digest_idx "
    "ON context_artifacts(project_id, content_digest)";

// Running totals per scope. record_expansion_metrics() only writes the 'global' row, adding to it
// in place.
constexpr const char* EXPANSION_METRICS_TABLE =
    "CREATE TABLE IF NOT EXISTS expansion_metrics ("
    "scope text PRIMARY KEY, "
    "expansion_count integer NOT NULL DEFAULT 0, "
    "total_latency_ms bigint NOT NULL DEFAULT 0, "
    "total_returned_tokens bigint NOT NULL DEFAULT 0, "
    "updated_at timestamp NOT NULL DEFAULT now())";

// Provenance rows. create_or_get_artifact() adds one on each call that carries a source field,
// including calls that returned an existing artifact, so one artifact can have several.
constexpr const char* ARTIFACT_SOURCES_TABLE =
    "CREATE TABLE IF NOT EXISTS artifact_sources ("
    "id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
    "artifact_id UUID NOT NULL, "
    "project_id UUID NOT NULL, "
    "source_receipt_id TEXT, "
    "source_run_id TEXT, "
    "source_task_id TEXT, "
    "source_attempt_number INTEGER, "
    "recorded_at TIMESTAMPTZ NOT NULL DEFAULT now())";
// Serves the artifact_id look-up of list_artifact_sources().
constexpr const char* ARTIFACT_SOURCES_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_artifact_sources_artifact_id ON artifact_sources(artifact_id)";

// The columns receipt() reads. content is left out so receipts never carry the body;
// read_artifact_body() selects it separately.
constexpr const char* RECEIPT_COLUMNS =
    "id, project_id, content_digest, media_type, byte_count, line_count, token_count, created_at, "
    "expires_at, "
    "redaction_policy_version, redaction_count";

// The columns audit_run_record() reads, shared by the history, single-run and export queries.
constexpr const char* AUDIT_COLUMNS =
    "id, scope, project_id, findings, memories_analyzed, suppressed_count, run_at";

// Advisory-lock keys of artifact creation: one class, then the project's text hash or the global slot.
constexpr const char* ARTIFACT_LOCK_CLASS = "1296649549";

// ---- Values ----

Param text(std::string_view v) {
  // Of these value helpers, text(), integer(), real() and boolean() always yield a value. opt()
  // passes an absent input through as SQL NULL.
  return std::string(v);
}
Param opt(const std::optional<std::string>& v) {
  return v;
}
Param integer(int64_t v) {
  return std::to_string(v);
}
Param real(double v) {
  return format_float(v);
}
Param boolean(bool v) {
  // Written as the words true and false, which the server accepts for boolean parameters.
  return std::string(v ? "true" : "false");
}
// A text of the request's field `field`; PostgreSQL text cannot hold a NUL character, so such a value is
// refused as data naming the field (the pool would refuse it without a name).
const std::string& storable(const char* field, const std::string& value) {
  // Returns the same reference so a field can be wrapped inline, as memory_row_params() does. For
  // example, a content holding a NUL byte throws a data error that names 'content', before any
  // statement is built.
  if (value.find('\0') != std::string::npos)
    throw postgres::PostgresDataError("", std::string("'") + field + "' must not contain a NUL character");
  return value;
}
Param naive(std::string_view iso) {
  // For timestamp columns without a zone. The ISO text is parsed here, on the caller's side,
  // before run() borrows a connection.
  return postgres::naive_param(postgres::_parse_timestamp(iso));
}
Param aware(std::string_view iso) {
  // The timestamptz counterpart, used for the artifact times and the cleanup cutoff.
  return postgres::tz_param(postgres::_parse_timestamp(iso));
}
Param text_array(const std::vector<std::string>& items) {
  // Builds the array literal that statements cast with ::text[] or ::uuid[]. The whole list
  // travels as one parameter, so one statement covers any number of ids.
  return postgres::array_literal(items);
}

std::string iso_z(const Result& r, int row, const char* column) {
  // The server's text for a timestamp column is parsed by read_timestamp and written back out by
  // _serialize_timestamp. Records therefore carry that serializer's form, not the server's raw
  // text.
  return postgres::_serialize_timestamp(postgres::read_timestamp(r.text(row, column)));
}
std::optional<std::string> optional_iso_z(const Result& r, int row, const char* column) {
  // SQL NULL becomes absent instead of reaching the parser.
  if (r.is_null(row, column)) return std::nullopt;
  return iso_z(r, row, column);
}
std::string tz_iso_z(const Result& r, int row, const char* column) {
  // The timestamptz counterpart of iso_z(), used for recorded_at of artifact sources.
  return postgres::_serialize_timestamp(postgres::read_timestamptz(r.text(row, column)));
}

std::optional<std::string> non_empty(std::optional<std::string> v) {
  // Maps an empty string to absent, so a stored '' and a NULL read alike. For example, an agent
  // row with host_kind '' gives no host_kind.
  if (v && v->empty()) return std::nullopt;
  return v;
}

void require_non_negative(int64_t value, const char* name) {
  // Guards limits, page sizes and day counts before they reach SQL, where the server would refuse
  // a negative LIMIT.
  if (value < 0) throw std::invalid_argument(std::string(name) + " must not be negative");
}

std::string lower_ascii(std::string text) {
  // The unsigned char cast keeps std::tolower defined for bytes above 127.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string prefixed_memory_columns(const char* prefix) {
  // Example: with prefix "m." the result starts "m.id, m.content, m.content_hash" and keeps the
  // order of MEMORY_COLUMNS.
  std::string out;
  std::string_view all = MEMORY_COLUMNS;
  while (!all.empty()) {
    size_t comma = all.find(", ");
    std::string_view name = all.substr(0, comma);
    if (!out.empty()) out += ", ";
    out += prefix;
    out += name;
    // The last name has no trailing ", ". find() then returns npos, substr takes the rest, and the
    // loop stops here.
    if (comma == std::string_view::npos) break;
    all.remove_prefix(comma + 2);
  }
  return out;
}

// ---- Rows to records ----

StoredMemoryRecord memory_record(const Result& r, int row) {
  // Reads one row selected with MEMORY_COLUMNS. Nullable columns go into optionals; the others are
  // read as always present.
  StoredMemoryRecord m;
  m.id = r.text(row, "id");
  m.content = r.text(row, "content");
  m.content_hash = r.text(row, "content_hash");
  m.memory_type = r.text(row, "memory_type");
  m.importance = r.real(row, "importance");
  m.source_agent = r.text(row, "source_agent");
  m.source_session = r.optional_text(row, "source_session");
  m.project_id = r.text(row, "project_id");
  m.embedding_id = r.optional_text(row, "embedding_id");
  m.supersedes = r.optional_text(row, "supersedes");
  // A NULL tags column gives an empty list. A NULL element inside the array cannot become a
  // string, so it fails the whole record.
  if (!r.is_null(row, "tags")) {
    for (auto& tag : postgres::parse_array(r.text(row, "tags"))) {
      if (!tag) throw RecordError("StoredMemoryRecord: field 'tags' must be a list of strings");
      m.tags.push_back(std::move(*tag));
    }
  }
  // last_accessed_at is NULL until touch_memories() sets it, so only it is read as optional among
  // the times.
  m.created_at = iso_z(r, row, "created_at");
  m.updated_at = iso_z(r, row, "updated_at");
  m.last_accessed_at = optional_iso_z(r, row, "last_accessed_at");
  m.access_count = r.integer(row, "access_count");
  m.is_archived = r.boolean(row, "is_archived");
  return m;
}

std::vector<StoredMemoryRecord> memory_records(const Result& r) {
  std::vector<StoredMemoryRecord> out;
  // Records keep the row order the statement sorted them in.
  out.reserve(static_cast<size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) out.push_back(memory_record(r, i));
  return out;
}

ProjectRecord project_record(const Result& r, int row) {
  ProjectRecord p;
  p.id = r.text(row, "id");
  p.name = r.text(row, "name");
  p.path = r.optional_text(row, "path");
  p.created_at = iso_z(r, row, "created_at");
  return p;
}

Json findings_of(const Result& r, int row) {
  // A NULL findings column reads as an empty JSON array rather than null.
  if (r.is_null(row, "findings")) return Json::array();
  return parse_json(r.text(row, "findings"));
}

AuditRunRecord audit_run_record(const Result& r, int row) {
  AuditRunRecord a;
  a.id = r.text(row, "id");
  a.scope = r.text(row, "scope");
  // An empty-string project id on an audit run reads as absent, the same as NULL.
  a.project_id = non_empty(r.optional_text(row, "project_id"));
  a.findings = findings_of(r, row);
  a.memories_analyzed = r.integer(row, "memories_analyzed");
  a.suppressed_count = r.integer(row, "suppressed_count");
  a.run_at = iso_z(r, row, "run_at");
  return a;
}

// Receipt times: the instant in UTC with the offset "+00:00".
std::string receipt_time(const Result& r, int row, const char* column) {
  return format_iso8601(postgres::read_timestamptz(r.text(row, column)), IsoSuffix::PlusZero);
}

ArtifactCreateResponse receipt(const Result& r, int row) {
  ArtifactCreateResponse a;
  // Fields not stored in the table are filled in here: the schema version, the URI built from
  // ARTIFACT_URI_PREFIX and the id, and availability, which is "available" on every receipt this
  // function builds.
  a.schema_version = ARTIFACT_SCHEMA_VERSION;
  a.artifact_id = r.text(row, "id");
  a.artifact_uri = ARTIFACT_URI_PREFIX + a.artifact_id;
  a.project_id = r.text(row, "project_id");
  a.content_digest = r.text(row, "content_digest");
  a.media_type = r.text(row, "media_type");
  a.byte_count = r.integer(row, "byte_count");
  a.line_count = r.integer(row, "line_count");
  a.token_count = r.integer(row, "token_count");
  a.created_at = receipt_time(r, row, "created_at");
  a.expires_at = receipt_time(r, row, "expires_at");
  a.redaction_policy_version = r.text(row, "redaction_policy_version");
  a.redaction_count = r.integer(row, "redaction_count");
  a.availability = "available";
  return a;
}

// ---- Statement builders ----

// The filter conditions of a listing, in the order the filter's fields are read.
void append_filter(const MemoryFilterModel& f, std::string& sql, Args& args) {
  // Each condition is added only when its field is set and non-empty, and its value takes the next
  // placeholder. For example, with no earlier arguments, memory_type plus min_importance adds "AND
  // memory_type = $1::memory_type AND importance >= $2".
  if (f.memory_type && !f.memory_type->empty())
    sql += " AND memory_type = " + args.arg(*f.memory_type) + "::memory_type";
  if (f.source_agent && !f.source_agent->empty()) sql += " AND source_agent = " + args.arg(*f.source_agent);
  if (f.project_id && !f.project_id->empty())
    sql += " AND project_id = " + args.arg(*f.project_id) + "::uuid";
  if (f.min_importance) sql += " AND importance >= " + args.arg(real(*f.min_importance));
  if (f.date_range) {
    // A range with one end missing is refused rather than read as open on that side. Both ends are
    // inclusive.
    if (!f.date_range->from_date || !f.date_range->to_date)
      throw std::invalid_argument("date_range needs both from_date and to_date");
    Param from = naive(*f.date_range->from_date);
    Param to = naive(*f.date_range->to_date);
    sql += " AND created_at >= " + args.arg(from) + "::timestamp";
    sql += " AND created_at <= " + args.arg(to) + "::timestamp";
  }
  // Array containment: a memory matches only when its tags hold every listed tag, in any order,
  // and possibly others.
  if (!f.tags.empty()) sql += " AND tags @> " + args.arg(text_array(f.tags)) + "::text[]";
}

std::string filtered_select(const std::optional<MemoryFilterModel>& filter, bool include_archived,
                            Args& args) {
  // "WHERE 1 = 1" lets every optional condition, here and in append_filter(), start with " AND".
  std::string sql = std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE 1 = 1";
  if (!include_archived) sql += " AND is_archived = false";
  if (filter) append_filter(*filter, sql, args);
  return sql;
}

// The project filter and the time bounds of an export; a field counts only when it is non-empty.
std::string export_where(const ExportScope& scope, const char* id_column, const char* time_column,
                         Args& args) {
  // An absent or empty project_filter leaves all projects in. since and until count only when
  // non-empty.
  std::string where = "WHERE 1=1";
  if (scope.project_filter && !scope.project_filter->empty())
    where += std::string(" AND ") + id_column + " = ANY(" + args.arg(text_array(*scope.project_filter)) +
             "::uuid[])";
  // Project exports pass no time column, so since and until never limit projects.
  if (!time_column) return where;
  if (scope.since && !scope.since->empty())
    where += std::string(" AND ") + time_column + " >= " + args.arg(naive(*scope.since)) + "::timestamp";
  if (scope.until && !scope.until->empty())
    where += std::string(" AND ") + time_column + " <= " + args.arg(naive(*scope.until)) + "::timestamp";
  return where;
}

// ---- Row writes shared by the operations and the restore ----

constexpr const char* INSERT_MEMORY =
    "INSERT INTO memories (id, content, content_hash, memory_type, importance, source_agent, source_session, "
    "project_id, embedding_id, supersedes, tags, created_at, updated_at, last_accessed_at, access_count, "
    "is_archived) VALUES ($1, $2, $3, $4::memory_type, $5, $6, $7, $8::uuid, $9, $10::uuid, $11::text[], "
    "$12::timestamp, $13::timestamp, $14::timestamp, $15, $16)";

constexpr const char* INSERT_AUDIT_RUN =
    "INSERT INTO audit_runs (id, scope, project_id, findings, memories_analyzed, suppressed_count, run_at) "
    "VALUES ($1::uuid, $2, $3::uuid, $4::jsonb, $5, $6, $7::timestamp)";

constexpr const char* SET_SUPERSEDES = "UPDATE memories SET supersedes = $2::uuid WHERE id = $1::uuid";

std::vector<Param> memory_row_params(const StoredMemoryRecord& m) {
  // tags and source_session are not wrapped inline below, so their NUL checks run first. The
  // returned vector's order is the $1 to $16 order of INSERT_MEMORY.
  for (const auto& tag : m.tags) storable("tags", tag);
  if (m.source_session) storable("source_session", *m.source_session);
  // An absent or empty last_accessed_at is sent as NULL. Every time is parsed while this vector is
  // built.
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

std::vector<Param> audit_run_params(const SaveAuditRunOptions& o) {
  // Findings are stored as jsonb and read back by findings_of(), which yields a list. Any other
  // JSON kind is refused before anything is sent.
  if (!o.findings.is_array()) throw std::invalid_argument("findings must be a list");
  return {text(o.run_id),
          text(o.scope),
          opt(o.project_id),
          dump_json(o.findings),
          integer(o.memories_analyzed),
          integer(o.suppressed_count),
          naive(o.run_at)};
}

// The writes of a restore, on the connection of its transaction.
class PgBackupRowWriter final : public BackupRowWriter {
 public:
  // Every write runs on the one connection of the restore's transaction, so a failing row rolls
  // back every row written before it.
  explicit PgBackupRowWriter(Connection& c) : c_(c) {}
  void insert_project(const ProjectRecord& project) override {
    c_.exec("INSERT INTO projects (id, name, path) VALUES ($1::uuid, $2, $3)",
            {text(project.id), text(project.name), opt(project.path)});
  }
  void insert_memory(const StoredMemoryRecord& record) override {
    c_.exec(INSERT_MEMORY, memory_row_params(record));
  }
  // Supersedes links are written by a separate update, so both memories can already exist when one
  // is pointed at the other.
  void set_memory_supersedes(std::string_view memory_id, std::string_view supersedes) override {
    c_.exec(SET_SUPERSEDES, {text(memory_id), text(supersedes)});
  }
  void save_audit_run(const SaveAuditRunOptions& options) override {
    c_.exec(INSERT_AUDIT_RUN, audit_run_params(options));
  }

 private:
  Connection& c_;
};

}  // namespace

// ---- Lifecycle ----

PostgresMemoryStore::PostgresMemoryStore(SettingsPtr settings)
    : settings_(settings_or_default(std::move(settings))) {}

PostgresMemoryStore::~PostgresMemoryStore() {
  // Takes the pool out under state_mutex_ and closes it after releasing the lock, so closing never
  // happens while the state lock is held.
  std::shared_ptr<postgres::Pool> pool;
  {
    std::lock_guard lock(state_mutex_);
    pool = std::move(pool_);
  }
  if (pool) pool->close();
}

std::shared_ptr<postgres::Pool> PostgresMemoryStore::current_pool() const {
  std::lock_guard lock(state_mutex_);
  // Returns a copy of the shared pointer. The pool stays alive for the caller even if close() or
  // the destructor drops pool_ in the meantime.
  return pool_;
}

bool PostgresMemoryStore::has_pool() const {
  return current_pool() != nullptr;
}

std::vector<bool> PostgresMemoryStore::ready_flags() const {
  std::lock_guard lock(state_mutex_);
  // A copy taken under the lock, so the flags are read consistently with the steps marking them.
  return std::vector<bool>(std::begin(ready_), std::end(ready_));
}

uint64_t PostgresMemoryStore::statements_run() const {
  auto pool = current_pool();
  // Returns 0 before the first connect or after close(). The count starts over with each new pool.
  return pool ? pool->statements_run() : 0;
}

void PostgresMemoryStore::connect() {
  // Fast path: once every table step has succeeded, connect() costs one atomic load. The acquire
  // pairs with the release store at the end, so the finished steps are visible.
  if (all_ready_.load(std::memory_order_acquire)) return;
  // connect_mutex_ serialises connecting and close(), so two threads never open two pools or run
  // the same step together.
  std::lock_guard connecting(connect_mutex_);
  if (!current_pool()) {
    postgres::PoolOptions options;
    options.database_url = settings_->database_url;
    options.min_size = postgres::POOL_MIN_SIZE;
    options.max_size = postgres::POOL_MAX_SIZE;
    // Example: a pool timeout of 2.5 seconds gives a 2500 ms borrow timeout. A negative setting is
    // clamped to 0.
    double wait = std::max(0.0, settings_->database_pool_timeout_seconds);
    options.borrow_timeout = std::chrono::milliseconds(static_cast<int64_t>(wait * 1000.0));
    // Pool::open opens its minimum connections first. An unreachable server throws here, and pool_
    // stays null for the next attempt.
    auto pool = postgres::Pool::open(std::move(options));
    std::lock_guard lock(state_mutex_);
    pool_ = std::move(pool);
    pools_opened_.fetch_add(1);
  }
  using Step = void (PostgresMemoryStore::*)();
  // The order matches the indices 0 to 4 that each step passes to table_step() and that ready_
  // records.
  const Step steps[] = {&PostgresMemoryStore::_ensure_cache_metrics_table,
                        &PostgresMemoryStore::_ensure_memory_shares_table,
                        &PostgresMemoryStore::_ensure_context_artifacts_table,
                        &PostgresMemoryStore::_ensure_expansion_metrics_table,
                        &PostgresMemoryStore::_ensure_artifact_sources_table};
  for (int i = 0; i < 5; ++i) {
    bool done;
    {
      std::lock_guard lock(state_mutex_);
      // A step that already succeeded is skipped, so after a failure the next connect() resumes
      // with the steps still pending. A throwing step leaves all_ready_ false.
      done = ready_[i];
    }
    if (!done) (this->*steps[i])();
  }
  all_ready_.store(true, std::memory_order_release);
}

void PostgresMemoryStore::table_step(int index, std::initializer_list<const char*> statements) {
  auto pool = current_pool();
  if (!pool) throw AssertionError();
  {
    // The lease lives in this inner scope, so the connection goes back to the pool before ready_
    // is marked. The flag is set only after every statement of the step succeeded.
    auto lease = pool->borrow();
    // Each statement by itself, outside any transaction.
    for (const char* statement : statements) lease->exec(statement);
  }
  std::lock_guard lock(state_mutex_);
  ready_[index] = true;
}

void PostgresMemoryStore::_ensure_cache_metrics_table() {
  table_step(0, {CACHE_METRICS_TABLE});
}
void PostgresMemoryStore::_ensure_memory_shares_table() {
  table_step(1, {MEMORY_SHARES_TABLE, MEMORY_SHARES_INDEX});
}
void PostgresMemoryStore::_ensure_context_artifacts_table() {
  table_step(2, {CONTEXT_ARTIFACTS_TABLE, CONTEXT_ARTIFACTS_INDEX});
}
void PostgresMemoryStore::_ensure_expansion_metrics_table() {
  table_step(3, {EXPANSION_METRICS_TABLE});
}
void PostgresMemoryStore::_ensure_artifact_sources_table() {
  table_step(4, {ARTIFACT_SOURCES_TABLE, ARTIFACT_SOURCES_INDEX});
}

void PostgresMemoryStore::close() {
  // Holding connect_mutex_ keeps close() from running between connect() creating the pool and
  // running its table steps.
  std::lock_guard connecting(connect_mutex_);
  std::shared_ptr<postgres::Pool> pool;
  {
    std::lock_guard lock(state_mutex_);
    if (!pool_) return;
    pool = std::move(pool_);
    pool_.reset();
    // Clearing ready_ and all_ready_ makes the next connect() open a new pool and rerun every
    // table step.
    std::fill(std::begin(ready_), std::end(ready_), false);
    all_ready_.store(false, std::memory_order_release);
  }
  pool->close();
}

// ---- The operation frame ----

PostgresSnapshot* PostgresMemoryStore::thread_snapshot() const {
  std::lock_guard lock(snapshots_mutex_);
  // Snapshots are kept per thread as a stack. The latest one opened on this thread and not yet
  // finished serves this thread's operations.
  auto it = snapshots_.find(std::this_thread::get_id());
  if (it == snapshots_.end() || it->second.empty()) return nullptr;
  return it->second.back();
}

void PostgresMemoryStore::register_snapshot(PostgresSnapshot* snapshot) {
  std::lock_guard lock(snapshots_mutex_);
  // owner_ is the thread that opened the snapshot, so only that thread's run() calls are routed
  // through it.
  snapshots_[snapshot->owner_].push_back(snapshot);
}

void PostgresMemoryStore::unregister_snapshot(PostgresSnapshot* snapshot) {
  std::lock_guard lock(snapshots_mutex_);
  auto it = snapshots_.find(snapshot->owner_);
  if (it == snapshots_.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), snapshot), list.end());
  // An emptied list is dropped, so a thread with no snapshots leaves no entry behind.
  if (list.empty()) snapshots_.erase(it);
}

namespace {

// Runs `work` inside a savepoint of the open transaction: a failure undoes only what `work` did and leaves
// the transaction usable.
void in_savepoint(Connection& c, const std::function<void(Connection&)>& work) {
  // The savepoint name is fixed. With nested uses on one connection, ROLLBACK TO and RELEASE refer
  // to the most recent savepoint of that name, so inner work unwinds before outer work.
  c.exec("SAVEPOINT mnemix_operation");
  try {
    work(c);
  } catch (...) {
    // A failure of the cleanup itself is swallowed, so the error from work is the one rethrown.
    try {
      // After ROLLBACK TO, the savepoint still exists. It is released too, so the next operation's
      // savepoint does not stack on top of it.
      c.exec("ROLLBACK TO SAVEPOINT mnemix_operation");
      c.exec("RELEASE SAVEPOINT mnemix_operation");
    } catch (...) {
    }
    throw;
  }
  c.exec("RELEASE SAVEPOINT mnemix_operation");
}

}  // namespace

void PostgresMemoryStore::run(const Work& work) {
  // connect() is called on every operation; after its first full success it returns at once.
  connect();
  // When this thread holds a snapshot, the work runs on the snapshot's connection and sees its
  // view. A failure undoes only this operation's statements.
  if (PostgresSnapshot* snapshot = thread_snapshot()) {
    in_savepoint(snapshot->connection(), work);
    return;
  }
  auto pool = current_pool();
  if (!pool) throw AssertionError();
  // Otherwise a connection is borrowed for just this work. It goes back when the lease ends, also
  // when work throws.
  auto lease = pool->borrow();
  work(*lease);
}

void PostgresMemoryStore::transact(const Work& work, const char* begin) {
  run([&](Connection& c) {
    // Inside the snapshot's transaction, a BEGIN would only draw a warning and a COMMIT would end
    // the snapshot itself. So no new boundaries are drawn there.
    if (c.in_transaction()) {
      work(c);  // already inside the snapshot's savepoint
      return;
    }
    c.exec(begin);
    try {
      work(c);
    } catch (...) {
      try {
        // A failed ROLLBACK is ignored so that the original error surfaces. The pool does not lend
        // out again a connection left in a transaction.
        c.exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
    c.exec("COMMIT");
  });
}

// ---- Memories ----

std::optional<StoredMemoryRecord> PostgresMemoryStore::find_by_hash(std::string_view content_hash) {
  std::optional<StoredMemoryRecord> out;
  run([&](Connection& c) {
    auto r =
        c.exec(std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE content_hash = $1 LIMIT 1",
               {text(content_hash)});
    // LIMIT 1 with no ORDER BY: if several rows share a hash, the server picks which one comes
    // back.
    if (r.rows() > 0) out = memory_record(r, 0);
  });
  return out;
}

void PostgresMemoryStore::insert_memory(const StoredMemoryRecord& m) {
  auto params = memory_row_params(m);  // times are parsed before anything is sent
  run([&](Connection& c) { c.exec(INSERT_MEMORY, params); });
}

void PostgresMemoryStore::set_memory_supersedes(std::string_view memory_id, std::string_view supersedes) {
  run([&](Connection& c) {
    // An unknown memory_id changes no row and raises nothing, because the row count is not
    // checked.
    c.exec("UPDATE memories SET supersedes = $2::uuid WHERE id = $1::uuid",
           {text(memory_id), text(supersedes)});
  });
}

std::optional<StoredMemoryRecord> PostgresMemoryStore::find_memory_by_id(std::string_view memory_id) {
  std::optional<StoredMemoryRecord> out;
  run([&](Connection& c) {
    // The id is cast to uuid on the server, so a malformed id raises an error from the cast rather
    // than returning absent.
    auto r = c.exec(std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE id = $1::uuid LIMIT 1",
                    {text(memory_id)});
    if (r.rows() > 0) out = memory_record(r, 0);
  });
  return out;
}

std::vector<StoredMemoryRecord> PostgresMemoryStore::get_memories_by_ids(
    const std::vector<std::string>& memory_ids) {
  // An empty list returns without connecting.
  if (memory_ids.empty()) return {};
  std::map<std::string, StoredMemoryRecord> by_id;
  run([&](Connection& c) {
    auto r = c.exec(std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE id = ANY($1::uuid[])",
                    {text_array(memory_ids)});
    // Keyed by the id text as the server writes it.
    for (int i = 0; i < r.rows(); ++i) by_id.emplace(r.text(i, "id"), memory_record(r, i));
  });
  std::vector<StoredMemoryRecord> out;
  // Results follow the order of memory_ids. An id with no row is left out, and an id listed twice
  // yields its record twice.
  for (const auto& id : memory_ids)
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(it->second);
  return out;
}

void PostgresMemoryStore::touch_memories(const std::vector<std::string>& memory_ids,
                                         std::string_view accessed_at) {
  if (memory_ids.empty()) return;
  // The time is parsed before borrowing. An empty list returns earlier, without parsing it.
  Param when = naive(accessed_at);
  run([&](Connection& c) {
    // A row whose id appears twice in the list is still updated once, so access_count rises by
    // exactly 1 per call. updated_at moves with the access time.
    c.exec(
        "UPDATE memories SET last_accessed_at = $2::timestamp, updated_at = $2::timestamp, "
        "access_count = access_count + 1 WHERE id = ANY($1::uuid[])",
        {text_array(memory_ids), when});
  });
}

bool PostgresMemoryStore::archive_memory(std::string_view memory_id, std::string_view archived_at) {
  Param when = naive(archived_at);
  bool changed = false;
  run([&](Connection& c) {
    auto r = c.exec("UPDATE memories SET is_archived = true, updated_at = $2::timestamp WHERE id = $1::uuid",
                    {text(memory_id), when});
    // True only when exactly one row changed. An already archived memory still matches, so it also
    // yields true and its updated_at moves.
    changed = r.changed() == 1;
  });
  return changed;
}

bool PostgresMemoryStore::restore_memory(std::string_view memory_id, std::string_view restored_at) {
  Param when = naive(restored_at);
  bool changed = false;
  run([&](Connection& c) {
    auto r = c.exec(
        "UPDATE memories SET is_archived = false, updated_at = $2::timestamp "
        "WHERE id = $1::uuid AND is_archived = true",
        {text(memory_id), when});
    // The is_archived = true condition means a memory that is not archived changes no row, so the
    // call returns false for it.
    changed = r.changed() == 1;
  });
  return changed;
}

std::vector<std::string> PostgresMemoryStore::delete_memories(const std::vector<std::string>& memory_ids) {
  std::set<std::string> removed;
  run([&](Connection& c) {
    // One statement: a malformed id refuses the whole call and deletes nothing.
    auto r = c.exec("DELETE FROM memories WHERE id = ANY($1::uuid[]) RETURNING id", {text_array(memory_ids)});
    // The server writes each uuid in its lowercase text form. The loop below compares against a
    // lowercased copy of each requested id.
    for (int i = 0; i < r.rows(); ++i) removed.insert(r.text(i, "id"));
  });
  std::vector<std::string> out;
  std::set<std::string> reported;
  // Results keep the caller's spelling and order. For example, the same deleted id given once in
  // capitals and once in lower case is reported once, in the capital spelling given first. Ids
  // that matched no row are left out.
  for (const auto& id : memory_ids) {
    std::string key = lower_ascii(id);
    if (removed.count(key) && reported.insert(key).second) out.push_back(id);
  }
  return out;
}

int64_t PostgresMemoryStore::count_active_memories() {
  int64_t n = 0;
  run([&](Connection& c) {
    // count(*) always yields one row, 0 on an empty table. It is cast to int in the statement and
    // read as an integer.
    auto r = c.exec("SELECT count(*)::int AS n FROM memories WHERE NOT is_archived");
    if (r.rows() > 0) n = r.integer(0, "n");
  });
  return n;
}

// ---- Listing and search ----

std::vector<StoredMemoryRecord> PostgresMemoryStore::list_recent_memories(const ListRecentOptions& options) {
  require_non_negative(options.limit, "limit");
  Args args;
  std::string sql = filtered_select(options.filter_model, options.include_archived, args);
  // These options narrow the filtered selection further. created_before is exclusive, while the
  // two maximum bounds are inclusive.
  if (options.max_importance) sql += " AND importance <= " + args.arg(real(*options.max_importance));
  if (options.created_before)
    sql += " AND created_at < " + args.arg(naive(*options.created_before)) + "::timestamp";
  if (options.max_access_count) sql += " AND access_count <= " + args.arg(integer(*options.max_access_count));
  sql += " ORDER BY importance DESC, created_at DESC";
  // LIMIT is a parameter too, taking the last placeholder. A limit of 0 returns no rows.
  sql += " LIMIT " + args.arg(integer(options.limit));
  std::vector<StoredMemoryRecord> out;
  run([&](Connection& c) { out = memory_records(c.exec(sql, args)); });
  return out;
}

std::vector<StoredMemoryRecord> PostgresMemoryStore::search_memories_by_keyword(
    const KeywordSearchOptions& options) {
  require_non_negative(options.limit, "limit");
  Args args;
  std::string sql = filtered_select(options.filter_model, options.include_archived, args);
  // "%" and "_" stay wildcards; a backslash is doubled so that it matches itself rather than escaping.
  std::vector<std::string> patterns;
  for (const auto& term : options.terms) {
    std::string p = "%";
    for (char ch : term) {
      // Example: the term a\b becomes %a\\b%, which matches any content containing a\b, ignoring
      // case.
      if (ch == '\\') p += '\\';
      p += ch;
    }
    patterns.push_back(p + "%");
  }
  // ILIKE ANY matches a memory when any one pattern matches. An empty term list matches nothing,
  // while an empty term becomes %% and matches every content.
  sql += " AND content ILIKE ANY(" + args.arg(text_array(patterns)) + "::text[])";
  sql += " ORDER BY importance DESC, created_at DESC";
  sql += " LIMIT " + args.arg(integer(options.limit));
  std::vector<StoredMemoryRecord> out;
  run([&](Connection& c) { out = memory_records(c.exec(sql, args)); });
  return out;
}

int64_t PostgresMemoryStore::count_project_memories(std::string_view project_id) {
  int64_t n = 0;
  run([&](Connection& c) {
    // Counts archived memories as well, unlike count_active_memories().
    auto r =
        c.exec("SELECT count(*)::int AS n FROM memories WHERE project_id = $1::uuid", {text(project_id)});
    if (r.rows() > 0) n = r.integer(0, "n");
  });
  return n;
}

MemoryPage PostgresMemoryStore::list_memories(const ListMemoriesOptions& options) {
  if (options.page < 1) throw std::invalid_argument("page must be 1 or more");
  require_non_negative(options.page_size, "page_size");
  // Example: page 3 with page_size 20 gives offset 40. The check refuses any page whose offset
  // would overflow int64. page_size 0 skips the check, since the offset is then always 0.
  if (options.page_size > 0 && options.page - 1 > std::numeric_limits<int64_t>::max() / options.page_size)
    throw std::invalid_argument("page is too large");
  const int64_t offset = (options.page - 1) * options.page_size;
  Args args;
  std::string where = "WHERE is_archived = false";
  // global_only takes precedence over project_id. With neither, every unarchived memory counts.
  if (options.global_only)
    where += " AND project_id = " + args.arg(text(DEFAULT_PROJECT_ID)) + "::uuid";
  else if (options.project_id && !options.project_id->empty())
    where += " AND project_id = " + args.arg(*options.project_id) + "::uuid";
  // page_args copies the filter's arguments and then numbers LIMIT and OFFSET after them. The
  // count statement runs with only the filter's arguments.
  Args page_args = args;
  std::string page_sql = std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories " + where +
                         " ORDER BY created_at DESC LIMIT " + page_args.arg(integer(options.page_size)) +
                         " OFFSET " + page_args.arg(integer(offset));
  MemoryPage page;
  // One snapshot for both statements, so that the total counts the selection the page is cut from.
  transact(
      [&](Connection& c) {
        auto total = c.exec("SELECT count(*)::int AS n FROM memories " + where, args);
        // count(*) yields one row; the guard keeps total at 0 if none comes back.
        page.total = total.rows() > 0 ? total.integer(0, "n") : 0;
        page.records = memory_records(c.exec(page_sql, page_args));
      },
      "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  return page;
}

std::vector<DayCount> PostgresMemoryStore::memories_by_day(int64_t days) {
  require_non_negative(days, "days");
  std::vector<DayCount> out;
  run([&](Connection& c) {
    // From 00:00 UTC of the day `days` days ago, so that the first day counts whole.
    auto r = c.exec(
        "SELECT date_trunc('day', created_at)::date AS date, count(*) AS count FROM memories "
        "WHERE is_archived = FALSE "
        "AND created_at >= date_trunc('day', now() AT TIME ZONE 'UTC') - make_interval(days => $1::int) "
        "GROUP BY 1 ORDER BY 1 ASC",
        {integer(days)});
    for (int i = 0; i < r.rows(); ++i) out.push_back(DayCount{r.text(i, "date"), r.integer(i, "count")});
  });
  return out;
}

// ---- Projects and snapshots ----

PostgresSnapshot::PostgresSnapshot(PostgresMemoryStore& store, postgres::Lease lease)
    : store_(&store), lease_(std::move(lease)), owner_(std::this_thread::get_id()) {
  (*lease_)->exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  // If the BEGIN above throws, the constructor exits and the lease member still hands the
  // connection back.
  try {
    // The snapshot is taken by the first statement: now, not at the caller's first read.
    (*lease_)->exec("SELECT 1");
  } catch (...) {
    // Resetting the lease returns the connection, which is still inside the begun transaction, so
    // the pool will not lend it again.
    lease_.reset();
    throw;
  }
  // Registered only once the snapshot is live, so run() on this thread never routes to a
  // half-opened one.
  store.register_snapshot(this);
}

PostgresSnapshot::~PostgresSnapshot() {
  try {
    // Ending without end() rolls back. Errors are swallowed because a destructor must not throw.
    finish("ROLLBACK");
  } catch (...) {
  }
}

Connection& PostgresSnapshot::connection() {
  // Throws once finish() has run, that is after end() or during destruction.
  if (!lease_) throw std::logic_error("the snapshot has ended");
  return **lease_;
}

void PostgresSnapshot::end() {
  // Ends the read-only transaction; nothing was written under it.
  finish("COMMIT");
}

void PostgresSnapshot::finish(const char* statement) {
  // A second finish() does nothing, so end() followed by the destructor sends one statement.
  if (!lease_) return;
  // Unregistered first, so later run() calls on this thread stop using this connection even if the
  // statement below fails.
  store_->unregister_snapshot(this);
  // The lease goes back to the pool whatever the statement does; the pool discards a connection left in a
  // transaction.
  auto lease = std::move(*lease_);
  lease_.reset();
  lease->exec(statement);
}

std::unique_ptr<PostgresSnapshot> PostgresMemoryStore::open_snapshot() {
  connect();
  auto pool = current_pool();
  if (!pool) throw AssertionError();
  // The connection stays borrowed for the snapshot's whole life, so each open snapshot holds one
  // pool connection until it finishes.
  return std::unique_ptr<PostgresSnapshot>(new PostgresSnapshot(*this, pool->borrow()));
}

SnapshotPtr PostgresMemoryStore::snapshot_transaction() {
  return open_snapshot();
}

void PostgresMemoryStore::upsert_project(const ProjectRecord& project) {
  run([&](Connection& c) {
    // An existing id takes the new name and path. A new id gets a fresh row.
    c.exec(
        "INSERT INTO projects (id, name, path) VALUES ($1::uuid, $2, $3) "
        "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, path = EXCLUDED.path",
        {text(project.id), text(project.name), opt(project.path)});
  });
}

ProjectResolution PostgresMemoryStore::resolve_project_id(const std::optional<std::string>& project_name) {
  // An absent or empty name resolves to the default project without touching the database.
  if (!project_name || project_name->empty())
    return ProjectResolution{DEFAULT_PROJECT_ID, DEFAULT_PROJECT_NAME};
  // Names are stored and matched in the canonical form from canonical_project_name(). A NUL
  // character is refused as data naming the field "project".
  const std::string name = canonical_project_name(storable("project", *project_name)).name;
  std::optional<ProjectResolution> out;
  transact([&](Connection& c) {
    auto found = c.exec("SELECT id, name FROM projects WHERE name = $1 LIMIT 1", {text(name)});
    if (found.rows() > 0) {
      out = ProjectResolution{found.text(0, "id"), found.text(0, "name")};
      return;
    }
    // A writer that created the name after the look-up makes this an update that returns its row.
    auto made = c.exec(
        "INSERT INTO projects (name) VALUES ($1) ON CONFLICT (name) DO UPDATE SET name = EXCLUDED.name "
        "RETURNING id, name",
        {text(name)});
    // With DO UPDATE, RETURNING yields the row on insert and on conflict alike, so an empty result
    // is not expected.
    if (made.rows() == 0) throw AssertionError();
    out = ProjectResolution{made.text(0, "id"), made.text(0, "name")};
  });
  // out is set on both paths, or else the closure threw before this point.
  return *out;
}

std::optional<ProjectRecord> PostgresMemoryStore::get_project(std::string_view project_id) {
  // No stored id or name holds a NUL character (the database cannot even be asked for one).
  if (project_id.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<ProjectRecord> out;
  run([&](Connection& c) {
    const std::string columns = "SELECT id, name, path, created_at FROM projects ";
    // Looks the text up as a uuid. The server's cast refuses anything that is not UUID-shaped with
    // a data error.
    auto by_id = [&](Connection& conn) {
      auto r = conn.exec(columns + "WHERE id = $1::uuid LIMIT 1", {text(project_id)});
      if (r.rows() > 0) out = project_record(r, 0);
    };
    try {
      // Inside a transaction the refused cast must not abort it.
      if (c.in_transaction())
        in_savepoint(c, by_id);
      else
        by_id(c);
    } catch (const postgres::PostgresDataError&) {
      // Not a UUID: only a name can match.
    }
    // A UUID-shaped text that is no project's id may still be a project's name.
    if (out) return;
    // Falls back to a name match. The text is compared exactly as given.
    auto r = c.exec(columns + "WHERE name = $1 LIMIT 1", {text(project_id)});
    if (r.rows() > 0) out = project_record(r, 0);
  });
  return out;
}

// ---- Export ----

class PostgresMemorySequence final : public Sequence<StoredMemoryRecord> {
 public:
  PostgresMemorySequence(PostgresMemoryStore& store, ExportScope scope)
      : store_(store), scope_(std::move(scope)) {}

  std::optional<StoredMemoryRecord> next() override {
    // Fetches until a batch yields rows or the end is known, so next() returns nullopt only after
    // the last batch.
    while (buffer_.empty()) {
      if (ended_) return std::nullopt;
      fetch_batch();
    }
    auto r = std::move(buffer_.front());
    buffer_.pop_front();
    return r;
  }

 private:
  // Pages by the key (created_at, id) of the last row read: rows sharing a creation time are neither
  // skipped nor repeated between batches.
  void fetch_batch() {
    Args args;
    std::string sql = std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories " +
                      export_where(scope_, "project_id", "created_at", args);
    // The saved created_at text goes back with a ::timestamp cast. The comparison therefore uses
    // the server's own full-precision value, not the one reformatted by iso_z().
    if (last_) {
      sql += " AND (created_at, id) > (" + args.arg(last_->first) + "::timestamp, " +
             args.arg(last_->second) + "::uuid)";
    }
    // The batch size is spliced into the SQL text rather than passed as a parameter.
    sql += " ORDER BY created_at ASC, id ASC LIMIT " + std::to_string(postgres::EXPORT_BATCH_SIZE);
    std::vector<StoredMemoryRecord> rows;
    std::optional<std::pair<std::string, std::string>> last;
    // Each batch is its own run(). On a thread holding a snapshot, every batch reads that
    // snapshot; otherwise each batch sees the database as it is at its own statement.
    store_.run([&](Connection& c) {
      auto r = c.exec(sql, args);
      rows = memory_records(r);
      // The key is taken from the last row, which by the ORDER BY holds the greatest (created_at,
      // id).
      if (r.rows() > 0) last = std::make_pair(r.text(r.rows() - 1, "created_at"), r.text(r.rows() - 1, "id"));
    });
    // With N rows per batch, a short batch ends the sequence. A final batch of exactly N leads to
    // one more fetch, which returns nothing and ends it.
    if (static_cast<int>(rows.size()) < postgres::EXPORT_BATCH_SIZE) ended_ = true;
    // An empty batch keeps the previous key.
    if (last) last_ = std::move(last);
    for (auto& r : rows) buffer_.push_back(std::move(r));
  }

  PostgresMemoryStore& store_;
  ExportScope scope_;
  bool ended_ = false;
  std::optional<std::pair<std::string, std::string>> last_;  // created_at as the server wrote it, id
  std::deque<StoredMemoryRecord> buffer_;
};

class PostgresProjectSequence final : public Sequence<ProjectRecord> {
 public:
  PostgresProjectSequence(PostgresMemoryStore& store, ExportScope scope)
      : store_(store), scope_(std::move(scope)) {}

  std::optional<ProjectRecord> next() override {
    // Projects are read once, in full, on the first call; later calls only drain the buffer.
    if (!fetched_) {
      Args args;
      // No time column is passed, so only the project filter applies, matched against the
      // project's own id.
      std::string sql = "SELECT id, name, path, created_at FROM projects " +
                        export_where(scope_, "id", nullptr, args) + " ORDER BY created_at ASC, id ASC";
      store_.run([&](Connection& c) {
        auto r = c.exec(sql, args);
        for (int i = 0; i < r.rows(); ++i) buffer_.push_back(project_record(r, i));
      });
      fetched_ = true;
    }
    if (buffer_.empty()) return std::nullopt;
    auto p = std::move(buffer_.front());
    buffer_.pop_front();
    return p;
  }

 private:
  PostgresMemoryStore& store_;
  ExportScope scope_;
  bool fetched_ = false;
  std::deque<ProjectRecord> buffer_;
};

class PostgresAuditRunSequence final : public Sequence<AuditRunRecord> {
 public:
  PostgresAuditRunSequence(PostgresMemoryStore& store, ExportScope scope)
      : store_(store), scope_(std::move(scope)) {}

  std::optional<AuditRunRecord> next() override {
    // Audit runs are read once, in full, bounded by run_at and matched on project_id.
    if (!fetched_) {
      Args args;
      std::string sql = std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_runs " +
                        export_where(scope_, "project_id", "run_at", args) + " ORDER BY run_at ASC, id ASC";
      store_.run([&](Connection& c) {
        auto r = c.exec(sql, args);
        for (int i = 0; i < r.rows(); ++i) buffer_.push_back(audit_run_record(r, i));
      });
      fetched_ = true;
    }
    if (buffer_.empty()) return std::nullopt;
    auto a = std::move(buffer_.front());
    buffer_.pop_front();
    return a;
  }

 private:
  PostgresMemoryStore& store_;
  ExportScope scope_;
  bool fetched_ = false;
  std::deque<AuditRunRecord> buffer_;
};

MemorySequence PostgresMemoryStore::iter_memories(const ExportScope& scope) {
  // Each sequence keeps a reference to this store, so it must not outlive the store.
  return std::make_unique<PostgresMemorySequence>(*this, scope);
}

ProjectSequence PostgresMemoryStore::iter_projects(const ExportScope& scope) {
  return std::make_unique<PostgresProjectSequence>(*this, scope);
}

AuditRunSequence PostgresMemoryStore::iter_audit_runs(const ExportScope& scope) {
  return std::make_unique<PostgresAuditRunSequence>(*this, scope);
}

void PostgresMemoryStore::import_backup_rows(const BackupRowsFn& fill) {
  // Every row written by fill goes through one transaction: the whole backup lands or none of it.
  transact([&](Connection& c) {
    PgBackupRowWriter writer(c);
    fill(writer);
  });
}

// ---- Context artifacts ----

ArtifactCreateResult PostgresMemoryStore::create_or_get_artifact(const ArtifactCreateOptions& o) {
  ArtifactCreateResult result;
  // Example: a source_run_id of "" and no other field gives false. A source_attempt_number of 0
  // alone gives true, because only its presence is tested.
  const bool has_source = (o.source_receipt_id && !o.source_receipt_id->empty()) ||
                          (o.source_run_id && !o.source_run_id->empty()) ||
                          (o.source_task_id && !o.source_task_id->empty()) || o.source_attempt_number;
  // One transaction under advisory locks (the project's, then the global one before a new row): creations
  // cannot pass a quota together, and a failed provenance row leaves no new artifact behind.
  transact([&](Connection& c) {
    // pg_advisory_xact_lock waits for the lock and holds it until this transaction ends.
    // hashtext() turns the project id into the second key, so creations for one project queue
    // behind each other.
    c.exec(std::string("SELECT pg_advisory_xact_lock(") + ARTIFACT_LOCK_CLASS + ", hashtext($1))",
           {text(o.project_id)});
    auto found =
        c.exec(std::string("SELECT ") + RECEIPT_COLUMNS +
                   " FROM context_artifacts WHERE project_id = $1::uuid AND content_digest = $2 LIMIT 1",
               {text(o.project_id), text(o.content_digest)});
    // An artifact with the same digest already in the project is returned as deduplicated, with no
    // quota check.
    if (found.rows() > 0) {
      result.artifact = receipt(found, 0);
      result.deduplicated = true;
    } else {
      const int64_t project_quota = settings_->artifact_project_quota;
      auto pc = c.exec("SELECT count(*) AS n FROM context_artifacts WHERE project_id = $1::uuid",
                       {text(o.project_id)});
      const int64_t project_count = pc.integer(0, "n");
      // Example: with a project quota of 100 and 100 artifacts already stored, a new digest throws
      // with ("project", 100, 100). The count includes expired artifacts whose body was blanked.
      if (project_count >= project_quota)
        throw ArtifactQuotaExceededError("project", project_quota, project_count);
      // The global lock is taken second and only when a new row may follow. Every creator takes
      // the two locks in the same order, which serialises the total count below across projects.
      c.exec(std::string("SELECT pg_advisory_xact_lock(") + ARTIFACT_LOCK_CLASS + ", 0)");
      const int64_t global_quota = settings_->artifact_global_quota;
      const int64_t total = c.exec("SELECT count(*) AS n FROM context_artifacts").integer(0, "n");
      if (total >= global_quota) throw ArtifactQuotaExceededError("global", global_quota, total);
      // The times are parsed inside the transaction, so a parse failure rolls it back like any
      // other error.
      Param created = aware(o.created_at);
      Param expires = aware(o.expires_at);
      // The conflict update sets the digest to itself only so that RETURNING yields the row. xmax
      // is 0 for a row this statement inserted and non-zero for one it updated.
      auto made =
          c.exec(std::string(
                     "INSERT INTO context_artifacts (project_id, content_digest, media_type, content, "
                     "byte_count, line_count, token_count, created_at, expires_at, redaction_policy_version, "
                     "redaction_count) VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8::timestamptz, "
                     "$9::timestamptz, $10, $11) ON CONFLICT (project_id, content_digest) DO UPDATE SET "
                     "content_digest = EXCLUDED.content_digest RETURNING ") +
                     RECEIPT_COLUMNS + ", (xmax = 0) AS inserted",
                 {text(o.project_id), text(o.content_digest), text(o.media_type), text(o.canonical_content),
                  integer(o.byte_count), integer(o.line_count), integer(o.token_count), created, expires,
                  text(ARTIFACT_REDACTION_POLICY_VERSION), integer(o.redaction_count)});
      if (made.rows() == 0) throw AssertionError();
      result.artifact = receipt(made, 0);
      // A row another writer stored first (outside these locks) is a deduplication too.
      result.deduplicated = !made.boolean(0, "inserted");
    }
    // Provenance is recorded for new and deduplicated artifacts alike. A failure here also rolls
    // back a new artifact.
    if (has_source) {
      c.exec(
          "INSERT INTO artifact_sources (artifact_id, project_id, source_receipt_id, source_run_id, "
          "source_task_id, source_attempt_number) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6)",
          {text(result.artifact.artifact_id), text(result.artifact.project_id), opt(o.source_receipt_id),
           opt(o.source_run_id), opt(o.source_task_id),
           o.source_attempt_number ? integer(*o.source_attempt_number) : Param{}});
    }
  });
  return result;
}

std::optional<ArtifactCreateResponse> PostgresMemoryStore::get_artifact_by_id(std::string_view project_id,
                                                                              std::string_view artifact_id) {
  std::optional<ArtifactCreateResponse> out;
  run([&](Connection& c) {
    // The artifact id and the project must both match, so another project's artifact reads as
    // absent.
    auto r = c.exec(std::string("SELECT ") + RECEIPT_COLUMNS +
                        " FROM context_artifacts WHERE id = $1::uuid AND project_id = $2::uuid LIMIT 1",
                    {text(artifact_id), text(project_id)});
    if (r.rows() > 0) out = receipt(r, 0);
  });
  return out;
}

std::optional<ArtifactCreateResponse> PostgresMemoryStore::get_artifact_by_id_any_project(
    std::string_view artifact_id) {
  std::optional<ArtifactCreateResponse> out;
  run([&](Connection& c) {
    // Matches by artifact id alone, whatever project holds it.
    auto r = c.exec(
        std::string("SELECT ") + RECEIPT_COLUMNS + " FROM context_artifacts WHERE id = $1::uuid LIMIT 1",
        {text(artifact_id)});
    if (r.rows() > 0) out = receipt(r, 0);
  });
  return out;
}

ArtifactCleanupReport PostgresMemoryStore::cleanup_expired_artifact_bodies(std::string_view now) {
  Param cutoff = aware(now);
  ArtifactCleanupReport report;
  // The counts and the blanking in one transaction; "cleaned" and "expired" are exactly the rows blanked.
  transact([&](Connection& c) {
    // scanned counts every artifact. already_deleted counts those expired at the cutoff whose body
    // was blanked before this call.
    report.scanned = c.exec("SELECT count(*) AS n FROM context_artifacts").integer(0, "n");
    report.already_deleted = c.exec(
                                  "SELECT count(*) AS n FROM context_artifacts WHERE expires_at <= "
                                  "$1::timestamptz AND content = ''",
                                  {cutoff})
                                 .integer(0, "n");
    // Only expired rows that still have a body are blanked. An expires_at equal to the cutoff
    // counts as expired.
    auto blanked = c.exec(
        "UPDATE context_artifacts SET content = '' WHERE expires_at <= $1::timestamptz AND content != '' "
        "RETURNING id, project_id",
        {cutoff});
    for (int i = 0; i < blanked.rows(); ++i)
      report.expired.push_back(ExpiredArtifact{blanked.text(i, "id"), blanked.text(i, "project_id")});
    report.cleaned = static_cast<int64_t>(report.expired.size());
  });
  return report;
}

std::vector<ArtifactSourceModel> PostgresMemoryStore::list_artifact_sources(std::string_view artifact_id) {
  std::vector<ArtifactSourceModel> out;
  run([&](Connection& c) {
    auto r = c.exec(
        "SELECT artifact_id, project_id, source_receipt_id, source_run_id, source_task_id, "
        "source_attempt_number, recorded_at FROM artifact_sources WHERE artifact_id = $1::uuid "
        "ORDER BY recorded_at ASC",
        {text(artifact_id)});
    // One model per provenance row, oldest first. A NULL attempt number stays absent.
    for (int i = 0; i < r.rows(); ++i) {
      ArtifactSourceModel s;
      s.artifact_id = r.text(i, "artifact_id");
      s.project_id = r.text(i, "project_id");
      s.source_receipt_id = r.optional_text(i, "source_receipt_id");
      s.source_run_id = r.optional_text(i, "source_run_id");
      s.source_task_id = r.optional_text(i, "source_task_id");
      s.source_attempt_number = r.optional_integer(i, "source_attempt_number");
      s.recorded_at = tz_iso_z(r, i, "recorded_at");
      out.push_back(std::move(s));
    }
  });
  return out;
}

std::optional<std::pair<ArtifactCreateResponse, std::string>> PostgresMemoryStore::read_artifact_body(
    std::string_view project_id, std::string_view artifact_id) {
  std::optional<std::pair<ArtifactCreateResponse, std::string>> body;
  run([&](Connection& c) {
    auto r = c.exec(
        "SELECT id, project_id, content_digest, media_type, content, byte_count, line_count, token_count, "
        "created_at, expires_at, redaction_policy_version, redaction_count FROM context_artifacts "
        "WHERE id = $1::uuid AND project_id = $2::uuid LIMIT 1",
        {text(artifact_id), text(project_id)});
    // The body is the stored content, which is '' once cleanup has blanked it.
    if (r.rows() > 0) body = std::make_pair(receipt(r, 0), r.text(0, "content"));
  });
  return body;
}

std::optional<ArtifactExpansionResult> PostgresMemoryStore::expand_artifact_lines(
    const ExpandLinesOptions& o) {
  // Slicing happens in memory through the shared litestore functions. An artifact not found in
  // that project gives nullopt without slicing.
  auto body = read_artifact_body(o.project_id, o.artifact_id);
  if (!body) return std::nullopt;
  return litestore::_slice_artifact_content(body->first, body->second, o.start_line, o.end_line, o.max_lines,
                                            o.max_bytes, o.max_tokens);
}

std::optional<ArtifactExpansionResult> PostgresMemoryStore::expand_artifact_head_tail(
    const ExpandHeadTailOptions& o) {
  auto body = read_artifact_body(o.project_id, o.artifact_id);
  if (!body) return std::nullopt;
  return litestore::_slice_artifact_head_tail(body->first, body->second, o.head_lines, o.tail_lines,
                                              o.max_lines, o.max_bytes, o.max_tokens);
}

std::optional<ArtifactExpansionResult> PostgresMemoryStore::expand_artifact_search(
    const ExpandSearchOptions& o) {
  auto body = read_artifact_body(o.project_id, o.artifact_id);
  if (!body) return std::nullopt;
  return litestore::_slice_artifact_search(body->first, body->second, o.query, o.max_lines, o.max_bytes,
                                           o.max_tokens);
}

// ---- Semantic-cache rows ----

std::optional<CacheEntryRow> PostgresMemoryStore::fetch_cache_entry(std::string_view entry_id) {
  std::optional<CacheEntryRow> out;
  run([&](Connection& c) {
    auto r = c.exec(
        "SELECT id, query_hash, query_text, response_text, embedding_id, model, context_depth, hit_count, "
        "created_at, expires_at FROM semantic_cache WHERE id = $1::uuid LIMIT 1",
        {text(entry_id)});
    // No row leaves out absent.
    if (r.rows() == 0) return;
    CacheEntryRow e;
    e.id = r.text(0, "id");
    e.query_hash = r.text(0, "query_hash");
    e.query_text = r.text(0, "query_text");
    e.response_text = r.text(0, "response_text");
    e.embedding_id = r.optional_text(0, "embedding_id");
    e.model = r.text(0, "model");
    e.context_depth = r.integer(0, "context_depth");
    e.hit_count = r.integer(0, "hit_count");
    e.created_at = iso_z(r, 0, "created_at");
    e.expires_at = iso_z(r, 0, "expires_at");
    out = std::move(e);
  });
  return out;
}

void PostgresMemoryStore::increment_cache_hit_count(std::string_view entry_id) {
  run([&](Connection& c) {
    c.exec("UPDATE semantic_cache SET hit_count = hit_count + 1 WHERE id = $1::uuid", {text(entry_id)});
  });
}

std::string PostgresMemoryStore::upsert_cache_entry(const CacheEntryRow& e) {
  // Both times are parsed before a connection is borrowed.
  Param created = naive(e.created_at);
  Param expires = naive(e.expires_at);
  std::string id;
  run([&](Connection& c) {
    // A row with the same query_hash keeps its own id, hit_count and created_at. The returned id
    // is that row's, which may differ from e.id.
    auto r = c.exec(
        "INSERT INTO semantic_cache (id, query_hash, query_text, response_text, embedding_id, model, "
        "context_depth, hit_count, created_at, expires_at) VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, "
        "$9::timestamp, $10::timestamp) ON CONFLICT (query_hash) DO UPDATE SET query_text = "
        "EXCLUDED.query_text, "
        "response_text = EXCLUDED.response_text, embedding_id = EXCLUDED.embedding_id, model = "
        "EXCLUDED.model, "
        "context_depth = EXCLUDED.context_depth, expires_at = EXCLUDED.expires_at RETURNING id",
        {text(e.id), text(e.query_hash), text(e.query_text), text(e.response_text), opt(e.embedding_id),
         text(e.model), integer(e.context_depth), integer(e.hit_count), created, expires});
    if (r.rows() == 0) throw AssertionError();
    id = r.text(0, "id");
  });
  return id;
}

void PostgresMemoryStore::invalidate_recall_cache(std::string_view /*project_id*/) {
  // The statement has no project condition. It removes every entry whose model starts with
  // "recall:".
  run([&](Connection& c) { c.exec("DELETE FROM semantic_cache WHERE model LIKE 'recall:%'"); });
}

// ---- Statistics and metrics ----

MnemixStatsModel PostgresMemoryStore::get_mnemix_stats() {
  MnemixStatsModel s;
  run([&](Connection& c) {
    // One round trip of scalar subqueries. COALESCE turns a missing 'global' metrics row or an
    // empty sum into 0.
    auto r = c.exec(
        "SELECT "
        "(SELECT count(*)::int FROM memories WHERE is_archived = false) AS memory_count, "
        "(SELECT count(*)::int FROM memories WHERE is_archived = true) AS archived_memory_count, "
        "(SELECT count(*)::int FROM semantic_cache WHERE expires_at > now()) AS cache_entry_count, "
        "COALESCE((SELECT hit_count FROM cache_metrics WHERE scope = 'global'), 0) AS "
        "cache_metric_hit_count, "
        "COALESCE((SELECT miss_count FROM cache_metrics WHERE scope = 'global'), 0) AS "
        "cache_metric_miss_count, "
        "COALESCE((SELECT sum(hit_count)::int FROM semantic_cache WHERE expires_at > now()), 0) "
        "AS cache_entry_hit_count, "
        "(SELECT count(*)::int FROM projects) AS project_count, "
        "(SELECT count(*)::int FROM agents WHERE last_seen > now() - interval '15 minutes') AS agent_count");
    s.memory_count = r.integer(0, "memory_count");
    s.archived_memory_count = r.integer(0, "archived_memory_count");
    s.cache_entry_count = r.integer(0, "cache_entry_count");
    const int64_t hits = r.integer(0, "cache_metric_hit_count");
    const int64_t misses = r.integer(0, "cache_metric_miss_count");
    const int64_t entry_hits = r.integer(0, "cache_entry_hit_count");
    s.project_count = r.integer(0, "project_count");
    s.agent_count = r.integer(0, "agent_count");
    const int64_t requests = hits + misses;
    if (requests > 0) {
      // Example: 3 recorded hits and 1 miss give 0.75.
      s.cache_hit_rate = static_cast<double>(hits) / static_cast<double>(requests);
    } else {
      // With no recorded lookups, the rate comes from live entries. For example, 4 live entries
      // with 6 hits among them give 6 / (4 + 6) = 0.6, and 0 when both are 0.
      const int64_t fallback = s.cache_entry_count + entry_hits;
      s.cache_hit_rate = fallback > 0 ? static_cast<double>(entry_hits) / static_cast<double>(fallback) : 0.0;
    }
    s.qdrant_vector_count = 0;
  });
  return s;
}

CacheStatsResponse PostgresMemoryStore::get_cache_stats() {
  CacheStatsResponse s;
  run([&](Connection& c) {
    // Only unexpired entries are counted and dated. The oldest and newest are NULL, and so absent,
    // when none is live.
    auto r = c.exec(
        "SELECT "
        "(SELECT count(*)::int FROM semantic_cache WHERE expires_at > now()) AS total_entries, "
        "COALESCE((SELECT hit_count FROM cache_metrics WHERE scope = 'global'), 0) AS hit_count, "
        "COALESCE((SELECT miss_count FROM cache_metrics WHERE scope = 'global'), 0) AS miss_count, "
        "(SELECT min(created_at) FROM semantic_cache WHERE expires_at > now()) AS oldest_entry_at, "
        "(SELECT max(created_at) FROM semantic_cache WHERE expires_at > now()) AS newest_entry_at");
    s.total_entries = r.integer(0, "total_entries");
    s.hit_count = r.integer(0, "hit_count");
    s.miss_count = r.integer(0, "miss_count");
    s.oldest_entry_at = optional_iso_z(r, 0, "oldest_entry_at");
    s.newest_entry_at = optional_iso_z(r, 0, "newest_entry_at");
  });
  const int64_t requests = s.hit_count + s.miss_count;
  // Example: 9 hits and 3 misses give 0.75; no lookups at all give 0.0.
  s.hit_rate = requests > 0 ? static_cast<double>(s.hit_count) / static_cast<double>(requests) : 0.0;
  return s;
}

void PostgresMemoryStore::record_cache_lookup(const CacheLookupOptions& o) {
  run([&](Connection& c) {
    // A hit adds (1, 0) and a miss adds (0, 1) to the single 'global' row, which is created on
    // first use. updated_at takes the lookup's own time, not the server clock.
    c.exec(
        "INSERT INTO cache_metrics (scope, hit_count, miss_count, updated_at) VALUES ('global', $1, $2, "
        "$3::timestamp) ON CONFLICT (scope) DO UPDATE SET hit_count = cache_metrics.hit_count + "
        "EXCLUDED.hit_count, miss_count = cache_metrics.miss_count + EXCLUDED.miss_count, "
        "updated_at = EXCLUDED.updated_at",
        {integer(o.hit ? 1 : 0), integer(o.hit ? 0 : 1), postgres::naive_param(o.happened_at)});
  });
}

void PostgresMemoryStore::record_expansion_metrics(const ExpansionMetricsOptions& o) {
  run([&](Connection& c) {
    // Each call adds one expansion plus its latency and tokens to the 'global' row. updated_at
    // comes from the server clock.
    c.exec(
        "INSERT INTO expansion_metrics (scope, expansion_count, total_latency_ms, total_returned_tokens, "
        "updated_at) VALUES ('global', 1, $1, $2, now()) ON CONFLICT (scope) DO UPDATE SET expansion_count = "
        "expansion_metrics.expansion_count + 1, total_latency_ms = expansion_metrics.total_latency_ms + "
        "EXCLUDED.total_latency_ms, total_returned_tokens = expansion_metrics.total_returned_tokens + "
        "EXCLUDED.total_returned_tokens, updated_at = EXCLUDED.updated_at",
        {integer(o.latency_ms), integer(o.returned_tokens)});
  });
}

ExpansionStatsResponse PostgresMemoryStore::get_expansion_stats() {
  ExpansionStatsResponse s;
  run([&](Connection& c) {
    auto r = c.exec(
        "SELECT expansion_count, total_latency_ms, total_returned_tokens, updated_at FROM expansion_metrics "
        "WHERE scope = 'global'");
    // Without a 'global' row every total keeps its default, and set_averages() still runs.
    if (r.rows() == 0) return;
    s.expansion_count = r.integer(0, "expansion_count");
    s.total_latency_ms = r.integer(0, "total_latency_ms");
    s.total_returned_tokens = r.integer(0, "total_returned_tokens");
    s.updated_at = optional_iso_z(r, 0, "updated_at");
  });
  s.set_averages();
  return s;
}

// ---- Agents and shares ----

void PostgresMemoryStore::create_memory_shares(std::string_view memory_id, std::string_view source_agent,
                                               const std::vector<std::string>& target_agents) {
  if (target_agents.empty()) return;
  // WITH ORDINALITY numbers the elements from 1, so ORDER BY t.n inserts in list order. A target
  // listed twice gets two shares.
  run([&](Connection& c) {
    // One statement for all targets, in list order: all shares are written or none.
    c.exec(
        "INSERT INTO memory_shares (memory_id, source_agent_id, target_agent_id) "
        "SELECT $1::uuid, $2, t.target FROM unnest($3::text[]) WITH ORDINALITY AS t(target, n) ORDER BY t.n",
        {text(memory_id), text(source_agent), text_array(target_agents)});
  });
}

std::vector<PendingShare> PostgresMemoryStore::fetch_pending_shares(std::string_view agent_id) {
  std::vector<PendingShare> out;
  // Memory columns carry the m. prefix, so the memory's id comes back as "id" for memory_record()
  // while the share's id comes back as share_id. The oldest share comes first.
  const std::string sql =
      "SELECT ms.id AS share_id, " + prefixed_memory_columns("m.") +
      " FROM memory_shares ms JOIN memories m ON ms.memory_id = m.id "
      "WHERE ms.target_agent_id = $1 AND ms.acknowledged_at IS NULL ORDER BY ms.shared_at ASC";
  run([&](Connection& c) {
    auto r = c.exec(sql, {text(agent_id)});
    // A share whose memory no longer exists is dropped by the inner join.
    for (int i = 0; i < r.rows(); ++i)
      out.push_back(PendingShare{r.text(i, "share_id"), memory_record(r, i)});
  });
  return out;
}

void PostgresMemoryStore::acknowledge_shares(const std::vector<std::string>& share_ids) {
  if (share_ids.empty()) return;
  run([&](Connection& c) {
    // An already acknowledged share that is listed again gets a new acknowledged_at.
    c.exec("UPDATE memory_shares SET acknowledged_at = now() WHERE id = ANY($1::uuid[])",
           {text_array(share_ids)});
  });
}

void PostgresMemoryStore::upsert_agent(const AgentHeartbeatRequest& req) {
  // The row id is a name-based version 5 UUID derived from the agent's id, so every heartbeat from
  // one agent id lands on the same row.
  const std::string row_id = uuid5_dns(req.id);
  run([&](Connection& c) {
    // COALESCE keeps the stored project, session, host kind and client version when a heartbeat
    // leaves them out. Agent type and display name are always replaced.
    c.exec(
        "INSERT INTO agents (id, agent_type, display_name, last_seen, project_id, session_id, host_kind, "
        "client_version) VALUES ($1::uuid, $2, $3, now(), $4, $5, $6, $7) ON CONFLICT (id) DO UPDATE SET "
        "last_seen = now(), agent_type = EXCLUDED.agent_type, display_name = EXCLUDED.display_name, "
        "project_id = COALESCE(EXCLUDED.project_id, agents.project_id), "
        "session_id = COALESCE(EXCLUDED.session_id, agents.session_id), "
        "host_kind = COALESCE(EXCLUDED.host_kind, agents.host_kind), "
        "client_version = COALESCE(EXCLUDED.client_version, agents.client_version)",
        {text(row_id), text(req.agent_type), text(req.display_name), opt(req.project_id), opt(req.session_id),
         opt(req.host_kind), opt(req.client_version)});
  });
}

std::vector<AgentRegistrationModel> PostgresMemoryStore::list_active_agents() {
  std::vector<AgentRegistrationModel> out;
  run([&](Connection& c) {
    // The same 15-minute window that get_mnemix_stats() uses for agent_count, newest heartbeat
    // first.
    auto r = c.exec(
        "SELECT id, agent_type, display_name, last_seen, project_id, session_id, host_kind, client_version "
        "FROM agents WHERE last_seen > now() - interval '15 minutes' ORDER BY last_seen DESC");
    for (int i = 0; i < r.rows(); ++i) {
      AgentRegistrationModel a;
      a.id = r.text(i, "id");
      a.agent_type = r.text(i, "agent_type");
      a.display_name = r.text(i, "display_name");
      a.project_id = non_empty(r.optional_text(i, "project_id"));
      a.session_id = non_empty(r.optional_text(i, "session_id"));
      a.host_kind = non_empty(r.optional_text(i, "host_kind"));
      a.client_version = non_empty(r.optional_text(i, "client_version"));
      a.last_seen_at = iso_z(r, i, "last_seen");
      // No registration time is stored, so registered_at repeats last_seen.
      a.registered_at = a.last_seen_at;
      a.status = "active";
      out.push_back(std::move(a));
    }
  });
  return out;
}

// ---- Audit runs ----

void PostgresMemoryStore::save_audit_run(const SaveAuditRunOptions& o) {
  // Parameters are built, and findings checked, before a connection is borrowed.
  auto params = audit_run_params(o);
  run([&](Connection& c) { c.exec(INSERT_AUDIT_RUN, params); });
}

std::vector<AuditHistoryEntry> PostgresMemoryStore::get_audit_history(const AuditHistoryOptions& o) {
  require_non_negative(o.limit, "limit");
  Args args;
  std::string where = "WHERE 1=1";
  // An absent or empty scope or project id adds no condition.
  if (o.scope && !o.scope->empty()) where += " AND scope = " + args.arg(*o.scope);
  if (o.project_id && !o.project_id->empty())
    where += " AND project_id = " + args.arg(*o.project_id) + "::uuid";
  const std::string sql = std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_runs " + where +
                          " ORDER BY run_at DESC LIMIT " + args.arg(integer(o.limit));
  std::vector<AuditRunRecord> runs;
  run([&](Connection& c) {
    auto r = c.exec(sql, args);
    for (int i = 0; i < r.rows(); ++i) runs.push_back(audit_run_record(r, i));
  });
  std::vector<AuditHistoryEntry> out;
  out.reserve(runs.size());
  for (auto& run : runs) out.push_back(AuditHistoryEntry::of_run(std::move(run)));
  return out;
}

std::optional<AuditRunRecord> PostgresMemoryStore::get_audit_run(std::string_view run_id) {
  std::optional<AuditRunRecord> out;
  run([&](Connection& c) {
    auto r = c.exec(std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_runs WHERE id = $1::uuid",
                    {text(run_id)});
    if (r.rows() > 0) out = audit_run_record(r, 0);
  });
  return out;
}

}  // namespace mnemix

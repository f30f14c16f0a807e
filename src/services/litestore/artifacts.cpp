// Context artifacts of the SQLite store: creation under quotas, receipts, bodies and slices.
#include "services/litestore/store_internal.hpp"

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "services/litestore/slices/slices.hpp"

namespace mnemix {

using namespace litestore_detail;

namespace {

// The body column is left out, so record lookups never load artifact content; read_artifact_body
// names it separately.
constexpr const char* ARTIFACT_COLUMNS =
    "id, project_id, content_digest, media_type, byte_count, line_count, token_count, created_at, "
    "expires_at, redaction_policy_version, redaction_count";

ArtifactCreateResponse artifact_record(const sql::Statement& row) {
  ArtifactCreateResponse a;
  a.schema_version = ARTIFACT_SCHEMA_VERSION;
  a.artifact_id = row.get_text("id");
  // The URI is derived from the id, not stored.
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
  // Availability is set here without looking at the content column.
  a.availability = "available";
  return a;
}

}  // namespace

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
  // An artifact found by project and digest is returned as is and skips both quotas and the
  // insert.
  const bool deduplicated = found.has_value();
  if (!found) {
    const int64_t project_quota = settings_->artifact_project_quota;
    int64_t project_count =
        _scalar("SELECT count(*) FROM context_artifacts WHERE project_id = ?", {o.project_id});
    // A count equal to the quota already refuses: with quota 100 and 100 rows the next new
    // artifact fails. The project quota is checked first, so its error wins when both are full,
    // and a quota of 0 refuses every new artifact.
    if (project_count >= project_quota)
      throw ArtifactQuotaExceededError("project", project_quota, project_count);
    const int64_t global_quota = settings_->artifact_global_quota;
    int64_t total = _scalar("SELECT count(*) FROM context_artifacts");
    if (total >= global_quota) throw ArtifactQuotaExceededError("global", global_quota, total);
    std::string id = uuid4();
    // Both times are brought to the stored form by _fmt before the insert.
    std::string created = _fmt(o.created_at);
    std::string expires = _fmt(o.expires_at);
    db.execute(
        "INSERT INTO context_artifacts (id, project_id, content_digest, media_type, content, byte_count, "
        "line_count, token_count, created_at, expires_at, redaction_policy_version, redaction_count) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, o.project_id, o.content_digest, o.media_type, o.canonical_content, o.byte_count, o.line_count,
        o.token_count, created, expires, ARTIFACT_REDACTION_POLICY_VERSION, o.redaction_count);
    // The new row is read back so the returned record carries the stored values; inside this
    // transaction its absence is impossible, hence the assertion.
    auto st = db.prepare(std::string("SELECT ") + ARTIFACT_COLUMNS +
                         " FROM context_artifacts WHERE id = ? LIMIT 1");
    st.bind(1, id);
    if (!st.step()) throw AssertionError();
    found = artifact_record(st);
  }
  // A provenance row is added on every call, deduplicated or not, so each creation request leaves
  // one source record.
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
  // A matching id in another project gives nullopt, the same as no artifact at all.
  return read_first(std::string("SELECT ") + ARTIFACT_COLUMNS +
                        " FROM context_artifacts WHERE id = ? AND project_id = ? LIMIT 1",
                    artifact_record, artifact_id, project_id);
}

std::optional<ArtifactCreateResponse> SqliteMemoryStore::get_artifact_by_id_any_project(
    std::string_view artifact_id) {
  return read_first(
      std::string("SELECT ") + ARTIFACT_COLUMNS + " FROM context_artifacts WHERE id = ? LIMIT 1",
      artifact_record, artifact_id);
}

ArtifactCleanupReport SqliteMemoryStore::cleanup_expired_artifact_bodies(std::string_view now) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  // Stored times are naive UTC of fixed width; `now` is brought to that form so that the text comparison is a
  // time comparison whatever offset the caller wrote.
  const std::string cutoff = _fmt(now);
  ArtifactCleanupReport report;
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // scanned counts every artifact, expired or not.
  report.scanned = _scalar("SELECT count(*) FROM context_artifacts");
  {
    // The test is inclusive: an artifact whose expires_at equals the cutoff counts as expired.
    // Only rows still holding content are listed.
    auto st =
        db.prepare("SELECT id, project_id FROM context_artifacts WHERE expires_at <= ? AND content != ''");
    st.bind(1, cutoff);
    while (st.step()) report.expired.push_back(ExpiredArtifact{st.get_text("id"), st.get_text("project_id")});
  }
  report.cleaned = static_cast<int64_t>(report.expired.size());
  // Already emptied rows are counted before the update, so rows cleaned now are not counted twice.
  report.already_deleted =
      _scalar("SELECT count(*) FROM context_artifacts WHERE expires_at <= ? AND content = ''", {cutoff});
  // The body is emptied while the row, its metadata and its sources stay; the condition matches
  // the listing above, so cleaned equals the rows changed here.
  db.execute("UPDATE context_artifacts SET content = '' WHERE expires_at <= ? AND content != ''", cutoff);
  tx.commit();
  return report;
}

std::vector<ArtifactSourceModel> SqliteMemoryStore::list_artifact_sources(std::string_view artifact_id) {
  auto read = reader();
  auto& db = *read;
  // Sources are listed across all projects, oldest first.
  auto st = db.prepare(
      "SELECT artifact_id, project_id, source_receipt_id, source_run_id, source_task_id, "
      "source_attempt_number, "
      "recorded_at FROM artifact_sources WHERE artifact_id = ? ORDER BY recorded_at ASC");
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

std::optional<ArtifactBody> read_artifact_body(sql::Database& db, std::string_view project_id,
                                               std::string_view artifact_id) {
  auto st = db.prepare(
      "SELECT id, project_id, content_digest, media_type, content, byte_count, line_count, token_count, "
      "created_at, expires_at, redaction_policy_version, redaction_count FROM context_artifacts "
      "WHERE id = ? AND project_id = ? LIMIT 1");
  st.bind_all(artifact_id, project_id);
  if (!st.step()) return std::nullopt;
  // An artifact whose body was cleaned comes back with empty content, which then reaches the
  // slicer.
  return ArtifactBody{artifact_record(st), st.get_text("content")};
}

}  // namespace

std::optional<ArtifactExpansionResult> SqliteMemoryStore::expand_artifact_lines(const ExpandLinesOptions& o) {
  auto read = reader();
  auto body = read_artifact_body(*read, o.project_id, o.artifact_id);
  if (!body) return std::nullopt;
  // nullopt means no such artifact in that project; the line range and all three limits are passed
  // to the slicer unchanged.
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

}  // namespace mnemix

// Context artifacts of the PostgreSQL store: creation under quotas, receipts, bodies and slices.
#include "services/postgres/store_internal.hpp"

#include "services/litestore/slices/slices.hpp"

namespace mnemix {

using namespace pgstore;

namespace {

// These are the columns receipt() reads. They leave out `content`, so lookups that build only a
// receipt never load the artifact body.
constexpr const char* RECEIPT_COLUMNS =
    "id, project_id, content_digest, media_type, byte_count, line_count, token_count, created_at, "
    "expires_at, redaction_policy_version, redaction_count";

// Advisory-lock keys of artifact creation: one class, then the project's text hash or the global slot.
constexpr const char* ARTIFACT_LOCK_CLASS = "1296649549";

// Used for the provenance `recorded_at`, which goes through the store's shared timestamp
// serializer rather than the "+00:00" receipt format.
std::string tz_iso_z(const Result& r, int row, const char* column) {
  return postgres::_serialize_timestamp(postgres::read_timestamptz(r.text(row, column)));
}

// Receipt times: the instant in UTC with the offset "+00:00".
std::string receipt_time(const Result& r, int row, const char* column) {
  return format_iso8601(postgres::read_timestamptz(r.text(row, column)), IsoSuffix::PlusZero);
}

// Builds a create response from a row selected with RECEIPT_COLUMNS. The URI is
// ARTIFACT_URI_PREFIX followed by the id. Availability is set to "available" whatever the row
// holds, including a body blanked by cleanup.
ArtifactCreateResponse receipt(const Result& r, int row) {
  ArtifactCreateResponse a;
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

}  // namespace

ArtifactCreateResult PostgresMemoryStore::create_or_get_artifact(const ArtifactCreateOptions& o) {
  ArtifactCreateResult result;
  // A provenance row is written when any source id is a non-empty string or an attempt number is
  // set, 0 included. For example, a call with only `source_run_id = ""` writes no provenance row.
  const bool has_source = (o.source_receipt_id && !o.source_receipt_id->empty()) ||
                          (o.source_run_id && !o.source_run_id->empty()) ||
                          (o.source_task_id && !o.source_task_id->empty()) || o.source_attempt_number;
  // One transaction under advisory locks (the project's, then the global one before a new row): creations
  // cannot pass a quota together, and a failed provenance row leaves no new artifact behind.
  transact([&](Connection& c) {
    // This lock is transaction-scoped: it is released at commit or rollback. It serializes every
    // creation for the same project, and for any project whose text hashes to the same value.
    c.exec(std::string("SELECT pg_advisory_xact_lock(") + ARTIFACT_LOCK_CLASS + ", hashtext($1))",
           {text(o.project_id)});
    // An artifact already stored with this digest in this project is returned as a deduplication
    // without any quota check. Repeating a creation therefore still works when the project is at
    // its quota.
    auto found =
        c.exec(std::string("SELECT ") + RECEIPT_COLUMNS +
                   " FROM context_artifacts WHERE project_id = $1::uuid AND content_digest = $2 LIMIT 1",
               {text(o.project_id), text(o.content_digest)});
    if (found.rows() > 0) {
      result.artifact = receipt(found, 0);
      result.deduplicated = true;
    } else {
      const int64_t project_quota = settings_->artifact_project_quota;
      auto pc = c.exec("SELECT count(*) AS n FROM context_artifacts WHERE project_id = $1::uuid",
                       {text(o.project_id)});
      const int64_t project_count = pc.integer(0, "n");
      // The check is `>=`, so with a quota of 100, a count of 99 allows the row that makes 100,
      // and a count of 100 throws. The throw leaves the transaction, so nothing of this call is
      // kept.
      if (project_count >= project_quota)
        throw ArtifactQuotaExceededError("project", project_quota, project_count);
      // The global slot (key 0) is always taken after the project lock, never before. Every
      // creator therefore locks in the same order, and only creations that reach an insert wait on
      // one another here.
      c.exec(std::string("SELECT pg_advisory_xact_lock(") + ARTIFACT_LOCK_CLASS + ", 0)");
      const int64_t global_quota = settings_->artifact_global_quota;
      const int64_t total = c.exec("SELECT count(*) AS n FROM context_artifacts").integer(0, "n");
      if (total >= global_quota) throw ArtifactQuotaExceededError("global", global_quota, total);
      Param created = aware(o.created_at);
      Param expires = aware(o.expires_at);
      // The no-op DO UPDATE makes RETURNING yield the existing row on a digest conflict. `xmax =
      // 0` holds only for a freshly inserted row, which gives the `inserted` flag.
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
      // The upsert returns a row both when it inserts and when it conflicts, so an empty result is
      // treated as impossible.
      if (made.rows() == 0) throw AssertionError();
      result.artifact = receipt(made, 0);
      // A row another writer stored first (outside these locks) is a deduplication too.
      result.deduplicated = !made.boolean(0, "inserted");
    }
    // This runs for new and deduplicated artifacts alike, so each call that carries a source adds
    // one provenance row. An unset attempt number is stored as an empty parameter.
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

// Looked up by id and project together: an id that belongs to another project yields no receipt.
std::optional<ArtifactCreateResponse> PostgresMemoryStore::get_artifact_by_id(std::string_view project_id,
                                                                              std::string_view artifact_id) {
  return select_first(std::string("SELECT ") + RECEIPT_COLUMNS +
                          " FROM context_artifacts WHERE id = $1::uuid AND project_id = $2::uuid LIMIT 1",
                      {text(artifact_id), text(project_id)}, receipt);
}

// The same lookup with no project filter.
std::optional<ArtifactCreateResponse> PostgresMemoryStore::get_artifact_by_id_any_project(
    std::string_view artifact_id) {
  return select_first(
      std::string("SELECT ") + RECEIPT_COLUMNS + " FROM context_artifacts WHERE id = $1::uuid LIMIT 1",
      {text(artifact_id)}, receipt);
}

// Expiry is inclusive: `expires_at` equal to `now` counts. Rows are kept and only their content is
// emptied, so receipts and provenance stay readable.
ArtifactCleanupReport PostgresMemoryStore::cleanup_expired_artifact_bodies(std::string_view now) {
  Param cutoff = aware(now);
  ArtifactCleanupReport report;
  // The counts and the blanking in one transaction; "cleaned" and "expired" are exactly the rows blanked.
  transact([&](Connection& c) {
    // This counts every artifact, expired or not.
    report.scanned = c.exec("SELECT count(*) AS n FROM context_artifacts").integer(0, "n");
    // These are the bodies already blanked before this run. The UPDATE below skips them through
    // `content != ''`, so no row is counted twice.
    report.already_deleted = c.exec(
                                  "SELECT count(*) AS n FROM context_artifacts WHERE expires_at <= "
                                  "$1::timestamptz AND content = ''",
                                  {cutoff})
                                 .integer(0, "n");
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

// Provenance rows in the order they were recorded, oldest first.
std::vector<ArtifactSourceModel> PostgresMemoryStore::list_artifact_sources(std::string_view artifact_id) {
  std::vector<ArtifactSourceModel> out;
  run([&](Connection& c) {
    auto r = c.exec(
        "SELECT artifact_id, project_id, source_receipt_id, source_run_id, source_task_id, "
        "source_attempt_number, recorded_at FROM artifact_sources WHERE artifact_id = $1::uuid "
        "ORDER BY recorded_at ASC",
        {text(artifact_id)});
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

// Yields nothing only when no row has this id in this project. A body blanked by cleanup comes
// back as an empty string alongside its receipt.
std::optional<std::pair<ArtifactCreateResponse, std::string>> PostgresMemoryStore::read_artifact_body(
    std::string_view project_id, std::string_view artifact_id) {
  std::optional<std::pair<ArtifactCreateResponse, std::string>> body;
  run([&](Connection& c) {
    auto r = c.exec(
        "SELECT id, project_id, content_digest, media_type, content, byte_count, line_count, token_count, "
        "created_at, expires_at, redaction_policy_version, redaction_count FROM context_artifacts "
        "WHERE id = $1::uuid AND project_id = $2::uuid LIMIT 1",
        {text(artifact_id), text(project_id)});
    if (r.rows() > 0) body = std::make_pair(receipt(r, 0), r.text(0, "content"));
  });
  return body;
}

// Each expansion loads the whole body and slices it in memory with the lightweight store's
// helpers, so both stores cut lines, bytes and tokens the same way.
std::optional<ArtifactExpansionResult> PostgresMemoryStore::expand_artifact_lines(
    const ExpandLinesOptions& o) {
  auto body = read_artifact_body(o.project_id, o.artifact_id);
  if (!body) return std::nullopt;
  return litestore::_slice_artifact_content(body->first, body->second, o.start_line, o.end_line, o.max_lines,
                                            o.max_bytes, o.max_tokens);
}

// Same path as line expansion: no artifact gives no result.
std::optional<ArtifactExpansionResult> PostgresMemoryStore::expand_artifact_head_tail(
    const ExpandHeadTailOptions& o) {
  auto body = read_artifact_body(o.project_id, o.artifact_id);
  if (!body) return std::nullopt;
  return litestore::_slice_artifact_head_tail(body->first, body->second, o.head_lines, o.tail_lines,
                                              o.max_lines, o.max_bytes, o.max_tokens);
}

// Same path as line expansion, with the search query passed to the slicer.
std::optional<ArtifactExpansionResult> PostgresMemoryStore::expand_artifact_search(
    const ExpandSearchOptions& o) {
  auto body = read_artifact_body(o.project_id, o.artifact_id);
  if (!body) return std::nullopt;
  return litestore::_slice_artifact_search(body->first, body->second, o.query, o.max_lines, o.max_bytes,
                                           o.max_tokens);
}

}  // namespace mnemix

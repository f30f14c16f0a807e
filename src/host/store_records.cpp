/*
 * Serializes the store's record types to JSON and parses several of them back. Required strings
 * are read with get_string, which is given the record's name. Optional members go out through
 * optional_to_json and come in through get_optional_string. Heartbeats and registrations share
 * put_agent_identity, so their common members are written with the same names.
 * AuditHistoryEntry::of_run condenses a stored audit run into counts per finding category, and
 * ExpansionStatsResponse keeps totals from which set_averages derives its means.
 */
#include "host/store_records.hpp"

namespace mnemix {

using record_json::get_int;
using record_json::get_optional_string;
using record_json::get_string;
using record_json::optional_to_json;

namespace {

// The members an agent's heartbeat and its registration share, in the order both show them.
template <class Agent>
void put_agent_identity(Json& j, const Agent& a) {
  // Any type with these seven members works; only AgentHeartbeatRequest and AgentRegistrationModel
  // call it here, before adding their own fields.
  j["id"] = a.id;
  j["agent_type"] = a.agent_type;
  j["display_name"] = a.display_name;
  j["project_id"] = optional_to_json(a.project_id);
  j["session_id"] = optional_to_json(a.session_id);
  j["host_kind"] = optional_to_json(a.host_kind);
  j["client_version"] = optional_to_json(a.client_version);
}

}  // namespace

Json ProjectRecord::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["path"] = optional_to_json(path);
  j["created_at"] = optional_to_json(created_at);
  return j;
}

ProjectRecord ProjectRecord::from_json(const Json& j) {
  ProjectRecord p;
  // id and name are required, while path and created_at may be absent.
  p.id = get_string(j, "ProjectRecord", "id");
  p.name = get_string(j, "ProjectRecord", "name");
  p.path = get_optional_string(j, "path");
  p.created_at = get_optional_string(j, "created_at");
  return p;
}

Json ProjectResolution::to_json() const {
  // Only id and name go out; there is no from_json for this type here.
  return Json{{"id", id}, {"name", name}};
}

Json AuditRunRecord::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["scope"] = scope;
  j["project_id"] = optional_to_json(project_id);
  j["findings"] = findings;
  j["memories_analyzed"] = memories_analyzed;
  j["suppressed_count"] = suppressed_count;
  j["run_at"] = run_at;
  return j;
}

AuditRunRecord AuditRunRecord::from_json(const Json& j) {
  AuditRunRecord r;
  r.id = get_string(j, "AuditRunRecord", "id");
  r.scope = get_string(j, "AuditRunRecord", "scope");
  r.project_id = get_optional_string(j, "project_id");
  // findings is kept as raw JSON rather than parsed into records. An absent key leaves r.findings
  // as default-built, but a present non-list throws RecordError.
  if (const Json* v = record_json::find_value(j, "findings")) {
    if (!v->is_array()) throw RecordError("AuditRunRecord: field 'findings' must be a list");
    r.findings = *v;
  }
  // Both counts fall back to 0 when absent, while run_at is required.
  r.memories_analyzed = get_int(j, "AuditRunRecord", "memories_analyzed", 0);
  r.suppressed_count = get_int(j, "AuditRunRecord", "suppressed_count", 0);
  r.run_at = get_string(j, "AuditRunRecord", "run_at");
  return r;
}

Json AuditFindingCounts::to_json() const {
  return Json{{"conflict", conflict},
              {"redundancy", redundancy},
              {"staleness", staleness},
              {"gap", gap},
              {"improvement", improvement}};
}

Json AuditHistoryEntry::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["scope"] = scope;
  j["project_id"] = optional_to_json(project_id);
  j["finding_counts"] = finding_counts.to_json();
  j["memories_analyzed"] = memories_analyzed;
  j["run_at"] = run_at;
  return j;
}

// run is taken by value so its strings can be moved into the entry. The findings list itself is
// not copied, and suppressed_count is dropped.
AuditHistoryEntry AuditHistoryEntry::of_run(AuditRunRecord run) {
  AuditHistoryEntry e;
  e.id = std::move(run.id);
  e.scope = std::move(run.scope);
  e.project_id = std::move(run.project_id);
  // This check also covers a findings value left default-built by AuditRunRecord::from_json.
  if (run.findings.is_array()) {
    for (const auto& finding : run.findings) {
      std::string category;
      if (finding.is_object()) {
        auto it = finding.find("category");
        if (it != finding.end() && it->is_string()) category = it->get<std::string>();
      }
      // Only these five exact category strings are counted. Findings that are not objects, lack a
      // string category, or name another category are skipped. For example,
      // [{"category":"gap"},{"category":"gap"},{"category":"other"},3] gives gap 2 and every other
      // count 0.
      if (category == "conflict")
        ++e.finding_counts.conflict;
      else if (category == "redundancy")
        ++e.finding_counts.redundancy;
      else if (category == "staleness")
        ++e.finding_counts.staleness;
      else if (category == "gap")
        ++e.finding_counts.gap;
      else if (category == "improvement")
        ++e.finding_counts.improvement;
    }
  }
  e.memories_analyzed = run.memories_analyzed;
  e.run_at = std::move(run.run_at);
  return e;
}

Json CacheEntryRow::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["query_hash"] = query_hash;
  j["query_text"] = query_text;
  j["response_text"] = response_text;
  j["embedding_id"] = optional_to_json(embedding_id);
  j["model"] = model;
  j["context_depth"] = context_depth;
  j["hit_count"] = hit_count;
  j["created_at"] = created_at;
  j["expires_at"] = expires_at;
  return j;
}

CacheEntryRow CacheEntryRow::from_json(const Json& j) {
  const char* rec = "CacheEntryRow";
  CacheEntryRow e;
  e.id = get_string(j, rec, "id");
  e.query_hash = get_string(j, rec, "query_hash");
  e.query_text = get_string(j, rec, "query_text");
  e.response_text = get_string(j, rec, "response_text");
  e.embedding_id = get_optional_string(j, "embedding_id");
  e.model = get_string(j, rec, "model");
  // context_depth must be present because require runs first, whereas hit_count falls back to 0
  // when absent.
  record_json::require(j, rec, "context_depth");
  e.context_depth = get_int(j, rec, "context_depth", 1);
  e.hit_count = get_int(j, rec, "hit_count", 0);
  e.created_at = get_string(j, rec, "created_at");
  e.expires_at = get_string(j, rec, "expires_at");
  return e;
}

Json ArtifactCreateResponse::to_json() const {
  Json j = Json::object();
  j["schema_version"] = schema_version;
  j["artifact_id"] = artifact_id;
  j["artifact_uri"] = artifact_uri;
  j["project_id"] = project_id;
  j["content_digest"] = content_digest;
  j["media_type"] = media_type;
  j["byte_count"] = byte_count;
  j["line_count"] = line_count;
  j["token_count"] = token_count;
  j["created_at"] = created_at;
  j["expires_at"] = expires_at;
  j["redaction_policy_version"] = redaction_policy_version;
  j["redaction_count"] = redaction_count;
  j["availability"] = availability;
  return j;
}

ArtifactCreateResponse ArtifactCreateResponse::from_json(const Json& j) {
  const char* rec = "ArtifactCreateResponse";
  ArtifactCreateResponse a;
  // schema_version, redaction_policy_version and availability keep the struct's defaults when
  // absent.
  if (auto v = get_optional_string(j, "schema_version")) a.schema_version = *v;
  // artifact_id is read before artifact_uri because the fallback URI is built from it. With id
  // "a1", a missing artifact_uri becomes ARTIFACT_URI_PREFIX followed by "a1".
  a.artifact_id = get_string(j, rec, "artifact_id");
  a.artifact_uri = get_optional_string(j, "artifact_uri").value_or(ARTIFACT_URI_PREFIX + a.artifact_id);
  a.project_id = get_string(j, rec, "project_id");
  a.content_digest = get_string(j, rec, "content_digest");
  a.media_type = get_string(j, rec, "media_type");
  a.byte_count = get_int(j, rec, "byte_count", 0);
  a.line_count = get_int(j, rec, "line_count", 0);
  a.token_count = get_int(j, rec, "token_count", 0);
  a.created_at = get_string(j, rec, "created_at");
  a.expires_at = get_string(j, rec, "expires_at");
  if (auto v = get_optional_string(j, "redaction_policy_version")) a.redaction_policy_version = *v;
  a.redaction_count = get_int(j, rec, "redaction_count", 0);
  if (auto v = get_optional_string(j, "availability")) a.availability = *v;
  return a;
}

Json ArtifactSourceModel::to_json() const {
  Json j = Json::object();
  j["artifact_id"] = artifact_id;
  j["project_id"] = project_id;
  j["source_receipt_id"] = optional_to_json(source_receipt_id);
  j["source_run_id"] = optional_to_json(source_run_id);
  j["source_task_id"] = optional_to_json(source_task_id);
  j["source_attempt_number"] = optional_to_json(source_attempt_number);
  j["recorded_at"] = recorded_at;
  return j;
}

Json ArtifactCleanupReport::to_json() const {
  // Each expired entry is written with only its artifact_id and project_id.
  Json list = Json::array();
  for (const auto& e : expired)
    list.push_back(Json{{"artifact_id", e.artifact_id}, {"project_id", e.project_id}});
  Json j = Json::object();
  j["scanned"] = scanned;
  j["cleaned"] = cleaned;
  j["already_deleted"] = already_deleted;
  j["expired"] = std::move(list);
  return j;
}

Json ArtifactExpansionResult::to_json() const {
  Json j = Json::object();
  // The nested artifact is written through its own to_json.
  j["artifact"] = artifact.to_json();
  j["content"] = content;
  j["start_line"] = start_line;
  j["end_line"] = end_line;
  j["returned_line_count"] = returned_line_count;
  j["byte_count"] = byte_count;
  j["token_count"] = token_count;
  j["truncated"] = truncated;
  return j;
}

Json AgentHeartbeatRequest::to_json() const {
  Json j = Json::object();
  // A heartbeat writes nothing beyond the shared identity members.
  put_agent_identity(j, *this);
  return j;
}

AgentHeartbeatRequest AgentHeartbeatRequest::from_json(const Json& j) {
  const char* rec = "AgentHeartbeatRequest";
  AgentHeartbeatRequest r;
  // id, agent_type and display_name are required; the other four may be absent.
  r.id = get_string(j, rec, "id");
  r.agent_type = get_string(j, rec, "agent_type");
  r.display_name = get_string(j, rec, "display_name");
  r.project_id = get_optional_string(j, "project_id");
  r.session_id = get_optional_string(j, "session_id");
  r.host_kind = get_optional_string(j, "host_kind");
  r.client_version = get_optional_string(j, "client_version");
  return r;
}

Json AgentRegistrationModel::to_json() const {
  Json j = Json::object();
  // The identity members are written first, then the registration's timestamps and status.
  put_agent_identity(j, *this);
  j["registered_at"] = registered_at;
  j["last_seen_at"] = last_seen_at;
  j["status"] = status;
  return j;
}

Json DayCount::to_json() const {
  return Json{{"date", date}, {"count", count}};
}

Json MnemixStatsModel::to_json() const {
  Json j = Json::object();
  j["memory_count"] = memory_count;
  j["archived_memory_count"] = archived_memory_count;
  j["cache_entry_count"] = cache_entry_count;
  j["cache_hit_rate"] = cache_hit_rate;
  j["project_count"] = project_count;
  j["agent_count"] = agent_count;
  j["qdrant_vector_count"] = qdrant_vector_count;
  return j;
}

Json CacheStatsResponse::to_json() const {
  Json j = Json::object();
  j["total_entries"] = total_entries;
  j["hit_count"] = hit_count;
  j["miss_count"] = miss_count;
  j["hit_rate"] = hit_rate;
  // The oldest and newest timestamps are optional and go out through optional_to_json.
  j["oldest_entry_at"] = optional_to_json(oldest_entry_at);
  j["newest_entry_at"] = optional_to_json(newest_entry_at);
  return j;
}

void ExpansionStatsResponse::set_averages() {
  // Zero or negative counts leave the averages as they were, which avoids dividing by zero. For
  // example, 3 expansions totalling 450 ms give 150.0. to_json only writes the stored averages, so
  // call this after the totals are filled in.
  if (expansion_count <= 0) return;
  average_latency_ms = static_cast<double>(total_latency_ms) / static_cast<double>(expansion_count);
  average_returned_tokens = static_cast<double>(total_returned_tokens) / static_cast<double>(expansion_count);
}

Json ExpansionStatsResponse::to_json() const {
  Json j = Json::object();
  j["expansion_count"] = expansion_count;
  j["total_latency_ms"] = total_latency_ms;
  j["average_latency_ms"] = average_latency_ms;
  j["total_returned_tokens"] = total_returned_tokens;
  j["average_returned_tokens"] = average_returned_tokens;
  j["updated_at"] = optional_to_json(updated_at);
  return j;
}

}  // namespace mnemix

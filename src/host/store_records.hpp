#pragma once
// Record types that the memory stores take and return besides the memory records: projects, audit runs, cache
// rows, context artifacts and their excerpts, agents, shares and the stores' statistics. Each has its JSON
// object form with the members in the order the API and the backup archive show them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "host/records.hpp"

namespace mnemix {

// A project: {"id", "name", "path", "created_at"}. `created_at` is ISO-8601 UTC text ending in "Z" when read
// from a store; a store writing a project ignores it.
struct ProjectRecord {
  std::string id{};
  std::string name{};
  std::optional<std::string> path{};
  std::optional<std::string> created_at{};

  Json to_json() const;
  // Requires "id" and "name"; "path" and "created_at" may be absent or null.
  static ProjectRecord from_json(const Json& j);
  bool operator==(const ProjectRecord&) const = default;
};

// The answer of resolving a project name: {"id", "name"}.
struct ProjectResolution {
  std::string id{};
  std::string name{};

  Json to_json() const;
  bool operator==(const ProjectResolution&) const = default;
};

// One audit run: {"id", "scope", "project_id", "findings", "memories_analyzed", "suppressed_count",
// "run_at"}.
struct AuditRunRecord {
  std::string id{};
  std::string scope{};
  std::optional<std::string> project_id{};
  Json findings = Json::array();  // list of finding objects, as saved
  int64_t memories_analyzed = 0;
  int64_t suppressed_count = 0;
  std::string run_at{};  // ISO-8601

  Json to_json() const;
  static AuditRunRecord from_json(const Json& j);
  bool operator==(const AuditRunRecord&) const = default;
};

// Number of findings of a run per counted category.
struct AuditFindingCounts {
  int64_t conflict = 0;
  int64_t redundancy = 0;
  int64_t staleness = 0;
  int64_t gap = 0;
  int64_t improvement = 0;

  Json to_json() const;  // all five members, in this order
  bool operator==(const AuditFindingCounts&) const = default;
};

// One entry of the audit history: {"id", "scope", "project_id", "finding_counts", "memories_analyzed",
// "run_at"}.
struct AuditHistoryEntry {
  std::string id{};
  std::string scope{};
  std::optional<std::string> project_id{};
  AuditFindingCounts finding_counts{};
  int64_t memories_analyzed = 0;
  std::string run_at{};

  Json to_json() const;
  bool operator==(const AuditHistoryEntry&) const = default;
  // The history line of a stored run: its findings counted by "category" (other categories and findings
  // without one are not counted).
  static AuditHistoryEntry of_run(AuditRunRecord run);
};

// One semantic-cache row as the stores exchange it. Written with ISO-8601 times ("Z", an offset or none);
// read back with ISO-8601 UTC times ending in "Z".
struct CacheEntryRow {
  std::string id{};
  std::string query_hash{};
  std::string query_text{};
  std::string response_text{};
  std::optional<std::string> embedding_id{};
  std::string model{};
  int64_t context_depth = 1;
  int64_t hit_count = 0;
  std::string created_at{};
  std::string expires_at{};

  Json to_json() const;  // the ten keys in this order
  // Requires every key but "embedding_id" (none when absent) and "hit_count" (0 when absent); other keys,
  // such as "query_embedding", are ignored.
  static CacheEntryRow from_json(const Json& j);
  bool operator==(const CacheEntryRow&) const = default;
};

inline constexpr const char* ARTIFACT_SCHEMA_VERSION = "context-receipt.v1";
inline constexpr const char* ARTIFACT_URI_PREFIX = "mnemix://artifact/";
inline constexpr const char* ARTIFACT_REDACTION_POLICY_VERSION = "2026-07-16";

// The record of a stored context artifact (never its body).
struct ArtifactCreateResponse {
  std::string schema_version = ARTIFACT_SCHEMA_VERSION;
  std::string artifact_id{};
  std::string artifact_uri{};
  std::string project_id{};
  std::string content_digest{};
  std::string media_type{};
  int64_t byte_count = 0;
  int64_t line_count = 0;
  int64_t token_count = 0;
  std::string created_at{};  // as stored: naive UTC, no offset
  std::string expires_at{};  // as stored: naive UTC, no offset
  std::string redaction_policy_version = ARTIFACT_REDACTION_POLICY_VERSION;
  int64_t redaction_count = 0;
  std::string availability = "available";

  Json to_json() const;
  static ArtifactCreateResponse from_json(const Json& j);
  bool operator==(const ArtifactCreateResponse&) const = default;
};

// One provenance row of an artifact.
struct ArtifactSourceModel {
  std::string artifact_id{};
  std::string project_id{};
  std::optional<std::string> source_receipt_id{};
  std::optional<std::string> source_run_id{};
  std::optional<std::string> source_task_id{};
  std::optional<int64_t> source_attempt_number{};
  std::string recorded_at{};  // ISO-8601 UTC ending in "Z"

  Json to_json() const;
  bool operator==(const ArtifactSourceModel&) const = default;
};

// The result of storing or finding an artifact.
struct ArtifactCreateResult {
  ArtifactCreateResponse artifact{};
  bool deduplicated = false;  // true when the project already held an artifact with this digest
};

struct ExpiredArtifact {
  std::string artifact_id{};
  std::string project_id{};
  bool operator==(const ExpiredArtifact&) const = default;
};

// What a clean-up of expired artifact bodies did: {"scanned", "cleaned", "already_deleted", "expired"}.
struct ArtifactCleanupReport {
  int64_t scanned = 0;
  int64_t cleaned = 0;
  int64_t already_deleted = 0;
  std::vector<ExpiredArtifact> expired{};

  Json to_json() const;
};

// An excerpt of an artifact's body: {"artifact", "content", "start_line", "end_line", "returned_line_count",
// "byte_count", "token_count", "truncated"}.
struct ArtifactExpansionResult {
  ArtifactCreateResponse artifact{};
  std::string content{};
  int64_t start_line = 0;
  int64_t end_line = 0;
  int64_t returned_line_count = 0;
  int64_t byte_count = 0;
  int64_t token_count = 0;
  bool truncated = false;

  Json to_json() const;
  bool operator==(const ArtifactExpansionResult&) const = default;
};

// An agent's heartbeat.
struct AgentHeartbeatRequest {
  std::string id{};
  std::string agent_type{};
  std::string display_name{};
  std::optional<std::string> project_id{};
  std::optional<std::string> session_id{};
  std::optional<std::string> host_kind{};
  std::optional<std::string> client_version{};

  Json to_json() const;
  // Requires "id", "agent_type" and "display_name".
  static AgentHeartbeatRequest from_json(const Json& j);
};

// An agent seen recently.
struct AgentRegistrationModel {
  std::string id{};
  std::string agent_type{};
  std::string display_name{};
  std::optional<std::string> project_id{};
  std::optional<std::string> session_id{};
  std::optional<std::string> host_kind{};
  std::optional<std::string> client_version{};
  std::string registered_at{};
  std::string last_seen_at{};
  std::string status = "active";

  Json to_json() const;
  bool operator==(const AgentRegistrationModel&) const = default;
};

// A share waiting for its target agent: the share id and the shared memory.
struct PendingShare {
  std::string share_id{};
  StoredMemoryRecord memory{};
};

// Unarchived memories created on one UTC date: {"date", "count"}.
struct DayCount {
  std::string date{};  // YYYY-MM-DD
  int64_t count = 0;

  Json to_json() const;
  bool operator==(const DayCount&) const = default;
};

// One page of memories and the size of the whole selection: `total` the memories it holds that can be read,
// which fill every page before the last, and `unreadable` its rows that cannot be read as records.
struct MemoryPage {
  std::vector<StoredMemoryRecord> records{};
  int64_t total = 0;
  int64_t unreadable = 0;
};

struct MnemixStatsModel {
  int64_t memory_count = 0;
  int64_t archived_memory_count = 0;
  int64_t cache_entry_count = 0;
  double cache_hit_rate = 0.0;
  int64_t project_count = 0;
  int64_t agent_count = 0;
  int64_t qdrant_vector_count = 0;

  Json to_json() const;
  bool operator==(const MnemixStatsModel&) const = default;
};

struct CacheStatsResponse {
  int64_t total_entries = 0;
  int64_t hit_count = 0;
  int64_t miss_count = 0;
  double hit_rate = 0.0;
  std::optional<std::string> oldest_entry_at{};
  std::optional<std::string> newest_entry_at{};

  Json to_json() const;
  bool operator==(const CacheStatsResponse&) const = default;
};

struct ExpansionStatsResponse {
  int64_t expansion_count = 0;
  int64_t total_latency_ms = 0;
  double average_latency_ms = 0.0;
  int64_t total_returned_tokens = 0;
  double average_returned_tokens = 0.0;
  std::optional<std::string> updated_at{};

  Json to_json() const;
  bool operator==(const ExpansionStatsResponse&) const = default;
  // Sets the two averages from the totals; both stay 0 while there was no expansion.
  void set_averages();
};

}  // namespace mnemix

#pragma once
// AuditService: audits the memories of one project, of the global scope (the default project) or of both,
// with the agent skills and configuration files handed in; stores each run; and applies chosen findings by
// archiving or merging memories. Nothing is ever deleted, and nothing is logged.
//
// The model budget (the request count and the model switch) belongs to the object for its whole life, so the
// host builds one object per run, apply or merge request. Concurrent calls on one object are race-free and
// share that budget.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/json_text.hpp"
#include "contracts/memory_store.hpp"
#include "contracts/model_client.hpp"
#include "contracts/types.hpp"
#include "contracts/vector_store.hpp"
#include "host/audit_records.hpp"
#include "host/tasks.hpp"
#include "services/audit/audit_text.hpp"

namespace mnemix {

// The engine is stopping: a run or an application ends before its next model request or finding.
class AuditStopped : public std::runtime_error {
 public:
  AuditStopped() : std::runtime_error("engine is stopping") {}
};

// A run that does not exist, or a merge with fewer than two memories or across projects.
class AuditInputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A stored run whose findings cannot be read back; nothing was changed.
class AuditStoredRunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AuditOptions {
  std::string task = TASK_CONTEXT_SUMMARY;
  int64_t llm_call_limit = 12;       // below 0 becomes 0
  double llm_timeout_seconds = 8.0;  // not above 0.1 (NaN included) becomes 0.1
  NowFn now = nullptr;               // null: the system clock
  // Serialises apply_findings and merge_memories across every service that shares it; null: one of its own.
  std::shared_ptr<std::mutex> apply_lock = nullptr;
  std::stop_token stop_token = {};
  // Called with each memory that applying findings or merging archived; null: nothing.
  std::function<void(const StoredMemoryRecord&)> on_archived = nullptr;
  // Called with a merged memory stored without its vector (the model service away); null: nothing.
  std::function<void(const StoredMemoryRecord&)> note_missing_vector = nullptr;
};

struct AuditRunOptions {
  std::string scope;                      // "project", "global" or "cross"
  std::optional<std::string> project_id;  // an id or a name
  std::optional<std::vector<SkillEntry>> skills = std::nullopt;
  std::optional<std::vector<ConfigEntry>> config_files = std::nullopt;
};

// One item of a detector: the finding's values before it is numbered.
struct AuditItem {
  std::string category;
  std::string severity;
  double confidence = 0.0;
  std::vector<std::string> memory_ids;
  std::string finding;
  std::string suggested_fix;
  bool operator==(const AuditItem&) const = default;
};

namespace audit {
// How a detector turns the elements of a model's answer into items: their severity, the lowest confidence
// kept, whether "memory_id" names prompt memories, the text put before each finding and the texts used when
// the answer leaves "finding" or "suggested_fix" out.
struct AnswerForm {
  std::string severity;
  double floor;
  bool names_memory;
  std::string finding_prefix;
  std::string finding_default;
  std::string fix_default;
};
// Reads one answer into items (a confidence of 0.7 when an element gives none). Throws when a confidence
// cannot be read, which ends the answer; items taken from earlier elements are already in `out`.
void read_answer(const Json& answer, const AnswerForm& form,
                 const std::vector<StoredMemoryRecord>& prompt_memories, std::vector<AuditItem>& out);
}  // namespace audit

struct SimilarPair {
  StoredMemoryRecord a;
  StoredMemoryRecord b;
  double similarity = 0.0;
};

struct PairClassification {
  std::string category;  // "conflict", "redundancy" or "related"
  std::string severity = "high";
  double confidence = 0.0;
  std::string finding;
  std::string suggested_fix;
};

struct MergeOutcome {
  std::string memory_id;  // the surviving memory
  std::vector<std::string> archived_ids;
  // The merged memory was stored without its vector, which the repair of missing vectors writes later.
  bool vector_pending = false;
};

class AuditService {
 public:
  // Throws std::invalid_argument for a null collaborator. Does no I/O.
  AuditService(std::shared_ptr<AuditMemoryStore> memory_store, std::shared_ptr<AuditVectorStore> vector_store,
               std::shared_ptr<ModelClient> model_client, AuditOptions options = {});

  // Audits the scope, stores the run and returns it. The skills and configuration files are taken with their
  // secrets removed. Store errors pass through; nothing is stored before the run's last step. AuditStopped
  // once the stop token is set: before a model request, and at the next memory, pair, skill or finding that a
  // detector takes up, so a stop never waits for a whole run.
  AuditResponse run(const AuditRunOptions& options);

  // One entry per requested id: {"finding_id", "action", "memory_ids", "detail"}. AuditInputError for a run
  // that does not exist, AuditStoredRunError for stored findings that cannot be read (both before any
  // change), AuditStopped before a finding once the stop token is set.
  std::vector<Json> apply_findings(const std::string& run_id, const std::vector<std::string>& finding_ids);
  // Merges the active memories of one project into one memory, stored through the write road, and archives
  // the rest. AuditInputError for fewer than two active memories or memories of different projects (nothing
  // changed).
  MergeOutcome merge_memories(const std::vector<std::string>& memory_ids);

  // ---- the steps, for tests ----
  std::optional<std::string> resolve_audit_project_id(const std::string& scope,
                                                      const std::optional<std::string>& project_id);
  std::pair<std::vector<StoredMemoryRecord>, std::vector<StoredMemoryRecord>> fetch_scope(
      const std::string& scope, const std::optional<std::string>& project_id);
  std::vector<std::string> load_suppressions(const std::optional<std::string>& project_id);
  static bool is_suppressed(const AuditFinding& finding, const std::vector<std::string>& suppressions);
  // The budgeted model call: the parsed JSON of the answer, or std::runtime_error ("audit llm disabled for
  // this run", "audit llm budget exhausted", or the request's own failure, which switches the model off).
  Json generate_json(const std::string& prompt);

  std::vector<std::pair<StoredMemoryRecord, std::string>> detect_staleness(
      const std::vector<StoredMemoryRecord>& memories) const;
  static std::vector<AuditFinding> detect_tag_bloat(const std::vector<StoredMemoryRecord>& memories);
  struct HygieneIssue {
    StoredMemoryRecord memory;
    std::string finding;
    std::string suggested_fix;
    double confidence;
  };
  // Both end with AuditStopped at the next memory once `stop` is set.
  static std::vector<HygieneIssue> detect_hygiene_improvements(
      const std::vector<StoredMemoryRecord>& memories, const audit::CorpusAuditProfile& profile,
      const std::stop_token& stop = {});
  static std::vector<HygieneIssue> detect_size_issues(const std::vector<StoredMemoryRecord>& memories,
                                                      const audit::CorpusAuditProfile& profile,
                                                      const std::stop_token& stop = {});

  std::vector<SimilarPair> find_similar_pairs(const std::vector<StoredMemoryRecord>& memories);
  static std::optional<PairClassification> classify_pair_heuristic(const StoredMemoryRecord& a,
                                                                   const StoredMemoryRecord& b,
                                                                   double similarity,
                                                                   bool conservative = true);
  PairClassification classify_pair(const StoredMemoryRecord& a, const StoredMemoryRecord& b,
                                   double similarity);
  static std::string pair_prompt(const StoredMemoryRecord& a, const StoredMemoryRecord& b);

  std::vector<AuditItem> analyze_gaps_and_improvements(const std::vector<StoredMemoryRecord>& memories);
  static std::string gaps_prompt(const std::vector<StoredMemoryRecord>& batch);
  std::vector<AuditItem> detect_config_conflicts(const std::vector<ConfigEntry>& config_files,
                                                 const std::vector<StoredMemoryRecord>& memories);
  std::vector<AuditItem> detect_skill_conflicts(const std::vector<SkillEntry>& skills,
                                                const std::vector<StoredMemoryRecord>& memories,
                                                const std::optional<std::vector<ConfigEntry>>& config_files);
  static std::string config_prompt(const std::vector<ConfigEntry>& config_files,
                                   const std::vector<StoredMemoryRecord>& batch);
  static std::string skill_memories_prompt(const SkillEntry& skill,
                                           const std::vector<StoredMemoryRecord>& batch);
  static std::string skill_config_prompt(const SkillEntry& skill,
                                         const std::vector<ConfigEntry>& config_files);
  std::vector<AuditItem> detect_escalation_candidates(const std::vector<StoredMemoryRecord>& project_memories,
                                                      const std::vector<StoredMemoryRecord>& global_memories);
  static std::string escalation_prompt(const std::vector<StoredMemoryRecord>& batch);
  static std::string merge_prompt(const std::vector<StoredMemoryRecord>& memories);

  int64_t llm_calls_used() const;
  bool llm_available() const;
  int64_t llm_call_limit() const { return llm_call_limit_; }
  double llm_timeout_seconds() const { return llm_timeout_seconds_; }

 private:
  TimePoint now() const;
  std::string now_text() const;
  void check_stop() const;
  static void check_stop(const std::stop_token& stop);
  // Archives each active memory (store, then vector); the ids archived, in order.
  std::vector<std::string> archive_active(const std::vector<std::string>& memory_ids, const std::string& at,
                                          std::vector<std::string>* archived_so_far);
  Json apply_one(const std::string& finding_id, const std::optional<AuditFinding>& finding);
  MergeOutcome merge_locked(const std::vector<std::string>& memory_ids);

  const std::shared_ptr<AuditMemoryStore> memory_store_;
  const std::shared_ptr<AuditVectorStore> vector_store_;
  const std::shared_ptr<ModelClient> model_client_;
  const std::string task_;
  const int64_t llm_call_limit_;
  const double llm_timeout_seconds_;
  const NowFn now_;
  const std::shared_ptr<std::mutex> apply_lock_;
  const std::stop_token stop_token_;
  const std::function<void(const StoredMemoryRecord&)> on_archived_;
  const std::function<void(const StoredMemoryRecord&)> note_missing_vector_;

  mutable std::mutex budget_mutex_;  // guards the two fields below
  int64_t llm_calls_used_ = 0;
  bool llm_available_ = true;
};

}  // namespace mnemix

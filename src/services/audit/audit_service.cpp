// The audit run, its scope, suppressions and the model budget.
#include "services/audit/audit_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "common/crypto.hpp"
#include "common/isotime.hpp"
#include "common/text.hpp"
#include "redact/redact.hpp"

namespace mnemix {

namespace {

// Only page 1 is read for each side, so at most 200 project and 200 global memories enter one run.
constexpr int64_t SCOPE_PAGE_SIZE = 200;
// Suppressions are looked for only among the first 100 memories of the project.
constexpr int64_t SUPPRESSION_PAGE_SIZE = 100;
constexpr const char* SUPPRESSION_TAG = "audit_suppression";

// Skills and configuration files go into the model's prompts, and the model's findings quote them.
template <typename Entry>
std::optional<std::vector<Entry>> without_secrets(const std::optional<std::vector<Entry>>& entries) {
  // The entries are copied and each copy has its name and content redacted. An absent list stays
  // absent.
  if (!entries) return std::nullopt;
  std::vector<Entry> out = *entries;
  for (Entry& entry : out) {
    entry.name = redact_sensitive_content(entry.name).text;
    entry.content = redact_sensitive_content(entry.content).text;
  }
  return out;
}

template <typename T>
std::shared_ptr<T> required(std::shared_ptr<T> value, const char* name) {
  if (!value) throw std::invalid_argument(std::string("AuditService: ") + name + " is required");
  return value;
}

}  // namespace

// A negative call limit becomes 0, so every model request fails and only the rule and heuristic
// detectors contribute. Timeouts at or below 0.1 seconds become 0.1. Without a shared apply lock,
// the service gets a mutex of its own.
AuditService::AuditService(std::shared_ptr<AuditMemoryStore> memory_store,
                           std::shared_ptr<AuditVectorStore> vector_store,
                           std::shared_ptr<ModelClient> model_client, AuditOptions options)
    : memory_store_(required(std::move(memory_store), "memory_store")),
      vector_store_(required(std::move(vector_store), "vector_store")),
      model_client_(required(std::move(model_client), "model_client")),
      task_(std::move(options.task)),
      llm_call_limit_(std::max<int64_t>(0, options.llm_call_limit)),
      llm_timeout_seconds_(options.llm_timeout_seconds > 0.1 ? options.llm_timeout_seconds : 0.1),
      now_(std::move(options.now)),
      apply_lock_(options.apply_lock ? std::move(options.apply_lock) : std::make_shared<std::mutex>()),
      stop_token_(std::move(options.stop_token)),
      on_archived_(std::move(options.on_archived)),
      note_missing_vector_(std::move(options.note_missing_vector)) {}

TimePoint AuditService::now() const {
  // Uses the injected clock when one was supplied, otherwise the current UTC time.
  return now_ ? now_() : now_utc();
}

std::string AuditService::now_text() const {
  return format_iso8601(now(), IsoSuffix::PlusZero);
}

void AuditService::check_stop(const std::stop_token& stop) {
  // Detectors rethrow AuditStopped while swallowing other exceptions, which is how a stop ends the
  // run.
  if (stop.stop_requested()) throw AuditStopped();
}

void AuditService::check_stop() const {
  check_stop(stop_token_);
}

int64_t AuditService::llm_calls_used() const {
  // Read under the same mutex that generate_json uses to update the count and the availability
  // flag.
  std::lock_guard lock(budget_mutex_);
  return llm_calls_used_;
}

bool AuditService::llm_available() const {
  std::lock_guard lock(budget_mutex_);
  return llm_available_;
}

// ---------------------------------------------------------------- budget

Json AuditService::generate_json(const std::string& prompt) {
  // Checking for a stop before the budget means a stopped run spends no call.
  check_stop();
  {
    std::lock_guard lock(budget_mutex_);
    // Once any call has failed, every later call in the run throws here without reaching the
    // model. With a limit of 3, calls 1 to 3 are sent and the 4th throws "budget exhausted".
    if (!llm_available_) throw std::runtime_error("audit llm disabled for this run");
    if (llm_calls_used_ >= llm_call_limit_) throw std::runtime_error("audit llm budget exhausted");
    ++llm_calls_used_;  // counted before the request, so a failed one counts too
  }
  try {
    std::string answer = model_client_->generate(
        task_, prompt, GenerateOptions{.output_format = "json", .timeout_seconds = llm_timeout_seconds_});
    return audit::parse_reply_json(answer);
  } catch (...) {
    std::lock_guard lock(budget_mutex_);
    llm_available_ = false;
    throw;
  }
}

// ---------------------------------------------------------------- scope

std::optional<std::string> AuditService::resolve_audit_project_id(
    const std::string& scope, const std::optional<std::string>& project_id) {
  // Global scope or an empty id returns the input as given. Otherwise the store's id for the
  // project is used when the lookup finds one.
  if (scope == "global" || !project_id || project_id->empty()) return project_id;
  if (auto project = memory_store_->get_project(*project_id)) return project->id;
  return project_id;
}

std::pair<std::vector<StoredMemoryRecord>, std::vector<StoredMemoryRecord>> AuditService::fetch_scope(
    const std::string& scope, const std::optional<std::string>& project_id) {
  auto page = [this](ListMemoriesOptions o) {
    o.page = 1;
    o.page_size = SCOPE_PAGE_SIZE;
    return memory_store_->list_memories(o).records;
  };
  bool has_project = project_id && !project_id->empty();
  std::vector<StoredMemoryRecord> project_side, global_side;
  // "project" scope without a project id yields no memories. Any scope other than "global" or
  // "project", such as "cross", reads both sides.
  if (scope == "global") {
    global_side = page({.global_only = true});
  } else if (scope == "project") {
    if (has_project) project_side = page({.project_id = project_id});
  } else {
    if (has_project) project_side = page({.project_id = project_id});
    global_side = page({.global_only = true});
  }
  return {std::move(project_side), std::move(global_side)};
}

std::vector<std::string> AuditService::load_suppressions(const std::optional<std::string>& project_id) {
  // Without a project id, suppressions are read from DEFAULT_PROJECT_ID. Only memories tagged
  // audit_suppression count.
  std::string project = project_id && !project_id->empty() ? *project_id : std::string(DEFAULT_PROJECT_ID);
  MemoryPage page = memory_store_->list_memories(
      ListMemoriesOptions{.project_id = project, .page = 1, .page_size = SUPPRESSION_PAGE_SIZE});
  std::vector<std::string> texts;
  for (const auto& m : page.records)
    if (std::find(m.tags.begin(), m.tags.end(), SUPPRESSION_TAG) != m.tags.end()) texts.push_back(m.content);
  return texts;
}

namespace {

// What a suppression text must contain, in lower case, to suppress the finding.
std::string suppression_key(const AuditFinding& finding) {
  // The key is the lowercased category, a colon, and the first 60 code points of the finding. For
  // example, a staleness finding "Contains time-sensitive language: 'pending'" gives
  // "staleness:contains time-sensitive language: 'pending'". Any suppression text that contains
  // this key anywhere suppresses the finding.
  return lower_unicode(finding.category + ":" + std::string(cut_code_points(finding.finding, 60)));
}

bool suppressed_by(const std::string& key, const std::vector<std::string>& lowered_suppressions) {
  return std::any_of(lowered_suppressions.begin(), lowered_suppressions.end(),
                     [&key](const std::string& text) { return text.find(key) != std::string::npos; });
}

std::vector<std::string> lowered(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(lower_unicode(text));
  return out;
}

}  // namespace

bool AuditService::is_suppressed(const AuditFinding& finding, const std::vector<std::string>& suppressions) {
  // The suppressions are lowered on every call; run instead lowers them once and calls
  // suppressed_by directly.
  return suppressed_by(suppression_key(finding), lowered(suppressions));
}

// ---------------------------------------------------------------- the run

AuditResponse AuditService::run(const AuditRunOptions& options) {
  const std::string run_id = uuid4();
  const std::string run_at = now_text();
  const std::string& scope = options.scope;
  const std::optional<std::string> project_id = resolve_audit_project_id(scope, options.project_id);
  auto [project_side, global_side] = fetch_scope(scope, project_id);
  // Project memories come first, then global ones. This order decides which memory is a in each
  // pair, and which record id_to_mem keeps for a repeated id.
  std::vector<StoredMemoryRecord> all = project_side;
  all.insert(all.end(), global_side.begin(), global_side.end());
  const auto profile = audit::CorpusAuditProfile::from_memories(all);
  // Lowered once: each finding is held against every suppression text.
  const std::vector<std::string> suppressions = lowered(load_suppressions(project_id));
  const auto skills = without_secrets(options.skills);
  const auto config_files = without_secrets(options.config_files);

  std::map<std::string, int64_t> counter;
  auto next_id = [&counter](const std::string& prefix) { return prefix + std::to_string(++counter[prefix]); };
  std::vector<AuditFinding> findings;
  auto add = [&](const std::string& prefix, AuditItem item) {
    findings.push_back(AuditFinding{next_id(prefix), std::move(item.category), std::move(item.severity),
                                    item.confidence, std::move(item.memory_ids), std::move(item.finding),
                                    std::move(item.suggested_fix)});
  };

  // Each detector also stops at its next memory, pair or skill once a stop is asked for.
  for (auto& [memory, reason] : detect_staleness(all))
    add("S", {"staleness",
              "low",
              0.9,
              {memory.id},
              reason,
              "Review and archive if the context is no longer current."});
  // Tag bloat findings keep their own TB ids and bypass the counter.
  for (auto& f : detect_tag_bloat(all)) findings.push_back(std::move(f));
  for (auto& issue : detect_hygiene_improvements(all, profile, stop_token_))
    add("I",
        {"improvement", "medium", issue.confidence, {issue.memory.id}, issue.finding, issue.suggested_fix});

  // Similar pairs need at least two memories.
  if (all.size() >= 2) {
    std::vector<audit::RedundancyEdge> edges;
    for (auto& pair : find_similar_pairs(all)) {
      check_stop();
      // Each call may spend a model request from the budget shared with the other model-backed
      // detectors. Once the budget is spent, pairs fall back to the heuristics or to related.
      PairClassification c = classify_pair(pair.a, pair.b, pair.similarity);
      if (c.category == "redundancy") {
        // Redundant pairs are gathered as edges and merged into clusters later, so one group of
        // near-duplicates yields a single finding.
        edges.push_back({pair.a, pair.b, pair.similarity});
      } else if (c.category == "conflict") {
        add("C", {"conflict", c.severity, c.confidence, {pair.a.id, pair.b.id}, c.finding, c.suggested_fix});
      }
    }
    for (auto& cluster : audit::collapse_redundancy_edges(edges)) {
      std::vector<std::string> ids;
      for (const auto& m : cluster.members) ids.push_back(m.id);
      // Cluster confidence clamps the mean similarity into [0.78, 0.94]: a mean of 0.97 gives
      // 0.94, and 0.7 gives 0.78.
      double confidence = std::max(0.78, std::min(cluster.mean_similarity, 0.94));
      add("R", {"redundancy", "medium", confidence, ids,
                std::to_string(cluster.members.size()) + " similar memories substantially overlap (" +
                    fmt::format("{:.2f}", cluster.mean_similarity) + " average semantic similarity).",
                "Merge the distinct details into one concise memory and archive the duplicates."});
    }
  }
  if (!all.empty()) {
    for (auto& item : analyze_gaps_and_improvements(all)) {
      std::string prefix = item.category == "gap" ? "G" : "I";
      // Ids already normalized against their batch in gap_item are normalized again against the
      // whole corpus.
      item.memory_ids = audit::normalize_memory_ids(Json(item.memory_ids), all);
      add(prefix, std::move(item));
    }
  }
  for (auto& issue : detect_size_issues(all, profile, stop_token_))
    add("SZ", {"size", "low", 0.95, {issue.memory.id}, issue.finding, issue.suggested_fix});
  if (skills && !skills->empty()) {
    // Whatever category the detector sets is overwritten, so the stored category and the SC prefix
    // always agree.
    for (auto& item : detect_skill_conflicts(*skills, all, config_files)) {
      item.category = "skill_conflict";
      add("SC", std::move(item));
    }
  }
  if (config_files && !config_files->empty()) {
    for (auto& item : detect_config_conflicts(*config_files, all)) {
      item.category = "config_conflict";
      add("CC", std::move(item));
    }
  }
  // Escalation runs only in "cross" scope, and only when both sides returned memories.
  if (scope == "cross" && !project_side.empty() && !global_side.empty()) {
    for (auto& item : detect_escalation_candidates(project_side, global_side)) {
      item.category = "escalation_candidate";
      add("EC", std::move(item));
    }
  }

  std::vector<AuditFinding> kept;
  for (auto& f : findings) {
    check_stop();
    // Suppression runs after every id has been assigned, so suppressed findings leave holes in the
    // numbering, such as S1 followed by S3.
    if (!suppressed_by(suppression_key(f), suppressions)) kept.push_back(std::move(f));
  }
  const auto suppressed_count = static_cast<int64_t>(findings.size() - kept.size());

  Json stored = Json::array();
  for (const auto& f : kept) stored.push_back(f.to_json());
  // The stored run holds only kept findings. memories_analyzed counts every fetched record,
  // including a memory that appears on both sides.
  memory_store_->save_audit_run(SaveAuditRunOptions{.run_id = run_id,
                                                    .scope = scope,
                                                    .project_id = project_id,
                                                    .findings = stored,
                                                    .memories_analyzed = static_cast<int64_t>(all.size()),
                                                    .suppressed_count = suppressed_count,
                                                    .run_at = run_at});
  return AuditResponse{run_id,           scope, project_id, std::move(kept), static_cast<int64_t>(all.size()),
                       suppressed_count, run_at};
}

}  // namespace mnemix

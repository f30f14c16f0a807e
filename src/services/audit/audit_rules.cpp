// The detectors that need no model: staleness, tag bloat, hygiene and size.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "common/isotime.hpp"
#include "common/text.hpp"
#include "services/audit/audit_service.hpp"

namespace mnemix {

namespace {

// The pattern is built once, on first use, as a function-local static. Besides relative time
// words, it matches PR numbers and dated phrases such as "as of" followed by a YYYY-MM-DD date.
const Regex& stale_keywords() {
  static const std::unique_ptr<Regex> p = audit::audit_pattern(
      "\\b(in progress|in-progress|TODO|PR #\\d+|this week|last week|next session|currently|right now|just "
      "added|just fixed|working on|will be|to be done|pending|blocked by|blocked on|follow-up|follow "
      "up|deferred|awaiting|today|tomorrow|yesterday|as of \\d{4}-\\d{2}-\\d{2})\\b",
      true);
  return *p;
}

const Regex& bullet_pattern() {
  // (?m) makes ^ match at each line start, so each line that begins with optional whitespace, then
  // - or *, then whitespace counts as one bullet.
  static const std::unique_ptr<Regex> p = audit::audit_pattern("(?m)^\\s*[-*]\\s+");
  return *p;
}

const Regex& section_pattern() {
  // Matched against lowercased content, so "Rule:" counts as well. Every occurrence is counted,
  // not every distinct label.
  static const std::unique_ptr<Regex> p = audit::audit_pattern(
      "\\b(preference|rule|setup|caveat|follow-up|follow up|note|why|command|decision|todo|to-do):");
  return *p;
}

double mean(const std::vector<double>& values) {
  // An empty list gives 0.0. The callers test the size before using the mean.
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// Tag bloat findings carry confidence 1.0 and no memory ids. Their ids come from the caller, not
// from run's per-prefix counter.
AuditFinding tag_bloat_finding(std::string id, std::string text) {
  return AuditFinding{std::move(id),
                      "tag_bloat",
                      "medium",
                      1.0,
                      {},
                      std::move(text),
                      "Run POST /api/v1/memories/prune/auto to archive low-importance agent-stack memories."};
}

}  // namespace

std::vector<std::pair<StoredMemoryRecord, std::string>> AuditService::detect_staleness(
    const std::vector<StoredMemoryRecord>& memories) const {
  std::vector<std::pair<StoredMemoryRecord, std::string>> out;
  // The cutoff is fixed once per call, using the injected clock when one is set.
  const TimePoint cutoff = now() - std::chrono::days(audit::STALE_AGE_DAYS);
  for (const auto& m : memories) {
    check_stop();
    std::vector<std::string> reasons;
    // Content is made valid UTF-8 before matching, and the quoted text is cut from that same copy
    // so that the match offsets line up.
    const std::string content = to_valid_utf8(m.content);
    // Only the first time-sensitive phrase is quoted.
    if (auto match = stale_keywords().search(content))
      reasons.push_back("Contains time-sensitive language: '" +
                        content.substr(match->begin, match->end - match->begin) + "'");
    if (auto created = try_parse_iso8601(m.created_at)) {
      TimePoint created_at = created->utc();
      // Age alone never flags a memory. The age reason is added only when a keyword already
      // matched, and an unparseable created_at adds no age reason.
      if (created_at < cutoff && !reasons.empty()) {
        // Age is floored to whole days, so 100.9 days is reported as 100.
        auto days = std::chrono::floor<std::chrono::days>(now() - created_at).count();
        reasons.push_back("Memory is " + std::to_string(days) + " days old");
      }
    }
    if (reasons.empty()) continue;
    std::string joined;
    for (size_t i = 0; i < reasons.size(); ++i) joined += (i ? "; " : "") + reasons[i];
    out.emplace_back(m, std::move(joined));
  }
  return out;
}

std::vector<AuditFinding> AuditService::detect_tag_bloat(const std::vector<StoredMemoryRecord>& memories) {
  // A tag repeated within one memory's tags counts twice in importances, but agent-stack is
  // counted once per memory.
  std::map<std::string, std::vector<double>> importances;  // one entry per occurrence of the tag
  std::vector<double> agent_stack;                         // one entry per memory carrying it
  for (const auto& m : memories) {
    for (const auto& tag : m.tags) importances[tag].push_back(m.importance);
    if (std::find(m.tags.begin(), m.tags.end(), "agent-stack") != m.tags.end())
      agent_stack.push_back(m.importance);
  }
  std::vector<AuditFinding> out;
  // A finding needs more than 50 entries and a mean importance below 0.55. For example, 51
  // agent-stack memories averaging 0.50 produce TB1, while exactly 50 do not.
  if (agent_stack.size() > 50 && mean(agent_stack) < 0.55)
    out.push_back(tag_bloat_finding("TB1", "agent-stack corpus has " + std::to_string(agent_stack.size()) +
                                               " entries (avg importance " +
                                               fmt::format("{:.2f}", mean(agent_stack)) +
                                               ") \xE2\x80\x94 run POST /memories/prune/auto to clean up"));
  // Sub-tag ids follow array position, TB2 to TB6, whichever of them fire. TB4 therefore always
  // refers to session-summary.
  const char* sub_tags[] = {"auto-capture", "loomwright-execution", "session-summary", "auto-synthesis",
                            "auto-patterns"};
  for (size_t i = 0; i < std::size(sub_tags); ++i) {
    // operator[] inserts an empty list for an absent tag, and that list fails the size test.
    const std::vector<double>& values = importances[sub_tags[i]];
    if (values.size() > 50 && mean(values) < 0.55)
      out.push_back(tag_bloat_finding("TB" + std::to_string(i + 2),
                                      std::string("Tag '") + sub_tags[i] + "' has " +
                                          std::to_string(values.size()) + " entries (avg importance " +
                                          fmt::format("{:.2f}", mean(values)) +
                                          ") \xE2\x80\x94 agent-stack sub-tag bloat detected"));
  }
  return out;
}

std::vector<AuditService::HygieneIssue> AuditService::detect_hygiene_improvements(
    const std::vector<StoredMemoryRecord>& memories, const audit::CorpusAuditProfile& profile,
    const std::stop_token& stop) {
  std::vector<HygieneIssue> out;
  for (const auto& m : memories) {
    check_stop(stop);
    const std::string valid = to_valid_utf8(m.content);
    // Bullets are counted on the stripped text, and section labels on its lowercased copy.
    std::string_view content = strip_whitespace(valid);
    std::string lower = lower_unicode(content);
    size_t bullets = bullet_pattern().find_all(content).size();
    size_t sections = section_pattern().find_all(lower).size();
    std::vector<std::string> reasons;
    // Both thresholds come from the corpus profile. Length must exceed its threshold, while the
    // bullet count only has to reach its threshold.
    if (static_cast<int64_t>(code_point_count(content)) > profile.long_entry_threshold)
      reasons.push_back("entry is unusually long for this corpus");
    if (static_cast<int64_t>(bullets) >= profile.mixed_bullet_threshold)
      reasons.push_back("contains " + std::to_string(bullets) + " bullet points");
    if (sections >= 4) reasons.push_back("mixes several instruction sections");
    // Leading whitespace has been stripped and case lowered, so "  Preference: ..." also matches.
    if (lower.starts_with("preference:") && m.memory_type != "preference")
      reasons.push_back("looks like a preference but is typed differently");
    // Task-like prefixes are accepted only when the memory is typed context or fact.
    if ((lower.starts_with("global to-do:") || lower.starts_with("todo:") || lower.starts_with("to-do:")) &&
        m.memory_type != "context" && m.memory_type != "fact")
      reasons.push_back("looks like a task/backlog item but is typed as durable guidance");
    if (reasons.empty()) continue;
    std::string joined;
    for (size_t i = 0; i < reasons.size(); ++i) joined += (i ? ", " : "") + reasons[i];
    // Every hygiene issue carries the fixed confidence 0.82, however many reasons it lists.
    out.push_back(
        {m, "Memory hygiene issue: " + joined + ".",
         "Split this into smaller durable memories, archive completed follow-ups, or retag the memory type.",
         0.82});
  }
  return out;
}

std::vector<AuditService::HygieneIssue> AuditService::detect_size_issues(
    const std::vector<StoredMemoryRecord>& memories, const audit::CorpusAuditProfile& profile,
    const std::stop_token& stop) {
  std::vector<HygieneIssue> out;
  for (const auto& m : memories) {
    check_stop(stop);
    // Only entries longer than 1.5 times the profile threshold are flagged. With a threshold of
    // 800, an entry needs more than 1200 stripped characters.
    int64_t chars = audit::stripped_length(m.content);
    if (static_cast<double>(chars) > static_cast<double>(profile.long_entry_threshold) * 1.5)
      out.push_back(
          {m,
           "Memory is very large (" + std::to_string(chars) + " chars, threshold " +
               std::to_string(profile.long_entry_threshold) + ").",
           "Split into smaller focused memories or archive the parts that are no longer actionable.", 0.95});
  }
  return out;
}

}  // namespace mnemix

// Memories held against the configuration files and the skills handed to a run, and skills against the
// configuration.
#include <algorithm>

#include "common/text.hpp"
#include "services/audit/audit_service.hpp"

namespace mnemix {

namespace {

// Candidates go to the model ten at a time: 23 candidates make calls for 10, 10 and 3 memories.
constexpr size_t CONFIG_BATCH = 10;
// The answer shape asked of the model for memory checks; its memory_id is matched back against the
// memories listed in the prompt to fill an item's memory ids.
const std::string MEMORY_TEMPLATE =
    "[{\"memory_id\": \"...\", \"confidence\": 0.0-1.0, \"finding\": \"one sentence\", "
    "\"suggested_fix\": \"one sentence\"}]";
const std::string SKILL_CONFIG_TEMPLATE =
    "[{\"confidence\": 0.0-1.0, \"finding\": \"one sentence\", \"suggested_fix\": \"one sentence\"}]";

// Cuts by code points, not bytes, so a multi-byte character is never split.
std::string cut(std::string_view text, size_t count) {
  return std::string(cut_code_points(text, count));
}

// Each file is headed by its name and cut to n code points on its own, and files are parted by a
// line of dashes.
std::string config_text(const std::vector<ConfigEntry>& files, size_t n) {
  std::string out;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) out += "\n\n---\n\n";
    out += "# " + files[i].name + "\n" + cut(files[i].content, n);
  }
  return out;
}

// One line per memory, led by its id so the model can name it, with its content cut to 200 code
// points.
std::string memory_lines(const std::vector<StoredMemoryRecord>& memories) {
  std::string out;
  for (size_t i = 0; i < memories.size(); ++i) {
    if (i) out += '\n';
    out += "- id=" + memories[i].id + " [" + memories[i].memory_type + "]: " + cut(memories[i].content, 200);
  }
  return out;
}

}  // namespace

void audit::read_answer(const Json& answer, const AnswerForm& form,
                        const std::vector<StoredMemoryRecord>& prompt_memories, std::vector<AuditItem>& out) {
  // An answer that is not an array adds nothing, and elements that are not objects are passed
  // over.
  if (!answer.is_array()) return;
  for (const auto& element : answer) {
    if (!element.is_object()) continue;
    // A missing confidence counts as 0.7, which passes every floor used in this file, since 0.65
    // and 0.7 are not above it.
    double confidence = 0.7;
    if (auto it = element.find("confidence"); it != element.end()) {
      auto v = audit::reply_number(*it);
      // A confidence that is not a number ends the reading with an exception; items already pushed
      // for earlier elements stay in out, and the callers swallow the exception.
      if (!v) throw std::runtime_error("a confidence of the answer is not a number");
      confidence = *v;
    }
    if (confidence < form.floor) continue;
    AuditItem item;
    item.severity = form.severity;
    item.confidence = confidence;
    // Only forms that name memories resolve ids, and only against the memories that were in the
    // prompt.
    if (form.names_memory) item.memory_ids = audit::named_memory_ids(element, prompt_memories);
    auto finding = element.find("finding");
    item.finding =
        form.finding_prefix + (finding == element.end() ? form.finding_default : audit::reply_text(*finding));
    auto fix = element.find("suggested_fix");
    item.suggested_fix = fix == element.end() ? form.fix_default : audit::reply_text(*fix);
    out.push_back(std::move(item));
  }
}

std::string AuditService::config_prompt(const std::vector<ConfigEntry>& config_files,
                                        const std::vector<StoredMemoryRecord>& batch) {
  // The joined config text is cut again to 2000 code points, so a long first file can push later
  // files out of the prompt, while the token overlap in detect_config_conflicts reads up to 3000
  // per file.
  return "The user's global config rules are:\n" + cut(config_text(config_files, 3000), 2000) +
         "\n\nThese memories overlap in topic:\n" + memory_lines(batch) +
         "\n\nDoes any memory DIRECTLY CONTRADICT a rule in the config? Only flag genuine contradictions. "
         "Respond JSON array (empty if none):\n" +
         MEMORY_TEMPLATE;
}

std::string AuditService::skill_memories_prompt(const SkillEntry& skill,
                                                const std::vector<StoredMemoryRecord>& batch) {
  return "A skill named '" + skill.name + "' has these instructions:\n" + cut(skill.content, 800) +
         "\n\nThese global memories overlap in topic:\n" + memory_lines(batch) +
         "\n\nDoes any memory DIRECTLY CONTRADICT the skill's instructions? "
         "Only flag genuine contradictions (e.g. skill says always do X, memory says never do X). "
         "Respond JSON array (empty if no conflicts):\n" +
         MEMORY_TEMPLATE;
}

std::string AuditService::skill_config_prompt(const SkillEntry& skill,
                                              const std::vector<ConfigEntry>& config_files) {
  return "A skill named '" + skill.name + "' has these instructions:\n" + cut(skill.content, 800) +
         "\n\nThe user's global config rules are:\n" + cut(config_text(config_files, 2000), 2000) +
         "\n\nDoes the skill DIRECTLY CONTRADICT any config rule? Only flag genuine contradictions. "
         "Respond JSON array (empty if none):\n" +
         SKILL_CONFIG_TEMPLATE;
}

std::vector<AuditItem> AuditService::detect_config_conflicts(
    const std::vector<ConfigEntry>& config_files, const std::vector<StoredMemoryRecord>& memories) {
  std::vector<AuditItem> out;
  if (memories.empty() || config_files.empty()) return out;
  // A memory is sent to the model only when its token overlap with the config text is at least
  // 0.18.
  audit::TokenSet config_tokens = audit::content_tokens(config_text(config_files, 3000));
  std::vector<StoredMemoryRecord> candidates;
  for (const auto& m : memories) {
    check_stop();
    if (audit::overlap_coefficient(audit::content_tokens(m.content), config_tokens) >= 0.18)
      candidates.push_back(m);
  }
  const audit::AnswerForm form{
      "high",
      0.65,
      true,
      "Memory contradicts config rule: ",
      "",
      "Update the memory to align with the config rule, or update the config if the memory is "
      "authoritative."};
  // A batch whose call or answer fails is dropped and the next one is tried; a stop is passed on,
  // ending the scan.
  for (size_t start = 0; start < candidates.size(); start += CONFIG_BATCH) {
    std::vector<StoredMemoryRecord> batch(
        candidates.begin() + static_cast<std::ptrdiff_t>(start),
        candidates.begin() + static_cast<std::ptrdiff_t>(std::min(start + CONFIG_BATCH, candidates.size())));
    try {
      audit::read_answer(generate_json(config_prompt(config_files, batch)), form, batch, out);
    } catch (const AuditStopped&) {
      throw;
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::vector<AuditItem> AuditService::detect_skill_conflicts(
    const std::vector<SkillEntry>& skills, const std::vector<StoredMemoryRecord>& memories,
    const std::optional<std::vector<ConfigEntry>>& config_files) {
  std::vector<AuditItem> out;
  if (memories.empty() || skills.empty()) return out;
  // Memories with no project id are compared; when there are none, every memory is.
  std::vector<const StoredMemoryRecord*> comparison;
  for (const auto& m : memories)
    if (m.project_id.empty()) comparison.push_back(&m);
  if (comparison.empty())
    for (const auto& m : memories) comparison.push_back(&m);
  // Token sets are built once per memory and reused for each skill; member_tokens[i] belongs to
  // comparison[i].
  std::vector<audit::TokenSet> member_tokens;
  for (const auto* m : comparison) {
    check_stop();
    member_tokens.push_back(audit::content_tokens(m->content));
  }

  for (const auto& skill : skills) {
    check_stop();
    audit::TokenSet skill_tokens = audit::content_tokens(skill.content);
    if (skill_tokens.empty()) continue;
    std::vector<std::pair<const StoredMemoryRecord*, double>> candidates;
    for (size_t i = 0; i < comparison.size(); ++i) {
      double overlap = audit::overlap_coefficient(skill_tokens, member_tokens[i]);
      // A memory needs an overlap of at least 0.22 with the skill to be a candidate.
      if (overlap >= 0.22) candidates.emplace_back(comparison[i], overlap);
    }
    if (candidates.empty()) continue;
    // Highest overlap first; the stable sort keeps ties in memory order, and only the top five are
    // checked.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    if (candidates.size() > 5) candidates.resize(5);
    std::vector<StoredMemoryRecord> undecided;
    for (const auto& [m, overlap] : candidates) {
      // The text check runs in both directions; a hit becomes an item without asking the model.
      if (audit::looks_conflicting(skill.content, m->content) ||
          audit::looks_conflicting(m->content, skill.content)) {
        // Since every candidate's overlap is at least 0.22, 0.75 plus it is at least 0.97, so this
        // confidence always comes out as 0.92.
        out.push_back({"",
                       "high",
                       std::min(0.92, 0.75 + overlap),
                       {m->id},
                       "Skill '" + skill.name + "' appears to contradict memory: " + cut(m->content, 120),
                       "Review skill '" + skill.name +
                           "' and the conflicting memory; update whichever is superseded."});
      } else {
        // Candidates the text check does not settle go to the model together, one call per skill,
        // at medium severity.
        undecided.push_back(*m);
      }
    }
    if (undecided.empty()) continue;
    const audit::AnswerForm form{"medium",
                                 0.65,
                                 true,
                                 "Skill '" + skill.name + "': ",
                                 "Potential conflict detected.",
                                 "Review skill '" + skill.name + "' against this memory."};
    try {
      audit::read_answer(generate_json(skill_memories_prompt(skill, undecided)), form, undecided, out);
    } catch (const AuditStopped&) {
      throw;
    } catch (const std::exception&) {
    }
  }

  // Skills are held against the config only when config files were given and are not empty.
  if (config_files && !config_files->empty()) {
    audit::TokenSet config_tokens = audit::content_tokens(config_text(*config_files, 2000));
    for (const auto& skill : skills) {
      check_stop();
      audit::TokenSet skill_tokens = audit::content_tokens(skill.content);
      // A skill with no tokens, or with an overlap below 0.15 against the config text, is not
      // sent.
      if (skill_tokens.empty() || audit::overlap_coefficient(skill_tokens, config_tokens) < 0.15) continue;
      const audit::AnswerForm form{"high", 0.7,
                                   false,  "Skill '" + skill.name + "' vs config: ",
                                   "",     "Reconcile skill '" + skill.name + "' with the config rule."};
      try {
        // The form names no memories, so the answer's items carry no memory ids and no prompt
        // memories are passed.
        audit::read_answer(generate_json(skill_config_prompt(skill, *config_files)), form, {}, out);
      } catch (const AuditStopped&) {
        throw;
      } catch (const std::exception&) {
      }
    }
  }
  return out;
}

}  // namespace mnemix

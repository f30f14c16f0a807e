// Project memories that state rules worth promoting to global memory, 15 per request.
#include "common/text.hpp"
#include "services/audit/audit_service.hpp"

namespace mnemix {

namespace {

// Each request carries at most 15 project memories. For example, 40 memories go out as batches of
// 15, 15 and 10, which costs three model calls.
constexpr size_t BATCH = 15;
// One fixed form is shared by every batch and passed to audit::read_answer with each reply, so a
// change here changes how every escalation answer is read.
const audit::AnswerForm ESCALATION_FORM{
    "medium",
    0.7,
    true,
    "",
    "Project memory expresses a universal rule.",
    "Promote to global memory (remove project scope) and archive the project-scoped copy."};

}  // namespace

std::string AuditService::escalation_prompt(const std::vector<StoredMemoryRecord>& batch) {
  std::string prompt =
      "These are project-scoped memories. "
      "Identify any that express universal rules useful across ALL projects \xE2\x80\x94 not just this one. "
      "Do NOT flag memories that are clearly project-specific "
      "(mention specific repo names, branch names, file paths, or in-progress work). "
      "Only flag rules about workflow, coding patterns, or tool behavior that would apply everywhere."
      "\n\nRespond JSON array (empty if none qualify):\n"
      "[{\"memory_id\": \"...\", \"confidence\": 0.0-1.0, "
      "\"finding\": \"one sentence why this is universal\", "
      "\"suggested_fix\": \"Promote to global memory and remove project-scoped version.\"}]"
      "\n\nMemories:\n";
  for (size_t j = 0; j < batch.size(); ++j) {
    const auto& m = batch[j];
    std::string tags;
    // Only the first four tags are shown, joined by commas without spaces. A memory tagged
    // a,b,c,d,e appears as tags=a,b,c,d.
    for (size_t t = 0; t < m.tags.size() && t < 4; ++t) tags += (t ? "," : "") + m.tags[t];
    if (j) prompt += '\n';
    // Entries are numbered from 1 within the batch, and content is cut to 220 code points. The id
    // is printed so that a memory_id in the reply can be matched back against this batch.
    prompt += std::to_string(j + 1) + ". id=" + m.id + " [" + m.memory_type + "] tags=" + tags + " " +
              std::string(cut_code_points(m.content, 220));
  }
  return prompt;
}

std::vector<AuditItem> AuditService::detect_escalation_candidates(
    const std::vector<StoredMemoryRecord>& project_memories,
    [[maybe_unused]] const std::vector<StoredMemoryRecord>& global_memories) {
  std::vector<AuditItem> out;
  for (size_t start = 0; start < project_memories.size(); start += BATCH) {
    // The slice ends at min(start + 15, size), so the last batch stops at the end of the vector
    // instead of reading past it.
    std::vector<StoredMemoryRecord> batch(
        project_memories.begin() + static_cast<std::ptrdiff_t>(start),
        project_memories.begin() +
            static_cast<std::ptrdiff_t>(std::min(start + BATCH, project_memories.size())));
    // A failed request or an unreadable reply loses only this batch's findings. generate_json also
    // marks the model unavailable, however, so every later batch fails at once and adds nothing.
    // AuditStopped is rethrown so that a stop ends the whole run.
    try {
      audit::read_answer(generate_json(escalation_prompt(batch)), ESCALATION_FORM, batch, out);
    } catch (const AuditStopped&) {
      throw;
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace mnemix

// Gaps and improvements the model reports, 20 memories per request.
#include "common/text.hpp"
#include "services/audit/audit_service.hpp"

namespace mnemix {

namespace {

// At most 20 memories go into each request. For example, 45 memories give batches of 20, 20 and 5.
constexpr size_t BATCH_SIZE = 20;

// Joins at most count tags with commas. gaps_prompt passes 6, so a memory with eight tags shows
// only its first six.
std::string first_tags(const std::vector<std::string>& tags, size_t count) {
  std::string out;
  for (size_t i = 0; i < tags.size() && i < count; ++i) out += (i ? "," : "") + tags[i];
  return out;
}

// The item as a finding's values, or none when it lacks one of them or holds one a finding refuses.
std::optional<AuditItem> gap_item(const Json& element, const std::vector<StoredMemoryRecord>& batch) {
  // Returns a value only when the key exists and holds a JSON string. A number or a null under
  // that key counts as missing.
  auto text = [&element](const char* key) -> std::optional<std::string> {
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto severity = text("severity"), finding = text("finding"), fix = text("suggested_fix");
  auto confidence_it = element.find("confidence");
  // The three texts and a confidence key must all be present. Otherwise the whole element is
  // dropped rather than turned into a partial finding.
  if (!severity || !finding || !fix || confidence_it == element.end()) return std::nullopt;
  std::optional<double> confidence;
  // Confidence may arrive as a JSON number, or as a string that audit::reply_number parses. Any
  // other type, or a string it rejects, drops the element.
  if (confidence_it->is_number())
    confidence = confidence_it->get<double>();
  else if (confidence_it->is_string())
    confidence = audit::reply_number(*confidence_it);
  if (!confidence) return std::nullopt;
  auto ids = element.find("memory_ids");
  // The category is read without checks because analyze_gaps_and_improvements calls this only
  // after confirming it is the string "gap" or "improvement". A missing memory_ids becomes an
  // empty array before normalization against the batch.
  return AuditItem{element["category"].get<std::string>(),
                   *severity,
                   *confidence,
                   audit::normalize_memory_ids(ids == element.end() ? Json::array() : *ids, batch),
                   *finding,
                   *fix};
}

}  // namespace

std::string AuditService::gaps_prompt(const std::vector<StoredMemoryRecord>& batch) {
  std::string prompt =
      "Analyze this set of memory entries for:\n"
      "1. gaps: patterns clearly implied but not explicitly captured\n"
      "2. improvements: entries too vague, stale, too broad, badly typed, missing 'Why' or 'How to apply'\n"
      "\n"
      "Return the top actionable findings. Do not return an empty array unless every entry is current, "
      "non-overlapping, clearly typed, well tagged, and directly actionable.\n"
      "\n"
      "Return JSON array (may be empty):\n"
      "[{\"category\": \"gap|improvement\", \"severity\": \"high|medium|low\", \"confidence\": 0.0-1.0, "
      "\"memory_ids\": [], \"finding\": \"...\", \"suggested_fix\": \"...\"}]\n"
      "\n"
      "Memories:\n";
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& m = batch[i];
    if (i) prompt += '\n';
    // Each entry shows up to six tags and 260 code points of content.
    prompt += std::to_string(i + 1) + ". id=" + m.id + " [" + m.memory_type +
              "] tags=" + first_tags(m.tags, 6) + " " + std::string(cut_code_points(m.content, 260));
  }
  return prompt;
}

std::vector<AuditItem> AuditService::analyze_gaps_and_improvements(
    const std::vector<StoredMemoryRecord>& memories) {
  std::vector<AuditItem> out;
  for (size_t start = 0; start < memories.size(); start += BATCH_SIZE) {
    std::vector<StoredMemoryRecord> batch(
        memories.begin() + static_cast<std::ptrdiff_t>(start),
        memories.begin() + static_cast<std::ptrdiff_t>(std::min(start + BATCH_SIZE, memories.size())));
    try {
      Json items = generate_json(gaps_prompt(batch));
      // A reply that is valid JSON but not an array yields nothing for this batch. The call still
      // counts against the budget.
      if (!items.is_array()) continue;
      for (const auto& element : items) {
        if (!element.is_object()) continue;
        // Elements whose category is missing, is not a string, or is neither "gap" nor
        // "improvement" are skipped before gap_item sees them.
        auto category = element.find("category");
        if (category == element.end() || !category->is_string() ||
            (*category != "gap" && *category != "improvement"))
          continue;
        if (auto item = gap_item(element, batch)) out.push_back(std::move(*item));
      }
    } catch (const AuditStopped&) {
      throw;
    } catch (const std::exception&) {
      // This batch yields nothing more; the next one is still asked (while the model is available).
    }
  }
  return out;
}

}  // namespace mnemix

#pragma once
// Decides whether a memory being written is distinct from a similar stored one, contradicts it, or supersedes
// it: a fixed chain of text rules first, the language model only when no rule decides.
#include <optional>
#include <string>
#include <string_view>

#include "contracts/conflict_resolver.hpp"
#include "contracts/types.hpp"
#include "host/records.hpp"
#include "host/settings.hpp"

namespace mnemix::conflict {

// The system prompt of every model request.
extern const std::string CONFLICT_SYSTEM_PROMPT;

struct ConflictResolverOptions {
  GenerateFn generate_text;  // required: the model client's generate
  SettingsPtr settings;      // null: default settings
};

// Stateless and thread-safe; reads `conflict_similarity_threshold` afresh at every call.
class ConflictResolver final : public mnemix::ConflictResolver {
 public:
  // Throws std::invalid_argument without generate_text.
  explicit ConflictResolver(ConflictResolverOptions options);

  // The rules' decision when they give one; else the model's, "distinct" with "llm_unavailable",
  // "llm_unparseable" or "llm_unknown" when the model cannot be used. Errors of generate_text other than
  // LoomwrightClientError pass through.
  ConflictDecision resolve(const StoredMemoryRecord& existing, const std::string& proposed_content,
                           double similarity) override;

  // The text rules alone; none when no rule decides.
  std::optional<ConflictDecision> heuristic(std::string_view existing_content,
                                            std::string_view proposed_content, double similarity) const;

  // The user prompt of the model request.
  static std::string build_prompt(std::string_view existing_content, std::string_view proposed_content,
                                  double similarity);
  // The decision that a model answer gives.
  static ConflictDecision parse_answer(std::string_view answer);

  const GenerateFn generate_text;
  const SettingsPtr settings;
};

}  // namespace mnemix::conflict

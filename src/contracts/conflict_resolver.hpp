#pragma once
// What the memory write needs of a conflict resolver: given a stored memory close in meaning to the text
// being written, whether the new text is distinct from it, contradicts it, or supersedes it.
#include <string>

#include "host/records.hpp"

namespace mnemix {

inline constexpr const char* OUTCOME_DISTINCT = "distinct";
inline constexpr const char* OUTCOME_CONFLICT = "conflict";
inline constexpr const char* OUTCOME_SUPERSEDES = "supersedes";

class ConflictResolver {
 public:
  virtual ~ConflictResolver() = default;
  // A decision whose outcome is "distinct", "conflict" or "supersedes". Throws LoomwrightClientError when the
  // model it relies on is unavailable and it does not decide without it.
  virtual ConflictDecision resolve(const StoredMemoryRecord& existing, const std::string& proposed_content,
                                   double similarity) = 0;
};

}  // namespace mnemix

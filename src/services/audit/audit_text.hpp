#pragma once
// The corpus audit's shared text measures: the corpus profile, word tokens and their overlap, opposing
// preferences, redundancy clusters, model references to memories and tolerant JSON reading. Pure functions.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"
#include "common/regex.hpp"
#include "host/records.hpp"

namespace mnemix::audit {

inline constexpr int STALE_AGE_DAYS = 30;
inline constexpr double SIMILARITY_THRESHOLD = 0.8;

// The audit's patterns: PCRE2 with UTF and Unicode properties, LF as the only newline; `caseless` ignores
// letter case by Unicode rules. Subjects must be valid UTF-8 (see to_valid_utf8).
std::unique_ptr<Regex> audit_pattern(std::string_view pattern, bool caseless = false);

// Length statistics of the audited corpus, from which the size thresholds follow.
struct CorpusAuditProfile {
  int64_t memory_count = 0;
  int64_t median_length = 0;
  int64_t p90_length = 0;
  int64_t long_entry_threshold = 700;
  int64_t mixed_bullet_threshold = 5;

  static CorpusAuditProfile from_memories(const std::vector<StoredMemoryRecord>& memories);
  bool operator==(const CorpusAuditProfile&) const = default;
};

// The code points of the text without surrounding Unicode white space.
int64_t stripped_length(std::string_view text);

// The memory ids that a model's references name: ids of `memories` given as text, or positions in the list
// (one-based unless some reference is 0). Unknown references are dropped; no repeats; order of first mention.
std::vector<std::string> normalize_memory_ids(const Json& raw_ids,
                                              const std::vector<StoredMemoryRecord>& memories);

// The memory an answer element names in "memory_id": a text as given; a number (or a list of them) resolved
// with normalize_memory_ids against the prompt's memories; nothing when the value is absent, null, false,
// zero or empty.
std::vector<std::string> named_memory_ids(const Json& element,
                                          const std::vector<StoredMemoryRecord>& memories);

using TokenSet = std::set<std::string>;
// The content words: runs of letters, digits, "_", "+" and "-" starting with a letter or digit, at least
// three long, lower-cased, stop words dropped.
TokenSet content_tokens(std::string_view content);
// |a ∩ b| / min(|a|, |b|); 0 when either is empty.
double overlap_coefficient(const TokenSet& a, const TokenSet& b);
// True when one text prefers x over y and the other y over x.
bool looks_conflicting(std::string_view content_a, std::string_view content_b);

struct RedundancyEdge {
  StoredMemoryRecord a;
  StoredMemoryRecord b;
  double similarity = 0.0;
};
struct RedundancyCluster {
  std::vector<StoredMemoryRecord> members;  // at least two, distinct ids, in order of first appearance
  double mean_similarity = 0.0;
};
// Joins edges that share memories into clusters (union-find); a cluster's similarity is the mean of its
// edges.
std::vector<RedundancyCluster> collapse_redundancy_edges(const std::vector<RedundancyEdge>& edges);

// The JSON value in a model reply: the whole reply without a code fence, else the span from the leftmost "{"
// or "[" that has a closer after it to the last such closer. Throws the parser's error when none reads; a
// number too large for a double counts as such an error.
Json parse_reply_json(std::string_view text);

// A number read from a model answer: numbers as they are, true and false as 1 and 0, decimal texts; none for
// anything else (null, words, lists, infinite or NaN spellings).
std::optional<double> reply_number(const Json& value);
// A model's text field: text unchanged, anything else as its compact JSON text.
std::string reply_text(const Json& value);

}  // namespace mnemix::audit

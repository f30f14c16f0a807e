#pragma once
// Ordering recall candidates, and the text work on a query: trimming and the terms of the keyword search.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/isotime.hpp"
#include "contracts/types.hpp"
#include "host/records.hpp"

namespace mnemix {

// Words that never become keyword terms.
inline constexpr std::array<std::string_view, 9> STOPWORDS{"the",  "and",  "for", "with", "that",
                                                           "this", "from", "was", "were"};

// The query without surrounding Unicode white space; inner text unchanged.
std::string normalize_query(std::string_view query);

// Lower-cased words of the query, each reduced to its letters and digits, at least 3 code points long, stop
// words and repeats left out, in order of first occurrence.
std::vector<std::string> keyword_terms(std::string_view query);

// Scores every record (its similarity from the hits, 0.0 without one; a later hit of the same id wins) and
// sorts by score, then created_at text, both descending; ties keep their input order. No record is dropped.
// Throws InvalidTimeError when a created_at is not ISO-8601.
std::vector<ScoredMemoryRecord> rank_memories(std::vector<StoredMemoryRecord> memories,
                                              const std::vector<VectorHit>& hits, TimePoint now);

}  // namespace mnemix

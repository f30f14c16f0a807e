#pragma once
// How much a memory matters: the base score of each memory type, the composite score that orders recall
// results, and the salience scorer.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/isotime.hpp"
#include "contracts/types.hpp"
#include "host/records.hpp"

namespace mnemix {

struct BaseScore {
  std::string_view memory_type;
  double score;
};

// The base score of each memory type, in table order.
inline constexpr std::array<BaseScore, 7> BASE_SCORES{{
    {"decision", 0.8},
    {"error", 0.7},
    {"pattern", 0.7},
    {"entity", 0.4},
    {"preference", 0.5},
    {"context", 0.3},
    {"fact", 0.3},
}};

// What a memory type outside BASE_SCORES counts as.
inline constexpr double DEFAULT_BASE_SCORE = 0.3;

// The recency score falls linearly from 1 to 0 over this many days.
inline constexpr int RECENCY_WINDOW_DAYS = 30;

// BASE_SCORES of `memory_type` (exact text, case included), else DEFAULT_BASE_SCORE.
double base_score(std::string_view memory_type);

// 1.0 for a memory created at `now` or later, falling linearly to 0.0 at RECENCY_WINDOW_DAYS of age.
// A `created_at` without an offset is UTC; one that is not ISO-8601 throws InvalidTimeError.
double calculate_recency_score(const StoredMemoryRecord& memory, TimePoint now);

// 0.5 similarity + 0.25 importance + 0.1 type score + 0.15 recency, neither clamped nor rounded.
double calculate_composite_score(const StoredMemoryRecord& memory, double similarity, TimePoint now);

// Rates a memory from 0 to 1 by type, sharing between agents, use and age; a judge, when given, decides the
// middle band. Holds no mutable state: safe to share between threads when the judge and clock are.
class MemorySalienceScorer {
 public:
  // The judge takes the memory's text and returns a rating (clamped to 0..1); its errors reach the caller.
  using JudgeFn = std::function<double(const std::string& content)>;

  struct Options {
    JudgeFn llm_score;  // empty: no judge
    NowFn now;          // empty: the current UTC time
  };

  MemorySalienceScorer() : MemorySalienceScorer(Options{}) {}
  explicit MemorySalienceScorer(Options options);

  double score(const StoredMemoryRecord& memory, int64_t referenced_by_agents = 1) const;

  // Whole weeks from the memory's creation to the clock's reading; never below 0.
  int64_t memory_age_weeks(const StoredMemoryRecord& memory) const;

  const JudgeFn llm_score;
  const NowFn now;
};

}  // namespace mnemix

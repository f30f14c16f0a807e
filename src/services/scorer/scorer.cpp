/*
 * Scores a stored memory in two ways: a composite of similarity, importance, type and recency that
 * orders recall results, and a salience rating built from the type's base score plus sharing and
 * use bonuses minus a weekly age penalty. Both read the memory's age from created_at through
 * parse_iso8601_utc. The salience scorer reads its clock through the injected `now` and hands
 * middle-band ratings to the judge when one is set.
 */
#include "services/scorer/scorer.hpp"

#include <chrono>

namespace mnemix {
namespace {

using std::chrono::microseconds;

constexpr double REFERENCE_BONUS = 0.1;
constexpr double ACCESS_BONUS = 0.1;
constexpr int64_t ACCESS_BONUS_COUNT = 10;
// Each whole week of age takes off 0.1, so a 0.8 decision memory with no bonuses reaches 0 at
// eight weeks.
constexpr double WEEKLY_PENALTY = 0.1;
// A clamped rating in [0.4, 0.6] goes to the judge when one is set.
constexpr double BAND_LOW = 0.4;
constexpr double BAND_HIGH = 0.6;

TimePoint created_at_utc(const StoredMemoryRecord& memory) {
  return parse_iso8601_utc(memory.created_at);
}

// The negated tests also catch NaN: it fails the first test, becomes 1.0 and stays there.
double clamp_unit(double s) {
  if (!(s < 1.0)) s = 1.0;
  if (!(s > 0.0)) s = 0.0;
  return s;
}

}  // namespace

double base_score(std::string_view memory_type) {
  for (const auto& entry : BASE_SCORES)
    if (entry.memory_type == memory_type) return entry.score;
  return DEFAULT_BASE_SCORE;
}

double calculate_recency_score(const StoredMemoryRecord& memory, TimePoint now) {
  const TimePoint created = created_at_utc(memory);
  const int64_t micros = std::chrono::duration_cast<microseconds>(now - created).count();
  double age_days = static_cast<double>(micros) / 1e6 / 86400.0;
  if (!(age_days > 0.0)) age_days = 0.0;
  // A 15-day-old memory scores 1 - 15/30 = 0.5; at 45 days the result is negative and the next
  // line makes it 0.
  double recency = 1.0 - age_days / static_cast<double>(RECENCY_WINDOW_DAYS);
  if (!(recency > 0.0)) recency = 0.0;
  return recency;
}

double calculate_composite_score(const StoredMemoryRecord& memory, double similarity, TimePoint now) {
  const double recency = calculate_recency_score(memory, now);
  const double type_score = base_score(memory.memory_type);
  const double a = 0.5 * similarity;
  const double b = 0.25 * memory.importance;
  const double c = 0.1 * type_score;
  const double d = 0.15 * recency;
  // Similarity 0.8, importance 0.6, a decision and 15 days of age give 0.4 + 0.15 + 0.08 + 0.075 =
  // 0.705.
  return ((a + b) + c) + d;
}

MemorySalienceScorer::MemorySalienceScorer(Options options)
    : llm_score(std::move(options.llm_score)),
      now(options.now ? std::move(options.now) : NowFn([] { return now_utc(); })) {}

int64_t MemorySalienceScorer::memory_age_weeks(const StoredMemoryRecord& memory) const {
  const TimePoint created = created_at_utc(memory);
  const auto elapsed = now() - created;
  const int64_t days = std::chrono::floor<std::chrono::days>(elapsed).count();
  // Floor division: a creation time in the future gives a negative week, which counts as 0.
  int64_t weeks = days / 7;
  if (days % 7 != 0 && days < 0) --weeks;
  return weeks > 0 ? weeks : 0;
}

double MemorySalienceScorer::score(const StoredMemoryRecord& memory, int64_t referenced_by_agents) const {
  double s = base_score(memory.memory_type);
  // The default of 1 agent earns no bonus; two or more do.
  if (referenced_by_agents > 1) s = s + REFERENCE_BONUS;
  if (memory.access_count >= ACCESS_BONUS_COUNT) s = s + ACCESS_BONUS;
  const double penalty = WEEKLY_PENALTY * static_cast<double>(memory_age_weeks(memory));
  s = s - penalty;
  s = clamp_unit(s);
  // The judge's rating replaces the computed one and is clamped again.
  if (s >= BAND_LOW && s <= BAND_HIGH && llm_score) return clamp_unit(llm_score(memory.content));
  return s;
}

}  // namespace mnemix

/*
 * Pins the scorer's numbers exactly: the base-score table and its fallback, recency falling
 * linearly to zero over thirty days, the composite of similarity, importance, type and recency,
 * and the salience scorer's weekly decay, bonuses and optional judge. Every case scores against
 * the fixed SCORED_AT, either passed in or through the scorer's injected clock, so results never
 * depend on the wall clock. Most comparisons are EXPECT_EQ on doubles, so the order of
 * floating-point operations in the scorer is part of what is tested.
 */
#include "services/scorer/scorer.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mnemix {
namespace {

using namespace std::chrono;

const TimePoint SCORED_AT = parse_iso8601_utc("2025-06-15T12:00:00+00:00");

// Only created_at, memory_type and importance vary between cases; content "text" is what the judge
// is shown.
StoredMemoryRecord memory_at(TimePoint created, std::string type = "fact", double importance = 0.5) {
  StoredMemoryRecord m;
  m.id = "m";
  m.memory_type = std::move(type);
  m.importance = importance;
  m.created_at = format_iso8601(created, IsoSuffix::Z);
  m.content = "text";
  return m;
}

// The table order is checked as well as the values, and any name not in the table, including a
// different case or an empty string, scores 0.3.
TEST(BaseScores, TableOrderAndDefault) {
  const std::vector<std::pair<std::string, double>> expected{
      {"decision", 0.8},   {"error", 0.7},   {"pattern", 0.7}, {"entity", 0.4},
      {"preference", 0.5}, {"context", 0.3}, {"fact", 0.3}};
  ASSERT_EQ(BASE_SCORES.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(BASE_SCORES[i].memory_type, expected[i].first);
    EXPECT_EQ(BASE_SCORES[i].score, expected[i].second);
    EXPECT_EQ(base_score(expected[i].first), expected[i].second);
  }
  EXPECT_EQ(base_score("Decision"), 0.3);  // the lookup keeps case
  EXPECT_EQ(base_score("insight"), 0.3);
  EXPECT_EQ(base_score(""), 0.3);
}

// The score is one minus the age in days over 30, clamped to [0, 1]: 6 days gives 1 - 6/30 = 0.8,
// 365 days gives 0, and a creation time in the future gives 1.
TEST(RecencyScore, FallsLinearlyOverThirtyDays) {
  struct Case {
    const char* name;
    TimePoint created;
    double expected;
  };
  const std::vector<Case> cases{
      {"created now", SCORED_AT, 1.0},
      {"15 days old", SCORED_AT - days(15), 0.5},
      {"30 days old", SCORED_AT - days(30), 0.0},
      {"a year old", SCORED_AT - days(365), 0.0},
      {"one second in the future", SCORED_AT + seconds(1), 1.0},
      {"6 days old", SCORED_AT - days(6), 0.8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(calculate_recency_score(memory_at(c.created), SCORED_AT), c.expected) << c.name;
}

// A naive time counts as UTC, so all four strings are the same instant, five days before now,
// which gives 1 - 5/30.
TEST(RecencyScore, OffsetsAndNaiveTimesMeanTheSameInstant) {
  const TimePoint now = parse_iso8601_utc("2025-06-20T10:00:00Z");
  StoredMemoryRecord m = memory_at(SCORED_AT);
  std::vector<double> scores;
  for (const char* created : {"2025-06-15T10:00:00", "2025-06-15T10:00:00Z", "2025-06-15T10:00:00+00:00",
                              "2025-06-15T12:00:00+02:00"}) {
    m.created_at = created;
    scores.push_back(calculate_recency_score(m, now));
  }
  for (double s : scores) EXPECT_EQ(s, scores[0]);
  EXPECT_EQ(scores[0], 1.0 - (5.0 / 30.0));
}

// The composite score calls the recency parser, so it throws the same error.
TEST(RecencyScore, UnparsableCreationTimeFails) {
  StoredMemoryRecord m = memory_at(SCORED_AT);
  m.created_at = "yesterday";
  EXPECT_THROW(calculate_recency_score(m, SCORED_AT), InvalidTimeError);
  EXPECT_THROW(calculate_composite_score(m, 0.5, SCORED_AT), InvalidTimeError);
}

TEST(CompositeScore, WeightsAndGroupingGiveExactDoubles) {
  struct Case {
    const char* name;
    double similarity;
    double importance;
    const char* type;
    TimePoint created;  // recency 1.0 at SCORED_AT, 0.5 at 15 days
    double expected;
  };
  const std::vector<Case> cases{
      {"best case", 1.0, 1.0, "decision", SCORED_AT, 0.9800000000000001},
      {"fact at half recency", 0.8, 0.5, "fact", SCORED_AT - days(15), 0.63},
      {"negative similarity is not clamped", -0.2, 0.5, "error", SCORED_AT, 0.245},
      {"unknown type counts like fact", 0.8, 0.5, "insight", SCORED_AT - days(15), 0.63},
      {"context like fact", 0.8, 0.5, "context", SCORED_AT - days(15), 0.63},
      {"nothing but type", 0.0, 0.0, "entity", SCORED_AT - days(40), 0.04000000000000001},
  };
  for (const auto& c : cases)
    EXPECT_EQ(calculate_composite_score(memory_at(c.created, c.type, c.importance), c.similarity, SCORED_AT),
              c.expected)
        << c.name;
}

class SalienceTest : public ::testing::Test {
 protected:
  // An empty judge means none: scores in the middle band come back as computed. The clock always
  // returns SCORED_AT.
  MemorySalienceScorer scorer_with(MemorySalienceScorer::JudgeFn judge = {}) {
    return MemorySalienceScorer({.llm_score = std::move(judge), .now = [] { return SCORED_AT; }});
  }
  // age is subtracted from SCORED_AT, so a negative age puts the creation time in the future.
  StoredMemoryRecord aged(const char* type, microseconds age, int64_t access_count = 0) {
    StoredMemoryRecord m = memory_at(SCORED_AT - age, type);
    m.access_count = access_count;
    return m;
  }
};

// Salience is the base score plus 0.1 for an access count of at least 10 and 0.1 for at least two
// agents, minus 0.1 per whole week of age, clamped to [0, 1]. A fresh decision with both bonuses
// gives 0.8 + 0.1 + 0.1 = 1.0, and eight weeks take a decision to exactly 0.
TEST_F(SalienceTest, RatingWithoutJudge) {
  struct Case {
    const char* name;
    const char* type;
    microseconds age;
    int64_t access_count;
    int64_t agents;
    double expected;
  };
  const std::vector<Case> cases{
      {"fresh decision with both bonuses", "decision", microseconds(0), 10, 2, 1.0},
      {"access count 9 gives no bonus", "fact", microseconds(0), 9, 1, 0.3},
      {"access count 10 gives the bonus", "fact", microseconds(0), 10, 1, 0.4},
      {"one agent gives no bonus", "context", microseconds(0), 0, 1, 0.3},
      {"two agents give the bonus", "context", microseconds(0), 0, 2, 0.4},
      {"6 days 23 hours: no penalty", "decision", days(6) + hours(23), 0, 1, 0.8},
      {"7 days: one week", "decision", days(7), 0, 1, 0.8 - 0.1},
      {"13 days: one week", "decision", days(13), 0, 1, 0.8 - 0.1},
      {"14 days: two weeks", "decision", days(14), 0, 1, 0.6000000000000001},
      {"future creation: no penalty", "decision", -hours(1), 0, 1, 0.8},
      {"seven weeks", "decision", days(49), 0, 1, 0.8 - 0.1 * 7},
      {"eight weeks is exactly zero", "decision", days(56), 0, 1, 0.0},
      {"nine weeks clamps to zero", "decision", days(63), 0, 1, 0.0},
      {"unknown type starts from 0.3", "insight", microseconds(0), 0, 1, 0.3},
      {"band value returned as computed", "preference", microseconds(0), 0, 1, 0.5},
  };
  const auto scorer = scorer_with();
  for (const auto& c : cases)
    EXPECT_EQ(scorer.score(aged(c.type, c.age, c.access_count), c.agents), c.expected) << c.name;
  // Seven weekly subtractions from 0.8 do not land exactly on 0.1, hence the tolerance.
  EXPECT_NEAR(scorer.score(aged("decision", days(49))), 0.1, 1e-12);
}

// Weeks are whole weeks rounded down: 20 days is 2, and any future creation time is 0.
TEST_F(SalienceTest, AgeInWholeWeeks) {
  const auto scorer = scorer_with();
  EXPECT_EQ(scorer.memory_age_weeks(aged("fact", days(6) + hours(23))), 0);
  EXPECT_EQ(scorer.memory_age_weeks(aged("fact", days(7))), 1);
  EXPECT_EQ(scorer.memory_age_weeks(aged("fact", days(20))), 2);
  EXPECT_EQ(scorer.memory_age_weeks(aged("fact", -hours(1))), 0);
  EXPECT_EQ(scorer.memory_age_weeks(aged("fact", -days(30))), 0);
}

// The judge is asked only when the computed score lies in the band from 0.4 to 0.6: an entity at
// 0.4 and a fact lifted to 0.4 by a bonus are judged, a fact at 0.3 and an error at 0.7 are not,
// and a two-week decision at 0.6000000000000001 falls just outside it. The judge's answer then
// replaces the score.
TEST_F(SalienceTest, JudgeDecidesOnlyTheMiddleBand) {
  std::vector<std::string> asked;
  const auto scorer = scorer_with([&](const std::string& content) {
    asked.push_back(content);
    return 0.55;
  });
  struct Case {
    const char* name;
    const char* type;
    microseconds age;
    int64_t agents;
    bool judged;
  };
  const std::vector<Case> cases{
      {"fresh entity", "entity", microseconds(0), 1, true},
      {"fresh preference", "preference", microseconds(0), 1, true},
      {"fresh context", "context", microseconds(0), 1, false},
      {"fresh fact", "fact", microseconds(0), 1, false},
      {"fact lifted by a bonus", "fact", microseconds(0), 2, true},
      {"fresh error", "error", microseconds(0), 1, false},
      {"fresh pattern", "pattern", microseconds(0), 1, false},
      {"error one week old", "error", days(7), 1, true},
      {"decision two weeks old (just above the band)", "decision", days(14), 1, false},
      {"decision three weeks old", "decision", days(21), 1, true},
  };
  for (const auto& c : cases) {
    asked.clear();
    const double s = scorer.score(aged(c.type, c.age), c.agents);
    EXPECT_EQ(asked.size(), c.judged ? 1u : 0u) << c.name;
    if (c.judged) {
      EXPECT_EQ(s, 0.55) << c.name;
      EXPECT_EQ(asked[0], "text") << c.name;
    }
  }
}

// Answers outside [0, 1] are clamped, and an exception from the judge reaches the caller
// unchanged.
TEST_F(SalienceTest, JudgeAnswerIsClampedAndItsErrorsPassThrough) {
  for (auto [answer, expected] :
       std::vector<std::pair<double, double>>{{1.7, 1.0}, {-0.3, 0.0}, {0.55, 0.55}}) {
    const auto scorer = scorer_with([answer = answer](const std::string&) { return answer; });
    EXPECT_EQ(scorer.score(aged("entity", microseconds(0))), expected) << answer;
  }
  const auto failing =
      scorer_with([](const std::string&) -> double { throw std::runtime_error("judge down"); });
  EXPECT_THROW(failing.score(aged("entity", microseconds(0))), std::runtime_error);
}

TEST_F(SalienceTest, UnparsableCreationTimeFails) {
  StoredMemoryRecord m = aged("fact", microseconds(0));
  m.created_at = "not a time";
  EXPECT_THROW(scorer_with().score(m), InvalidTimeError);
}

// Without options the scorer reads the real clock, so a memory created seven days ago is one week
// old.
TEST(SalienceDefaultClock, UsesTheCurrentTime) {
  MemorySalienceScorer scorer;
  StoredMemoryRecord m = memory_at(now_utc() - days(7), "decision");
  EXPECT_EQ(scorer.memory_age_weeks(m), 1);
}

}  // namespace
}  // namespace mnemix

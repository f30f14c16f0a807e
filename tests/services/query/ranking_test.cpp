/*
 * Tests the query helpers: trimming with normalize_query, splitting with keyword_terms, and
 * ordering with rank_memories. The ranking tests build records with rec and compare only the
 * resulting id order through ids. Every time is measured against the fixed NOW, so recency never
 * depends on the clock.
 */
#include "services/query/ranking.hpp"

#include "services/scorer/scorer.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mnemix {
namespace {

using namespace std::chrono;
using Terms = std::vector<std::string>;

// Fixed reference time passed to every rank_memories call, which keeps composite scores the same
// on every run.
const TimePoint NOW = parse_iso8601_utc("2025-06-15T12:00:00Z");

// Only leading and trailing white space is removed, so the double space inside "Mixed  Case"
// survives.
TEST(NormalizeQuery, TrimsUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  fix the login error \n", "fix the login error"},
      {"   ", ""},
      {"", ""},
      {"\t\u00a0Mixed  Case\u3000\u2028", "Mixed  Case"},  // no-break, ideographic space, line separator
      {"\x1c"
       "a"
       "\x1f",
       "a"},  // separators that split() also treats as space
      {"caf\u00e9 ", "caf\u00e9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_query(in), out) << in;
}

// The expected terms show that text is lower-cased, that punctuation inside a word is dropped
// ("fox's" becomes "foxs"), and that repeats keep only their first spelling. Stop words are
// removed, and so are tokens shorter than three code points ("x2", and the "c" left from "c++").
TEST(KeywordTerms, Examples) {
  const std::vector<std::pair<std::string, Terms>> cases{
      {"The quick, brown fox's DB-migration and tests", {"quick", "brown", "foxs", "dbmigration", "tests"}},
      {"Error error ERROR", {"error"}},
      {"x2 api 404 was", {"api", "404"}},
      {"Caf\u00e9 r\u00e9sum\u00e9 na\u00efve", {"caf\u00e9", "r\u00e9sum\u00e9", "na\u00efve"}},
      {"a an to of it", {}},
      {"state-of-the-art e-mail", {"stateoftheart", "email"}},
      {"THIS That FROM were With", {}},
      {"\u00bd\u00bd\u00bd \u0663\u0664\u0665",
       {"\u00bd\u00bd\u00bd", "\u0663\u0664\u0665"}},                       // numeric types
      {"\u4e2d\u6587\u5b57 ab\u00e9", {"\u4e2d\u6587\u5b57", "ab\u00e9"}},  // three code points each
      {"   ", {}},
      {"c++ ... sql!", {"sql"}},
      {"ΣΟΦΟΣ", {"σοφος"}},  // final sigma in the lower-case mapping
  };
  for (const auto& [query, terms] : cases) EXPECT_EQ(keyword_terms(query), terms) << query;
}

// Content and tags come from the id, so a test can check that these fields are copied into the
// scored output.
StoredMemoryRecord rec(std::string id, std::string created_at, double importance = 0.5,
                       std::string type = "fact") {
  StoredMemoryRecord m;
  m.id = std::move(id);
  m.created_at = std::move(created_at);
  m.importance = importance;
  m.memory_type = std::move(type);
  m.content = "content of " + m.id;
  m.tags = {"t"};
  return m;
}

std::vector<std::string> ids(const std::vector<ScoredMemoryRecord>& scored) {
  std::vector<std::string> out;
  for (const auto& s : scored) out.push_back(s.id);
  return out;
}

// The "ghost" hit has no matching record and adds nothing. The archived record is still returned.
// "important" has no hit and so has similarity 0.0, but its higher importance still places it
// above "low".
TEST(RankMemories, OrdersByScoreAndKeepsEveryRecord) {
  const std::string t = format_iso8601(NOW, IsoSuffix::Z);
  std::vector<StoredMemoryRecord> memories{rec("low", t, 0.1), rec("hit", t, 0.1), rec("important", t, 0.9)};
  memories[0].is_archived = true;
  const std::vector<VectorHit> hits{{"hit", 0.4}, {"ghost", 0.99}, {"hit", 0.9}};
  const auto ranked = rank_memories(memories, hits, NOW);
  EXPECT_EQ(ids(ranked), (std::vector<std::string>{"hit", "important", "low"}));
  EXPECT_EQ(ranked[0].similarity, 0.9);  // the later hit of one id wins
  EXPECT_EQ(ranked[1].similarity, 0.0);
  EXPECT_TRUE(ranked[2].is_archived);
  // The score must equal a direct composite-score call that uses the similarity that was kept.
  EXPECT_EQ(ranked[0].score, calculate_composite_score(memories[1], 0.9, NOW));
  EXPECT_EQ(ranked[0].content, "content of hit");
  EXPECT_EQ(ranked[0].tags, (std::vector<std::string>{"t"}));
}

// Scores are equal here because importance matches and there are no hits. The later created_at
// text sorts first, and records with the same text keep their input order.
TEST(RankMemories, TiesBreakOnCreatedAtTextThenInputOrder) {
  // Both far older than the recency window, so created_at does not change the score.
  std::vector<StoredMemoryRecord> memories{rec("a", "2024-01-01T00:00:00Z"), rec("b", "2024-02-01T00:00:00Z"),
                                           rec("c", "2024-01-01T00:00:00Z"),
                                           rec("d", "2024-02-01T00:00:00Z")};
  EXPECT_EQ(ids(rank_memories(memories, {}, NOW)), (std::vector<std::string>{"b", "d", "a", "c"}));
}

// Hits alone yield nothing when there are no records. A created_at that cannot be parsed throws
// InvalidTimeError instead of dropping the record.
TEST(RankMemories, EmptyAndBadInput) {
  EXPECT_TRUE(rank_memories({}, {{"x", 1.0}}, NOW).empty());
  EXPECT_THROW(rank_memories({rec("a", "2025-06-01T00:00:00Z"), rec("b", "later")}, {}, NOW),
               InvalidTimeError);
}

}  // namespace
}  // namespace mnemix

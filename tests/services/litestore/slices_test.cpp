/*
 * Table-driven tests for the artifact slicers. Each case feeds a body and a line range, a
 * head/tail pair or a query, together with line, byte and token budgets, to
 * _slice_artifact_content, _slice_artifact_head_tail or _slice_artifact_search. check then
 * compares every counted field of the result with an Expect row, and requires the artifact record
 * to come back unchanged. The token estimator is tested on its own. A final sweep over many byte
 * and token budgets shows that no cut exceeds either budget.
 */
#include "services/litestore/slices/slices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mnemix::litestore {
namespace {

// A budget far above any body here, so only the budget a case sets lower can cut the slice.
constexpr int64_t BIG = 1'000'000;
// Three lines of 5, 4 and 5 bytes: "alpha\nbeta" is 10 bytes and the whole body 16, the numbers
// the Expect rows use.
const std::string BODY = "alpha\nbeta\ngamma";

// The artifact every slicer must echo back. check compares it with a fresh call, so a slicer that
// altered any of these fields fails every case.
ArtifactCreateResponse record() {
  ArtifactCreateResponse a;
  a.artifact_id = "a-1";
  a.artifact_uri = "mnemix://artifact/a-1";
  a.project_id = "p";
  return a;
}

struct Expect {
  std::string content;
  int64_t start_line, end_line, returned_line_count, byte_count, token_count;
  bool truncated;
};

// Compares all seven counted fields and the echoed artifact. The first mismatch does not stop the
// others from being reported, so one failing case lists everything that differs.
void check(const ArtifactExpansionResult& r, const Expect& e) {
  EXPECT_EQ(r.content, e.content);
  EXPECT_EQ(r.start_line, e.start_line);
  EXPECT_EQ(r.end_line, e.end_line);
  EXPECT_EQ(r.returned_line_count, e.returned_line_count);
  EXPECT_EQ(r.byte_count, e.byte_count);
  EXPECT_EQ(r.token_count, e.token_count);
  EXPECT_EQ(r.truncated, e.truncated);
  EXPECT_EQ(r.artifact, record());
}

struct LineCase {
  const char* name;
  std::string body;
  int64_t start, end, max_lines, max_bytes, max_tokens;
  Expect expect;
};

TEST(LitestoreSlices, LineRanges) {
  // A cut by max_lines pulls end_line back to the last line returned ("max lines" ends at 2). A
  // byte or token cut keeps the requested end, 3. A start past the body gives end_line = start - 1
  // and no lines. "ab€" is 5 bytes, so a 4-byte cut would split the 3-byte euro sign and keeps
  // "ab". A final line feed counts as an extra, empty line.
  const std::vector<LineCase> cases = {
      {"one line", BODY, 2, 2, BIG, BIG, BIG, {"beta", 2, 2, 1, 4, 1, false}},
      {"end beyond body", BODY, 2, 10, BIG, BIG, BIG, {"beta\ngamma", 2, 3, 2, 10, 3, false}},
      {"max lines", BODY, 1, 3, 2, BIG, BIG, {"alpha\nbeta", 1, 2, 2, 10, 3, true}},
      {"start beyond body", BODY, 5, 9, BIG, BIG, BIG, {"", 5, 4, 0, 0, 0, false}},
      {"max lines zero", BODY, 1, 3, 0, BIG, BIG, {"", 1, 0, 0, 0, 0, true}},
      {"byte cut", BODY, 1, 3, BIG, 7, BIG, {"alpha\nb", 1, 3, 2, 7, 2, true}},
      {"byte cut drops a split character", "ab\xe2\x82\xac", 1, 1, BIG, 4, BIG, {"ab", 1, 1, 1, 2, 1, true}},
      {"token cut", BODY, 1, 3, BIG, BIG, 2, {"alpha\nbe", 1, 3, 2, 8, 2, true}},
      {"token budget zero", BODY, 1, 3, BIG, BIG, 0, {"", 1, 3, 0, 0, 0, true}},
      {"carriage return stays", "a\r\nb", 1, 1, BIG, BIG, BIG, {"a\r", 1, 1, 1, 2, 1, false}},
      {"final line feed makes an empty line", "a\n", 1, 2, BIG, BIG, BIG, {"a\n", 1, 2, 2, 2, 1, false}},
      {"blank body", "", 1, 5, BIG, BIG, BIG, {"", 1, 1, 0, 0, 0, false}},
      {"end below start", BODY, 3, 2, BIG, BIG, BIG, {"", 3, 2, 0, 0, 0, false}},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since every case runs in one test.
    SCOPED_TRACE(c.name);
    check(_slice_artifact_content(record(), c.body, c.start, c.end, c.max_lines, c.max_bytes, c.max_tokens),
          c.expect);
  }
}

struct HeadTailCase {
  const char* name;
  std::string body;
  int64_t head, tail, max_lines;
  Expect expect;
};

TEST(LitestoreSlices, HeadAndTail) {
  const std::vector<HeadTailCase> cases = {
      {"head 1 tail 1", BODY, 1, 1, BIG, {"alpha\ngamma", 1, 2, 2, 11, 3, true}},
      {"meeting halves give the body once", BODY, 2, 2, BIG, {BODY, 1, 3, 3, 16, 4, false}},
      {"head only", BODY, 2, 0, BIG, {"alpha\nbeta", 1, 2, 2, 10, 3, true}},
      {"nothing asked", BODY, 0, 0, BIG, {"", 0, 0, 0, 0, 0, true}},
      {"max lines", BODY, 5, 5, 2, {"alpha\nbeta", 1, 2, 2, 10, 3, true}},
      {"blank body", "", 1, 0, BIG, {"", 0, 1, 0, 0, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Byte and token budgets stay at BIG here, so only head, tail and max_lines shape the result.
    check(_slice_artifact_head_tail(record(), c.body, c.head, c.tail, c.max_lines, BIG, BIG), c.expect);
  }
}

struct SearchCase {
  const char* name;
  std::string body;
  std::string query;
  int64_t max_lines;
  Expect expect;
};

TEST(LitestoreSlices, Search) {
  const std::vector<SearchCase> cases = {
      {"case-insensitive", BODY, "BETA", BIG, {"beta", 1, 1, 1, 4, 1, false}},
      {"max lines", BODY, "a", 2, {"alpha\nbeta", 1, 2, 2, 10, 3, true}},
      {"no match", BODY, "zzz", BIG, {"", 0, 0, 0, 0, 0, false}},
      {"empty query matches every line", "x\n", "", BIG, {"x\n", 1, 2, 2, 2, 1, false}},
      {"empty query on a blank body", "", "", BIG, {"", 0, 1, 0, 0, 0, false}},
      {"unicode lower case", "\xc3\x84rger\nok", "\xc3\xa4rg", BIG, {"\xc3\x84rger", 1, 1, 1, 6, 2, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(_slice_artifact_search(record(), c.body, c.query, c.max_lines, BIG, BIG), c.expect);
  }
}

// The estimate is the number of characters divided by four, rounded up: 4 characters give 1 token,
// 5 give 2. The four euro signs are 12 bytes but only 4 characters, so they also give 1 token.
TEST(LitestoreSlices, TokenEstimateCountsCharacters) {
  EXPECT_EQ(estimate_slice_tokens(""), 0);
  EXPECT_EQ(estimate_slice_tokens("a"), 1);
  EXPECT_EQ(estimate_slice_tokens("abcd"), 1);
  EXPECT_EQ(estimate_slice_tokens("abcde"), 2);
  EXPECT_EQ(estimate_slice_tokens("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"), 1);  // four euro signs
}

// The body mixes 2- and 3-byte characters and an empty line. Sweeping 41 byte budgets against 11
// token budgets tries cuts inside characters and lines alike, and each result must stay within
// both budgets.
TEST(LitestoreSlices, BudgetsHoldForEveryCut) {
  const std::string body = "\xc3\xa9t\xc3\xa9\nline two \xe2\x82\xac\nthird line\n\nfifth";
  for (int64_t bytes = 0; bytes <= 40; ++bytes) {
    for (int64_t tokens = 0; tokens <= 10; ++tokens) {
      auto r = _slice_artifact_content(record(), body, 1, 5, 5, bytes, tokens);
      ASSERT_LE(r.byte_count, bytes);
      ASSERT_LE(r.token_count, tokens);
      // byte_count must report the real size of the returned content, not the size before a cut.
      ASSERT_EQ(r.byte_count, static_cast<int64_t>(r.content.size()));
    }
  }
}

}  // namespace
}  // namespace mnemix::litestore

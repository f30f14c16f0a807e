// How model answers are read: the pattern answer forms with what they store, contradiction items and
// confidences. Answers are untrusted: whatever they hold, at most one memory is written.
#include <optional>

#include "common/text.hpp"
#include "fixture.hpp"

namespace mnemix::testing {
namespace {

// One model answer and what extract_patterns should do with it; when refused is set, the remaining
// fields are not checked.
struct PatternRow {
  const char* name;
  std::string answer;
  bool refused;
  std::vector<std::string> patterns;
  std::string summary;
  std::optional<std::string> content;  // the stored memory's content; none: nothing stored
};

// An execution memory is seeded so each row reaches the model; with no memories no request would
// be sent.
TEST_F(ReasoningTest, PatternAnswerForms) {
  remember({.content = "a run", .memory_type = "error", .tags = {"loomwright-execution"}});
  // An object without a summary is not refused: its whole raw text becomes the summary, and its
  // patterns are still read.
  const std::string no_summary = R"({"patterns": ["a"]})";
  // Prose, a fenced block and text led by a byte-order mark are neither parsed nor trimmed; each
  // is kept whole as the summary, with no patterns.
  const std::string prose = "  Deploys fail on Fridays.\n";
  const std::string fenced = "```json\n{\"patterns\": [], \"summary\": \"s\"}\n```";
  const std::string bom = "\xEF\xBB\xBF{\"summary\": \"s\"}";
  // A number beyond the range of a double refuses the whole answer.
  const std::string huge = R"({"patterns": [], "summary": "s", "n": 1e400})";
  // JSON nested one level past what the reader takes, and prose longer than a summary may be.
  const std::string deep = "{\"summary\": \"s\", \"x\": " + std::string(MAX_JSON_DEPTH, '[') +
                           std::string(MAX_JSON_DEPTH, ']') + "}";
  // Each piece holds a two-byte letter and the loop runs until the text has at least three times
  // the cap in bytes, so it is well over the cap in code points and cutting by code points ends
  // elsewhere than cutting by bytes.
  std::string long_prose;
  while (long_prose.size() < 3 * MAX_TEXT_SUMMARY_CODE_POINTS) long_prose += "D\u00e9ploys fail. ";
  // Stored content is "Execution patterns: " plus the summary, then a line "- " plus each pattern,
  // so the object row gives "Execution patterns: s\n- a\n- b\nc". An empty summary stores nothing
  // even when there are patterns. Null entries are dropped, but a null patterns, a null summary or
  // a non-text entry refuses.
  std::vector<PatternRow> rows = {
      {"object",
       R"({"patterns": ["a", "b\nc"], "summary": "s"})",
       false,
       {"a", "b\nc"},
       "s",
       "Execution patterns: s\n- a\n- b\nc"},
      {"no patterns", R"({"summary": " s "})", false, {}, " s ", "Execution patterns:  s "},
      {"no summary", no_summary, false, {"a"}, no_summary, "Execution patterns: " + no_summary + "\n- a"},
      {"prose", prose, false, {}, prose, "Execution patterns: " + prose},
      {"fenced", fenced, false, {}, fenced, "Execution patterns: " + fenced},
      {"byte-order mark", bom, false, {}, bom, "Execution patterns: " + bom},
      {"number too large", huge, true, {}, "", std::nullopt},
      {"nested too deep", deep, true, {}, "", std::nullopt},
      {"long prose",
       long_prose,
       false,
       {},
       std::string(cut_code_points(long_prose, MAX_TEXT_SUMMARY_CODE_POINTS)),
       "Execution patterns: " + std::string(cut_code_points(long_prose, MAX_TEXT_SUMMARY_CODE_POINTS))},
      {"empty summary", R"({"patterns": ["a"], "summary": ""})", false, {"a"}, "", std::nullopt},
      {"null entries",
       R"({"patterns": [null, "a", null], "summary": "n"})",
       false,
       {"a"},
       "n",
       "Execution patterns: n\n- a"},
      {"null patterns", R"({"patterns": null, "summary": "s"})", true, {}, "", std::nullopt},
      {"null summary", R"({"patterns": ["a"], "summary": null})", true, {}, "", std::nullopt},
      {"patterns a text", R"({"patterns": "a", "summary": "s"})", true, {}, "", std::nullopt},
      {"summary a number", R"({"patterns": [], "summary": 3})", true, {}, "", std::nullopt},
      {"entry a number", R"({"patterns": ["a", 3], "summary": "s"})", true, {}, "", std::nullopt},
      {"entry a list", R"({"patterns": [["a"]], "summary": ""})", true, {}, "", std::nullopt},
      {"array", R"(["a", "b"])", true, {}, "", std::nullopt},
      {"text", R"("just a string")", true, {}, "", std::nullopt},
      {"null", "null", true, {}, "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Counted for each row, since each accepted row with content adds one memory.
    int64_t before = memory_rows();
    // Queues this answer for the next generate request.
    standin.script_generate({row.answer});
    if (row.refused) {
      EXPECT_THROW(service().extract_patterns(), ReasoningAnswerError);
      EXPECT_EQ(memory_rows(), before) << "nothing is written before the whole answer is checked";
      continue;
    }
    PatternResult result = service().extract_patterns();
    EXPECT_EQ(result.patterns, row.patterns);
    EXPECT_EQ(result.summary, row.summary);
    // Rows with no expected content, such as the empty summary, must give no id and leave the row
    // count unchanged.
    if (!row.content) {
      EXPECT_EQ(result.memory_id, std::nullopt);
      EXPECT_EQ(memory_rows(), before);
      continue;
    }
    ASSERT_TRUE(result.memory_id);
    EXPECT_EQ(memory_rows(), before + 1);
    EXPECT_EQ(memory_store->find_memory_by_id(*result.memory_id)->content, *row.content);
  }
}

// The readers are static, so they are called without a service; message gives the refusal text, or
// "no error" when nothing was thrown.
TEST(ReasoningAnswers, RefusalsSayWhatWasWrong) {
  auto message = [](const std::string& answer, bool patterns) -> std::string {
    try {
      if (patterns)
        ReasoningService::read_pattern_answer(answer);
      else
        ReasoningService::read_contradiction_answer(answer);
    } catch (const ReasoningAnswerError& e) {
      return e.what();
    }
    return "no error";
  };
  // Patterns and items are counted from 1 in the messages, and 65 brackets is one level past the
  // 64-level cap.
  EXPECT_EQ(message("[1]", true), "The pattern answer is a list, not a JSON object");
  EXPECT_EQ(message(R"({"summary": "s", "n": -1e999})", true),
            "The pattern answer holds a number beyond the range of a double");
  EXPECT_EQ(message(std::string(65, '[') + std::string(65, ']'), true),
            "The pattern answer is nested deeper than 64 levels");
  EXPECT_EQ(message(R"({"patterns": null})", true), "The pattern answer's \"patterns\" is null, not a list");
  EXPECT_EQ(message(R"({"patterns": ["a", {}], "summary": "s"})", true),
            "Pattern 2 of the answer is an object, not a text");
  // The first item, which has no memory_ids, is skipped quietly; only the second, whose memory_ids
  // has no length, refuses.
  EXPECT_EQ(message(R"([{}, {"memory_ids": 5}])", false),
            "The \"memory_ids\" of item 2 of the contradiction answer is a number, which has no length");
  EXPECT_EQ(message(R"([{"memory_ids": ["a", "b"], "confidence": "high"}])", false),
            "The confidence \"high\" is not a number in item 1 of the contradiction answer");
}

// One contradiction answer and the items read from it, in answer order.
struct ItemRow {
  const char* name;
  std::string answer;
  bool refused;
  std::vector<ContradictionItem> items;
};

// Only a top-level array yields items. A wrapping object, prose, a byte-order mark, an
// out-of-range number or an empty answer gives no items and no refusal, unlike the pattern reader.
// A missing conflict reads as "" and a missing confidence as 0.5. Confidence is not clamped, a
// text confidence is trimmed and parsed, and false reads as 0.0.
TEST(ReasoningAnswers, ContradictionItems) {
  // Ids are kept as the raw JSON values, not turned into text, so a number or null id stays as it
  // is.
  auto ids = [](Json a, Json b) { return Json::array({std::move(a), std::move(b)}); };
  // A non-text conflict becomes its compact JSON text: 42 gives "42" and null gives "null". A
  // memory_ids whose length is not two is skipped. Any value of length two that is not an array
  // refuses: a text such as "ab", a text of two code points, or an object of two keys. A
  // memory_ids with no length at all also refuses. Repeated or reversed pairs are all kept.
  std::vector<ItemRow> rows = {
      {"one item",
       R"([{"memory_ids": ["m1", "m2"], "conflict": "port differs", "confidence": 0.9}])",
       false,
       {{ids("m1", "m2"), "port differs", 0.9}}},
      {"defaults", R"([{"memory_ids": ["m1", "m2"]}])", false, {{ids("m1", "m2"), "", 0.5}}},
      {"not clamped",
       R"([{"memory_ids": ["a", "b"], "confidence": 1.7}])",
       false,
       {{ids("a", "b"), "", 1.7}}},
      {"integer confidence",
       R"([{"memory_ids": ["a", "b"], "confidence": 1}])",
       false,
       {{ids("a", "b"), "", 1.0}}},
      {"text confidence",
       R"([{"memory_ids": ["a", "b"], "confidence": " 0.8\n"}])",
       false,
       {{ids("a", "b"), "", 0.8}}},
      {"boolean confidence",
       R"([{"memory_ids": ["a", "b"], "confidence": false}])",
       false,
       {{ids("a", "b"), "", 0.0}}},
      {"ids unchecked and unconverted",
       R"([{"memory_ids": [3, null]}, {"memory_ids": ["x", "x"]}])",
       false,
       {{ids(3, nullptr), "", 0.5}, {ids("x", "x"), "", 0.5}}},
      {"non-text conflicts",
       R"([{"memory_ids": ["a", "b"], "conflict": 42}, )"
       R"({"memory_ids": ["a", "b"], "conflict": {"x": [1, "\u00e9"]}}, )"
       R"({"memory_ids": ["a", "b"], "conflict": null}])",
       false,
       {{ids("a", "b"), "42", 0.5},
        {ids("a", "b"), R"({"x":[1,"\u00e9"]})", 0.5},
        {ids("a", "b"), "null", 0.5}}},
      {"wrong lengths skipped",
       R"([{"memory_ids": ["a", "b", "c"]}, {"memory_ids": ["a"]}, {}, "item", 7, )"
       R"({"memory_ids": "abc"}, {"memory_ids": ["a", "b"]}])",
       false,
       {{ids("a", "b"), "", 0.5}}},
      {"repeats kept",
       R"([{"memory_ids": ["a", "b"]}, {"memory_ids": ["b", "a"]}])",
       false,
       {{ids("a", "b"), "", 0.5}, {ids("b", "a"), "", 0.5}}},
      {"wrapped in an object", R"({"contradictions": [{"memory_ids": ["a", "b"]}]})", false, {}},
      {"prose", "No contradictions found.", false, {}},
      {"byte-order mark", "\xEF\xBB\xBF[{\"memory_ids\": [\"a\", \"b\"]}]", false, {}},
      {"number too large", R"([{"memory_ids": ["a", "b"], "confidence": 1e400}])", false, {}},
      {"empty", "", false, {}},
      {"ids a two-letter text", R"([{"memory_ids": "ab"}])", true, {}},
      {"ids two code points", "[{\"memory_ids\": \"\xC3\xA9x\"}]", true, {}},
      {"ids an object of two keys", R"([{"memory_ids": {"a": 1, "b": 2}}])", true, {}},
      {"ids a number", R"([{"memory_ids": 2}])", true, {}},
      {"ids null", R"([{"memory_ids": null}])", true, {}},
      {"ids true", R"([{"memory_ids": true}])", true, {}},
      {"confidence null", R"([{"memory_ids": ["a", "b"], "confidence": null}])", true, {}},
      {"confidence a list", R"([{"memory_ids": ["a", "b"], "confidence": [0.5]}])", true, {}},
  };
  // Refused rows only need the throw; every other row compares the whole item list.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.refused) {
      EXPECT_THROW(ReasoningService::read_contradiction_answer(row.answer), ReasoningAnswerError);
      continue;
    }
    EXPECT_EQ(ReasoningService::read_contradiction_answer(row.answer), row.items);
  }
}

// Texts are trimmed before parsing; a word, infinity, NaN, an out-of-range exponent or empty text
// each refuse.
TEST(ReasoningAnswers, ConfidenceTexts) {
  // The decimal grammar itself is the common parser's (tests/common/decimal_test.cpp).
  EXPECT_EQ(ReasoningService::read_confidence(Json(" 0.8\n")), 0.8);
  for (const char* text : {"high", "inf", "NaN", "1e999", ""})
    EXPECT_THROW(ReasoningService::read_confidence(Json(text)), ReasoningAnswerError) << text;
}

// The answers name an id that exists and one that does not, and ask in the conflict text for
// archiving; the reader only reports them.
TEST_F(ReasoningTest, ContradictionAnswersNeverChangeTheStores) {
  // A DEL byte in the content goes into the prompt; b is seeded only so that two memories are
  // analysed.
  auto a = remember({.content = "first \x7f claim"});
  auto b = remember({.content = "second claim"});
  int64_t rows = memory_rows();
  auto before = memory_store->list_recent_memories({.limit = 10});
  // Two answers are consumed in order. In the first, the confidence text "1.7" is read as 1.7; in
  // the second, the "NaN" confidence makes the second call throw.
  standin.script_generate({"[" + std::string(R"({"memory_ids": [")") + a.id + R"(", "no-such-id"], )" +
                               R"("conflict": "archive it", "confidence": "1.7"}])",
                           R"([{"memory_ids": ["a", "b"], "confidence": "NaN"}])"});
  ContradictionResult result = service().detect_contradictions();
  EXPECT_EQ(result.memories_analyzed, 2);
  ASSERT_EQ(result.contradictions.size(), 1u);
  EXPECT_EQ(result.contradictions[0].memory_ids, Json::array({a.id, "no-such-id"}));
  EXPECT_EQ(result.contradictions[0].confidence, 1.7);
  EXPECT_THROW(service().detect_contradictions(), ReasoningAnswerError);
  // Neither the accepted answer nor the refused one wrote a memory, changed one, or added a
  // vector.
  EXPECT_EQ(memory_rows(), rows);
  EXPECT_EQ(memory_store->list_recent_memories({.limit = 10}), before);
  EXPECT_EQ(vector_store->count_vectors(), 0);
  (void)b;
}

}  // namespace
}  // namespace mnemix::testing

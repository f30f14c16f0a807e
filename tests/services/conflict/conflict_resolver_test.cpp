/*
 * Tests ConflictResolver, which decides whether a proposed memory is distinct from, conflicts with
 * or supersedes a stored one. heuristic applies ordered rules to the two texts and their
 * similarity and returns nothing when no rule fires. resolve runs the heuristic first and calls
 * the generate function only when the heuristic returns nothing, then maps the JSON answer to a
 * decision. ScriptedModel records each call and returns a set answer or runs a set failure, so
 * tests can check both the prompt that was built and how answers are mapped. The similarity
 * threshold is read from the shared settings object on every call.
 */
#include "services/conflict/conflict_resolver.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "host/tasks.hpp"

namespace mnemix::conflict {
namespace {

struct GenerateCall {
  std::string task, prompt;
  std::optional<std::string> system_prompt, output_format;
};

// A model that answers with a fixed text (or throws) and remembers what it was asked.
struct ScriptedModel {
  // This answer is returned whenever a test does not set its own.
  std::string answer = R"({"outcome": "distinct", "reason": "model"})";
  // When set, this runs before the answer is returned, so a test can raise a chosen error from
  // inside the model call.
  std::function<void()> fail;
  std::vector<GenerateCall> calls;

  GenerateFn fn() {
    return [this](const std::string& task, const std::string& prompt,
                  const std::optional<std::string>& system, const std::optional<std::string>& format) {
      calls.push_back({task, prompt, system, format});
      if (fail) fail();
      return answer;
    };
  }
};

// Only id and content are filled, and content is what the resolver compares.
StoredMemoryRecord stored(std::string content) {
  StoredMemoryRecord r;
  r.id = "m-1";
  r.content = std::move(content);
  return r;
}

// For example, words("w", 1, 3) gives "w1 w2 w3", which builds texts with a known number of shared
// tokens.
std::string words(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (out.empty() ? "" : " ") + prefix + std::to_string(i);
  return out;
}

class ConflictResolverTest : public ::testing::Test {
 protected:
  SettingsPtr settings = std::make_shared<MnemixEngineSettings>();
  ScriptedModel model;
  // model is declared before resolver, so it already exists when fn() captures it by pointer.
  ConflictResolver resolver{{.generate_text = model.fn(), .settings = settings}};
};

struct RuleCase {
  const char* name;
  std::string existing;
  std::string proposed;
  double similarity;
  std::optional<ConflictDecision> expected;
};

TEST_F(ConflictResolverTest, RulesDecideInTheirOrder) {
  // Cases are built from the configured threshold rather than a fixed number, so they still hold
  // if the default changes.
  const double t = settings->conflict_similarity_threshold;
  const std::vector<RuleCase> cases = {
      {"below threshold", "same", "same", t - 1e-9,
       ConflictDecision{"distinct", "similarity_below_threshold"}},
      {"at threshold goes on", "Use Tabs", "use tabs", t, ConflictDecision{"distinct", "identical"}},
      {"identical after lower-casing", "Use Tabs", "use tabs", 0.99,
       ConflictDecision{"distinct", "identical"}},
      {"trailing space is not identical", "Use Tabs", "use tabs ", 0.99,
       ConflictDecision{"conflict", "high_subject_overlap"}},
      {"version update", "Clients call the API v2 endpoint.", "Switched clients to the API v3 endpoint now.",
       0.9, ConflictDecision{"supersedes", "version_update"}},
      {"explicit replacement", "Clients call the old API endpoint.",
       "Switched clients to the API v3 endpoint now.", 0.9,
       ConflictDecision{"supersedes", "explicit_replacement"}},
      {"overview holds over", "Builds run nightly.", "The overview lists hourly builds.", 0.9,
       ConflictDecision{"supersedes", "explicit_replacement"}},
      {"now alone falls through to overlap", "the build uses gradle", "the build uses gradle now", 0.9,
       ConflictDecision{"conflict", "high_subject_overlap"}},
      {"now alone with nothing else decides nothing", "the build uses gradle", "releases are fast now", 0.9,
       std::nullopt},
      {"negation in proposal", "We deploy on Fridays", "We do not deploy on Fridays", 0.9,
       ConflictDecision{"conflict", "negated_statement"}},
      {"negation in existing", "We do not deploy on Fridays", "We deploy on Fridays", 0.9,
       ConflictDecision{"conflict", "negated_statement"}},
      {"doesn't at the very start", "caching helps", "doesn't help at all", 0.9,
       ConflictDecision{"conflict", "negated_statement"}},
      {"not as first word is no negation", "deploy on fridays", "Not deploy on Fridays", 0.9,
       ConflictDecision{"conflict", "high_subject_overlap"}},
      {"not before punctuation is no negation", "alpha beta", "gamma is not.", 0.9, std::nullopt},
      {"overlap 9 of 13", words("w", 1, 9) + " xa xb", words("w", 1, 9) + " ya yb", 0.9,
       ConflictDecision{"conflict", "high_subject_overlap"}},
      {"overlap 7 of 15", words("w", 1, 7) + " xa xb xc xd", words("w", 1, 7) + " ya yb yc yd", 0.9,
       std::nullopt},
      {"overlap 11 of 20 is exactly enough", words("w", 1, 11) + " " + words("x", 1, 9), words("w", 1, 11),
       0.9, ConflictDecision{"conflict", "high_subject_overlap"}},
      {"two empty token sets", "!!!", "???", 0.9, std::nullopt},
  };
  // A case expecting nullopt asserts that no rule fired, which is the point where resolve would
  // ask the model. Rule order shows in the cases: version update wins over explicit replacement,
  // and negation wins over overlap. A similarity equal to the threshold is not below it.
  // Lower-casing does not trim. Overlap is shared tokens over all distinct tokens: 9 of 13 and 11
  // of 20 decide, 7 of 15 does not. "not" as the first word or before punctuation is no negation,
  // but "doesn't" at the start is.
  for (const auto& c : cases) {
    auto got = resolver.heuristic(c.existing, c.proposed, c.similarity);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->outcome, c.expected->outcome) << c.name;
      EXPECT_EQ(got->reason, c.expected->reason) << c.name;
    }
  }
}

TEST_F(ConflictResolverTest, UnicodeLowerCasingMakesTextsIdentical) {
  // Lower-casing also covers accented capitals outside ASCII, so these texts count as identical.
  auto got = resolver.heuristic("ÉCOLE Straße", "école straße", 0.9);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reason, "identical");
}

TEST_F(ConflictResolverTest, ThresholdIsReadAtEveryCall) {
  // At 0.5 the first call falls below the default threshold. After the threshold drops to 0.4, the
  // same call reaches the identical rule, which shows the value is not cached at construction.
  EXPECT_EQ(resolver.resolve(stored("a"), "a", 0.5).reason, "similarity_below_threshold");
  settings->conflict_similarity_threshold = 0.4;
  EXPECT_EQ(resolver.resolve(stored("a"), "a", 0.5).reason, "identical");
  EXPECT_TRUE(model.calls.empty());
}

TEST_F(ConflictResolverTest, AsksTheModelOnlyWhenNoRuleDecides) {
  // Whitespace around the model's JSON is accepted.
  model.answer = "  {\"outcome\": \"supersedes\", \"reason\": \"newer tool\"}\n";
  // No rule fires for these texts, so the model is asked even at similarity 1.0.
  auto decision = resolver.resolve(stored("Deploys use Jenkins"), "  Releases go through Buildkite  ", 1.0);
  EXPECT_EQ(decision.outcome, "supersedes");
  EXPECT_EQ(decision.reason, "newer tool");
  ASSERT_EQ(model.calls.size(), 1u);
  const auto& call = model.calls[0];
  EXPECT_EQ(call.task, TASK_CONFLICT_CHECK);
  // The proposal goes into the prompt with its own spaces, and a similarity of 1.0 is printed with
  // one decimal place.
  EXPECT_EQ(call.prompt,
            "Existing Memory: Deploys use Jenkins\n"
            "Proposed Memory:   Releases go through Buildkite  \n"
            "Similarity Score: 1.0\n");
  EXPECT_EQ(call.system_prompt, CONFLICT_SYSTEM_PROMPT);
  EXPECT_EQ(call.output_format, "json");

  resolver.resolve(stored("x"), "y", 0.9);
  // The similarity 0.9 is printed as 0.9, and very small values switch to exponent form.
  EXPECT_EQ(model.calls.back().prompt, "Existing Memory: x\nProposed Memory: y\nSimilarity Score: 0.9\n");
  // A zero threshold lets the tiny similarity get past the first rule and reach the model.
  settings->conflict_similarity_threshold = 0.0;
  resolver.resolve(stored("x"), "y", 0.00005);
  EXPECT_EQ(model.calls.back().prompt, "Existing Memory: x\nProposed Memory: y\nSimilarity Score: 5e-05\n");
}

TEST_F(ConflictResolverTest, ModelAnswersBecomeDecisions) {
  // The outcome must be exactly one of the lower-case words with no padding, otherwise the reason
  // is llm_unknown, and JSON that is not an object is also llm_unknown. Text that is not bare
  // JSON, whether fenced, prefixed or led by a byte-order mark, gives llm_unparseable. An empty or
  // false-like reason falls back to "llm"; other reasons become text, with true as "True" and
  // arrays as JSON.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {R"({"outcome": "conflict"})", "conflict", "llm"},
      {R"({"outcome": "Conflict", "reason": "x"})", "distinct", "llm_unknown"},
      {R"({"outcome": " conflict"})", "distinct", "llm_unknown"},
      {R"({"outcome": null})", "distinct", "llm_unknown"},
      {R"({"outcome": 1})", "distinct", "llm_unknown"},
      {R"({"reason": "no outcome"})", "distinct", "llm_unknown"},
      {"```json\n{\"outcome\": \"conflict\"}\n```", "distinct", "llm_unparseable"},
      {"Sure: {\"outcome\": \"conflict\"}", "distinct", "llm_unparseable"},
      {"\xEF\xBB\xBF{\"outcome\": \"conflict\"}", "distinct", "llm_unparseable"},
      {" \n{\"outcome\": \"conflict\", \"reason\": \"x\"}\r\n\t", "conflict", "x"},
      {R"(["conflict"])", "distinct", "llm_unknown"},
      {R"("conflict")", "distinct", "llm_unknown"},
      {R"({"outcome": "distinct", "reason": "different topics"})", "distinct", "different topics"},
      {R"({"outcome": "conflict", "reason": ""})", "conflict", "llm"},
      {R"({"outcome": "conflict", "reason": null})", "conflict", "llm"},
      {R"({"outcome": "conflict", "reason": false})", "conflict", "llm"},
      {R"({"outcome": "conflict", "reason": 0})", "conflict", "llm"},
      {R"({"outcome": "conflict", "reason": 0.0})", "conflict", "llm"},
      {R"({"outcome": "conflict", "reason": []})", "conflict", "llm"},
      {R"({"outcome": "conflict", "reason": {}})", "conflict", "llm"},
      {R"({"outcome": "conflict", "reason": " "})", "conflict", " "},
      {R"({"outcome": "conflict", "reason": 3})", "conflict", "3"},
      {R"({"outcome": "conflict", "reason": true})", "conflict", "True"},
      {R"({"outcome": "conflict", "reason": ["a"]})", "conflict", "[\"a\"]"},
  };
  for (const auto& [answer, outcome, reason] : cases) {
    model.answer = answer;
    auto decision = resolver.resolve(stored("alpha"), "omega", 0.9);
    EXPECT_EQ(decision.outcome, outcome) << answer;
    EXPECT_EQ(decision.reason, reason) << answer;
  }
}

TEST_F(ConflictResolverTest, AnUnavailableModelGivesDistinctAndOtherErrorsPass) {
  // Only LoomwrightClientError becomes distinct with llm_unavailable; any other exception from the
  // model leaves resolve.
  model.fail = [] { throw LoomwrightClientError("Loomwright is not running"); };
  auto decision = resolver.resolve(stored("alpha"), "omega", 0.9);
  EXPECT_EQ(decision.outcome, "distinct");
  EXPECT_EQ(decision.reason, "llm_unavailable");
  model.fail = [] { throw std::runtime_error("boom"); };
  EXPECT_THROW(resolver.resolve(stored("alpha"), "omega", 0.9), std::runtime_error);
}

TEST(ConflictResolver, SystemPromptAndConstruction) {
  EXPECT_EQ(CONFLICT_SYSTEM_PROMPT.rfind("You resolve conflicts between an existing engineering memory", 0),
            0u);
  // 16 newlines means the prompt has 17 lines.
  EXPECT_EQ(std::count(CONFLICT_SYSTEM_PROMPT.begin(), CONFLICT_SYSTEM_PROMPT.end(), '\n'), 16);
  EXPECT_TRUE(CONFLICT_SYSTEM_PROMPT.ends_with(
      "Output: {\"outcome\": \"conflict\", \"reason\": \"contradicting port numbers\"}"));
  // A missing generate_text makes construction throw, while null settings are replaced with a
  // default object.
  EXPECT_THROW(ConflictResolver({}), std::invalid_argument);
  ConflictResolver r({.generate_text = [](auto&&...) { return std::string(); }, .settings = nullptr});
  EXPECT_NE(r.settings, nullptr);
}

}  // namespace
}  // namespace mnemix::conflict

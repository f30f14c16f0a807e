// The audit's shared text measures, the rule detectors against a fixed clock, and the prompts' fixed parts.
#include "common/text.hpp"
#include "fixture.hpp"

namespace mnemix::testing {
namespace {

using namespace audit;

// Builds one record per requested length, with ids m0, m1, … in order and content of that many 'x'
// characters, so a profile can be driven by lengths alone.
std::vector<StoredMemoryRecord> of_lengths(std::vector<size_t> lengths) {
  std::vector<StoredMemoryRecord> out;
  for (size_t i = 0; i < lengths.size(); ++i)
    out.push_back(record("m" + std::to_string(i), std::string(lengths[i], 'x')));
  return out;
}

// The profile fields are pinned in order: the count, the median length, a third field equal to the
// shortest length in every case here, the long-entry threshold, and a last field that is 5
// throughout; the threshold is the larger of 700 and two and a half times the median.
TEST(AuditText, CorpusProfile) {
  // An empty corpus gives zero counts and lengths, yet the threshold still sits at its 700 floor.
  EXPECT_EQ(CorpusAuditProfile::from_memories({}), (CorpusAuditProfile{0, 0, 0, 700, 5}));
  // Surrounding blanks and the line feed are not counted, so the length is 3; 2.5 × 3 is far under
  // the floor, so 700 stays.
  EXPECT_EQ(CorpusAuditProfile::from_memories({record("a", "  abc \n")}),
            (CorpusAuditProfile{1, 3, 3, 700, 5}));
  // With two entries the median is the upper one, 900, and the threshold is 2.5 × 900 = 2250.
  EXPECT_EQ(CorpusAuditProfile::from_memories(of_lengths({100, 900})),
            (CorpusAuditProfile{2, 900, 100, 2250, 5}));
  // Ten entries of 400 and one of 2000: the sixth of the sorted eleven is 400, so the outlier does
  // not move the median and the threshold is 2.5 × 400 = 1000.
  std::vector<size_t> eleven(10, 400);
  eleven.push_back(2000);
  EXPECT_EQ(CorpusAuditProfile::from_memories(of_lengths(eleven)),
            (CorpusAuditProfile{11, 400, 400, 1000, 5}));
  // Lengths count code points: 300 two-byte letters are 300 long.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(CorpusAuditProfile::from_memories({record("w", wide)}).median_length, 300);
}

// Reply ids are matched against the known records by exact id or by position; positions are
// one-based unless the list holds a zero, in which case the whole list is read as zero-based,
// which is why [0, 2] and [1, 3] give the same ids.
TEST(AuditText, NormalizeMemoryIds) {
  std::vector<StoredMemoryRecord> known = {record("m1"), record("m2"), record("m3")};
  struct Row {
    const char* raw;
    std::vector<std::string> ids;
  };
  // Digit strings count as positions once trimmed, but an id with a blank is not trimmed and
  // misses; repeats are dropped keeping first-seen order, as ["m2", 1, "m2"] gives m2 then m1.
  for (const Row& row :
       {Row{"[1, 3]", {"m1", "m3"}}, Row{"[0, 2]", {"m1", "m3"}}, Row{R"(["2", " 3 "])", {"m2", "m3"}},
        Row{R"([1, "0"])", {"m2", "m1"}}, Row{R"(["m2", 1, "m2"])", {"m2", "m1"}}, Row{"[4]", {}},
        Row{R"([-1, 1.0, true, null, " m2", [1], {"id": "m1"}])", {}}, Row{R"("1, 2")", {}},
        Row{"[99999999999999999999999]", {}}}) {
    // Out-of-range, negative, fractional, boolean, null, nested and object entries are skipped, as
    // are a reply that is not an array and an integer too large to hold.
    EXPECT_EQ(normalize_memory_ids(parse_json(row.raw), known), row.ids) << row.raw;
  }
  // With no known records nothing can match, by position or by id.
  EXPECT_TRUE(normalize_memory_ids(parse_json("[1, \"m1\"]"), {}).empty());
}

// Tokens are lowercased; two-letter words and the words use, the and for are dropped, while
// digits, inner underscores and a trailing hyphen stay part of a token.
TEST(AuditText, TokensOverlapAndOpposingPreferences) {
  EXPECT_EQ(content_tokens("Use the Postgres adapter for x86_64 builds"),
            (TokenSet{"postgres", "adapter", "x86_64", "builds"}));
  EXPECT_EQ(content_tokens("go js ab-"), (TokenSet{"ab-"}));
  // A leading underscore is stripped, leaving private.
  EXPECT_EQ(content_tokens("_private"), (TokenSet{"private"}));
  EXPECT_EQ(content_tokens("e.g. ok"), TokenSet{});
  EXPECT_EQ(content_tokens("bad \xFF byte"), (TokenSet{"bad", "byte"}))
      << "invalid UTF-8 does not stop the scan";

  // The overlap is the shared count over the smaller set's size: {b, c} shared, over three, gives
  // 2/3.
  EXPECT_DOUBLE_EQ(overlap_coefficient({"a", "b", "c"}, {"b", "c", "d", "e"}), 2.0 / 3.0);
  // An empty side gives 0 rather than dividing by zero.
  EXPECT_EQ(overlap_coefficient({"a"}, {}), 0.0);
  // A set wholly inside the other scores 1 however large the other is.
  EXPECT_EQ(overlap_coefficient({"a", "b"}, {"a"}), 1.0);

  // A conflict needs one text choosing a term over a second and the other choosing the second over
  // the first, matched regardless of case; the same choice twice is no conflict.
  EXPECT_TRUE(looks_conflicting("use tabs not spaces", "Prefer spaces over tabs"));
  EXPECT_FALSE(looks_conflicting("use tabs not spaces", "use tabs not spaces"));
  EXPECT_FALSE(looks_conflicting("Use pnpm, not npm.", "Prefer npm over pnpm."))
      << "the periods stay in the terms";
  EXPECT_FALSE(looks_conflicting("use tabs\nnot spaces", "prefer spaces over tabs"))
      << "no line feed between";
  // Yarn instead of npm reads as yarn over npm, which opposes npm over yarn.
  EXPECT_TRUE(looks_conflicting("We switched to yarn instead of npm", "prefer npm over yarn"));
}

// Edges join records into connected groups listing members in first-seen order; a group's mean
// similarity is the mean of its edges, e.g. (0.9 + 0.8) / 2 = 0.85 for A–B and B–C.
TEST(AuditText, CollapseRedundancyEdges) {
  auto A = record("A"), B = record("B"), C = record("C"), D = record("D");
  auto ids = [](const RedundancyCluster& c) {
    std::vector<std::string> out;
    for (const auto& m : c.members) out.push_back(m.id);
    return out;
  };
  auto one = collapse_redundancy_edges({{A, B, 0.9}, {B, C, 0.8}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(ids(one[0]), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_DOUBLE_EQ(one[0].mean_similarity, 0.85);
  auto two = collapse_redundancy_edges({{A, B, 0.9}, {C, D, 0.8}});
  ASSERT_EQ(two.size(), 2u);
  // Groups come out in the order their first edge appears, so C and D are second.
  EXPECT_EQ(ids(two[1]), (std::vector<std::string>{"C", "D"}));
  // A later edge bridging two groups merges them, and the mean then covers all three edges.
  auto joined = collapse_redundancy_edges({{A, B, 0.9}, {C, D, 0.8}, {B, C, 0.86}});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(ids(joined[0]), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_DOUBLE_EQ(joined[0].mean_similarity, (0.9 + 0.8 + 0.86) / 3);
  // An edge from a record to itself forms no group.
  EXPECT_TRUE(collapse_redundancy_edges({{A, A, 0.9}}).empty());
  // A repeated edge yields one group, not two; its mean stays 0.9.
  auto twice = collapse_redundancy_edges({{A, B, 0.9}, {A, B, 0.9}});
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_DOUBLE_EQ(twice[0].mean_similarity, 0.9);
  EXPECT_TRUE(collapse_redundancy_edges({}).empty());
}

// A reply is read as its fenced block, whose language tag is matched regardless of case, or as the
// single JSON value inside surrounding prose; duplicate keys keep the last value.
TEST(AuditText, ParseReplyJson) {
  struct Row {
    std::string reply;
    std::optional<std::string> value;  // none: a syntax error
  };
  for (const Row& row :
       {Row{"```json\n[1, 2]\n```", "[1,2]"}, Row{"Here you go: [1, 2] thanks", "[1,2]"}, Row{"42", "42"},
        Row{"  {\"a\": 1, \"a\": 2} ", R"({"a":2})"}, Row{"```JSON\n{\"a\": 1}\n```", R"({"a":1})"},
        Row{"no json here", std::nullopt}, Row{"", std::nullopt}, Row{" \n ", std::nullopt},
        Row{"{\"a\": 1} and {\"b\": 2}", std::nullopt}, Row{"see [below] {\"a\": 1}", std::nullopt},
        Row{"[1e400]", std::nullopt}, Row{"sure: {\"n\": 1e400}", std::nullopt}}) {
    if (row.value) {
      // Compact dumps are compared, so spacing in the reply does not matter.
      EXPECT_EQ(dump_json_compact(parse_reply_json(row.reply)), *row.value) << row.reply;
    } else {
      // Empty or blank replies, prose without JSON, two values, a bracketed non-JSON span before
      // the object, and numbers beyond a double's range all raise the parse error.
      EXPECT_THROW(parse_reply_json(row.reply), Json::parse_error) << row.reply;
    }
  }
}

// Staleness reports the time-sensitive term and, past an age limit, the age in whole days, joined
// by '; '; age alone raises no finding, as the plain 90-day fact shows.
TEST(AuditRules, StalenessAgainstAFixedClock) {
  AuditOptions options;
  options.now = [] { return NOW; };
  // Stores and client are default-built; these rows call only detect_staleness.
  auto store = std::make_shared<SqliteMemoryStore>();
  auto vectors = std::make_shared<SqliteVectorStore>();
  auto model = std::make_shared<LoomwrightClient>();
  AuditService s(store, vectors, model, options);
  auto at = [](std::chrono::hours back) { return format_iso8601(NOW - back, IsoSuffix::PlusZero); };
  auto mem = [](std::string content, std::string created) {
    StoredMemoryRecord r = record("id", std::move(content));
    r.created_at = std::move(created);
    return r;
  };
  using std::chrono::hours;
  struct Row {
    StoredMemoryRecord memory;
    std::optional<std::string> reason;
  };
  // The age limit lies between 30 and 45 days: 45 days and one hour reports 45, while 10 and 30
  // days add nothing. Terms match as whole words, so pendingly is ignored, and only PR #12 is
  // quoted though an as-of phrase follows.
  std::vector<Row> rows = {
      {mem("Plain durable fact", at(hours(90 * 24))), std::nullopt},
      {mem("Currently refactoring the parser", at(hours(45 * 24 + 1))),
       "Contains time-sensitive language: 'Currently'; Memory is 45 days old"},
      {mem("Currently refactoring the parser", at(hours(10 * 24))),
       "Contains time-sensitive language: 'Currently'"},
      {mem("fix the todo list", at(hours(1))), "Contains time-sensitive language: 'todo'"},
      {mem("see PR #12 and as of 2024-05-01", at(hours(1))), "Contains time-sensitive language: 'PR #12'"},
      {mem("pendingly done", at(hours(1))), std::nullopt},
      {mem("pending review", at(hours(30 * 24))), "Contains time-sensitive language: 'pending'"},
      {mem("pending review", "2026-04-01T12:00:00Z"),
       "Contains time-sensitive language: 'pending'; Memory is 61 days old"},
      {mem("pending review", "2026-04-01T12:00:00"),
       "Contains time-sensitive language: 'pending'; Memory is 61 days old"},
      {mem("pending review", "not a time"), "Contains time-sensitive language: 'pending'"},
  };
  // A time without a zone reads like one ending in Z, both 61 days, and an unreadable time drops
  // the age part but keeps the term.
  for (const auto& row : rows) {
    auto found = s.detect_staleness({row.memory});
    if (!row.reason) {
      EXPECT_TRUE(found.empty()) << row.memory.content;
    } else {
      ASSERT_EQ(found.size(), 1u) << row.memory.content;
      EXPECT_EQ(found[0].second, *row.reason);
    }
  }
}

TEST(AuditRules, TagBloatHygieneAndSize) {
  // Gives n records identical tags and importance, so one call sets a tag's count and average
  // importance exactly.
  auto tagged = [](size_t n, std::vector<std::string> tags, double importance) {
    std::vector<StoredMemoryRecord> out;
    for (size_t i = 0; i < n; ++i) {
      auto r = record("t" + std::to_string(i), "x");
      r.tags = tags;
      r.importance = importance;
      out.push_back(r);
    }
    return out;
  };
  // Fifty entries is at the limit and raises nothing; the 51st makes TB1.
  EXPECT_TRUE(AuditService::detect_tag_bloat(tagged(50, {"agent-stack"}, 0.3)).empty());
  auto tb1 = AuditService::detect_tag_bloat(tagged(51, {"agent-stack"}, 0.3));
  ASSERT_EQ(tb1.size(), 1u);
  // The whole finding is pinned, including an empty memory_ids list and a confidence of 1.0.
  EXPECT_EQ(tb1[0].to_json(),
            parse_json(R"({"id": "TB1", "category": "tag_bloat", "severity": "medium", "confidence": 1.0,
              "memory_ids": [], "finding": "agent-stack corpus has 51 entries (avg importance 0.30) \u2014 run POST /memories/prune/auto to clean up",
              "suggested_fix": "Run POST /api/v1/memories/prune/auto to archive low-importance agent-stack memories."})"));
  // Sixty entries averaging 0.55 raise nothing, while 51 averaging 0.30 or 0.40 do, so a high
  // enough average importance silences the rule.
  EXPECT_TRUE(AuditService::detect_tag_bloat(tagged(60, {"agent-stack"}, 0.55)).empty());
  // Each record lists the tag twice and both copies count: 51 records give 102 entries.
  auto tb4 = AuditService::detect_tag_bloat(tagged(51, {"session-summary", "session-summary"}, 0.4));
  ASSERT_EQ(tb4.size(), 1u);
  EXPECT_EQ(tb4[0].id, "TB4");
  EXPECT_EQ(tb4[0].finding,
            "Tag 'session-summary' has 102 entries (avg importance 0.40) "
            "\xE2\x80\x94 agent-stack sub-tag bloat detected");

  CorpusAuditProfile profile{1, 0, 0, 700, 5};
  auto hygiene = [&](std::string content, std::string type) {
    auto found = AuditService::detect_hygiene_improvements({record("h", std::move(content), std::move(type))},
                                                           profile);
    return found.empty() ? std::string() : found[0].finding;
  };
  // Length is flagged only above the 700 threshold: 700 passes, 701 fails.
  EXPECT_EQ(hygiene(std::string(700, 'a'), "fact"), "");
  EXPECT_EQ(hygiene(std::string(701, 'a'), "fact"),
            "Memory hygiene issue: entry is unusually long for this corpus.");
  // Lines starting with - or *, indented or not, count as bullets; five are flagged and four are
  // not.
  EXPECT_EQ(hygiene("- a\n- b\n* c\n  - d\n- e", "fact"), "Memory hygiene issue: contains 5 bullet points.");
  EXPECT_EQ(hygiene("- a\n- b\n* c\n- d", "fact"), "");
  // Leading blanks are skipped before the Preference: label, which matters only when the type is
  // not preference.
  EXPECT_EQ(hygiene("  Preference: tabs over spaces", "preference"), "");
  EXPECT_EQ(hygiene("  Preference: tabs over spaces", "fact"),
            "Memory hygiene issue: looks like a preference but is typed differently.");
  EXPECT_EQ(hygiene("TODO: migrate the cache", "decision"),
            "Memory hygiene issue: looks like a task/backlog item but is typed as durable guidance.");
  EXPECT_EQ(hygiene("TODO: migrate the cache", "context"), "");
  EXPECT_EQ(hygiene("rule: a. note: b. why: c. command: d.", "fact"),
            "Memory hygiene issue: mixes several instruction sections.");
  // Several issues in one entry join into one finding, separated by commas.
  EXPECT_EQ(hygiene(std::string(800, 'a') + "\n- 1\n- 2\n- 3\n- 4\n- 5\n- 6\n- 7", "fact"),
            "Memory hygiene issue: entry is unusually long for this corpus, contains 7 bullet points.");

  // Size uses one and a half times the threshold: 1050 = 1.5 × 700 passes, 1051 fails, and the
  // message names 700.
  EXPECT_TRUE(AuditService::detect_size_issues({record("s", std::string(1050, 'a'))}, profile).empty());
  auto big = AuditService::detect_size_issues({record("s", std::string(1051, 'a'))}, profile);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].finding, "Memory is very large (1051 chars, threshold 700).");
  EXPECT_TRUE(AuditService::detect_tag_bloat({}).empty());
}

TEST(AuditPrompts, FixedPartsAndLines) {
  auto fixed = [](const std::string& prompt) { return code_point_count(prompt); };
  // With empty inputs each prompt is only its fixed text, so these code-point counts change
  // whenever the wording does.
  EXPECT_EQ(fixed(AuditService::config_prompt({}, {})), 306u);
  EXPECT_EQ(fixed(AuditService::skill_memories_prompt(SkillEntry{"", ""}, {})), 384u);
  EXPECT_EQ(fixed(AuditService::skill_config_prompt(SkillEntry{"", ""}, {})), 288u);

  auto m = record("id-1", std::string(300, 'c'), "preference");
  m.tags = {"a", "b", "c", "d", "e", "f", "g", "h"};
  std::string gaps = AuditService::gaps_prompt({m});
  // The gaps prompt keeps six tags and the first 260 characters of content.
  EXPECT_TRUE(gaps.ends_with("Memories:\n1. id=id-1 [preference] tags=a,b,c,d,e,f " + std::string(260, 'c')))
      << gaps;
  std::string escalation = AuditService::escalation_prompt({m, record("id-2", "short")});
  // The escalation prompt keeps four tags and 220 characters, numbers lines from 1, and leaves
  // tags= empty for an untagged fact.
  EXPECT_TRUE(escalation.ends_with("\n\nMemories:\n1. id=id-1 [preference] tags=a,b,c,d " +
                                   std::string(220, 'c') + "\n2. id=id-2 [fact] tags= short"))
      << escalation;
  EXPECT_NE(escalation.find("ALL projects \xE2\x80\x94 not just this one"), std::string::npos);
  // Contents go in verbatim, inner line feed included, with --- between the two.
  EXPECT_EQ(
      AuditService::merge_prompt({record("a", "one"), record("b", "two\nlines")}),
      "You are consolidating two similar memory entries into one. Produce a single concise memory that "
      "captures all distinct information from both. Do not include meta-commentary, just the consolidated "
      "memory content.\n\nMemory 1:\none\n\n---\n\nMemory 2:\ntwo\nlines");
}

}  // namespace
}  // namespace mnemix::testing

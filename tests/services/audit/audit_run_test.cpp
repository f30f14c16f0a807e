// Audit runs: the budget, the scope, suppressions, identifiers, the stored row, and the pair search.
#include <chrono>
#include <thread>

#include "fixture.hpp"

namespace mnemix::testing {
namespace {

using namespace std::chrono_literals;

// Calls generate_json once and returns the exception's message when it throws, or "answered" when
// it returns. Tests can then tell a refused budget from a disabled model by comparing text alone.
std::string budget_error(AuditService& s) {
  try {
    s.generate_json("Analyze this set of memory entries for:\nMemories:\n");
  } catch (const std::exception& e) {
    return e.what();
  }
  return "answered";
}

// The budget and the time limit concern only the model client: one pair of stores is enough.
class ModelBudgetTest : public AuditTest {};

TEST_P(ModelBudgetTest, BudgetCountsRequestsAndSwitchesTheModelOffAfterAFailure) {
  // A limit of zero refuses the very first call.
  AuditService none = service({.llm_call_limit = 0});
  EXPECT_EQ(budget_error(none), "audit llm budget exhausted");
  // A negative limit is read back as zero, so it refuses calls just as a limit of zero does.
  EXPECT_EQ(service({.llm_call_limit = -3}).llm_call_limit(), 0);
  EXPECT_EQ(generate_requests(), 0u);

  AuditService s = service();
  // The default budget lets exactly twelve calls through, and the thirteenth is refused below.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(budget_error(s), "answered") << i;
  EXPECT_EQ(budget_error(s), "audit llm budget exhausted");
  EXPECT_EQ(generate_requests(), 12u) << "the thirteenth call sends nothing";

  AuditService failing = service();
  // The scripted non-JSON answer makes this service's first call fail. The next call is then
  // refused with the disabled message instead of being sent.
  standin.script_generate({"not json at all"});
  EXPECT_NE(budget_error(failing), "answered");
  EXPECT_EQ(budget_error(failing), "audit llm disabled for this run");
  // Only the one failed request was counted against the budget, not the refused one after it.
  EXPECT_EQ(failing.llm_calls_used(), 1);
  // A later run on the same object asks nothing either.
  remember({.content = "short one"});
  // The request count is taken after the memory is stored, so any rise would come from the run
  // alone.
  size_t before = generate_requests();
  failing.run({.scope = "project", .project_id = PROJECT_A});
  EXPECT_EQ(generate_requests(), before);

  // Both a zero and a NaN timeout are read back as 0.1 seconds.
  EXPECT_EQ(service({.llm_timeout_seconds = 0}).llm_timeout_seconds(), 0.1);
  EXPECT_EQ(service({.llm_timeout_seconds = std::nan("")}).llm_timeout_seconds(), 0.1);
}

TEST_P(ModelBudgetTest, SlowModelTimesOutAndIsSwitchedOff) {
  // The delay is far longer than the timeout, so only the client's own timeout can end the first
  // call quickly.
  standin.set_delay(30s, loomwright::GENERATE_PATH);  // cut short when the fixture stops the stand-in
  AuditService s = service({.llm_timeout_seconds = 0.2});
  auto started = std::chrono::steady_clock::now();
  EXPECT_NE(budget_error(s), "answered");
  // The five-second bound shows the 0.2-second timeout cut the call short rather than waiting out
  // the delay.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A timeout switches the model off for the run in the same way a malformed answer does.
  EXPECT_EQ(budget_error(s), "audit llm disabled for this run");
  EXPECT_EQ(standin.held_answers(loomwright::GENERATE_PATH), 1u);
}

TEST_P(AuditTest, ScopeFetchResolveAndSuppressions) {
  // The project gets the name "webshop" so that name resolution can be checked below.
  memory_store->upsert_project({.id = PROJECT_A, .name = "webshop", .path = ""});
  auto a = remember({.content = "project memory"});
  auto g = remember({.content = "global memory", .project_id = DEFAULT_PROJECT_ID});
  remember({.content = "other project", .project_id = PROJECT_B});
  remember({.content = "archived", .is_archived = true});
  AuditService s = service({.llm_call_limit = 0});

  // Only the "project" scope turns a project name into its id. The other scopes, and an absent
  // value, pass through unchanged.
  EXPECT_EQ(s.resolve_audit_project_id("project", "webshop"), PROJECT_A);
  EXPECT_EQ(s.resolve_audit_project_id("global", "webshop"), "webshop");
  EXPECT_EQ(s.resolve_audit_project_id("cross", "nothing"), "nothing");
  EXPECT_EQ(s.resolve_audit_project_id("project", std::nullopt), std::nullopt);

  auto ids = [](const std::vector<StoredMemoryRecord>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.id);
    return out;
  };
  using Ids = std::vector<std::string>;
  // fetch_scope returns the project list first and the global list second. The archived memory and
  // the other project's memory appear in neither.
  auto [p1, g1] = s.fetch_scope("project", PROJECT_A);
  EXPECT_EQ(ids(p1), Ids{a.id});
  EXPECT_TRUE(g1.empty());
  auto [p2, g2] = s.fetch_scope("global", PROJECT_A);
  EXPECT_TRUE(p2.empty());
  EXPECT_EQ(ids(g2), Ids{g.id});
  auto [p3, g3] = s.fetch_scope("cross", PROJECT_A);
  EXPECT_EQ(ids(p3), Ids{a.id});
  EXPECT_EQ(ids(g3), Ids{g.id});
  // An empty project id yields two empty lists even for the "project" scope.
  auto [p4, g4] = s.fetch_scope("project", "");
  EXPECT_TRUE(p4.empty() && g4.empty());

  // A suppression is a memory tagged audit_suppression whose text holds a "category:finding" key.
  remember({.content = "Ignore STALENESS:Contains time-sensitive language: 'currently' please",
            .project_id = PROJECT_A,
            .tags = {"audit_suppression"}});
  auto suppressions = s.load_suppressions(PROJECT_A);
  ASSERT_EQ(suppressions.size(), 1u);
  // The finding says 'Currently' while the suppression says 'currently', and the key still
  // matches.
  AuditFinding f{"S1", "staleness", "low", 0.9, {}, "Contains time-sensitive language: 'Currently'", ""};
  EXPECT_TRUE(AuditService::is_suppressed(f, suppressions)) << "case-insensitive substring of the whole key";
  // The key is the category, a colon, and the first 60 characters of the finding. Here that is
  // sixty 'k's, and the suppression holds exactly that key.
  const std::string sixty(60, 'k');
  AuditFinding longer{"S2", "staleness", "low", 0.9, {}, sixty + " and whatever follows", ""};
  EXPECT_TRUE(AuditService::is_suppressed(longer, {"staleness:" + sixty}))
      << "only the first 60 characters count";
  // Dropping one 'k' leaves only 59. The 60-character key no longer occurs in the suppression, so
  // it fails.
  EXPECT_FALSE(AuditService::is_suppressed(longer, {"staleness:" + sixty.substr(1)}))
      << "the whole key must occur";
  // With the category changed, the key no longer starts with "staleness:", so the same suppression
  // misses.
  f.category = "size";
  EXPECT_FALSE(AuditService::is_suppressed(f, suppressions));
  EXPECT_FALSE(AuditService::is_suppressed(f, {}));
  // The key is cut at code points and lower-cased with Unicode rules.
  AuditFinding accented{"S1", "staleness", "low", 0.9, {}, std::string(59, 'x') + "\xC3\x89tat", ""};
  EXPECT_TRUE(AuditService::is_suppressed(accented, {"STALENESS:" + std::string(59, 'X') + "\xC3\xA9"}));
}

TEST_P(AuditTest, RunNumbersFindingsSuppressesAndStoresWhatItAnswers) {
  // Forty days back gives the age part of the migration's staleness finding, checked at
  // findings[1].
  auto old = format_iso8601(NOW - std::chrono::days(40), IsoSuffix::Z);
  // Newest first: the to-do, the search page, the bullets, the suppression, the old migration.
  remember({.content = "Currently migrating the billing tables", .created_at = old});
  remember({.content = "TODO: rotate the staging keys",
            .memory_type = "decision",
            .created_at = "2026-05-30T12:00:05Z"});
  remember({.content = "Working on the search page today", .created_at = "2026-05-30T12:00:04Z"});
  remember({.content = "- a\n- b\n- c\n- d\n- e\n- f in the deployment notes",
            .memory_type = "pattern",
            .created_at = "2026-05-30T12:00:03Z"});
  remember({.content = "ignore staleness:contains time-sensitive language: 'working on'",
            .tags = {"audit_suppression"},
            .created_at = "2026-05-30T12:00:02Z"});

  // With no model calls allowed, only the rule-based detectors produce findings here.
  AuditResponse response = service({.llm_call_limit = 0}).run({.scope = "project", .project_id = PROJECT_A});
  EXPECT_EQ(response.memories_analyzed, 5);
  std::vector<std::string> ids;
  // Ids are numbered before suppression removes findings, so the survivors keep S1 and S4 and the
  // numbering shows gaps.
  for (const auto& f : response.findings) ids.push_back(f.id);
  // Staleness S1..S4 (S2 and S3 suppressed: the search page and the suppression memory itself), then the
  // hygiene improvements I1 and I2.
  EXPECT_EQ(ids, (std::vector<std::string>{"S1", "S4", "I1", "I2"}));
  EXPECT_EQ(response.suppressed_count, 2);
  EXPECT_EQ(response.findings[0].finding, "Contains time-sensitive language: 'TODO'");
  // Two staleness reasons for one memory are joined with "; " into a single finding.
  EXPECT_EQ(response.findings[1].finding,
            "Contains time-sensitive language: 'Currently'; Memory is 40 days old");
  EXPECT_EQ(response.findings[1].suggested_fix, "Review and archive if the context is no longer current.");
  EXPECT_EQ(response.project_id, PROJECT_A);
  // The run time is written with a "+00:00" offset, not "Z".
  EXPECT_TRUE(response.run_at.ends_with("+00:00"));

  // The run is stored under the id returned in the response.
  auto stored = memory_store->get_audit_run(response.run_id);
  ASSERT_TRUE(stored);
  Json answer = response.to_json();
  // The comparison ignores key order, so only the content of the stored findings must match.
  EXPECT_EQ(unordered(stored->findings), unordered(answer["findings"]))
      << "the stored row holds the answer's findings";
  EXPECT_EQ(stored->scope, "project");
  EXPECT_EQ(stored->suppressed_count, 2);
  // Every stored finding survives a from_json and to_json round trip unchanged.
  for (const auto& f : stored->findings)
    EXPECT_EQ(unordered(AuditFinding::from_json(f).to_json()), unordered(f));

  // With the model: gap and improvement items from the stand-in; its numbered ids resolve to the batch's
  // lines.
  remember({.content = "too short", .created_at = "2026-05-31T00:00:00Z"});
  AuditResponse with_model = service().run({.scope = "project", .project_id = PROJECT_A});
  bool short_item = false;
  for (const auto& f : with_model.findings)
    if (f.finding == "Entry is too short to act on.") {
      short_item = true;
      EXPECT_EQ(f.category, "improvement");
      // The numbered memory id in the model's item resolved to exactly one stored memory.
      EXPECT_EQ(f.memory_ids.size(), 1u);
    }
  EXPECT_TRUE(short_item);
}

TEST_P(AuditTest, GapItemsMissingFieldsAreDroppedAndTheRestKept) {
  remember({.content = "one memory"});
  // Of the six scripted items only the first and the last are kept. The others are dropped for a
  // missing severity, a confidence of "high", a finding that is a list, and the capitalised
  // category "Gap".
  standin.script_generate(
      {R"([{"category": "gap", "severity": "high", "confidence": 0.9, "finding": "f", "suggested_fix": "s", "memory_ids": [1]},
        {"category": "gap", "confidence": 0.9, "finding": "no severity", "suggested_fix": "s"},
        {"category": "improvement", "severity": "low", "confidence": "high", "finding": "f", "suggested_fix": "s"},
        {"category": "improvement", "severity": "low", "confidence": "0.5", "finding": ["x"], "suggested_fix": "s"},
        {"category": "Gap", "severity": "low", "confidence": 1, "finding": "f", "suggested_fix": "s"},
        {"category": "improvement", "severity": "low", "confidence": "0.6", "finding": "g", "suggested_fix": "t"}])"});
  AuditService s = service();
  auto items = s.analyze_gaps_and_improvements(memory_store->list_memories({}).records);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].memory_ids.size(), 1u);
  // A confidence given as the string "0.6" is parsed into a number.
  EXPECT_EQ(items[1].confidence, 0.6);
  // An item without memory_ids is kept with an empty list.
  EXPECT_TRUE(items[1].memory_ids.empty());
}

TEST_P(AuditTest, PairSearchOnKnownCosines) {
  // at_cosine sets each vector's cosine to the first one, so pair similarities are known ahead of
  // time.
  auto a = remember({.content = "alpha", .vector = at_cosine(1.0)});
  auto b = remember({.content = "beta", .vector = at_cosine(0.9, 1)});
  auto c = remember({.content = "gamma", .vector = at_cosine(0.7, 2)});
  auto outsider = remember({.content = "outsider", .project_id = PROJECT_B, .vector = at_cosine(0.95, 3)});
  auto unsearched = remember({.content = "delta"});
  // This memory was stored without a vector and receives its embedding afterwards.
  vector_store->upsert_memory_embedding({.memory_id = unsearched.id, .vector = at_cosine(0.85, 4)});

  AuditService s = service({.llm_call_limit = 0});
  // Cosines 0.9 and 0.85 form pairs, while 0.7 does not, so the cut-off lies between 0.7 and 0.85.
  auto pairs = s.find_similar_pairs({a, b, c, unsearched});
  // a finds b and the unsearched memory; b finds a again (dropped); the outsider is not audited; c is too
  // far.
  ASSERT_EQ(pairs.size(), 2u);
  // Pairs keep the order their searches found them, so a's pair with b comes first.
  EXPECT_EQ(pairs[0].a.id, a.id);
  EXPECT_EQ(pairs[0].b.id, b.id);
  EXPECT_NEAR(pairs[0].similarity, 0.9, 1e-6);
  EXPECT_EQ(pairs[1].b.id, unsearched.id);
  for (const auto& p : pairs) EXPECT_NE(p.b.id, outsider.id);

  // A failing search costs only its own memory's results.
  struct FailingSearch : AuditVectorStore {
    std::shared_ptr<VectorStoreContract> inner;
    std::string failing_id;
    void connect() override { inner->connect(); }
    std::vector<VectorHit> find_similar(const FindSimilarOptions& o) override {
      if (o.memory_id == failing_id) throw std::runtime_error("search failed");
      return inner->find_similar(o);
    }
    void upsert_memory_embedding(const MemoryEmbeddingUpsert& u) override {
      inner->upsert_memory_embedding(u);
    }
    void delete_memory_embeddings(const std::vector<std::string>& ids) override {
      inner->delete_memory_embeddings(ids);
    }
    void mark_memory_archived(const std::string& id) override { inner->mark_memory_archived(id); }
    void mark_memory_restored(const std::string& id) override { inner->mark_memory_restored(id); }
  };
  auto failing = std::make_shared<FailingSearch>();
  failing->inner = vector_store;
  failing->failing_id = a.id;
  // The service is built directly so it can use the wrapped vector store.
  AuditService partial(memory_store, failing, client, AuditOptions{.llm_call_limit = 0});
  auto rest = partial.find_similar_pairs({a, b, c, unsearched});
  // a's failed search loses both of a's pairs. b's search still reports a, now with b as the first
  // member.
  ASSERT_EQ(rest.size(), 1u) << "b's search still finds a";
  EXPECT_EQ(rest[0].a.id, b.id);
  EXPECT_EQ(rest[0].b.id, a.id);
}

TEST_P(AuditTest, PairClassificationRulesThenModel) {
  auto mem = [](std::string content, std::string type = "fact") {
    return record(uuid4(), std::move(content), type);
  };
  // The two texts share the same words, yet the pair is classed as a conflict. At similarity 0.97
  // the confidence is set to 0.95.
  auto conflict = AuditService::classify_pair_heuristic(mem("Use pnpm not npm"),
                                                        mem("use npm not pnpm", "decision"), 0.97);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->category, "conflict");
  EXPECT_EQ(conflict->confidence, 0.95);
  // At similarity 0.8 the confidence comes out as 0.8, the similarity itself.
  EXPECT_EQ(AuditService::classify_pair_heuristic(mem("Use pnpm not npm"), mem("use npm not pnpm"), 0.8)
                ->confidence,
            0.8);
  // Same type, overlap 1/4 = 0.25 at 0.9: strong match.
  auto a = mem("alpha bravo charlie delta"), b = mem("alpha echo foxtrot golf");
  EXPECT_EQ(AuditService::classify_pair_heuristic(a, b, 0.9)->category, "redundancy");
  // The same texts with a different memory type give no rule result.
  EXPECT_FALSE(AuditService::classify_pair_heuristic(a, mem("alpha echo foxtrot golf", "error"), 0.9));
  // Overlap 0.3 at 0.85 goes to the model; "related" from it, then the looser rule finds redundancy.
  auto c = mem("one1 two2 three3 four4 five5 six6 seven7 eight8 nine9 ten10");
  auto d = mem("one1 two2 three3 xx1 xx2 xx3 xx4 xx5 xx6 xx7");
  // Three of ten words shared at 0.85 gives no rule result, so classify_pair must ask the model.
  EXPECT_FALSE(AuditService::classify_pair_heuristic(c, d, 0.85));
  AuditService s = service();
  // The five answers are used one per classify_pair call, in order.
  standin.script_generate({R"({"category": "related"})", R"({"category": "conflict"})",
                           R"({"category": "Conflict"})",
                           R"({"category": "redundancy", "confidence": "high"})", "[1]"});
  // The model said "related", yet the looser rule turns the pair into redundancy.
  EXPECT_EQ(s.classify_pair(c, d, 0.85).category, "redundancy");
  auto e = mem("kilo lima mike november"), f = mem("oscar papa quebec romeo");
  // These texts share no words, so only the model's answer decides the category.
  PairClassification modelled = s.classify_pair(e, f, 0.85);
  EXPECT_EQ(modelled.category, "conflict");
  // The model gave no confidence, finding or fix, so fixed defaults fill all three.
  EXPECT_EQ(modelled.confidence, 0.75);
  EXPECT_EQ(modelled.finding, "Similar memory entries detected.");
  EXPECT_EQ(modelled.suggested_fix, "Review and archive the duplicate.");
  EXPECT_EQ(s.classify_pair(e, f, 0.85).category, "related") << "letter case counts";
  EXPECT_EQ(s.classify_pair(e, f, 0.85).category, "related") << "unreadable confidence";
  EXPECT_EQ(s.classify_pair(e, f, 0.85).category, "related") << "not an object";
  // Each of the five classify_pair calls sent exactly one request.
  EXPECT_EQ(generate_requests(), 5u);
}

TEST_P(AuditTest, StopTokenEndsARunBeforeItsNextModelRequest) {
  remember({.content = "one"});
  std::stop_source stop;
  // The stop is requested before the service exists, so the run stops before its first model
  // request.
  stop.request_stop();
  AuditService s = service({.stop_token = stop.get_token()});
  EXPECT_THROW(s.run({.scope = "project", .project_id = PROJECT_A}), AuditStopped);
  EXPECT_EQ(generate_requests(), 0u);
  // A stopped run writes no row to audit_runs.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_runs"), 0) << "nothing stored";
}

TEST_P(AuditTest, StopTokenEndsEveryDetectorLoopWithoutAModel) {
  std::vector<StoredMemoryRecord> memories = {
      remember(
          {.content = "Currently migrating the queue to the new deploy cluster", .vector = at_cosine(1.0)}),
      remember({.content = "Currently migrating the queue to the new deploy cluster now",
                .vector = at_cosine(0.99)})};
  std::stop_source stop;
  AuditService s = service({.llm_call_limit = 0, .stop_token = stop.get_token()});
  const auto profile = audit::CorpusAuditProfile::from_memories(memories);
  const std::vector<ConfigEntry> config = {{"rules.md", "deploy the queue cluster"}};
  const std::vector<SkillEntry> skills = {{"deploy", "migrating the queue to the deploy cluster"}};
  // Findings exist while the stop is unrequested, so the throw after the request comes from the
  // stop and not from an empty result.
  EXPECT_FALSE(s.detect_staleness(memories).empty()) << "findings to stop before";
  stop.request_stop();
  EXPECT_THROW(s.detect_staleness(memories), AuditStopped);
  // The static detectors take the stop token as an argument, while the member detectors use the
  // service's own token.
  EXPECT_THROW(AuditService::detect_hygiene_improvements(memories, profile, stop.get_token()), AuditStopped);
  EXPECT_THROW(AuditService::detect_size_issues(memories, profile, stop.get_token()), AuditStopped);
  EXPECT_THROW(s.find_similar_pairs(memories), AuditStopped);
  EXPECT_THROW(s.detect_config_conflicts(config, memories), AuditStopped);
  EXPECT_THROW(s.detect_skill_conflicts(skills, memories, config), AuditStopped);
  // A rule-only run, which asks no model, ends too, and stores nothing.
  EXPECT_THROW(s.run({.scope = "project", .project_id = PROJECT_A, .skills = skills, .config_files = config}),
               AuditStopped);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_runs"), 0);
}

// Every AuditTest case runs once against the embedded stores and once against the container
// stores.
INSTANTIATE_TEST_SUITE_P(Stores, AuditTest, ::testing::Values(Stores::EMBEDDED, Stores::CONTAINER),
                         stores_name);
INSTANTIATE_TEST_SUITE_P(Stores, ModelBudgetTest, ::testing::Values(Stores::EMBEDDED), stores_name);

}  // namespace
}  // namespace mnemix::testing

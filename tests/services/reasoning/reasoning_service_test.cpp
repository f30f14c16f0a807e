// The reasoning service: construction, result records, prompts, synthesis and pattern storage, the insert
// race, and the model's failures.
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "common/errors.hpp"
#include "fixture.hpp"
#include "host/tasks.hpp"
#include "tools/loomwright/standin_model.hpp"

namespace mnemix::testing {
namespace {

using namespace std::chrono_literals;

// Appended to prompts that ask for a JSON answer, as the pattern prompt does; the synthesis prompt
// goes without it.
constexpr const char* JSON_INSTRUCTION = "\n\nRespond with strict JSON only, no prose or markdown fences.";

// A missing store, client, embed function or id generator each throws. The time limit defaults to
// 8 s and is floored at 0.1 s, with NaN also taken as 0.1: 0.05 becomes 0.1 while 0.25 stays.
TEST_F(ReasoningTest, ConstructionRefusesMissingCollaboratorsAndFloorsTheTimeLimit) {
  EmbedFn embed = embed_fn_of(*client);
  GenerateIdFn ids = [] { return uuid4(); };
  EXPECT_THROW(ReasoningService(nullptr, vector_store, client, TASK_CONTEXT_SUMMARY, embed, ids),
               std::invalid_argument);
  EXPECT_THROW(ReasoningService(memory_store, nullptr, client, TASK_CONTEXT_SUMMARY, embed, ids),
               std::invalid_argument);
  EXPECT_THROW(ReasoningService(memory_store, vector_store, nullptr, TASK_CONTEXT_SUMMARY, embed, ids),
               std::invalid_argument);
  EXPECT_THROW(ReasoningService(memory_store, vector_store, client, TASK_CONTEXT_SUMMARY, nullptr, ids),
               std::invalid_argument);
  EXPECT_THROW(ReasoningService(memory_store, vector_store, client, TASK_CONTEXT_SUMMARY, embed, nullptr),
               std::invalid_argument);

  EXPECT_EQ(ReasoningService(memory_store, vector_store, client, TASK_CONTEXT_SUMMARY, embed, ids)
                .llm_timeout_seconds(),
            8.0);
  struct Row {
    double given, kept;
  };
  for (Row row : {Row{0, 0.1}, Row{-5, 0.1}, Row{0.05, 0.1}, Row{0.1, 0.1}, Row{0.25, 0.25},
                  Row{std::numeric_limits<double>::quiet_NaN(), 0.1}})
    EXPECT_EQ(service(row.given).llm_timeout_seconds(), row.kept) << row.given;
}

// to_json keeps field order and values as given. Confidence 0.123456789 prints in full, 1.7 is not
// clamped, ids stay raw JSON with 7 still a number, empty optionals become null, and the insight
// is not trimmed.
TEST(ReasoningRecords, JsonFormsKeepOrderAndValues) {
  ContradictionResult result{{ContradictionItem{Json::array({"a", "b"}), "x", 0.123456789},
                              ContradictionItem{Json::array({"c", 7}), "", 1.7}},
                             3};
  EXPECT_EQ(dump_json(result.to_json()),
            R"({"contradictions": [{"memory_ids": ["a", "b"], "conflict": "x", "confidence": 0.123456789}, )"
            R"({"memory_ids": ["c", 7], "conflict": "", "confidence": 1.7}], "memories_analyzed": 3})");
  EXPECT_EQ(dump_json(SynthesisResult{std::nullopt, 0, std::nullopt}.to_json()),
            R"({"insight": null, "source_count": 0, "memory_id": null})");
  EXPECT_EQ(dump_json(SynthesisResult{"  i ", 2, "m"}.to_json()),
            R"({"insight": "  i ", "source_count": 2, "memory_id": "m"})");
  EXPECT_EQ(dump_json(PatternResult{{"a", "b"}, "s\n", std::nullopt}.to_json()),
            R"({"patterns": ["a", "b"], "summary": "s\n", "memory_id": null})");
}

// Two memories: a three-line content without tags, and a content with a quote, a backslash, a line feed,
// a non-ASCII letter, an emoji, an invalid byte and DEL.
std::vector<StoredMemoryRecord> prompt_fixture() {
  StoredMemoryRecord a;
  a.id = "m-1";
  a.memory_type = "error";
  a.content = "line one\nline two\nline three";
  StoredMemoryRecord b;
  b.id = "m-2";
  b.memory_type = "decision";
  b.tags = {"a", "b"};
  b.content = "say \"hi\" \\ back\nnext \xC3\xA9 \xF0\x9F\x98\x80 \xFF \x7F end";
  return {a, b};
}

TEST(ReasoningPrompts, AreExactFromTheFixture) {
  auto memories = prompt_fixture();
  EXPECT_EQ(ReasoningService::synthesis_prompt(memories),
            "Memories:\n- [error] line one\nline two\nline three\n"
            "- [decision] say \"hi\" \\ back\nnext \xC3\xA9 \xF0\x9F\x98\x80 \xFF \x7F end\n\n"
            "Synthesize an insight:");
  EXPECT_EQ(ReasoningService::patterns_prompt(memories),
            "Execution memories:\n- [error]  | line one\nline two\nline three\n"
            "- [decision] a,b | say \"hi\" \\ back\nnext \xC3\xA9 \xF0\x9F\x98\x80 \xFF \x7F end\n\n"
            "Extract patterns (JSON):");
  EXPECT_EQ(ReasoningService::contradiction_prompt(memories),
            "Memory list:\n"
            R"({"id":"m-1","content":"line one\nline two\nline three"})"
            "\n"
            R"({"id":"m-2","content":"say \"hi\" \\ back\nnext \u00e9 \ud83d\ude00 \ufffd \u007f end"})"
            "\n\nFind contradictions (JSON array):");
  // With no memories the list part is empty, which leaves three line feeds between the header and
  // the question.
  EXPECT_EQ(ReasoningService::synthesis_prompt({}), "Memories:\n\n\nSynthesize an insight:");
}

// Only the two unarchived memories of PROJECT_A are read, so source_count is 2.
TEST_F(ReasoningTest, SynthesisStoresTheInsightWithItsVector) {
  remember({.content = "Deploys to staging fail when the migration lock is held", .importance = 0.9});
  remember({.content = "The staging deploy needs the migration lock released first", .importance = 0.7});
  remember({.content = "Unrelated memory of another project", .project_id = PROJECT_B});
  remember({.content = "An archived staging memory", .is_archived = true});

  SynthesisResult result = service().synthesize({.project_id = PROJECT_A});
  ASSERT_TRUE(result.insight && result.memory_id);
  EXPECT_EQ(result.source_count, 2);

  Json body = last_generate_body();
  // The request names the task, and its prompt is the system text, a blank line, then the memory
  // list.
  EXPECT_EQ(body["task"], TASK_CONTEXT_SUMMARY);
  std::string prompt =
      "Memories:\n- [fact] Deploys to staging fail when the migration lock is held\n"
      "- [fact] The staging deploy needs the migration lock released first\n\nSynthesize an insight:";
  EXPECT_EQ(body["prompt"], SYNTHESIS_SYSTEM + "\n\n" + prompt) << "no JSON instruction for synthesis";
  EXPECT_EQ(*result.insight,
            loomwright::standin_generate(TASK_CONTEXT_SUMMARY, SYNTHESIS_SYSTEM + "\n\n" + prompt));

  // The insight is stored as a fact of importance 0.75 with the reasoning tags, in the project
  // asked for, under the service's own source agent.
  StoredMemoryRecord stored = memory_store->find_memory_by_id(*result.memory_id).value();
  EXPECT_EQ(stored.content, *result.insight);
  EXPECT_EQ(stored.content_hash, sha256_hex(*result.insight));
  EXPECT_EQ(stored.memory_type, "fact");
  EXPECT_EQ(stored.importance, 0.75);
  EXPECT_EQ(stored.source_agent, "mnemix-reasoning");
  EXPECT_EQ(stored.source_session, std::nullopt);
  EXPECT_EQ(stored.project_id, PROJECT_A);
  EXPECT_EQ(stored.embedding_id, std::nullopt) << "the record is not updated after the vector write";
  EXPECT_EQ(stored.supersedes, std::nullopt);
  EXPECT_EQ(stored.tags, (std::vector<std::string>{"agent-stack", "auto-synthesis", "reasoning"}));
  EXPECT_LE(parse_iso8601_utc(stored.created_at), parse_iso8601_utc(stored.updated_at));
  EXPECT_EQ(stored.access_count, 0);
  EXPECT_FALSE(stored.is_archived);

  // The vector is written under the new memory id and matches the server's embedding of the
  // insight text to within 1e-6.
  auto vector = vector_store->get_memory_embedding(*result.memory_id);
  ASSERT_TRUE(vector);
  auto expected = loomwright::standin_embedding(*result.insight, "nomic-embed-text");
  ASSERT_EQ(vector->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR((*vector)[i], expected[i], 1e-6);
}

// An absent project and an empty one both read every project and store the insight in the default
// one; the answer is trimmed before it is hashed.
TEST_F(ReasoningTest, SynthesisWithoutProjectReadsEveryProjectAndStoresInTheDefaultProject) {
  remember({.content = "first project memory"});
  remember({.content = "second project memory", .project_id = PROJECT_B});
  // The first round reads the 2 seeded memories; the second also reads the first round's insight,
  // so it reads 3.
  int64_t sources = 2;
  for (std::optional<std::string> project : {std::optional<std::string>(), std::optional<std::string>("")}) {
    standin.script_generate({"\n  A padded insight.\n"});
    SynthesisResult result = service().synthesize({.project_id = project});
    EXPECT_EQ(result.source_count, sources++) << "the insight of the first round is read in the second";
    EXPECT_EQ(result.insight, "A padded insight.");
    auto stored = memory_store->find_memory_by_id(result.memory_id.value()).value();
    EXPECT_EQ(stored.project_id, DEFAULT_PROJECT_ID);
    EXPECT_EQ(stored.content_hash, sha256_hex("A padded insight."));
    // The second round repeats the first insight and finds it.
  }
  // The 2 seeded memories plus one insight: the second round found its text by hash and added no
  // row.
  EXPECT_EQ(memory_rows(), 3);
}

// The repeat look-up is by content hash, across projects, and finds archived memories too. The
// PROJECT_B round reads one memory, finds the archived insight stored from PROJECT_A and returns
// its id, writing no row and no vector.
TEST_F(ReasoningTest, RepeatedInsightReturnsTheFirstMemoryEvenArchivedOrElsewhere) {
  remember({.content = "a memory in A"});
  remember({.content = "a memory in B", .project_id = PROJECT_B});
  // Every generate request gets this same text.
  standin.set_generate_text("The same insight every time.");
  SynthesisResult first = service().synthesize({.project_id = PROJECT_A});
  ASSERT_TRUE(first.memory_id);
  ASSERT_TRUE(memory_store->archive_memory(*first.memory_id, "2026-02-01T00:00:00Z"));
  int64_t rows = memory_rows();
  int64_t vectors = vector_store->count_vectors();

  SynthesisResult again = service().synthesize({.project_id = PROJECT_B});
  EXPECT_EQ(again, (SynthesisResult{"The same insight every time.", 1, first.memory_id}));
  EXPECT_EQ(memory_rows(), rows);
  EXPECT_EQ(vector_store->count_vectors(), vectors);
  EXPECT_TRUE(memory_store->find_memory_by_id(*first.memory_id)->is_archived) << "left as it is";
}

// No memories, a project with none, or a zero limit each return the empty result before any
// generate request; a negative limit throws invalid_argument.
TEST_F(ReasoningTest, EmptyCorpusOrZeroLimitSendsNoRequest) {
  EXPECT_EQ(service().synthesize(), (SynthesisResult{std::nullopt, 0, std::nullopt}));
  EXPECT_EQ(service().extract_patterns(), (PatternResult{{}, NO_PATTERN_MEMORIES, std::nullopt}));
  EXPECT_EQ(service().detect_contradictions(), (ContradictionResult{{}, 0}));
  remember({.content = "only in project A"});
  EXPECT_EQ(service().synthesize({.project_id = PROJECT_B}).source_count, 0);
  EXPECT_EQ(service().synthesize({.project_id = PROJECT_A, .limit = 0}).source_count, 0);
  EXPECT_EQ(service().extract_patterns({.limit = 0}).summary, NO_PATTERN_MEMORIES);
  EXPECT_EQ(service().detect_contradictions({.limit = 0}).memories_analyzed, 0);
  EXPECT_EQ(generate_requests(), 0u);

  EXPECT_THROW(service().synthesize({.limit = -1}), std::invalid_argument);
  EXPECT_THROW(service().extract_patterns({.limit = -1}), std::invalid_argument);
  EXPECT_THROW(service().detect_contradictions({.limit = -1}), std::invalid_argument);
}

// These transport and reply faults do not throw: a 500, a blank text and a non-JSON body each give
// the empty result. The result still counts the 2 memories read, and the pattern summary is
// PATTERNS_UNAVAILABLE. A malformed answer text, by contrast, throws ReasoningAnswerError.
TEST_F(ReasoningTest, ModelFaultsGiveTheEmptyResults) {
  remember({.content = "one memory"});
  remember({.content = "two memory"});
  int64_t rows = memory_rows();
  struct Fault {
    int status;
    std::string body;
  };
  for (const Fault& fault :
       {Fault{500, R"({"error": "boom"})"}, Fault{200, R"({"text": "   "})"}, Fault{200, "not json"}}) {
    standin.set_fault(loomwright::GENERATE_PATH, fault.status, fault.body);
    EXPECT_EQ(service().synthesize(), (SynthesisResult{std::nullopt, 2, std::nullopt})) << fault.body;
    EXPECT_EQ(service().extract_patterns(), (PatternResult{{}, PATTERNS_UNAVAILABLE, std::nullopt}));
    EXPECT_EQ(service().detect_contradictions(), (ContradictionResult{{}, 2}));
  }
  // With the server stopped, the connection itself fails, and synthesis gives the same empty
  // result.
  standin.clear_faults();
  standin.stop();
  EXPECT_EQ(service().synthesize(), (SynthesisResult{std::nullopt, 2, std::nullopt})) << "no model service";
  EXPECT_EQ(memory_rows(), rows);
}

TEST_F(ReasoningTest, BlankAnswerIsNoInsight) {
  remember({.content = "one memory"});
  // Unicode white space only: a no-break space and an ideographic space.
  standin.script_generate({"\xC2\xA0\n\xE3\x80\x80"});
  // Trimming covers Unicode white space, so this answer is blank and nothing is stored.
  EXPECT_EQ(service().synthesize(), (SynthesisResult{std::nullopt, 1, std::nullopt}));
  EXPECT_EQ(memory_rows(), 1);
}

// The service gives up after 0.3 s and returns the empty result; the 10 s bound only checks that
// it did not wait out the 30 s delay.
TEST_F(ReasoningTest, SlowModelIsAbandonedAtTheLimit) {
  remember({.content = "one memory"});
  standin.set_delay(30s, loomwright::GENERATE_PATH);  // cut short when the fixture stops the stand-in
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(service(0.3).synthesize(), (SynthesisResult{std::nullopt, 1, std::nullopt}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(standin.held_answers(loomwright::GENERATE_PATH), 1u) << "the answer is still held back";
  EXPECT_EQ(memory_rows(), 1);
  // Only generate is slow: the embed route still answers at once.
  EXPECT_EQ(client->embed("still fast").size(), 768u);
}

// The vector store of the service, refusing every vector write.
class RefusingVectors : public VectorStore {
 public:
  // Wraps the real vector store: only upsert fails, and the other calls pass through to it.
  explicit RefusingVectors(std::shared_ptr<SqliteVectorStore> inner) : inner(std::move(inner)) {}
  void upsert_memory_embedding(const MemoryEmbeddingUpsert&) override {
    throw std::runtime_error("database or disk is full");
  }
  void delete_memory_embeddings(const std::vector<std::string>& ids) override {
    inner->delete_memory_embeddings(ids);
  }
  std::vector<VectorHit> search_memory_embeddings(const MemorySearchOptions& o) override {
    return inner->search_memory_embeddings(o);
  }
  void mark_memory_archived(const std::string& id) override { inner->mark_memory_archived(id); }
  std::shared_ptr<SqliteVectorStore> inner;
};

// Without its vector (no embedding, or a vector store that refuses it) an insight or a pattern memory is
// stored all the same: the answer says the vector is pending, and the memory is handed to the repair.
TEST_F(ReasoningTest, AMemoryWithoutItsVectorIsStoredSaidAndNoted) {
  // One memory gives synthesis its input; each case gets fresh answers numbered by n, so no
  // insight repeats an earlier one.
  remember({.content = "one memory"});
  struct Case {
    const char* name;
    EmbedFn embed;
    bool refusing_store = false;
  };
  std::vector<Case> cases = {
      {"model client", embed_fn_of(*client)},
      {"model mismatch", [](const std::string&) -> Embedding { throw EmbedModelMismatch("other model"); }},
      {"any error", [](const std::string&) -> Embedding { throw std::runtime_error("broken"); }},
      {"vector store refuses", [](const std::string&) { return Embedding(768, 0.5); }, true},
  };
  // The server's embed route fails for the whole loop, which is what the first case exercises.
  standin.set_fault(loomwright::EMBED_PATH, 500, R"({"error": "no embeddings today"})");
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    standin.script_generate({"Insight number " + std::to_string(n) + ".",
                             R"({"patterns": ["p"], "summary": "patterns )" + std::to_string(n) + "\"}"});
    std::vector<std::string> noted;
    // The refusing case wraps the same SQLite vector store, so the checks below still read the
    // real table.
    std::shared_ptr<VectorStore> vectors = vector_store;
    if (c.refusing_store) vectors = std::make_shared<RefusingVectors>(vector_store);
    // note_missing_vector receives each stored record whose vector could not be written, in order:
    // the insight, then the pattern memory.
    ReasoningService s(memory_store, vectors, client, TASK_CONTEXT_SUMMARY, c.embed, [] { return uuid4(); },
                       {.note_missing_vector = [&](const StoredMemoryRecord& m) { noted.push_back(m.id); }});
    SynthesisResult result = s.synthesize();
    ASSERT_TRUE(result.memory_id);
    EXPECT_TRUE(memory_store->find_memory_by_id(*result.memory_id));
    // The check reads the real vector store, which received no vector in any case.
    EXPECT_FALSE(vector_store->get_memory_embedding(*result.memory_id));
    EXPECT_TRUE(result.vector_pending);
    EXPECT_EQ(result.to_json()["vector_pending"], true);
    PatternResult patterns = s.extract_patterns();
    ASSERT_TRUE(patterns.memory_id);
    EXPECT_TRUE(patterns.vector_pending);
    EXPECT_EQ(noted, (std::vector<std::string>{*result.memory_id, *patterns.memory_id}));
  }
  // A repeat holds the text already: nothing is stored, and nothing is pending.
  standin.clear_faults();
  standin.script_generate({"Insight number 1."});
  SynthesisResult repeat = service().synthesize();
  // The repeat was found and nothing was written, so vector_pending is false and to_json leaves
  // the key out.
  EXPECT_FALSE(repeat.vector_pending);
  EXPECT_FALSE(repeat.to_json().contains("vector_pending"));
}

// The real store, with the same text stored by "someone else" between the look-up and the insert.
class RacingStore : public ReasoningMemoryStore {
 public:
  // Wraps the real store. insert_memory first inserts a copy of the record under a fresh id with
  // another source agent and keeps that id in winner_id, then inserts the service's record.
  explicit RacingStore(std::shared_ptr<SqliteMemoryStore> inner) : inner(std::move(inner)) {}
  std::vector<StoredMemoryRecord> list_recent_memories(const ListRecentOptions& o) override {
    return inner->list_recent_memories(o);
  }
  std::optional<StoredMemoryRecord> find_by_hash(std::string_view h) override {
    return inner->find_by_hash(h);
  }
  void insert_memory(const StoredMemoryRecord& r) override {
    // With refuse set no rival row exists, so the service has nothing to fall back on.
    if (refuse) throw std::runtime_error("disk I/O error");
    StoredMemoryRecord other = r;
    other.id = uuid4();
    other.source_agent = "memory-write";
    inner->insert_memory(other);
    winner_id = other.id;
    inner->insert_memory(r);
  }
  std::vector<std::string> insert_replacing_memories(const StoredMemoryRecord& r,
                                                     const std::vector<std::string>& ids,
                                                     std::string_view at) override {
    return inner->insert_replacing_memories(r, ids, at);
  }
  std::shared_ptr<SqliteMemoryStore> inner;
  std::string winner_id;
  bool refuse = false;
};

// The service is expected to answer with the rival's id, not its own.
TEST_F(ReasoningTest, InsertRaceAnswersWithTheMemoryThatWon) {
  remember({.content = "one memory"});
  auto racing = std::make_shared<RacingStore>(memory_store);
  ReasoningService s(racing, vector_store, client, TASK_CONTEXT_SUMMARY, embed_fn_of(*client),
                     [] { return uuid4(); });

  standin.script_generate({"Raced insight.", R"({"patterns": ["p"], "summary": "raced"})"});
  SynthesisResult synthesis = s.synthesize();
  // winner_id belongs to the rival of this insert, and no vector is written for it.
  EXPECT_EQ(synthesis, (SynthesisResult{"Raced insight.", 1, racing->winner_id}));
  EXPECT_FALSE(vector_store->get_memory_embedding(racing->winner_id)) << "no vector for the other's memory";
  PatternResult patterns = s.extract_patterns();
  EXPECT_EQ(patterns.memory_id, racing->winner_id);
  // One seeded memory plus the two rival copies: neither of the service's own records remains.
  EXPECT_EQ(memory_rows(), 3);

  racing->refuse = true;
  standin.script_generate({"Refused insight."});
  EXPECT_THROW(s.synthesize(), std::runtime_error) << "an insert error without a rival passes through";
}

// Patterns read only the project's memories tagged loomwright-execution. The plain fact is left
// out despite its 0.9 importance, and project B's run is left out too.
TEST_F(ReasoningTest, PatternsPreferExecutionMemoriesAndFallBackToAny) {
  remember({.content = "plain fact", .importance = 0.9});
  remember({.content = "run one failed", .memory_type = "error", .tags = {"loomwright-execution", "ci"}});
  remember({.content = "run two passed",
            .memory_type = "pattern",
            .importance = 0.4,
            .tags = {"loomwright-execution"}});
  remember({.content = "other project's run", .project_id = PROJECT_B, .tags = {"loomwright-execution"}});

  PatternResult result = service().extract_patterns({.project_id = PROJECT_A});
  // Pattern lines show the tags joined by commas before " | ", and the prompt ends with the JSON
  // instruction.
  EXPECT_EQ(last_generate_body()["prompt"],
            PATTERNS_SYSTEM + "\n\n" +
                "Execution memories:\n- [error] loomwright-execution,ci | run one failed\n"
                "- [pattern] loomwright-execution | run two passed\n\nExtract patterns (JSON):" +
                JSON_INSTRUCTION);
  // The stand-in names one pattern per memory type present.
  ASSERT_EQ(result.patterns.size(), 2u);
  EXPECT_TRUE(result.patterns[0].starts_with("error: 1 memory")) << result.patterns[0];
  EXPECT_TRUE(result.patterns[1].starts_with("pattern: 1 memory")) << result.patterns[1];
  ASSERT_TRUE(result.memory_id);
  StoredMemoryRecord stored = memory_store->find_memory_by_id(*result.memory_id).value();
  EXPECT_EQ(stored.content, "Execution patterns: " + result.summary + "\n- " + result.patterns[0] + "\n- " +
                                result.patterns[1]);
  // The pattern memory is stored as a pattern of importance 0.8, with loomwright-execution added
  // after the reasoning tags, and it gets its vector.
  EXPECT_EQ(stored.memory_type, "pattern");
  EXPECT_EQ(stored.importance, 0.8);
  EXPECT_EQ(stored.project_id, PROJECT_A);
  EXPECT_EQ(stored.tags,
            (std::vector<std::string>{"agent-stack", "auto-patterns", "reasoning", "loomwright-execution"}));
  EXPECT_TRUE(vector_store->has_memory_embedding(stored.id)) << "recall finds the patterns by meaning";

  // Without execution memories every recent memory of the project is given.
  remember({.content = "fact in B", .project_id = DEFAULT_PROJECT_ID});
  standin.script_generate({R"({"patterns": [], "summary": "s"})"});
  EXPECT_EQ(service().extract_patterns({.project_id = DEFAULT_PROJECT_ID}).summary, "s");
  EXPECT_EQ(last_generate_body()["prompt"], PATTERNS_SYSTEM +
                                                "\n\nExecution memories:\n- [fact]  | fact in B" +
                                                "\n\nExtract patterns (JSON):" + JSON_INSTRUCTION);
}

// The server's rule reports the two port memories as one pair with confidence 0.8, ids in the
// order a then b; the pytest memory is analysed but not paired.
TEST_F(ReasoningTest, ContradictionsComeFromTheStandinRuleAndChangeNothing) {
  auto a = remember({.content = "The API port is 3000", .importance = 0.9});
  auto b = remember({.content = "The API port is 4000", .importance = 0.8});
  remember({.content = "Tests run with pytest in CI", .importance = 0.7});
  int64_t rows = memory_rows();
  auto before = memory_store->list_recent_memories({.limit = 10});

  ContradictionResult result = service().detect_contradictions();
  EXPECT_EQ(result.memories_analyzed, 3);
  ASSERT_EQ(result.contradictions.size(), 1u);
  EXPECT_EQ(result.contradictions[0].memory_ids, Json::array({a.id, b.id}));
  EXPECT_EQ(result.contradictions[0].conflict, "contradicting values");
  EXPECT_EQ(result.contradictions[0].confidence, 0.8);

  // Detection only reads: rows, records and vectors all stay as they were.
  EXPECT_EQ(memory_rows(), rows);
  EXPECT_EQ(memory_store->list_recent_memories({.limit = 10}), before);
  EXPECT_EQ(vector_store->count_vectors(), 0);
}

}  // namespace
}  // namespace mnemix::testing

/*
 * Tests the standin model's answers, the standin server and the standin program used by the
 * embedder tests. The StandinModel tests call standin_embedding and standin_generate directly.
 * They check that embeddings are deterministic unit vectors whose similarity follows shared words
 * and the model name. They also check that generate answers are picked by the prompt's opening and
 * contents rather than by the task name. The fixture test scripts, faults and delays answers on
 * the running server through a direct client, and the last test launches the standin executable,
 * checks the endpoint file it writes, uses it, then stops it with SIGTERM.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "common/fs.hpp"
#include "embedder_fixture.hpp"
#include "host/tasks.hpp"
#include "tools/loomwright/standin_model.hpp"

// posix_spawn takes the environment explicitly, so the child is handed this process's environment.
extern char** environ;

namespace mnemix::testing {
namespace {

using loomwright::EMBED_PATH;
using loomwright::GENERATE_PATH;
using loomwright::standin_embedding;
using loomwright::standin_generate;

// Only a dot product; it reads b just up to a's size, and it equals cosine similarity for the unit
// vectors the first test checks.
double cosine(const Embedding& a, const Embedding& b) {
  double dot = 0;
  for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  return dot;  // both are unit length
}

// Euclidean length, used to check that each embedding has unit norm.
double norm(const Embedding& v) {
  double sum = 0;
  for (double x : v) sum += x * x;
  return std::sqrt(sum);
}

TEST(StandinModel, EmbeddingsAreDeterministicUnitAndMeaningful) {
  // Empty text, punctuation only and non-ASCII text must each still give a 768-value unit vector
  // that is identical across calls.
  for (const char* text : {"", "!!!", "Use tabs for indentation", "ünïcode text"}) {
    Embedding v = standin_embedding(text, "m");
    ASSERT_EQ(v.size(), 768u);
    EXPECT_NEAR(norm(v), 1.0, 1e-12) << text;
    EXPECT_EQ(v, standin_embedding(text, "m")) << text;
  }
  // Texts sharing most words score above 0.5 and unrelated text scores below 0.2. The same text
  // under another model name scores below 0.3, so the model name changes the vector. The optional
  // third argument sets the number of dimensions.
  Embedding base = standin_embedding("The API server listens on port 8080", "m");
  double similar = cosine(base, standin_embedding("the api server now listens on port 9090", "m"));
  double unrelated = cosine(base, standin_embedding("Prefer tabs over spaces in Makefiles", "m"));
  EXPECT_GT(similar, 0.5);
  EXPECT_LT(unrelated, 0.2);
  EXPECT_LT(cosine(base, standin_embedding("The API server listens on port 8080", "other-model")), 0.3);
  EXPECT_EQ(standin_embedding("x", "m", 16).size(), 16u);
}

TEST(StandinModel, ConflictAnswersParseAsDecisions) {
  // Builds a prompt in the conflict-check layout, with Existing Memory, Proposed Memory and a
  // similarity score; the answer must parse as JSON with an outcome.
  auto ask = [](const std::string& existing, const std::string& proposed) {
    std::string prompt =
        "You resolve conflicts...\n\nExisting Memory: " + existing + "\nProposed Memory: " + proposed +
        "\nSimilarity Score: 0.9\n\n\nRespond with strict JSON only, no prose or markdown fences.";
    return parse_json(standin_generate(TASK_CONFLICT_CHECK, prompt));
  };
  // A negation gives conflict, upgrade wording gives supersedes, and the same sentence with a
  // different number gives conflict. Unrelated texts give distinct together with a text reason.
  EXPECT_EQ(ask("We deploy on Fridays", "We do not deploy on Fridays")["outcome"], "conflict");
  EXPECT_EQ(ask("Use Node.js v18", "We upgraded to Node.js v20 today")["outcome"], "supersedes");
  EXPECT_EQ(ask("The port is 3000.", "The port is 4000.")["outcome"], "conflict");
  Json distinct = ask("Tabs in Makefiles", "Postgres runs on the staging host");
  EXPECT_EQ(distinct["outcome"], "distinct");
  EXPECT_TRUE(distinct["reason"].is_string());
}

TEST(StandinModel, ExtractionAnswersListCandidates) {
  // The conversation sits between the Conversation: line and the JSON instruction. Of its three
  // sentences, only the decision and the failure are expected back as memories, in that order,
  // while the small talk is dropped.
  std::string prompt =
      "You extract durable engineering memories...\n\n"
      "Extract durable memories from this engineering conversation.\n"
      "Project: default\nSource session: unknown\nSource agent: claude\nConversation:\n"
      "We decided to switch from REST to NATS for better scalability. How are you doing today? "
      "The tests fail on Windows because of path separators.\n\n\n"
      "Respond with strict JSON only, no prose or markdown fences.";
  Json answer = parse_json(standin_generate(TASK_EXTRACTION, prompt));
  ASSERT_EQ(answer["memories"].size(), 2u);
  EXPECT_EQ(answer["memories"][0]["content"],
            "We decided to switch from REST to NATS for better scalability.");
  EXPECT_EQ(answer["memories"][0]["memory_type"], "decision");
  EXPECT_EQ(answer["memories"][1]["memory_type"], "error");
  for (const Json& m : answer["memories"]) {
    EXPECT_TRUE(m["importance"].is_number());
    EXPECT_TRUE(m["tags"].is_array());
  }
  // A conversation of nothing but small talk still gets a well-formed answer, with an empty
  // memories list.
  std::string filler =
      "Extract durable memories from this engineering conversation.\nProject: p\nSource session: "
      "s\nSource agent: a\nConversation:\nHow are you doing today? I'm hungry.\n";
  EXPECT_EQ(parse_json(standin_generate(TASK_EXTRACTION, filler)), parse_json(R"({"memories": []})"));
  // A summary prompt without the JSON instruction gets some non-empty text, and with the
  // instruction it gets an empty object.
  EXPECT_FALSE(standin_generate(TASK_CONTEXT_SUMMARY, "Summarise this").empty());
  EXPECT_EQ(standin_generate(TASK_CONTEXT_SUMMARY,
                             "x\n\nRespond with strict JSON only, no prose or markdown fences."),
            "{}");
}

TEST(StandinModel, ReasoningAnswersUnderAnyTask) {
  const std::string json = "\n\nRespond with strict JSON only, no prose or markdown fences.";
  // The answer depends on the prompt's opening, so an unknown task name still gets a synthesis.
  // The expected sentence is built from words in the memory lines, and the same prompt under
  // another task gives the same insight.
  std::string synthesis = std::string(loomwright::SYNTHESIS_OPENING) +
                          " Given...\n\nMemories:\n- [fact] Staging deploys need the lock\n- [error] The "
                          "staging deploy failed\nwhile the lock was held\n\nSynthesize an insight:";
  std::string insight = standin_generate("any.task", synthesis);
  EXPECT_EQ(insight, "The memories keep returning to staging, lock, deploys and need.");
  EXPECT_EQ(standin_generate(TASK_CONTEXT_SUMMARY, synthesis), insight)
      << "the same memories, the same insight";

  // Execution memory lines are grouped by their bracketed type. Two error lines and one pattern
  // line give two pattern entries and a summary of 3 memories of 2 types, and an empty field
  // before the bar is accepted.
  std::string patterns =
      std::string(loomwright::PATTERNS_OPENING) +
      " Return...\n\nExecution memories:\n- [error] ci | build failed on arm\n- [pattern]  | "
      "cache the build\n- [error]  | build failed again\n\nExtract patterns (JSON):" +
      json;
  Json answer = parse_json(standin_generate("x", patterns));
  EXPECT_EQ(answer["patterns"], Json::array({"error: 2 memories about build and failed",
                                             "pattern: 1 memory about cache and build"}));
  EXPECT_EQ(answer["summary"], "3 execution memories of 2 types.");

  // Memories are given one JSON object per line. The two port sentences with different numbers are
  // reported as one contradiction by their ids, and the unrelated memory is not.
  std::string contradictions = std::string(loomwright::CONTRADICTIONS_OPENING) +
                               " Return...\n\nMemory list:\n"
                               R"({"id":"a","content":"The port is 3000."})"
                               "\n"
                               R"({"id":"b","content":"Tabs in Makefiles"})"
                               "\n"
                               R"({"id":"c","content":"The port is 4000."})"
                               "\n\nFind contradictions (JSON array):" +
                               json;
  EXPECT_EQ(
      parse_json(standin_generate(TASK_CONTEXT_SUMMARY, contradictions)),
      parse_json(R"([{"memory_ids": ["a", "c"], "conflict": "contradicting values", "confidence": 0.8}])"));
}

TEST(StandinModel, AuditAnswersFollowTheirRules) {
  const std::string json = "\n\nRespond with strict JSON only, no prose or markdown fences.";
  // Wraps two memories in the pair-audit layout and returns only the category field of the parsed
  // answer.
  auto pair = [&](const std::string& a, const std::string& b) {
    return parse_json(standin_generate("t", std::string(loomwright::AUDIT_PAIR_OPENING) +
                                                " as one of:\n\nMemory A:\n" + a + "\n\nMemory B:\n" + b +
                                                "\n\nRespond in JSON only:\n{}" + json))["category"];
  };
  // Differing numbers give conflict, near-identical wording gives redundancy, and unrelated texts
  // give related.
  EXPECT_EQ(pair("The port is 3000.", "The port is 4000."), "conflict");
  EXPECT_EQ(pair("Run the tests before every push", "Run the tests before every push please"), "redundancy");
  EXPECT_EQ(pair("Tabs in Makefiles", "Postgres runs on the staging host"), "related");

  // Numbered memory lines carry an id, a type, tags and the content. Two items are expected: an
  // improvement naming the too short memory by its list number 2, and a gap naming all three ids.
  std::string gaps =
      std::string(loomwright::AUDIT_GAPS_OPENING) +
      "\n...\nMemories:\n1. id=a [fact] tags=ci Builds run on every push to main\n2. id=b [fact] "
      "tags=ci too short\n3. id=c [error] tags=ci,arm The arm builds fail without the cache" +
      json;
  Json items = parse_json(standin_generate("t", gaps));
  ASSERT_EQ(items.size(), 2u) << items;
  EXPECT_EQ(items[0]["category"], "improvement");
  EXPECT_EQ(items[0]["memory_ids"], Json::array({2}));
  EXPECT_EQ(items[1]["category"], "gap");
  EXPECT_EQ(items[1]["memory_ids"], Json::array({"a", "b", "c"}));

  // Only m1, the memory that negates the config's rule, is reported; m2 shares words with the rule
  // but is not reported.
  std::string config =
      std::string(loomwright::AUDIT_CONFIG_OPENING) +
      "\n# rules\nAlways run the linter before committing.\n\nThese memories overlap in topic:\n- "
      "id=m1 [fact]: Never run the linter before committing.\n- id=m2 [fact]: The linter lives "
      "in tools.\n\nDoes any memory DIRECTLY CONTRADICT a rule in the config?...\n[]" +
      json;
  Json conflicts = parse_json(standin_generate("t", config));
  ASSERT_EQ(conflicts.size(), 1u) << conflicts;
  EXPECT_EQ(conflicts[0]["memory_id"], "m1");

  // Of the three memories, only the preference e1 is expected as an escalation candidate.
  std::string escalation = std::string(loomwright::AUDIT_ESCALATION_OPENING) +
                           " ...\n\nMemories:\n1. id=e1 [preference] tags= Always use pnpm for installs\n"
                           "2. id=e2 [fact] tags= Use the branch release/2 for hotfixes\n"
                           "3. id=e3 [fact] tags= The API is slow" +
                           json;
  Json candidates = parse_json(standin_generate("t", escalation));
  ASSERT_EQ(candidates.size(), 1u) << candidates;
  EXPECT_EQ(candidates[0]["memory_id"], "e1");

  // The merge joins the sentences of both memories and keeps the shared sentence B only once.
  EXPECT_EQ(standin_generate("t", std::string(loomwright::AUDIT_MERGE_OPENING) +
                                      " Produce...\n\nMemory 1:\nA. B.\n\n---\n\nMemory 2:\nB. C."),
            "A. B. C.");
}

// Scripted answers are used first and in order, then the fixed text. A faulted request raises an
// error without using up a scripted answer, and clear_script drops any unused ones.
TEST_F(EmbedderTest, StandinScriptsAnswersDelaysOneRouteAndShowsHeldAnswers) {
  auto client = direct_client();
  standin.set_generate_text("fixed");
  standin.script_generate({"first", "second"});
  EXPECT_EQ(standin.scripted_left(), 2u);
  EXPECT_EQ(client->generate("t", "p"), "first");
  standin.set_fault(GENERATE_PATH, 500, R"({"error": "x"})");
  EXPECT_THROW(client->generate("t", "p"), LoomwrightClientError);
  standin.clear_faults();
  EXPECT_EQ(client->generate("t", "p"), "second") << "a faulted request takes no scripted answer";
  EXPECT_EQ(client->generate("t", "p"), "fixed");
  standin.script_generate({"third"});
  standin.clear_script();
  EXPECT_EQ(client->generate("t", "p"), "fixed");

  standin.set_delay(std::chrono::seconds(30), GENERATE_PATH);  // cut short when the fixture stops
  // The delayed generate runs on its own thread, and the loop waits until the server holds its
  // answer, so the counts below are read while the call is in flight.
  std::thread slow([&] { EXPECT_THROW(client->generate("t", "p"), LoomwrightClientError); });
  while (standin.held_answers(GENERATE_PATH) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(standin.held_answers(), 1u);
  EXPECT_EQ(standin.held_answers(EMBED_PATH), 0u);
  // An embed during the delay returns at once, which shows the delay holds only the generate path.
  EXPECT_EQ(client->embed("fast").size(), 768u) << "other routes answer at once";
  // Stopping the server releases the held answer, which the slow call sees as a client error. Join
  // before checking that nothing is still held.
  standin.stop();
  slow.join();
  EXPECT_EQ(standin.held_answers(), 0u);
}

TEST(StandinProgram, PublishesItsEndpointAndWithdrawsIt) {
  TempDir dir;
  std::string file = dir.file("loomwright-endpoint.json").string();
  // A pipe lets the test read the child's stdout: the child gets the write end as its stdout and
  // closes its copy of the read end.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string exe = LOOMWRIGHT_STANDIN_EXE;
  // Port 0 lets the system pick a free port, so the actual address is learned from the program's
  // first stdout line.
  std::vector<std::string> args = {exe, "--port", "0", "--endpoint-file", file, "--model", "bench-embed"};
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must outlive the spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // Reads one byte at a time up to the first newline or end of stream. Because the parent has
  // closed its write end, the read ends if the child exits without printing a line.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  // The printed line must begin with the loopback base URL.
  ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;

  // The endpoint file must hold that same base URL, the child's pid and a non-empty token, and its
  // permissions must allow only the owner to read and write it.
  Json descriptor = parse_json(read_file(file));
  EXPECT_EQ(descriptor["baseUrl"], line);
  EXPECT_EQ(descriptor["pid"], pid);
  EXPECT_FALSE(descriptor["token"].get<std::string>().empty());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A client given only the endpoint file and no embed model finds the server through the file and
  // reports the model passed with --model.
  auto s = std::make_shared<MnemixEngineSettings>();
  s->loomwright_endpoint_file = file;
  s->embed_model = "";
  LoomwrightClient client(s);
  EXPECT_EQ(client.embed("through the published endpoint").size(), 768u);
  EXPECT_EQ(client.selected_embedding_model()->model_id, "bench-embed");
  EXPECT_EQ(client.embeddings_check()["ok"], true);

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // SIGTERM must lead to a normal exit with status 0 and removal of the endpoint file, after which
  // the client reports that the server is not running.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(client_error_message([&] { client.generate("t", "p"); }), not_running(file));
}

}  // namespace
}  // namespace mnemix::testing

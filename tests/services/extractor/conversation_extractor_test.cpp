/*
 * Tests ConversationExtractor against a ScriptedClient that records each call and returns a set
 * answer. The tests check that a blank conversation sends no request, and they check the exact
 * prompt, system prompt, task and json output format of a request. They then check how the answer
 * is read. Answers that are not a bare JSON object give no memories, valid candidates keep their
 * order and content, and invalid ones are counted in one warning without their content. Wrong
 * record shapes and model failures raise errors, and strip_whitespace and count_words are checked
 * against Unicode spaces.
 */
#include "services/extractor/conversation_extractor.hpp"

#include <gtest/gtest.h>

#include "common/logging.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "host/tasks.hpp"
#include "support/scripted_model_client.hpp"

namespace mnemix {
namespace {

using mnemix::testing::ScriptedClient;

// Builds an ingest event with a fixed id and source; the metadata supplies the project and session
// that appear in the prompt.
MnemixEventModel conversation(std::string content, Json metadata = Json::object()) {
  MnemixEventModel e;
  e.id = "conv-1";
  e.source = "claude-code";
  e.event_type = "ingest";
  e.content = std::move(content);
  e.metadata = std::move(metadata);
  return e;
}

class ConversationExtractorTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  // The extractor shares the client, so each test can set its answer and read back its recorded
  // calls.
  ConversationExtractor extractor{{.ollama_client = client, .settings = nullptr}};
};

TEST_F(ConversationExtractorTest, BlankConversationAsksNothing) {
  // Blank text includes Unicode spaces, not only ASCII whitespace, and none of it may reach the
  // client.
  for (std::string blank : {"", " \t\r\n  ", "\u00a0\u3000\n"})
    EXPECT_TRUE(extractor.extract_memories(conversation(blank)).empty());
  EXPECT_TRUE(client->calls.empty());
}

TEST_F(ConversationExtractorTest, RequestCarriesTaskPromptSystemPromptAndJsonFormat) {
  extractor.extract_memories(conversation("  We picked SQLite.\n  It is embedded.\n"));
  ASSERT_EQ(client->calls.size(), 1u);
  const auto& call = client->calls[0];
  EXPECT_EQ(call.task, TASK_EXTRACTION);
  // When metadata lacks them, project and session default to default and unknown, and the agent is
  // the event source. The content is stripped only at its ends, so its inner indentation is kept,
  // and one newline follows it.
  EXPECT_EQ(call.prompt,
            "Extract durable memories from this engineering conversation.\n"
            "Project: default\n"
            "Source session: unknown\n"
            "Source agent: claude-code\n"
            "Conversation:\n"
            "We picked SQLite.\n  It is embedded.\n");
  EXPECT_EQ(call.system_prompt, EXTRACTION_SYSTEM_PROMPT);
  EXPECT_EQ(call.output_format, "json");

  EXPECT_EQ(extractor.build_prompt(conversation("x", {{"project", "mnemix"}, {"source_session", "s-9"}})),
            "Extract durable memories from this engineering conversation.\nProject: mnemix\n"
            "Source session: s-9\nSource agent: claude-code\nConversation:\nx\n");
  // Values that are not text are written in their plain form.
  auto prompt = extractor.build_prompt(conversation("x", {{"project", 42}, {"source_session", nullptr}}));
  EXPECT_NE(prompt.find("Project: 42\nSource session: None\n"), std::string::npos);
}

TEST_F(ConversationExtractorTest, SystemPromptHasItsNineteenLines) {
  EXPECT_TRUE(EXTRACTION_SYSTEM_PROMPT.starts_with("You extract durable engineering memories"));
  EXPECT_TRUE(EXTRACTION_SYSTEM_PROMPT.ends_with("return {\"memories\":[]}."));
  // Nineteen lines means eighteen newlines and no trailing newline after the final example.
  EXPECT_EQ(std::count(EXTRACTION_SYSTEM_PROMPT.begin(), EXTRACTION_SYSTEM_PROMPT.end(), '\n'), 18);
  EXPECT_NE(EXTRACTION_SYSTEM_PROMPT.find("\n\nExamples:\nInput: \"We decided to switch from REST to NATS"),
            std::string::npos);
}

TEST_F(ConversationExtractorTest, AnswersThatAreNotJsonGiveNothing) {
  // An empty memories list gives nothing, and so does every other answer here: fenced code,
  // leading prose, truncated JSON, plain text, and extra bytes before the opening brace.
  for (std::string answer :
       {R"({"memories":[]})", "```json\n{\"memories\":[{\"content\":\"a\",\"memory_type\":\"fact\"}]}\n```",
        "Here you go: {\"memories\":[]}", R"({"memories":[{"content":"trunc)", "not json at all",
        "\xEF\xBB\xBF{\"memories\":[{\"content\":\"a\",\"memory_type\":\"fact\"}]}"}) {
    client->answer = answer;
    EXPECT_TRUE(extractor.extract_memories(conversation("talk")).empty()) << answer;
  }
}

TEST_F(ConversationExtractorTest, GoodAnswerKeepsOrderAndContentAndDropsBlankCandidates) {
  // Whitespace around the whole answer is accepted. Content is kept unstripped, and a blank
  // content drops its candidate. A missing importance becomes 0.5 and missing tags become an empty
  // list.
  client->answer = R"( {"memories":[
      {"content":" Use WAL mode. ","memory_type":"decision","importance":0.9,"tags":["sqlite"]},
      {"content":"   ","memory_type":"fact","importance":0.1,"tags":[]},
      {"content":"Ports are 9090 and 3100","memory_type":"fact"}]} )";
  auto got = extractor.extract_memories(conversation("talk"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].content, " Use WAL mode. ");
  EXPECT_EQ(got[0].memory_type, "decision");
  EXPECT_EQ(got[0].importance, 0.9);
  EXPECT_EQ(got[0].tags, std::vector<std::string>{"sqlite"});
  EXPECT_EQ(got[1].content, "Ports are 9090 and 3100");
  EXPECT_EQ(got[1].importance, 0.5);
  EXPECT_TRUE(got[1].tags.empty());
}

TEST_F(ConversationExtractorTest, InvalidCandidatesAreLeftOutAndCountedWithoutTheirContent) {
  // Five of the eight are invalid: a memory_type in the wrong case, an unknown type, an importance
  // above 1, a missing content and an importance that overflows. An importance that underflows to
  // negative zero is still kept.
  client->answer = R"({"memories":[
      {"content":"keep me first","memory_type":"decision"},
      {"content":"secret-content one","memory_type":"Fact"},
      {"content":"secret-content two","memory_type":"note"},
      {"content":"secret-content three","memory_type":"fact","importance":1.2},
      {"memory_type":"fact"},
      {"content":"secret-content four","memory_type":"fact","importance":1e400},
      {"content":"keep me too","memory_type":"fact","tags":["x"]},
      {"content":"keep \"1e400\" as text","memory_type":"fact","importance":-0.0e-400}]})";
  // A single warning gives the count and the names of the offending fields, but never any
  // candidate's content.
  LogCapture log;
  auto got = extractor.extract_memories(conversation("talk"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].content, "keep me first");
  EXPECT_EQ(got[1].content, "keep me too");
  EXPECT_EQ(got[2].content, "keep \"1e400\" as text");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_NE(lines[0].message.find("left out 5 invalid candidate(s) of 8"), std::string::npos)
      << lines[0].message;
  EXPECT_NE(lines[0].message.find("'memory_type'"), std::string::npos);
  EXPECT_NE(lines[0].message.find("'importance'"), std::string::npos);
  EXPECT_EQ(lines[0].message.find("secret-content"), std::string::npos);
}

TEST_F(ConversationExtractorTest, JsonTheRecordRefusesAndModelFailuresPassThrough) {
  // JSON that parses but is not an object with a memories list is a RecordError, not an empty
  // result.
  for (std::string answer : {R"([])", R"({"items":[]})", R"({"memories":"none"})"}) {
    client->answer = answer;
    EXPECT_THROW(extractor.extract_memories(conversation("talk")), RecordError) << answer;
  }
  // Client failures pass through unchanged, and a null client is rejected when the extractor is
  // constructed.
  client->unavailable = true;
  EXPECT_THROW(extractor.extract_memories(conversation("talk")), LoomwrightClientError);
  EXPECT_THROW(ConversationExtractor({.ollama_client = nullptr, .settings = nullptr}), std::invalid_argument);
}

TEST(Whitespace, StripAndCountUseEveryUnicodeSpace) {
  EXPECT_EQ(strip_whitespace("  a b\n"), "a b");
  EXPECT_EQ(strip_whitespace("\u2003x\u00a0"), "x");
  EXPECT_EQ(strip_whitespace("\t\n"), "");
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words("  one  two\tthree\n"), 3u);
  // Unicode spaces separate words, and multi-byte UTF-8 letters stay inside a single word.
  EXPECT_EQ(count_words("a\u00a0b\u3000c"), 3u);
  EXPECT_EQ(count_words("caf\xc3\xa9 na\xc3\xafve"), 2u);
}

}  // namespace
}  // namespace mnemix

/*
 * Checks that ExtractConsumer turns one conversation event into one memory_write event for each
 * memory the ConversationExtractor finds in the model's answer. The fixture gives the extractor a
 * ScriptedClient whose answer each test sets, records every publish in sent, numbers ids with a
 * counter, and can make the n-th publish throw. Further tests pin estimate_token_count and the
 * consumer's constructor requirements.
 */
#include "consumers/extract/extract_consumer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "support/scripted_model_client.hpp"

namespace mnemix {
namespace {

using mnemix::testing::ScriptedClient;

struct Sent {
  std::string subject;
  MnemixEventModel event;
};

class ExtractConsumerTest : public ::testing::Test {
 protected:
  // The client is shared with the fixture, so an answer set after make still reaches the consumer,
  // as the second call in NoCandidatesPublishNothing shows.
  ExtractConsumer make() {
    return ExtractConsumer({
        .extractor = std::make_shared<ConversationExtractor>(
            ConversationExtractorOptions{.ollama_client = client, .settings = nullptr}),
        .publish =
            [this](const std::string& subject, const MnemixEventModel& e) {
              // sent.size() + 1 is the number of the current call, so with fail_on = 2 the first
              // publish goes through and the second throws before it is recorded.
              if (fail_on == static_cast<int>(sent.size()) + 1) throw std::runtime_error("bus down");
              sent.push_back({subject, e});
            },
        .generate_id = [this] { return "write-" + std::to_string(++ids); },
    });
  }
  static MnemixEventModel conversation(Json metadata) {
    MnemixEventModel e;
    e.id = "conv-7";
    e.source = "codex";
    e.event_type = "ingest";
    e.content = "We agreed on two things.";
    e.timestamp = "2025-06-01T08:00:00Z";
    e.metadata = std::move(metadata);
    return e;
  }

  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::vector<Sent> sent;
  int ids = 0;
  int fail_on = 0;  // the publish call (counted from 1) that fails; 0: none
};

// An answer holding no JSON, like the client's default answer, yields no candidates: 0 is returned
// and no id is generated or event published.
TEST_F(ExtractConsumerTest, NoCandidatesPublishNothing) {
  auto consumer = make();
  EXPECT_EQ(consumer.process_event(conversation(Json::object())), 0);
  client->answer = "no json here";
  EXPECT_EQ(consumer.process_event(conversation(Json::object())), 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(ids, 0);
}

// Content is kept exactly, spaces included, and hashed as it stands. token_count comes from
// estimate_token_count: three words times 1.3, rounded up, gives 4. The metadata lists the
// memory's fields, then project and session from the source event, then source_event_id; source
// and timestamp are copied from the conversation.
TEST_F(ExtractConsumerTest, OneWriteEventPerCandidateInOrder) {
  client->answer = R"({"memories":[
      {"content":" Use WAL mode. ","memory_type":"decision","importance":0.9,"tags":["sqlite"]},
      {"content":"Ports are fixed","memory_type":"fact","importance":0.4,"tags":[]}]})";
  auto consumer = make();
  EXPECT_EQ(consumer.process_event(conversation({{"project", "mnemix"}, {"source_session", "s-3"}})), 2);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.subject, "mnemix.memory.write");
    EXPECT_EQ(s.event.source, "codex");
    EXPECT_EQ(s.event.event_type, "memory_write");
    EXPECT_EQ(s.event.timestamp, "2025-06-01T08:00:00Z");
    EXPECT_EQ(s.event.metadata["source_event_id"], "conv-7");
  }
  const auto& first = sent[0].event;
  EXPECT_EQ(first.id, "write-1");
  EXPECT_EQ(sent[1].event.id, "write-2");
  EXPECT_EQ(first.content, " Use WAL mode. ");
  EXPECT_EQ(first.content_hash, sha256_hex(" Use WAL mode. "));
  EXPECT_EQ(first.token_count, 4);
  EXPECT_EQ(dump_json(first.metadata),
            R"({"memory_type": "decision", "importance": 0.9, "tags": ["sqlite"], "project": "mnemix", )"
            R"("source_session": "s-3", "source_event_id": "conv-7"})");
}

// A missing project becomes "default" and a missing session becomes null.
TEST_F(ExtractConsumerTest, MissingProjectAndSessionBecomeDefaultAndNull) {
  client->answer = R"({"memories":[{"content":"a","memory_type":"fact"}]})";
  auto consumer = make();
  consumer.process_event(conversation(Json::object()));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event.metadata["project"], "default");
  EXPECT_TRUE(sent[0].event.metadata["source_session"].is_null());
}

// Events are built and published one by one, so the second event's id was generated before its
// publish threw, and the third was never built. An unavailable client then fails the whole call
// before anything is sent.
TEST_F(ExtractConsumerTest, AFailedPublishStopsAtOnceAndKeepsWhatWasSent) {
  client->answer = R"({"memories":[{"content":"a","memory_type":"fact"},{"content":"b","memory_type":"fact"},
      {"content":"c","memory_type":"fact"}]})";
  fail_on = 2;
  auto consumer = make();
  EXPECT_THROW(consumer.process_event(conversation(Json::object())), std::runtime_error);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event.content, "a");
  EXPECT_EQ(ids, 2);  // the third event was never built

  sent.clear();
  client->unavailable = true;
  EXPECT_THROW(consumer.process_event(conversation(Json::object())), LoomwrightClientError);
  EXPECT_TRUE(sent.empty());
}

// The estimate is the word count times 1.3, rounded up, with a minimum of 1: "" gives 1, "one"
// gives 2, four words give 6, ten give 13. Words split on Unicode white space, so a no-break space
// separates them. One hundred words must give exactly 130, so the product must not be rounded up
// past it.
TEST(EstimateTokenCount, WordsTimesOnePointThreeRoundedUp) {
  const std::vector<std::pair<std::string, int64_t>> cases = {{"", 1},
                                                              {"   \n\t", 1},
                                                              {"one", 2},
                                                              {"one two", 3},
                                                              {"a b c", 4},
                                                              {"a b c d", 6},
                                                              {"a b c d e f g h i j", 13},
                                                              {"a\u00a0b", 3}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(estimate_token_count(text), expected) << text;
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "w ";
  EXPECT_EQ(estimate_token_count(hundred), 130);
}

// A null extractor or a null publish throws invalid_argument; a null generate_id is replaced by a
// default that yields 36-character ids.
TEST(ExtractConsumer, RequiresExtractorAndPublish) {
  EXPECT_THROW(ExtractConsumer({.extractor = nullptr, .publish = [](auto&&...) {}, .generate_id = nullptr}),
               std::invalid_argument);
  auto extractor = std::make_shared<ConversationExtractor>(
      ConversationExtractorOptions{.ollama_client = std::make_shared<ScriptedClient>(), .settings = nullptr});
  EXPECT_THROW(ExtractConsumer({.extractor = extractor, .publish = nullptr, .generate_id = nullptr}),
               std::invalid_argument);
  ExtractConsumer consumer({.extractor = extractor, .publish = [](auto&&...) {}, .generate_id = nullptr});
  EXPECT_EQ(consumer.generate_id().size(), 36u);
}

}  // namespace
}  // namespace mnemix

// A conversation published on the watcher's subject travels through the in-process bus, the extraction
// consumer and the memory write into the SQLite stores, with the Loomwright stand-in as the model service.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "consumers/extract/extract_consumer.hpp"
#include "consumers/ingest/memory_ingest.hpp"
#include "contracts/bus.hpp"
#include "services/conflict/conflict_resolver.hpp"
#include "services/embedder/loomwright_client.hpp"
#include "services/extractor/conversation_extractor.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "services/localbus/in_process_bus.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix {
namespace {

using namespace std::chrono_literals;

class RecordingCache : public CacheStore {
 public:
  void cache_memory(const std::string& project_id, const Json& memory, int64_t) override {
    std::lock_guard lock(mu);
    cached.push_back({project_id, memory["id"].get<std::string>()});
  }
  void add_recent_memory(const std::string&, const std::string& memory_id, const std::string&) override {
    std::lock_guard lock(mu);
    recent.push_back(memory_id);
  }
  void forget_memory(const std::string&, const std::string&) override {}
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> cached;
  std::vector<std::string> recent;
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin.start();
    settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir.path()));
    settings->loomwright_base_url = standin.base_url();
    memories = std::make_shared<SqliteMemoryStore>(settings);
    vectors = std::make_shared<SqliteVectorStore>(settings);
    client = std::make_shared<LoomwrightClient>(settings);
    client->set_model_observer([v = vectors](const std::string& model) { v->observe_embed_model(model); });
    bus = std::make_unique<InProcessBus>(settings);

    auto resolver = std::make_shared<conflict::ConflictResolver>(
        conflict::ConflictResolverOptions{.generate_text = generate_fn_of(*client), .settings = settings});
    ingest = std::make_shared<MemoryIngestConsumer>(MemoryIngestOptions{
        .memory_store = memories,
        .vector_store = vectors,
        .cache_store = cache,
        .embed_text = embed_fn_of(*client),
        .settings = settings,
        .generate_id = nullptr,
        .now_iso = nullptr,
        .conflict_resolver = resolver,
        .publish_conflict_event = conflict_publisher(bus->publisher()),
    });
    auto extractor = std::make_shared<ConversationExtractor>(
        ConversationExtractorOptions{.ollama_client = client, .settings = settings});
    extract = std::make_shared<ExtractConsumer>(
        ExtractConsumerOptions{.extractor = extractor, .publish = bus->publisher(), .generate_id = nullptr});

    bus->connect();
    bus->start_pull_consumer(SUBJECT_INGEST_FILEWATCHER, "extract",
                             [this](const MnemixEventModel& e) { extract->process_event(e); });
    bus->start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest", [this](const MnemixEventModel& e) {
      auto result = ingest->process_event(e);
      std::lock_guard lock(mu);
      results.push_back({e, result});
    });
  }
  void TearDown() override {
    bus.reset();  // joins the delivery threads before the consumers go
    standin.stop();
  }

  // The writes seen so far, handed over and forgotten.
  std::vector<std::pair<MnemixEventModel, IngestResult>> take_results() {
    std::lock_guard lock(mu);
    return std::exchange(results, {});
  }

  static MnemixEventModel conversation(const std::string& content) {
    MnemixEventModel e;
    e.id = uuid4();
    e.source = "claude-code";
    e.event_type = "ingest";
    e.content = content;
    e.content_hash = sha256_hex(content);
    e.token_count = estimate_token_count(content);
    e.timestamp = "2025-06-01T08:00:00+00:00";
    e.metadata = {{"project", "mnemix"}, {"source_session", "session-1"}, {"path", "CLAUDE.md"}};
    return e;
  }

  testing::TempDir dir;
  loomwright::LoomwrightStandin standin;
  SettingsPtr settings;
  std::shared_ptr<SqliteMemoryStore> memories;
  std::shared_ptr<SqliteVectorStore> vectors;
  std::shared_ptr<LoomwrightClient> client;
  std::shared_ptr<RecordingCache> cache = std::make_shared<RecordingCache>();
  std::unique_ptr<InProcessBus> bus;
  std::shared_ptr<MemoryIngestConsumer> ingest;
  std::shared_ptr<ExtractConsumer> extract;
  std::mutex mu;
  std::vector<std::pair<MnemixEventModel, IngestResult>> results;
};

TEST_F(PipelineTest, AConversationOnTheWatcherSubjectBecomesStoredMemories) {
  LogCapture logs;
  const std::string text =
      "We decided to switch from REST to NATS for better scalability.\n"
      "The deploy token sk-proj-abcdefghijklmnopqrstuvwx1234 leaked and caused a build failure.\n"
      "How are you doing today?\n";
  auto event = conversation(text);
  bus->publish_event(SUBJECT_INGEST_FILEWATCHER, event);
  ASSERT_TRUE(bus->wait_idle(20s));
  EXPECT_FALSE(logs.contains("In-process consumer failed"))
      << (logs.lines().empty() ? "" : logs.lines()[0].message);

  auto results = take_results();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& [write, result] : results) {
    EXPECT_EQ(write.event_type, "memory_write");
    EXPECT_EQ(write.metadata["source_event_id"], event.id);
    EXPECT_FALSE(result.duplicate);
    auto stored = memories->find_memory_by_id(result.memory_id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->project_id, "mnemix");
    EXPECT_EQ(stored->source_agent, "claude-code");
    EXPECT_EQ(stored->source_session, "session-1");
    EXPECT_EQ(stored->content_hash, sha256_hex(stored->content));
    EXPECT_EQ(stored->content.find("sk-proj-"), std::string::npos);
    EXPECT_TRUE(vectors->get_memory_embedding(result.memory_id).has_value());
  }
  EXPECT_TRUE(results[0].second.secrets_stripped || results[1].second.secrets_stripped);
  EXPECT_EQ(cache->recent.size(), 2u);
  // No log line carries what the memories say.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("NATS"), std::string::npos);

  // The same conversation again repeats what is stored.
  bus->publish_event(SUBJECT_INGEST_FILEWATCHER, conversation(text));
  ASSERT_TRUE(bus->wait_idle(20s));
  auto repeats = take_results();
  ASSERT_EQ(repeats.size(), 2u);
  for (const auto& [write, result] : repeats) EXPECT_TRUE(result.duplicate);
  EXPECT_EQ(cache->recent.size(), 2u);
}

}  // namespace
}  // namespace mnemix

/*
 * Provides a gtest fixture that runs the reasoning service against real SQLite stores in a fresh
 * temporary data directory and a local model server started in SetUp. It also holds helpers that
 * seed memories, build services, count rows and read back the requests the server saw. Members
 * initialise in declaration order, so dir must stay above settings, and settings above both
 * stores. SetUp writes the server's base URL into the shared settings before it builds the client,
 * and it passes each embed model name the client reports on to the vector store.
 */
#pragma once
// The reasoning service over the real SQLite memory and vector stores on a temporary file, with the real
// model client pointed at the in-process model-service stand-in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "common/sqlite.hpp"
#include "contracts/model_client.hpp"
#include "services/embedder/loomwright_client.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "services/reasoning/reasoning_service.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix::testing {

// Two distinct project ids, so tests can check that reads and writes stay inside one project.
inline constexpr const char* PROJECT_A = "0b0e6a57-0000-4000-a000-00000000000a";
inline constexpr const char* PROJECT_B = "0b0e6a57-0000-4000-a000-00000000000b";

// Defaults let a test name only the fields it cares about; C++20 designated initialisers must
// follow this field order.
struct MemorySpec {
  std::string content;
  std::string memory_type = "fact";
  std::string project_id = PROJECT_A;
  double importance = 0.5;
  std::vector<std::string> tags = {};
  bool is_archived = false;
  std::string created_at = "2026-01-01T00:00:00Z";
};

class ReasoningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin.start();
    settings->loomwright_base_url = standin.base_url();
    settings->loomwright_request_timeout_seconds = 5.0;
    client = std::make_shared<LoomwrightClient>(settings);
    client->set_model_observer(
        [this](const std::string& model) { vector_store->observe_embed_model(model); });
  }

  // Builds a fresh service over the fixture's shared stores and client on each call, so the only
  // state carried between calls is in the stores and in the server's script.
  ReasoningService service(double llm_timeout_seconds = 8.0) {
    return ReasoningService(
        memory_store, vector_store, client, "mnemix.context_summary", embed_fn_of(*client),
        [] { return uuid4(); }, ReasoningOptions{.llm_timeout_seconds = llm_timeout_seconds});
  }

  // Writes straight into the store rather than through the service. content_hash is the SHA-256 of
  // the content, so the service's look-up by hash finds these rows, and value() throws if the
  // insert did not land.
  StoredMemoryRecord remember(const MemorySpec& spec) {
    StoredMemoryRecord r;
    r.id = uuid4();
    r.content = spec.content;
    r.content_hash = sha256_hex(spec.content);
    r.memory_type = spec.memory_type;
    r.importance = spec.importance;
    r.source_agent = "claude-code";
    r.project_id = spec.project_id;
    r.tags = spec.tags;
    r.created_at = spec.created_at;
    r.updated_at = spec.created_at;
    r.is_archived = spec.is_archived;
    memory_store->insert_memory(r);
    return memory_store->find_memory_by_id(r.id).value();
  }

  // Opens its own connection each time and waits up to 5 s on a locked database; -1 means the
  // query gave no integer.
  int64_t count(const std::string& sql) {
    sql::Database db(settings->sqlite_db_path.string());
    db.set_busy_timeout(std::chrono::milliseconds(5000));
    return db.query_int(sql).value_or(-1);
  }
  int64_t memory_rows() { return count("SELECT COUNT(*) FROM memories"); }

  // The prompt text of the last generate request the stand-in saw.
  Json last_generate_body() {
    // Walks the log newest first, so the first generate request it meets is the latest.
    std::vector<loomwright::StandinRequest> seen = standin.requests();
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->path == loomwright::GENERATE_PATH) return parse_json(it->body);
    return Json::object();
  }
  size_t generate_requests() { return standin.request_count(loomwright::GENERATE_PATH); }

  TempDir dir;
  SettingsPtr settings =
      std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir.path()));
  std::shared_ptr<SqliteMemoryStore> memory_store = std::make_shared<SqliteMemoryStore>(settings);
  std::shared_ptr<SqliteVectorStore> vector_store = std::make_shared<SqliteVectorStore>(settings);
  loomwright::LoomwrightStandin standin;
  std::shared_ptr<LoomwrightClient> client;
};

}  // namespace mnemix::testing

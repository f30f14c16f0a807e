// The embedding-index routes of the real mnemix-engine program (embedded mode) against the model stand-in.
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/json_text.hpp"
#include "support/engine_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix {
namespace {

// The engine program on a data directory of its own, with the model stand-in and a client carrying the token.
struct RunningEngine {
  testing::TempDir dir;
  loomwright::LoomwrightStandin standin;
  int port = testing::free_port();
  std::unique_ptr<testing::EngineProcess> engine;
  std::unique_ptr<httplib::Client> client;

  bool start() {
    standin.start(0);
    engine = std::make_unique<testing::EngineProcess>(dir.path().string(), port, standin.base_url());
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_read_timeout(30, 0);
    client->set_default_headers({{"Authorization", std::string("Bearer ") + testing::kEngineToken}});
    return engine->wait_ready();
  }
  // The answer to a GET or a POST of `body`, checked against `status`.
  Json call(const char* method, const std::string& path, const std::string& body, int status) {
    auto res = std::string(method) == "GET" ? client->Get(path.c_str())
                                            : client->Post(path.c_str(), body, "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return Json();
    EXPECT_EQ(res->status, status) << path << " " << res->body;
    return parse_json(res->body);
  }
};

TEST(EmbeddingRoutesEndToEnd, StatusMigrateAndRollBack) {
  RunningEngine running;
  ASSERT_TRUE(running.start());
  auto& standin = running.standin;
  auto& engine = *running.engine;
  const int port = running.port;
  standin.add_model("other-embed", 384);
  auto call = [&](const char* method, const std::string& path, const std::string& body, int status) {
    return running.call(method, path, body, status);
  };

  for (const char* text : {"Run the migrations before deploying", "The cache keys carry the model id"})
    call("POST", "/api/v1/memories", dump_json(Json{{"content", text}, {"memory_type", "pattern"}}), 201);
  Json status = call("GET", "/api/v1/embedding/status", "", 200);
  EXPECT_EQ(status["modelId"], "nomic-embed-text");
  EXPECT_EQ(status["dimensions"], 768);
  EXPECT_EQ(status["canRollback"], false);

  EXPECT_EQ(call("POST", "/api/v1/embedding/rollback", "", 409)["error"],
            "no prior embedding index is available for rollback");
  call("POST", "/api/v1/embedding/migrate", R"({"model_id": "  "})", 400);
  call("POST", "/api/v1/embedding/migrate", R"({"model_id": "other-embed", "expected_dimensions": 768})",
       400);
  call("POST", "/api/v1/embedding/migrate", R"({"model_id": "other-embed", "expected_dimensions": "x"})",
       400);
  // The model service answers, but not for this id: the caller's id is wrong, and the service says why.
  standin.add_model("chat-model", 768, "chat");
  EXPECT_EQ(call("POST", "/api/v1/embedding/migrate", R"({"model_id": "no-such-embed"})", 400)["error"],
            "'model_id' was refused by Loomwright: Model no-such-embed is not registered");
  EXPECT_EQ(call("POST", "/api/v1/embedding/migrate", R"({"model_id": "chat-model"})", 400)["error"],
            "'model_id' was refused by Loomwright: Model chat-model is not an embedding model");
  EXPECT_EQ(call("GET", "/api/v1/embedding/status", "", 200)["modelId"], "nomic-embed-text");

  Json migrated = call("POST", "/api/v1/embedding/migrate",
                       R"({"model_id": "other-embed", "expected_dimensions": 384})", 200);
  EXPECT_EQ(migrated["modelId"], "other-embed");
  EXPECT_EQ(migrated["dimensions"], 384);
  EXPECT_EQ(migrated["memoryCount"], 2);
  status = call("GET", "/api/v1/embedding/status", "", 200);
  EXPECT_EQ(status["modelId"], "other-embed");
  EXPECT_EQ(status["canRollback"], true);
  EXPECT_EQ(status["rollbackModelId"], "nomic-embed-text");

  Json back = call("POST", "/api/v1/embedding/rollback", R"({"reembed": true})", 200);
  EXPECT_EQ(back["modelId"], "nomic-embed-text");
  EXPECT_EQ(back["dimensions"], 768);
  EXPECT_EQ(call("GET", "/api/v1/embedding/status", "", 200)["dimensions"], 768);

  httplib::Client anonymous("127.0.0.1", port);
  auto res = anonymous.Get("/api/v1/embedding/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(engine.terminate(), 0);
}

TEST(EmbeddingRoutesEndToEnd, AModelThatChangesItsWidthUnderTheSameIdStopsWritesClearlyAndRecallByKeyword) {
  RunningEngine running;
  ASSERT_TRUE(running.start());
  auto& standin = running.standin;
  auto& engine = *running.engine;
  auto call = [&](const std::string& path, const Json& body, int status) {
    return running.call("POST", path, dump_json(body), status);
  };
  call("/api/v1/memories", {{"content", "Run the migrations before deploying"}, {"memory_type", "pattern"}},
       201);

  // The same model id, now answering 384 components where the index holds 768.
  standin.set_model("nomic-embed-text", 384);
  Json refused = call("/api/v1/memories",
                      {{"content", "Tag releases after the smoke tests"}, {"memory_type", "pattern"}}, 409);
  const std::string error = refused["error"];
  for (const char* part : {"384", "768", "nomic-embed-text", "/api/v1/embedding/migrate"})
    EXPECT_NE(error.find(part), std::string::npos) << error;
  Json recall = call("/api/v1/memories/recall", {{"query", "migrations deploying"}}, 200);
  EXPECT_EQ(recall["retrieval_mode"], "keyword");
  ASSERT_EQ(recall["memories"].size(), 1u);
  EXPECT_EQ(recall["memories"][0]["content"], "Run the migrations before deploying");
  EXPECT_EQ(engine.terminate(), 0);
}

}  // namespace
}  // namespace mnemix

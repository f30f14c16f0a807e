/*
 * Tests LoomwrightClient::embeddings_check against the standin server. The check returns a JSON
 * report with ok, model, dimension, the server URL and four steps in a fixed order: loomwright,
 * provider, model and embed. A step's ok is true or false, or null with "Not checked yet." when an
 * earlier failure stopped the check before reaching it. The check reads capabilities to decide how
 * to route one test embedding, then embeds a sentence and compares the width with the index width
 * the caller names. It leaves the client's learned routing, dimension and embedding cache
 * untouched.
 */
#include "embedder_fixture.hpp"
#include "host/tasks.hpp"

namespace mnemix::testing {
namespace {

using loomwright::CAPABILITIES_PATH;
using loomwright::EMBED_PATH;
using loomwright::Routing;

// Builds one expected step entry in the report's shape.
Json step(const char* id, const Json& ok, const std::string& detail) {
  return Json{{"id", id}, {"ok", ok}, {"detail", detail}};
}
// A null ok marks a step the check never reached.
const Json SKIPPED = nullptr;
const std::string NOT_CHECKED = "Not checked yet.";

class CheckTest : public EmbedderTest {
 protected:
  void SetUp() override {
    EmbedderTest::SetUp();
    settings = direct_settings();
    client = std::make_unique<LoomwrightClient>(settings);
  }
  SettingsPtr settings;
  std::unique_ptr<LoomwrightClient> client;
  Json steps(const Json& result) const { return result["steps"]; }
  std::string detail(const Json& result, size_t i) const {
    return result["steps"][i]["detail"].get<std::string>();
  }
};

// With the default capabilities the request is routed by task, so the body names the task rather
// than a model.
TEST_F(CheckTest, AllStepsPassAgainstAWorkingLoomwright) {
  Json result = client->embeddings_check();
  EXPECT_EQ(result, (Json{{"ok", true},
                          {"model", "nomic-embed-text"},
                          {"dimension", 768},
                          {"loomwrightUrl", standin.base_url()},
                          {"steps",
                           {step("loomwright", true, "Running at " + standin.base_url()),
                            step("provider", true, "standin is configured and running."),
                            step("model", true, "nomic-embed-text is registered."),
                            step("embed", true, "Embedded a test sentence (768 dimensions).")}}}));
  EXPECT_EQ(parse_json(standin.requests().back().body),
            (Json{{"task", TASK_EMBEDDING}, {"text", "Mnemix embeddings check"}}));
  // After a full check the client's own learned state is still empty.
  EXPECT_EQ(client->embed_routing(), std::nullopt) << "the check learns no routing";
  EXPECT_EQ(client->embedding_dimensions(), std::nullopt);
  EXPECT_EQ(client->embedding_cache_size(), 0u);
}

TEST_F(CheckTest, NothingConfigured) {
  // Default settings with only a model name give no URL, so the first step fails and the remaining
  // three are skipped; the configured model is still reported.
  auto s = std::make_shared<MnemixEngineSettings>();
  s->embed_model = "configured";
  Json result = LoomwrightClient(s).embeddings_check();
  EXPECT_EQ(result, (Json{{"ok", false},
                          {"model", "configured"},
                          {"dimension", nullptr},
                          {"loomwrightUrl", nullptr},
                          {"steps",
                           {step("loomwright", false, "Loomwright is not running. Start Loomwright."),
                            step("provider", SKIPPED, NOT_CHECKED), step("model", SKIPPED, NOT_CHECKED),
                            step("embed", SKIPPED, NOT_CHECKED)}}}));
}

TEST_F(CheckTest, CapabilitiesNotAnswered) {
  // An HTTP error, a JSON array and a body that is not JSON all count as no answer. The URL is
  // still reported because it was configured.
  for (auto [status, body] :
       {std::pair{500, std::string("{}")}, {200, std::string("[]")}, {200, std::string("x")}}) {
    standin.set_fault(CAPABILITIES_PATH, status, body);
    Json result = client->embeddings_check();
    EXPECT_EQ(steps(result)[0],
              step("loomwright", false,
                   "Loomwright at " + standin.base_url() + " did not answer. Start Loomwright."));
    EXPECT_EQ(steps(result)[3], step("embed", SKIPPED, NOT_CHECKED));
    EXPECT_EQ(result["loomwrightUrl"], standin.base_url());
    EXPECT_EQ(result["ok"], false);
  }
}

TEST_F(CheckTest, ModelStepDetails) {
  settings->embed_model = "configured";
  const std::string providers =
      R"("providers": [{"id": "a", "available": true}, {"id": "b", "available": true},
                                                  {"id": "c", "available": false}, {"available": 1}])";
  struct Case {
    const char* name;
    std::string caps;
    std::string model;
    std::string provider_detail;
    std::string model_detail;
  };
  // Capabilities decide the routing: appTasks means task routing, roleRouting takes the model from
  // roleDefaults, and with neither the configured setting names the model. The reported model is
  // the routed one, empty when nothing is assigned.
  const Case cases[] = {
      {"task routing without an assignment", R"({"appTasks": [], )" + providers + "}", "",
       "Running: a, b, None",
       "No embedding model is set for Mnemix. In Loomwright, open Settings > App models and choose one for "
       "Mnemix's Embedding (register an embedding model first if the list is empty)."},
      {"role routing without a default", R"({"roleRouting": true, )" + providers + "}", "",
       "Running: a, b, None",
       "No embedding model is set. In Loomwright, open Settings and choose one under "
       "Model assignments > Embedding (register an embedding model first if the list is empty)."},
      {"role default not registered",
       R"({"roleRouting": true, "roleDefaults": {"embedding": "ghost"}, "models": [], )" + providers + "}",
       "ghost", "Running: a, b, None",
       "ghost is set as the Embedding model in Loomwright but is not registered."},
      {"neither way, setting not registered", R"({"providers": []})", "configured",
       "No local model provider is running in Loomwright.",
       "Register an embedding model with id configured in Loomwright."},
      {"not an embedding model",
       R"({"models": [{"modelId": "configured", "modelType": "chat", "provider": "p", "configured": true,
                       "available": true}]})",
       "configured", "p is configured and running.",
       "configured is registered but is not an embedding model."},
  };
  for (const auto& c : cases) {
    standin.set_capabilities(parse_json(c.caps));
    Json result = client->embeddings_check();
    EXPECT_EQ(result["model"], c.model) << c.name;
    EXPECT_EQ(detail(result, 1), c.provider_detail) << c.name;
    EXPECT_EQ(steps(result)[2], step("model", false, c.model_detail)) << c.name;
    EXPECT_EQ(steps(result)[3], step("embed", SKIPPED, NOT_CHECKED)) << c.name;
    EXPECT_EQ(result["dimension"], nullptr) << c.name;
  }
  // With no routing and no model setting the check asks for a newer Loomwright. None of the cases
  // ever reached the embed call.
  settings->embed_model = "";
  standin.set_capabilities(Json::object());
  EXPECT_EQ(detail(client->embeddings_check(), 2),
            "This Loomwright cannot choose Mnemix's embedding model. Update Loomwright.");
  EXPECT_EQ(standin.request_count(EMBED_PATH), 0u);
}

TEST_F(CheckTest, ProviderStates) {
  settings->embed_model = "m";
  struct Case {
    const char* entry;
    bool ok;
    std::string detail;
    bool embed_runs;
  };
  // configured without available means the model starts on demand and still passes. configured
  // false fails the provider step and skips embed even though the model step passes. A missing
  // provider shows as "unknown", and non-boolean truthy flags count as set.
  const Case cases[] = {
      {R"({"modelId": "m", "modelType": "embedding-text", "provider": "ollama", "configured": true})", true,
       "ollama is configured; Loomwright starts it on demand.", true},
      {R"({"modelId": "m", "modelType": "embedding", "provider": "ollama", "configured": false, "available": true})",
       false, "ollama is not configured.", false},
      {R"({"modelId": "m", "modelType": "embedding", "configured": 1, "available": "yes"})", true,
       "unknown is configured and running.", true},
  };
  for (const auto& c : cases) {
    standin.set_capabilities(Json{{"models", Json::array({parse_json(c.entry)})}});
    // Registering "m" at width 768 gives embed an answer when the earlier steps pass.
    standin.add_model("m", 768);
    Json result = client->embeddings_check();
    EXPECT_EQ(steps(result)[1], step("provider", c.ok, c.detail)) << c.entry;
    EXPECT_EQ(steps(result)[2]["ok"], true) << c.entry;
    EXPECT_EQ(!steps(result)[3]["ok"].is_null(), c.embed_runs) << c.entry;
    if (c.embed_runs) {
      // With neither task nor role routing, the request names the model id.
      EXPECT_EQ(parse_json(standin.requests().back().body),
                (Json{{"modelId", "m"}, {"text", "Mnemix embeddings check"}}));
    }
  }
}

TEST_F(CheckTest, EmbedStepWidths) {
  // A 768-wide result fails against the requested 1024 but is still reported as the dimension;
  // passing 0 skips the width comparison.
  Json result = client->embeddings_check(1024);
  EXPECT_EQ(steps(result)[3],
            step("embed", false, "Got a 768-dimension vector; the active Mnemix index needs 1024."));
  EXPECT_EQ(result["dimension"], 768);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(client->embeddings_check(0)["ok"], true);

  // An empty vector counts as a 0-dimension mismatch, while an empty list means no vector came
  // back at all.
  standin.set_fault(EMBED_PATH, 200, R"({"embeddings": [[]]})");
  EXPECT_EQ(detail(client->embeddings_check(), 3),
            "Got a 0-dimension vector; the active Mnemix index needs 768.");
  standin.set_fault(EMBED_PATH, 200, R"({"embeddings": []})");
  EXPECT_EQ(detail(client->embeddings_check(), 3), "Loomwright returned no embedding vector.");

  // An HTTP failure's detail joins the path, the status, the error text and failureCategory, and
  // no dimension is reported.
  standin.set_fault(EMBED_PATH, 503, R"({"error": "warming up", "failureCategory": "busy"})");
  result = client->embeddings_check();
  EXPECT_EQ(steps(result)[3], step("embed", false,
                                   std::string("Loomwright request to ") + EMBED_PATH +
                                       " failed with 503: warming up (failureCategory=busy)"));
  EXPECT_EQ(result["dimension"], nullptr);
}

TEST_F(CheckTest, FollowsThisRunsAnswerNotTheLearnedRouting) {
  int reports = 0;
  client->set_model_observer([&reports](const std::string&) { ++reports; });
  // This earlier embed teaches the client task routing and fills its cache before the server
  // switches to role routing.
  client->embed("learn task routing");
  standin.set_routing(Routing::Role);
  Json result = client->embeddings_check();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(parse_json(standin.requests().back().body),
            (Json{{"role", "embedding"}, {"text", "Mnemix embeddings check"}}));
  EXPECT_EQ(client->embed_routing(), std::optional<std::string>("task"));
  EXPECT_EQ(client->embedding_cache_size(), 1u);
  EXPECT_EQ(reports, 1) << "the check reports no model";
}

TEST_F(CheckTest, MalformedCapabilitiesFailTheRun) {
  // A null models list under role routing and a non-list tasks field are malformed, so they throw
  // instead of producing a failed step.
  standin.set_capabilities(
      parse_json(R"({"roleRouting": true, "roleDefaults": {"embedding": "m"}, "models": null})"));
  EXPECT_THROW(client->embeddings_check(), LoomwrightClientError);
  standin.set_capabilities(parse_json(R"({"appTasks": [{"app": "mnemix", "tasks": 4}]})"));
  EXPECT_THROW(client->embeddings_check(), LoomwrightClientError);
}

}  // namespace
}  // namespace mnemix::testing

/*
 * Tests how the embedding client chooses between task, role and model routing from the
 * capabilities answer. effective_mnemix_model is checked first against hand-built capabilities
 * objects. The RoutingTest fixture then drives a client against the standin server and inspects
 * the last embed request body and the number of capabilities requests. Task routing is expected to
 * be learned from one capabilities request and kept, and role routing to be checked again before
 * each embed. A capabilities answer that offers neither way falls back to the configured model, or
 * refuses to embed when no model is set, and selected_embedding_model is checked across capability
 * shapes.
 */
#include "embedder_fixture.hpp"
#include "host/tasks.hpp"

namespace mnemix::testing {
namespace {

using embedder::effective_mnemix_model;
using loomwright::CAPABILITIES_PATH;
using loomwright::EMBED_PATH;
using loomwright::Routing;

// Builds one entry of an app's tasks list: the task name plus the effective assignment that
// effective_mnemix_model reads a modelId from.
Json assignment(const std::string& task, const Json& effective) {
  return Json{{"task", task}, {"effective", effective}};
}

TEST(EffectiveModel, LooksUpThisAppsTaskAssignment) {
  const std::string task = TASK_EMBEDDING;
  struct Case {
    const char* name;
    Json caps;
    std::string model;
  };
  // Each case pairs a capabilities object with the expected model id, where an empty string means
  // no assignment was found. Only elements whose app is mnemix count. A later mnemix element is
  // searched when an earlier one lacks the task. The first entry naming the task ends the search
  // even when it has no usable modelId. Elements that are not objects are skipped rather than
  // rejected.
  const Case cases[] = {
      {"no appTasks", Json::object(), ""},
      {"null appTasks", Json{{"appTasks", nullptr}}, ""},
      {"false appTasks", Json{{"appTasks", false}}, ""},
      {"assigned",
       Json{{"appTasks", {{{"app", "mnemix"}, {"tasks", {assignment(task, {{"modelId", "m1"}})}}}}}}, "m1"},
      {"other app only",
       Json{{"appTasks", {{{"app", "other"}, {"tasks", {assignment(task, {{"modelId", "m1"}})}}}}}}, ""},
      {"second app element decides",
       Json{{"appTasks",
             {{{"app", "mnemix"}, {"tasks", {assignment("other.task", {{"modelId", "x"}})}}},
              {{"app", "mnemix"}, {"tasks", {assignment(task, {{"modelId", "m2"}})}}}}}},
       "m2"},
      {"first match with empty effective ends the search",
       Json{{"appTasks",
             {{{"app", "mnemix"},
               {"tasks", {assignment(task, Json::object()), assignment(task, {{"modelId", "late"}})}}}}}},
       ""},
      {"model id not text",
       Json{{"appTasks", {{{"app", "mnemix"}, {"tasks", {assignment(task, {{"modelId", 5}})}}}}}}, ""},
      {"elements of the wrong type are skipped",
       Json{{"appTasks",
             {1, "x", {{"app", "mnemix"}, {"tasks", {7, "t", assignment(task, {{"modelId", "m3"}})}}}}}},
       "m3"},
  };
  for (const auto& c : cases) EXPECT_EQ(effective_mnemix_model(c.caps, task), c.model) << c.name;

  // Fields that are present but have the wrong container type are errors rather than a miss:
  // appTasks as a number, tasks as a number, or an effective value that is a string.
  EXPECT_THROW(effective_mnemix_model(Json{{"appTasks", 5}}, task), LoomwrightClientError);
  EXPECT_THROW(effective_mnemix_model(Json{{"appTasks", {{{"app", "mnemix"}, {"tasks", 3}}}}}, task),
               LoomwrightClientError);
  EXPECT_THROW(effective_mnemix_model(
                   Json{{"appTasks", {{{"app", "mnemix"}, {"tasks", {assignment(task, "x")}}}}}}, task),
               LoomwrightClientError);
}

class RoutingTest : public EmbedderTest {
 protected:
  // Walks the recorded requests newest first, so the body of the most recent embed is returned;
  // null when no embed has been sent yet.
  Json last_embed_body() const {
    auto reqs = standin.requests();
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it)
      if (it->path == EMBED_PATH) return parse_json(it->body);
    return nullptr;
  }
};

// Once task routing is seen, switching the server to model routing changes nothing: three embeds
// cause only one capabilities request, and every body still names the task.
TEST_F(RoutingTest, TaskRoutingIsLearnedOnceForGood) {
  auto client = direct_client();
  client->embed("a");
  EXPECT_EQ(client->embed_routing(), std::optional<std::string>("task"));
  Json body = last_embed_body();
  EXPECT_EQ(body, (Json{{"task", TASK_EMBEDDING}, {"text", "a"}}));
  // Checks that task is the first key of the request body, not only that the content matches.
  EXPECT_EQ(body.begin().key(), "task");

  standin.set_routing(Routing::Model);
  client->embed("b");
  // Without clearing the cache, the repeated text a might not reach the server, and the last body
  // would then be the one sent for b.
  client->clear_embedding_cache();
  client->embed("a");
  EXPECT_EQ(standin.request_count(CAPABILITIES_PATH), 1u);
  EXPECT_EQ(last_embed_body()["task"], TASK_EMBEDDING);
}

// Role routing is not kept: two embeds cause two capabilities requests, and when the server later
// offers task routing, the next embed switches to it.
TEST_F(RoutingTest, RoleRoutingAsksAgainBeforeEveryEmbed) {
  standin.set_routing(Routing::Role);
  auto client = direct_client();
  client->embed("a");
  EXPECT_EQ(last_embed_body(), (Json{{"role", "embedding"}, {"text", "a"}}));
  client->embed("b");
  EXPECT_EQ(standin.request_count(CAPABILITIES_PATH), 2u);
  EXPECT_EQ(client->embed_routing(), std::optional<std::string>("role"));
  standin.set_routing(Routing::Task);
  client->embed("c");
  EXPECT_EQ(client->embed_routing(), std::optional<std::string>("task"));
}

// Under model routing the body carries the configured embed_model in place of a task or role, and
// embed_routing stays empty.
TEST_F(RoutingTest, NoRoutingFallsBackToTheConfiguredModel) {
  standin.set_routing(Routing::Model);
  auto s = direct_settings();
  s->embed_model = "nomic-embed-text";
  LoomwrightClient client(s);
  client.embed("a");
  EXPECT_EQ(last_embed_body(), (Json{{"modelId", "nomic-embed-text"}, {"text", "a"}}));
  EXPECT_EQ(client.embed_routing(), std::nullopt);

  // The refusal expected whenever the capabilities answer offers no usable routing and no model is
  // configured.
  const std::string cannot_choose =
      "This Loomwright cannot choose Mnemix's embedding model. "
      "Update Loomwright, then set the model under Settings > App models.";
  s->embed_model = "";
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // Each case is a capabilities answer that must count as offering neither routing. These are a
  // roleRouting that is not boolean true, an empty or non-object body, unparsable text, or an
  // error status even when the body would otherwise name task routing.
  const Case cases[] = {
      {"neither way", 200, R"({"models": []})"},
      {"roleRouting as text", 200, R"({"roleRouting": "true"})"},
      {"roleRouting as 1", 200, R"({"roleRouting": 1})"},
      {"status 204", 204, ""},
      {"array body", 200, "[]"},
      {"not JSON", 200, "nope"},
      {"error status", 500, R"({"appTasks": []})"},
  };
  for (const auto& c : cases) {
    standin.set_fault(CAPABILITIES_PATH, c.status, c.body);
    size_t embeds = standin.request_count(EMBED_PATH);
    // The refusal comes before any embed request, which the unchanged embed count on the next line
    // confirms.
    EXPECT_EQ(client_error([&] { client.embed(std::string("x-") + c.name); }), cannot_choose) << c.name;
    EXPECT_EQ(standin.request_count(EMBED_PATH), embeds) << c.name << ": the embed is never sent";
  }
  // An appTasks list that is present but empty is enough to mean task routing, even with no
  // assignment for this app.
  standin.set_fault(CAPABILITIES_PATH, 200, R"({"appTasks": []})");
  EXPECT_NO_THROW(client.embed("y")) << "an empty appTasks list still means task routing";
  EXPECT_EQ(last_embed_body()["task"], TASK_EMBEDDING);
}

// The standin's default capabilities name a model with 768 dimensions, and that model is reported
// instead of the configured setting.
TEST_F(RoutingTest, SelectedEmbeddingModel) {
  auto s = direct_settings();
  s->embed_model = "configured-model";
  LoomwrightClient client(s);
  auto selected = client.selected_embedding_model();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->to_json(), (Json{{"modelId", "nomic-embed-text"}, {"dimensions", 768}}));

  struct Case {
    const char* name;
    Json caps;
    std::optional<Json> result;
  };
  const Json empty_assignment = {{"appTasks", Json::array()}};
  // The cases trace the sources of the answer. With an empty assignment the setting is used with
  // null dimensions. A roleDefaults embedding entry wins over the setting even without
  // roleRouting. Dimensions come from the first models entry with that modelId. They are null when
  // the entry lacks embeddingDimensions or when models is not a list.
  const Case cases[] = {
      {"empty assignment falls back to the setting", empty_assignment,
       Json{{"modelId", "configured-model"}, {"dimensions", nullptr}}},
      {"role default without roleRouting",
       parse_json(R"({"appTasks": [], "roleDefaults": {"embedding": "role-model"},
                      "models": [{"modelId": "role-model", "embeddingDimensions": 384}]})"),
       Json{{"modelId", "role-model"}, {"dimensions", 384}}},
      {"first of two entries supplies dimensions", parse_json(R"({"roleDefaults": {"embedding": "m"},
                      "models": [{"modelId": "m", "embeddingDimensions": 1}, {"modelId": "m", "embeddingDimensions": 2}]})"),
       Json{{"modelId", "m"}, {"dimensions", 1}}},
      {"entry without dimensions",
       parse_json(R"({"roleDefaults": {"embedding": "m"}, "models": [{"modelId": "m"}]})"),
       Json{{"modelId", "m"}, {"dimensions", nullptr}}},
      {"models not a list", parse_json(R"({"roleDefaults": {"embedding": "m"}, "models": 5})"),
       Json{{"modelId", "m"}, {"dimensions", nullptr}}},
  };
  for (const auto& c : cases) {
    standin.set_capabilities(c.caps);
    auto got = client.selected_embedding_model();
    ASSERT_EQ(got.has_value(), c.result.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->to_json(), *c.result) << c.name;
    }
  }

  // With no setting and nothing in the capabilities naming a model, the result is empty rather
  // than an error.
  s->embed_model = "";
  standin.set_capabilities(empty_assignment);
  EXPECT_EQ(client.selected_embedding_model(), std::nullopt) << "nothing names a model";
  standin.set_capabilities(std::nullopt);
  // A failing capabilities request also gives an empty result instead of throwing.
  standin.set_fault(CAPABILITIES_PATH, 503, "");
  EXPECT_EQ(client.selected_embedding_model(), std::nullopt);
}

}  // namespace
}  // namespace mnemix::testing

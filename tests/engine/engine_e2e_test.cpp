// Starts the real mnemix-engine program against the model-service stand-in and drives it over HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "redact/redact.hpp"
#include "support/engine_process.hpp"
#include "support/processes.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = testing::kEngineToken;
using testing::EngineProcess;

class EngineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_.start(0);
    port_ = testing::free_port();
    engine_ = std::make_unique<EngineProcess>(dir_.path().string(), port_, standin_.base_url());
    ASSERT_TRUE(engine_->wait_ready()) << "mnemix-engine did not come up";
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(20, 0);
    client_->set_default_headers({{"Authorization", std::string("Bearer ") + kToken}});
  }

  Json post(const std::string& path, const Json& body, int expected_status) {
    auto res = client_->Post(path.c_str(), dump_json(body), "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return Json();
    EXPECT_EQ(res->status, expected_status) << path << " " << res->body;
    return parse_json(res->body);
  }

  testing::TempDir dir_;
  loomwright::LoomwrightStandin standin_;
  int port_ = 0;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(EngineEndToEnd, WritesRecallsFallsBackAndStopsCleanly) {
  // The token guards every /api/ route; /health stays open.
  {
    httplib::Client anonymous("127.0.0.1", port_);
    auto res = anonymous.Get("/api/v1/stats");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(parse_json(res->body), Json({{"error", "unauthorized"}}));
    res = anonymous.Get("/api/v1/stats", {{"Authorization", "Bearer wrong"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    res = anonymous.Get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.find(kToken), std::string::npos);
    EXPECT_EQ(parse_json(res->body)["backend"], "embedded");
  }
  {
    auto res = client_->Get("/api/v1/services");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(parse_json(res->body),
              Json::parse(R"({"backend": "embedded", "services": {"sqlite": {"ok": true, "error": null}}})"));
  }

  Json first = post("/api/v1/memories",
                    {{"content", "Use SQLite WAL mode so readers never block the writer"},
                     {"memory_type", "decision"},
                     {"importance", 0.9},
                     {"project", "mnemix"},
                     {"source_agent", "claude-code"},
                     {"tags", {"sqlite", "storage"}}},
                    201);
  EXPECT_FALSE(first["duplicate"].get<bool>());
  std::string first_id = first["memory_id"];

  Json again = post("/api/v1/memories",
                    {{"content", "Use SQLite WAL mode so readers never block the writer"},
                     {"memory_type", "decision"},
                     {"project", "mnemix"}},
                    200);
  EXPECT_TRUE(again["duplicate"].get<bool>());
  EXPECT_EQ(again["memory_id"], first_id);

  Json secret = post("/api/v1/memories",
                     {{"content", "Deploy key for staging is AKIAIOSFODNN7EXAMPLE, rotate it monthly"},
                      {"memory_type", "fact"},
                      {"project", "mnemix"}},
                     201);
  EXPECT_TRUE(secret["secrets_stripped"].get<bool>());

  post("/api/v1/memories",
       {{"content", "The login page crashed when the session cookie expired"},
        {"memory_type", "error"},
        {"project", "mnemix"}},
       201);

  Json bad = post("/api/v1/memories", {{"content", "x"}, {"memory_type", "thought"}}, 400);
  EXPECT_TRUE(bad.contains("error"));

  Json recall = post("/api/v1/memories/recall",
                     {{"query", "SQLite WAL mode readers writer"}, {"limit", 3}, {"project", "mnemix"}}, 200);
  EXPECT_EQ(recall["retrieval_mode"], "semantic");
  ASSERT_FALSE(recall["memories"].empty());
  EXPECT_EQ(recall["memories"][0]["id"], first_id);

  Json secret_recall = post("/api/v1/memories/recall", {{"query", "staging deploy key"}, {"limit", 5}}, 200);
  bool found_secret = false;
  for (const auto& m : secret_recall["memories"]) {
    std::string content = m["content"];
    EXPECT_EQ(content.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);
    if (m["id"] == secret["memory_id"]) found_secret = true;
  }
  EXPECT_TRUE(found_secret);

  // A conversation event goes through the bus: extraction asks the model, each memory comes back as a write.
  {
    auto before = client_->Get("/api/v1/stats");
    ASSERT_TRUE(before);
    int64_t count_before = parse_json(before->body)["memory_count"];
    Json accepted = post("/api/v1/events",
                         {{"source", "codex"},
                          {"content",
                           "We decided to switch the job queue to Redis streams for retries.\n"
                           "The nightly export fails with a timeout on large projects."},
                          {"metadata", {{"project", "mnemix"}}}},
                         202);
    EXPECT_EQ(accepted["event_id"].get<std::string>().size(), 36u);
    int64_t count_after = count_before;
    testing::eventually(
        [&] {
          auto now = client_->Get("/api/v1/stats");
          if (now) count_after = parse_json(now->body)["memory_count"];
          return count_after >= count_before + 2;
        },
        60s);
    EXPECT_EQ(count_after, count_before + 2);
    Json found = post("/api/v1/memories/recall", {{"query", "job queue Redis streams"}, {"limit", 1}}, 200);
    ASSERT_EQ(found["memories"].size(), 1u);
    EXPECT_EQ(found["memories"][0]["memory_type"], "decision");
    EXPECT_EQ(found["memories"][0]["source_agent"], "codex");

    // A memory-write event that no memory could be written from is refused, not dropped after its 202.
    struct Refused {
      Json metadata;
      std::string mentions;
    };
    for (const Refused& r :
         {Refused{nullptr, "'memory_type'"}, Refused{{{"memory_type", "thought"}}, "'memory_type'"},
          Refused{{{"memory_type", "fact"}, {"importance", 1.5}}, "'importance'"},
          Refused{{{"memory_type", "fact"}, {"importance", -0.1}}, "'importance'"},
          Refused{{{"memory_type", "fact"}, {"tags", "ops"}}, "'tags'"}}) {
      Json body = {{"source", "codex"},
                   {"content", "A write no memory is made from"},
                   {"subject", "mnemix.memory.write"}};
      if (!r.metadata.is_null()) body["metadata"] = r.metadata;
      Json refused = post("/api/v1/events", body, 400);
      EXPECT_NE(refused.value("error", std::string()).find(r.mentions), std::string::npos) << refused;
    }
  }

  // Listing, filtering, paging, search and project resolution.
  {
    auto get = [&](const std::string& path) {
      auto res = client_->Get(path.c_str());
      EXPECT_TRUE(res) << path;
      EXPECT_EQ(res ? res->status : 0, 200) << path << (res ? res->body : "");
      return res ? parse_json(res->body) : Json();
    };
    Json all = get("/api/v1/memories?project=mnemix&limit=10");
    EXPECT_EQ(all["total"], 5);
    Json window = get("/api/v1/memories?project=mnemix&limit=2&offset=1");
    ASSERT_EQ(window["memories"].size(), 2u);
    EXPECT_EQ(window["memories"][0]["id"], all["memories"][1]["id"]);
    EXPECT_EQ(window["memories"][1]["id"], all["memories"][2]["id"]);
    Json errors = get("/api/v1/memories?project=mnemix&memory_type=error");
    ASSERT_EQ(errors["memories"].size(), 2u);
    for (const auto& m : errors["memories"]) EXPECT_EQ(m["memory_type"], "error");
    Json page = get("/api/v1/memories/search?query=SQLite%20WAL&page=1&page_size=1&project=mnemix");
    ASSERT_EQ(page["memories"].size(), 1u);
    EXPECT_EQ(page["memories"][0]["id"], first_id);
    EXPECT_TRUE(page["has_more"].get<bool>());
    Json resolved = get("/api/v1/projects/resolve?name=mnemix");
    EXPECT_EQ(resolved["id"], recall["memories"][0]["project_id"]);
  }

  // Without the model service, recall answers from keyword search.
  standin_.stop();
  Json keyword = post("/api/v1/memories/recall", {{"query", "session cookie"}, {"limit", 5}}, 200);
  EXPECT_EQ(keyword["retrieval_mode"], "keyword");
  ASSERT_EQ(keyword["memories"].size(), 1u);
  EXPECT_NE(keyword["memories"][0]["content"].get<std::string>().find("session cookie"), std::string::npos);

  // A write needs embeddings: without the model service it is refused with the client's own message.
  Json refused =
      post("/api/v1/memories", {{"content", "new fact while offline"}, {"memory_type", "fact"}}, 503);
  EXPECT_TRUE(refused.contains("error"));

  auto got = client_->Get(("/api/v1/memories/" + first_id).c_str());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  auto missing = client_->Get("/api/v1/memories/00000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto removed = client_->Delete(("/api/v1/memories/" + first_id).c_str());
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200);
  auto gone = client_->Get(("/api/v1/memories/" + first_id).c_str());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);

  EXPECT_EQ(engine_->terminate(), 0);
}

// Recall's access marks may be written after the answer; a clean stop writes the ones still waiting.
TEST_F(EngineEndToEnd, AccessMarksOfTheLastRecallsOutliveACleanStop) {
  Json written =
      post("/api/v1/memories",
           {{"content", "Readers keep their page cache between commits"}, {"memory_type", "decision"}}, 201);
  const std::string id = written["memory_id"];
  constexpr int kRecalls = 20;
  for (int i = 0; i < kRecalls; ++i) {
    Json found = post("/api/v1/memories/recall", {{"query", "page cache of the readers"}, {"limit", 1}}, 200);
    ASSERT_EQ(found["memories"].size(), 1u);
    EXPECT_EQ(found["memories"][0]["id"], id);
    // Each answer counts the recalls before it.
    EXPECT_EQ(found["memories"][0]["access_count"], i);
  }
  EXPECT_EQ(engine_->terminate(), 0);

  engine_ = std::make_unique<EngineProcess>(dir_.path().string(), port_, standin_.base_url());
  ASSERT_TRUE(engine_->wait_ready()) << "mnemix-engine did not come up again";
  auto got = client_->Get(("/api/v1/memories/" + id).c_str());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(parse_json(got->body)["access_count"], kRecalls);
  EXPECT_EQ(engine_->terminate(), 0);
}

// A model that trickles its answer holds no recall and no write past the request limit: recall answers from
// keyword search and a write is refused, each well before the answer would be complete (12 s).
TEST_F(EngineEndToEnd, AModelThatTricklesItsAnswerHoldsNoRequestPastTheLimit) {
  EXPECT_EQ(engine_->terminate(), 0);
  engine_ = std::make_unique<EngineProcess>(dir_.path().string(), port_, standin_.base_url(),
                                            std::vector<std::string>{"LOOMWRIGHT_REQUEST_TIMEOUT_SECONDS=2"});
  ASSERT_TRUE(engine_->wait_ready()) << "mnemix-engine did not come up again";
  Json written =
      post("/api/v1/memories",
           {{"content", "Rotate the staging deploy key every month"}, {"memory_type", "decision"}}, 201);
  standin_.set_drip(loomwright::EMBED_PATH, 8, 1500ms);
  auto started = std::chrono::steady_clock::now();
  Json found = post("/api/v1/memories/recall", {{"query", "deploy key rotation"}, {"limit", 5}}, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(found["retrieval_mode"], "keyword");
  ASSERT_EQ(found["memories"].size(), 1u) << dump_json(found);
  EXPECT_EQ(found["memories"][0]["id"], written["memory_id"]);

  started = std::chrono::steady_clock::now();
  post("/api/v1/memories", {{"content", "Written while the model trickles"}, {"memory_type", "fact"}}, 503);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  standin_.set_drip(loomwright::EMBED_PATH, 0, {});
  EXPECT_EQ(engine_->terminate(), 0);
}

// Tag filters: by meaning, recall and search keep memories with any of the tags; the listing, and recall when
// it falls back to keywords, only those with every one.
TEST_F(EngineEndToEnd, TagFiltersMatchAnyByMeaningAndEveryOtherwise) {
  post("/api/v1/memories",
       {{"content", "Tag both: rotate the deploy keys"},
        {"memory_type", "fact"},
        {"tags", {"deploy", "keys"}}},
       201);
  post("/api/v1/memories",
       {{"content", "Tag one: rotate the deploy script"}, {"memory_type", "fact"}, {"tags", {"deploy"}}},
       201);
  auto contents = [](const Json& answer) {
    std::set<std::string> out;
    for (const Json& m : answer["memories"]) out.insert(m["content"].get<std::string>());
    return out;
  };
  auto get = [&](const std::string& path) {
    auto res = client_->Get(path.c_str());
    EXPECT_TRUE(res && res->status == 200) << path;
    return res ? parse_json(res->body) : Json();
  };
  const std::set<std::string> both = {"Tag both: rotate the deploy keys",
                                      "Tag one: rotate the deploy script"},
                              every = {"Tag both: rotate the deploy keys"};
  const Json recall = {{"query", "rotate the deploy"}, {"tags", {"deploy", "keys"}}};
  EXPECT_EQ(contents(post("/api/v1/memories/recall", recall, 200)), both);
  EXPECT_EQ(contents(get("/api/v1/memories/search?query=rotate%20the%20deploy&tags=deploy,keys")), both);
  EXPECT_EQ(contents(get("/api/v1/memories?tags=deploy,keys")), every);
  EXPECT_EQ(contents(get("/api/v1/memories?tags=deploy&tags=keys")), every);
  // A query of its own: the one above has its embedding cached.
  standin_.stop();
  Json keyword =
      post("/api/v1/memories/recall", {{"query", "rotate deploy"}, {"tags", {"deploy", "keys"}}}, 200);
  EXPECT_EQ(keyword["retrieval_mode"], "keyword");
  EXPECT_EQ(contents(keyword), every);
  EXPECT_EQ(contents(get("/api/v1/memories/search?query=rotate%20deploy&tags=deploy,keys")), every);
}

// Two writes that differ only in a password are two memories, and the same text after a restart is still a
// repeat of its memory: the markers' key outlives the process, in an owner-only file of the data directory.
TEST_F(EngineEndToEnd, WritesThatDifferOnlyInTheirSecretsStayTwoMemoriesAcrossRestarts) {
  const Json first = {{"content", "Set password=Sunrise-4096 for the summarizer"}, {"memory_type", "fact"}};
  const Json second = {{"content", "Set password=Sunrise-8192 for the summarizer"}, {"memory_type", "fact"}};
  const std::string a = post("/api/v1/memories", first, 201)["memory_id"];
  const Json b = post("/api/v1/memories", second, 201);
  EXPECT_NE(b["memory_id"], a);
  EXPECT_EQ(b["secrets_stripped"], true);
  EXPECT_EQ(engine_->terminate(), 0);

  const auto key_file = dir_.path() / "redaction-key";
  ASSERT_TRUE(std::filesystem::exists(key_file));
  EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  engine_ = std::make_unique<EngineProcess>(dir_.path().string(), port_, standin_.base_url());
  ASSERT_TRUE(engine_->wait_ready()) << "mnemix-engine did not come up again";
  const Json again = post("/api/v1/memories", first, 200);
  EXPECT_EQ(again["memory_id"], a);
  EXPECT_EQ(again["duplicate"], true);
  auto got = client_->Get(("/api/v1/memories/" + a).c_str());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body.find("Sunrise"), std::string::npos) << got->body;
  EXPECT_EQ(engine_->terminate(), 0);
}

// A per-launch token's file lives as long as its engine: a clean stop takes it away (a file that holds
// another token stays), so no one reads a token that nothing accepts; the next start writes a new one, and an
// engine given its token takes away a file that an earlier engine left.
TEST_F(EngineEndToEnd, PerLaunchTokenFileGoesWithACleanStop) {
  testing::TempDir data;
  const std::filesystem::path file = data.path() / "engine-token", spare = data.path() / "engine-token.spare";
  auto token_status = [&](const std::string& token) {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get("/api/v1/stats", {{"Authorization", "Bearer " + token}});
    return res ? res->status : -1;
  };
  auto start_on_data = [&](const std::string& api_key) {
    EXPECT_EQ(engine_->terminate(), 0);
    engine_ = std::make_unique<EngineProcess>(data.path().string(), port_, standin_.base_url(),
                                              std::vector<std::string>{"MNEMIX_API_KEY=" + api_key});
    return engine_->wait_ready();
  };
  std::string previous;
  for (bool replaced_meanwhile : {false, true}) {
    ASSERT_TRUE(start_on_data("")) << engine_->log();
    std::string token = read_file(file);
    ASSERT_EQ(token.size(), 65u);
    token.pop_back();
    EXPECT_NE(token, previous);
    EXPECT_EQ(token_status(token), 200);
    if (!previous.empty()) EXPECT_EQ(token_status(previous), 401);
    previous = token;
    if (replaced_meanwhile) write_file_private(file, "someone-else's\n");
    EXPECT_EQ(engine_->terminate(), 0);
    if (replaced_meanwhile) {
      EXPECT_EQ(read_file(file), "someone-else's\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
      // Its bytes stay aside, blanked, for a start on a full disk.
      EXPECT_EQ(read_file(spare), std::string(64, ' ') + "\n");
    }
    engine_ = std::make_unique<EngineProcess>(dir_.path().string(), port_, standin_.base_url());
    ASSERT_TRUE(engine_->wait_ready());
  }
  ASSERT_TRUE(start_on_data(kToken)) << engine_->log();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(read_file(spare), std::string(14, ' ') + "\n");
  EXPECT_EQ(token_status(kToken), 200);
}

// The project list names every project, the newest first; the default project, which has no row, is last
// and reads by its id like any other.
TEST_F(EngineEndToEnd, ListsProjectsByNameAndReadsTheDefaultProjectByItsId) {
  auto get = [&](const std::string& path) {
    auto res = client_->Get(path.c_str());
    EXPECT_TRUE(res) << path;
    EXPECT_EQ(res ? res->status : 0, 200) << path << (res ? res->body : "");
    return res ? parse_json(res->body) : Json();
  };
  EXPECT_EQ(
      get("/api/v1/projects"),
      Json::parse(R"({"projects": [{"id": "00000000-0000-4000-a000-000000000001", "name": "default"}]})"));

  Json loose = post("/api/v1/memories",
                    {{"content", "Loose notes go to the default project"}, {"memory_type", "fact"}}, 201);
  post("/api/v1/memories",
       {{"content", "Alpha ships on Fridays"}, {"memory_type", "fact"}, {"project", "alpha"}}, 201);
  post("/api/v1/memories",
       {{"content", "Beta ships on Mondays"}, {"memory_type", "fact"}, {"project", " beta "}}, 201);
  const std::string alpha = get("/api/v1/projects/resolve?name=alpha")["id"];
  const std::string beta = get("/api/v1/projects/resolve?name=beta")["id"];
  EXPECT_EQ(get("/api/v1/projects"),
            Json::parse(R"({"projects": [{"id": ")" + beta + R"(", "name": "beta"}, {"id": ")" + alpha +
                        R"(", "name": "alpha"}, {"id": "00000000-0000-4000-a000-)"
                        R"(000000000001", "name": "default"}]})"));

  const std::string loose_id = loose["memory_id"];
  for (const char* project : {"00000000-0000-4000-a000-000000000001", "default"}) {
    Json listed = get(std::string("/api/v1/memories?project=") + project);
    ASSERT_EQ(listed["memories"].size(), 1u) << project << " " << listed;
    EXPECT_EQ(listed["memories"][0]["id"], loose_id);
    EXPECT_EQ(listed["total"], 1);
    EXPECT_EQ(get(std::string("/api/v1/memories?memory_type=fact&project=") + project)["memories"].size(),
              1u);
    Json found = get(std::string("/api/v1/memories/search?query=loose%20notes&project=") + project);
    ASSERT_EQ(found["memories"].size(), 1u) << project;
    Json recalled = post("/api/v1/memories/recall", {{"query", "loose notes"}, {"project", project}}, 200);
    ASSERT_EQ(recalled["memories"].size(), 1u) << project;
    EXPECT_EQ(recalled["memories"][0]["id"], loose_id);
  }
}

// The desktop's page (origin mnemix-ui://localhost) preflights without the token; nobody else gets CORS.
TEST_F(EngineEndToEnd, AnswersTheDesktopPagesPreflights) {
  httplib::Client bare("127.0.0.1", port_);
  httplib::Headers desktop{{"Origin", "mnemix-ui://localhost"},
                           {"Access-Control-Request-Method", "POST"},
                           {"Access-Control-Request-Headers", "authorization, content-type"}};
  auto pre = bare.Options("/api/v1/memories/recall", desktop);
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "mnemix-ui://localhost");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(pre->get_header_value("Vary"), "Origin");

  auto without_token = bare.Post("/api/v1/memories/recall", {{"Origin", "mnemix-ui://localhost"}},
                                 "{\"query\": \"x\"}", "application/json");
  ASSERT_TRUE(without_token);
  EXPECT_EQ(without_token->status, 401);
  EXPECT_EQ(without_token->get_header_value("Access-Control-Allow-Origin"), "mnemix-ui://localhost");
  auto with_token = client_->Post("/api/v1/memories/recall", {{"Origin", "mnemix-ui://localhost"}},
                                  "{\"query\": \"x\"}", "application/json");
  ASSERT_TRUE(with_token);
  EXPECT_EQ(with_token->status, 200);
  EXPECT_EQ(with_token->get_header_value("Access-Control-Allow-Origin"), "mnemix-ui://localhost");

  auto refused = bare.Options("/api/v1/memories/recall", {{"Origin", "http://127.0.0.1:8000"},
                                                          {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin"));
  auto other = client_->Post("/api/v1/memories/recall", {{"Origin", "http://127.0.0.1:8000"}},
                             "{\"query\": \"x\"}", "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"));
}

// Requests a new user or a hostile client might send, each answered plainly with the JSON error form.
TEST_F(EngineEndToEnd, HostileRequestsAnswerPlainly) {
  Json written =
      post("/api/v1/memories", {{"content", "Hostile table anchor memory"}, {"memory_type", "fact"}}, 201);
  const std::string id = written["memory_id"];
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  auto request = [&](const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& headers = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + headers;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  };
  const std::string json = "Content-Type: application/json\r\n";
  std::string big_query = "{\"query\": \"" + std::string(9000, 'q') + "\"}";
  std::string deep = "{\"query\": " + std::string(3000000, '[') + std::string(3000000, ']') + "}";
  std::string chunked_huge;
  {
    chunked_huge = "POST /api/v1/memories HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + json +
                   "Transfer-Encoding: chunked\r\n\r\n";
    std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 9; ++i) chunked_huge += "100000\r\n" + chunk + "\r\n";
    chunked_huge += "0\r\n\r\n";
  }
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string error;  // exact message; empty: any success body
    std::string allow = "";
  } cases[] = {
      {"JSON over 8 KiB without a content type", request("POST", "/api/v1/memories/recall", big_query), 200,
       ""},
      {"a body that is not JSON", request("POST", "/api/v1/memories/recall", "query=x"), 400,
       "request body is not valid JSON"},
      {"another declared type",
       request("POST", "/api/v1/memories/recall", "query=x", "Content-Type: text/plain\r\n"), 415,
       "request body must be application/json"},
      {"JSON declared as another type",
       request("POST", "/api/v1/memories/recall", R"({"query": "x"})", "Content-Type: text/plain\r\n"), 200,
       ""},
      {"PATCH on a memory", request("PATCH", "/api/v1/memories/" + id, "{}", json), 405, "method not allowed",
       "GET, HEAD, DELETE"},
      {"PUT on a memory", request("PUT", "/api/v1/memories/" + id, "{}", json), 405, "method not allowed",
       "GET, HEAD, DELETE"},
      {"GET on recall", request("GET", "/api/v1/memories/recall"), 405, "method not allowed", "POST"},
      {"POST on resolve", request("POST", "/api/v1/projects/resolve?name=x"), 405, "method not allowed",
       "GET, HEAD"},
      {"an unknown route", request("GET", "/api/v1/nothing-here"), 404, "not found"},
      {"importance 1e400",
       request("POST", "/api/v1/memories", R"({"content": "x", "memory_type": "fact", "importance": 1e400})",
               json),
       400, "'importance' is out of range"},
      {"limit 1e400", request("POST", "/api/v1/memories/recall", R"({"query": "x", "limit": 1e400})", json),
       400, "'limit' is out of range"},
      {"limit past 64 bits",
       request("POST", "/api/v1/memories/recall", R"({"query": "x", "limit": 99999999999999999999})", json),
       400, "'limit' must be between 1 and 1000"},
      {"a huge search page", request("GET", "/api/v1/memories/search?query=x&page=9223372036854775807"), 400,
       "'page' must be between 1 and 10000"},
      {"a listing page whose offset overflows",
       request("GET", "/api/v1/memories?page=72057594037927937&limit=256"), 400,
       "'page' must be between 1 and 1000000"},
      {"a listing page past the window", request("GET", "/api/v1/memories?page=400000&limit=256"), 400,
       "'page' is too large: the window must start within the first 1000000 memories"},
      {"min_importance with trailing text", request("GET", "/api/v1/memories?min_importance=0.5abc"), 400,
       "'min_importance' must be a number"},
      {"min_importance nan", request("GET", "/api/v1/memories/search?query=x&min_importance=nan"), 400,
       "'min_importance' must be a number"},
      {"a query that is not UTF-8", request("GET", "/api/v1/projects/resolve?name=%ff%c0"), 400,
       "query parameter 'name' is not valid UTF-8"},
      {"a body string that is not UTF-8",
       request("POST", "/api/v1/memories", "{\"content\": \"\xff\xc0\", \"memory_type\": \"fact\"}", json),
       400, "request body is not valid JSON"},
      {"an unknown memory type in a filter",
       request("POST", "/api/v1/memories/recall", R"({"query": "x", "memory_type": "bogus"})", json), 400,
       "'memory_type' must be one of decision, error, pattern, entity, preference, context, fact"},
      {"half a date range",
       request("POST", "/api/v1/memories/recall",
               R"({"query": "x", "date_range": {"to_date": "2024-01-01"}})", json),
       400, "'from_date' and 'to_date' must be given together"},
      {"a date that is no date", request("GET", "/api/v1/memories?from_date=yesterday&to_date=2024-01-01"),
       400, "'from_date' is not an ISO-8601 date or time"},
      {"project_id instead of project", request("GET", "/api/v1/memories?project_id=abc"), 400,
       "'project_id' is not accepted; name the project with 'project' (an id or a name)"},
      {"a body nested 3 million levels", request("POST", "/api/v1/memories/recall", deep, json), 400,
       "request body is nested deeper than 64 levels"},
      {"a chunked body over 8 MiB", chunked_huge, 413, "request body is larger than 8388608 bytes"},
      {"a declared body over 8 MiB",
       "POST /api/v1/memories HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + json +
           "Content-Length: 9000000\r\n\r\n",
       413, "request body is larger than 8388608 bytes"},
      {"a target over 8 KiB", request("GET", "/api/v1/memories?project=" + std::string(9000, 'p')), 414,
       "request target is too long"},
      {"a bad request line", "GET\r\n\r\n", 400, "bad request"},
      // Codings the server does not decode, which a proxy in front of it might read another way.
      {"a gzip body with a declared length",
       request("POST", "/api/v1/memories", R"({"content": "x", "memory_type": "fact"})",
               json + "Transfer-Encoding: gzip\r\n"),
       400, "Transfer-Encoding must be chunked alone"},
      {"chunked, then gzip",
       "POST /api/v1/memories HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + json +
           "Transfer-Encoding: chunked, gzip\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400, "Transfer-Encoding must be chunked alone"},
      {"65 tags",
       request("POST", "/api/v1/memories",
               dump_json(Json{
                   {"content", "x"}, {"memory_type", "fact"}, {"tags", std::vector<std::string>(65, "t")}}),
               json),
       400, "'tags' may hold at most 64 tags"},
      {"a tag of 257 characters",
       request("POST", "/api/v1/memories",
               dump_json(Json{{"content", "x"}, {"memory_type", "fact"}, {"tags", {std::string(257, 't')}}}),
               json),
       400, "each of 'tags' may be at most 256 characters"},
      {"the scheme in lower case",
       "GET /api/v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: bearer " + std::string(kToken) +
           "\r\n\r\n",
       200, ""},
  };
  for (const auto& c : cases) {
    std::string res = testing::raw_exchange(port_, c.raw, 20s);
    EXPECT_EQ(testing::raw_status(res), c.status) << c.name << ": " << res.substr(0, 300);
    std::string body = testing::raw_body(res);
    if (!c.error.empty()) {
      EXPECT_EQ(body, dump_json(Json{{"error", c.error}})) << c.name;
    } else {
      EXPECT_TRUE(parse_json(body).is_object()) << c.name;
    }
    if (!c.allow.empty()) {
      EXPECT_NE(res.find("Allow: " + c.allow + "\r\n"), std::string::npos) << c.name;
    }
  }
}

TEST_F(EngineEndToEnd, PeerRegistryAndLeaseRoutes) {
  // The start-up discovery may find whatever listens on the well-known ports here; nothing below depends on
  // it: only entries this test writes are looked at.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Result res = method == "GET"   ? client_->Get(path.c_str())
                          : method == "PUT" ? client_->Put(path.c_str(), body, "application/json")
                                            : client_->Post(path.c_str(), body, "application/json");
    EXPECT_TRUE(res) << method << " " << path;
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };
  auto entry_in = [](const Json& list, const std::string& id) {
    for (const auto& e : list)
      if (e["connection_id"] == id) return e;
    return Json();
  };
  {
    httplib::Client anonymous("127.0.0.1", port_);
    for (const char* path : {"/api/v1/peers", "/api/v1/leases?project=/x"}) {
      auto res = anonymous.Get(path);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401) << path;
    }
  }

  auto [status, body] =
      send("PUT", "/api/v1/peers/e2e-pinned",
           R"({"base_url": "http://127.0.0.1:1", "source": "pinned", "manifest": {"z": 1, "a": [true]}})");
  ASSERT_EQ(status, 200) << body;
  Json pinned = parse_json(body);
  EXPECT_EQ(pinned["source"], "pinned");
  EXPECT_TRUE(pinned["last_seen_at"].is_null());
  EXPECT_TRUE(pinned["updated_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(dump_json(pinned["manifest"]), R"({"z": 1, "a": [true]})");
  std::tie(status, body) =
      send("PUT", "/api/v1/peers/e2e-manual", R"({"base_url": "https://[::1]:8443/api"})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(parse_json(body)["source"], "manual");
  EXPECT_TRUE(parse_json(body)["manifest"].is_null());

  std::tie(status, body) = send("GET", "/api/v1/peers/e2e-pinned");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(parse_json(body), pinned);
  EXPECT_EQ(send("GET", "/api/v1/peers/e2e-unknown").first, 404);

  const std::string long_id(257, 'p');
  struct Bad {
    const char* what;
    std::string path;
    std::string body;
  };
  const std::vector<Bad> bad_puts = {
      {"no base_url", "/api/v1/peers/e2e-bad", R"({"source": "manual"})"},
      {"ftp", "/api/v1/peers/e2e-bad", R"({"base_url": "ftp://127.0.0.1"})"},
      {"relative", "/api/v1/peers/e2e-bad", R"({"base_url": "/peers/x"})"},
      {"user info", "/api/v1/peers/e2e-bad", R"({"base_url": "http://me:pw@127.0.0.1"})"},
      {"white space", "/api/v1/peers/e2e-bad", R"({"base_url": "http://127.0.0.1/a b"})"},
      {"no host", "/api/v1/peers/e2e-bad", R"({"base_url": "http://:80"})"},
      {"too long", "/api/v1/peers/e2e-bad",
       R"({"base_url": "http://127.0.0.1/)" + std::string(2040, 'a') + R"("})"},
      {"probe source", "/api/v1/peers/e2e-bad", R"({"base_url": "http://127.0.0.1", "source": "probe"})"},
      {"array manifest", "/api/v1/peers/e2e-bad", R"({"base_url": "http://127.0.0.1", "manifest": [1]})"},
      {"huge manifest", "/api/v1/peers/e2e-bad",
       R"({"base_url": "http://127.0.0.1", "manifest": {"pad": ")" + std::string(1024 * 1024, 'x') +
           R"("}})"},
      {"long id", "/api/v1/peers/" + long_id, R"({"base_url": "http://127.0.0.1"})"},
      {"control in id", "/api/v1/peers/a%07b", R"({"base_url": "http://127.0.0.1"})"},
  };
  for (const auto& b : bad_puts) EXPECT_EQ(send("PUT", b.path, b.body).first, 400) << b.what;
  std::tie(status, body) = send("GET", "/api/v1/peers");
  ASSERT_EQ(status, 200);
  Json listed = parse_json(body)["peers"];
  EXPECT_EQ(entry_in(listed, "e2e-pinned"), pinned);
  EXPECT_FALSE(entry_in(listed, "e2e-manual").is_null());
  EXPECT_TRUE(entry_in(listed, "e2e-bad").is_null());

  std::tie(status, body) = send("POST", "/api/v1/peers/discover");
  ASSERT_EQ(status, 200) << body;
  EXPECT_TRUE(parse_json(body)["found"].is_array());
  for (const char* bad : {R"({})", R"({"max_age_seconds": -1})", R"({"max_age_seconds": "60"})"})
    EXPECT_EQ(send("POST", "/api/v1/peers/prune", bad).first, 400) << bad;
  std::tie(status, body) = send("POST", "/api/v1/peers/prune", R"({"max_age_seconds": 0})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(entry_in(parse_json(body)["peers"], "e2e-pinned"), pinned);

  // Leases.
  std::filesystem::create_directories(dir_.file("proj"));
  const std::string project = std::filesystem::canonical(dir_.file("proj")).string();
  const std::string lease_body =
      R"({"project": ")" + dir_.path().string() + R"(/./proj", "session_id": "s1"})";
  std::tie(status, body) = send("POST", "/api/v1/leases", lease_body);
  ASSERT_EQ(status, 200) << body;
  Json lease = parse_json(body);
  EXPECT_EQ(lease["project"], project);
  EXPECT_EQ(lease["agent_type"], "codex");
  EXPECT_TRUE(lease["active"].get<bool>());
  EXPECT_TRUE(lease["ended_at"].is_null());
  std::tie(status, body) = send(
      "POST", "/api/v1/leases/heartbeat",
      R"({"project": ")" + project + R"(", "session_id": "s1", "agent_type": "claude", "ttl_seconds": 60})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(parse_json(body)["started_at"], lease["started_at"]);
  EXPECT_EQ(parse_json(body)["agent_type"], "claude");

  std::tie(status, body) = send("GET", "/api/v1/leases?project=" + project);
  ASSERT_EQ(status, 200) << body;
  Json listing = parse_json(body);
  EXPECT_EQ(listing["project"], project);
  ASSERT_EQ(listing["active"].size(), 1u);
  EXPECT_EQ(listing["active"][0]["session_id"], "s1");
  EXPECT_TRUE(listing["recently_ended"].empty());

  const std::string end_body = R"({"project": ")" + project + R"(", "session_id": "s1"})";
  std::tie(status, body) = send("POST", "/api/v1/leases/end", end_body);
  ASSERT_EQ(status, 200) << body;
  EXPECT_FALSE(parse_json(body)["active"].get<bool>());
  EXPECT_EQ(parse_json(body)["ended_at"], parse_json(body)["expires_at"]);
  EXPECT_EQ(
      send("POST", "/api/v1/leases/end", R"({"project": ")" + project + R"(", "session_id": "s9"})").first,
      404);
  std::tie(status, body) = send("GET", "/api/v1/leases?project=" + project + "&ended_within_seconds=3600");
  ASSERT_EQ(status, 200) << body;
  EXPECT_TRUE(parse_json(body)["active"].empty());
  ASSERT_EQ(parse_json(body)["recently_ended"].size(), 1u);

  auto lease_with = [&](const std::string& fields) { return R"({"session_id": "s2", )" + fields + "}"; };
  const std::vector<std::pair<const char*, std::string>> bad_leases = {
      {"no project", R"({"session_id": "s2"})"},
      {"empty project", lease_with(R"("project": "")")},
      {"relative project", lease_with(R"("project": "proj")")},
      {"long project", lease_with(R"("project": "/)" + std::string(4096, 'p') + "\"")},
      {"no session", R"({"project": "/tmp"})"},
      {"empty session", R"({"project": "/tmp", "session_id": ""})"},
      {"long session", R"({"project": "/tmp", "session_id": ")" + std::string(257, 's') + "\"}"},
      {"long agent type", lease_with(R"("project": "/tmp", "agent_type": ")" + std::string(65, 'a') + "\"")},
      {"a NUL in the session", R"({"project": "/tmp", "session_id": "s\u0000x"})"},
      {"a NUL in the agent type", lease_with(R"("project": "/tmp", "agent_type": "codex\u0000")")},
      {"fractional ttl", lease_with(R"("project": "/tmp", "ttl_seconds": 1.5)")},
      {"text ttl", lease_with(R"("project": "/tmp", "ttl_seconds": "10")")},
      {"ttl past 9999", lease_with(R"("project": "/tmp", "ttl_seconds": 1000000000000)")},
  };
  for (const auto& [what, b] : bad_leases) EXPECT_EQ(send("POST", "/api/v1/leases", b).first, 400) << what;
  EXPECT_EQ(send("GET", "/api/v1/leases").first, 400);
  EXPECT_EQ(send("GET", "/api/v1/leases?project=/tmp&ended_within_seconds=soon").first, 400);
  EXPECT_EQ(send("GET", "/api/v1/leases?project=/tmp&ended_within_seconds=99999999999999").first, 400);
  std::tie(status, body) = send("GET", "/api/v1/leases?project=/tmp");
  EXPECT_TRUE(parse_json(body)["active"].empty());  // nothing was taken by the refused requests
  EXPECT_EQ(engine_->terminate(), 0);
}

TEST_F(EngineEndToEnd, ReasoningRoutesAnswerAlsoWithoutTheModelService) {
  Json a = post("/api/v1/memories",
                {{"content", "The API port is 3000"}, {"memory_type", "fact"}, {"project", "mnemix"}}, 201);
  Json b = post("/api/v1/memories",
                {{"content", "The API port is 4000"}, {"memory_type", "fact"}, {"project", "billing"}}, 201);
  auto post_raw = [&](const std::string& path, const std::string& body) {
    auto res = client_->Post(path.c_str(), body, "application/json");
    EXPECT_TRUE(res) << path;
    return res ? std::make_pair(res->status, parse_json(res->body)) : std::make_pair(0, Json());
  };

  // Without a project: every project is read, and the insight lands in the default project, where recall
  // finds it by meaning.
  auto [status, synthesis] = post_raw("/api/v1/reasoning/synthesize", "");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(synthesis["source_count"], 2);
  ASSERT_TRUE(synthesis["insight"].is_string() && synthesis["memory_id"].is_string()) << synthesis;
  Json recall = post("/api/v1/memories/recall", {{"query", synthesis["insight"]}, {"limit", 1}}, 200);
  EXPECT_EQ(recall["retrieval_mode"], "semantic");
  ASSERT_EQ(recall["memories"].size(), 1u);
  EXPECT_EQ(recall["memories"][0]["id"], synthesis["memory_id"]);
  EXPECT_EQ(recall["memories"][0]["project_id"], "00000000-0000-4000-a000-000000000001");

  Json patterns = post("/api/v1/reasoning/patterns", {{"project", "mnemix"}, {"limit", 10}}, 200);
  EXPECT_EQ(patterns["patterns"], Json::array({"fact: 1 memory about api and port"}));
  EXPECT_TRUE(patterns["memory_id"].is_string());

  Json contradictions = post("/api/v1/reasoning/contradictions", Json::object(), 200);
  EXPECT_EQ(contradictions["memories_analyzed"], 4);
  ASSERT_EQ(contradictions["contradictions"].size(), 1u) << contradictions;
  Json ids = contradictions["contradictions"][0]["memory_ids"];
  EXPECT_TRUE(ids == Json::array({a["memory_id"], b["memory_id"]}) ||
              ids == Json::array({b["memory_id"], a["memory_id"]}))
      << ids;
  EXPECT_EQ(post("/api/v1/reasoning/contradictions", {{"project", "default"}}, 200)["memories_analyzed"], 1);

  // Bad input names the field; an unknown project is 404.
  struct Bad {
    std::string body;
    int status;
    std::string mentions;
  };
  for (const Bad& bad : {Bad{"[1]", 400, "JSON object"}, Bad{"{\"project\": 5}", 400, "'project'"},
                         Bad{"{\"limit\": 0}", 400, "'limit'"}, Bad{"{\"limit\": 201}", 400, "'limit'"},
                         Bad{"{\"limit\": \"5\"}", 400, "'limit'"}, Bad{"{\"limit\": 1.5}", 400, "'limit'"},
                         Bad{"{\"project\": \"no-such-project\"}", 404, "no-such-project"}}) {
    for (const char* route :
         {"/api/v1/reasoning/synthesize", "/api/v1/reasoning/patterns", "/api/v1/reasoning/contradictions"}) {
      auto [code, answer] = post_raw(route, bad.body);
      EXPECT_EQ(code, bad.status) << route << " " << bad.body;
      EXPECT_NE(answer["error"].get<std::string>().find(bad.mentions), std::string::npos) << answer;
    }
  }

  // Without the model service every route gives its empty result.
  standin_.stop();
  EXPECT_EQ(post("/api/v1/reasoning/synthesize", {{"project", "mnemix"}}, 200),
            parse_json(R"({"insight": null, "source_count": 2, "memory_id": null})"));
  EXPECT_EQ(post("/api/v1/reasoning/patterns", Json::object(), 200),
            parse_json(R"({"patterns": [], "summary": "Pattern extraction unavailable right now.", )"
                       R"("memory_id": null})"));
  EXPECT_EQ(post("/api/v1/reasoning/contradictions", Json::object(), 200),
            parse_json(R"({"contradictions": [], "memories_analyzed": 4})"));
  EXPECT_EQ(engine_->terminate(), 0);
}

TEST_F(EngineEndToEnd, AuditRunsApplyAndMerge) {
  const std::string first =
      "The payment service retries failed card charges three times with exponential backoff starting at two "
      "seconds, and it logs each attempt with the order identifier for later review by support.";
  const std::string second =
      "The payment service retries failed card charges three times with exponential backoff starting at two "
      "seconds, and it logs each attempt with the order identifier for review by the support team.";
  Json a =
      post("/api/v1/memories", {{"content", first}, {"memory_type", "fact"}, {"project", "webshop"}}, 201);
  Json b =
      post("/api/v1/memories", {{"content", second}, {"memory_type", "fact"}, {"project", "webshop"}}, 201);
  Json stale = post("/api/v1/memories",
                    {{"content", "Currently rewriting the checkout flow"},
                     {"memory_type", "context"},
                     {"project", "webshop"}},
                    201);
  auto raw = [&](const std::string& method, const std::string& path, const std::string& body) {
    auto res =
        method == "GET" ? client_->Get(path.c_str()) : client_->Post(path.c_str(), body, "application/json");
    EXPECT_TRUE(res) << path;
    return res ? std::make_pair(res->status, parse_json(res->body)) : std::make_pair(0, Json());
  };

  Json run = post("/api/v1/audit/runs", {{"scope", "project"}, {"project", "webshop"}}, 201);
  EXPECT_EQ(run["memories_analyzed"], 3);
  std::string run_id = run["run_id"];
  std::string redundancy_id, staleness_id;
  for (const auto& f : run["findings"]) {
    if (f["category"] == "redundancy") {
      redundancy_id = f["id"];
      EXPECT_EQ(f["memory_ids"].size(), 2u);
    }
    if (f["category"] == "staleness") {
      staleness_id = f["id"];
      EXPECT_EQ(f["memory_ids"], Json::array({stale["memory_id"]}));
    }
  }
  ASSERT_EQ(redundancy_id, "R1") << run;
  EXPECT_EQ(staleness_id, "S1");

  auto [read_status, stored] = raw("GET", "/api/v1/audit/runs/" + run_id, "");
  EXPECT_EQ(read_status, 200);
  EXPECT_EQ(stored["findings"], run["findings"]);
  auto [list_status, listed] = raw("GET", "/api/v1/audit/runs?project=webshop&limit=5", "");
  EXPECT_EQ(list_status, 200);
  ASSERT_EQ(listed["runs"].size(), 1u);
  EXPECT_EQ(listed["runs"][0]["id"], run_id);

  // Each run has a model budget of its own: a run whose first model answer is unreadable goes rule-only,
  // and the next run asks the model again.
  standin_.script_generate({"not json"});
  standin_.clear_requests();
  post("/api/v1/audit/runs", {{"scope", "project"}, {"project", "webshop"}}, 201);
  EXPECT_EQ(standin_.scripted_left(), 0u);
  EXPECT_EQ(standin_.request_count(loomwright::GENERATE_PATH), 1u) << "no request after the failed one";
  standin_.clear_requests();
  post("/api/v1/audit/runs", {{"scope", "project"}, {"project", "webshop"}}, 201);
  EXPECT_GE(standin_.request_count(loomwright::GENERATE_PATH), 1u) << "the next run asks the model again";

  Json applied = post("/api/v1/audit/runs/" + run_id + "/apply", {{"finding_ids", {redundancy_id}}}, 200);
  ASSERT_EQ(applied["results"].size(), 1u);
  Json result = applied["results"][0];
  EXPECT_EQ(result["action"], "merged") << result;
  std::string merged_id = result["memory_ids"][0];
  Json recall = post(
      "/api/v1/memories/recall",
      {{"query", "payment retries with exponential backoff"}, {"limit", 1}, {"project", "webshop"}}, 200);
  EXPECT_EQ(recall["retrieval_mode"], "semantic");
  ASSERT_EQ(recall["memories"].size(), 1u);
  EXPECT_EQ(recall["memories"][0]["id"], merged_id) << "the merged memory is found by meaning";
  Json again = post("/api/v1/audit/runs/" + run_id + "/apply", {{"finding_ids", {redundancy_id}}}, 200);
  EXPECT_EQ(again["results"][0]["action"], "skipped");

  // Bad input names the field; unknown projects and runs are 404; no token is 401.
  struct Bad {
    std::string path, body;
    int status;
    std::string mentions;
  };
  const std::string apply_path = "/api/v1/audit/runs/" + run_id + "/apply";
  for (const Bad& bad : {
           Bad{"/api/v1/audit/runs", R"({"scope": "everything"})", 400, "'scope'"},
           Bad{"/api/v1/audit/runs", R"({"scope": "project"})", 400, "'project'"},
           Bad{"/api/v1/audit/runs", R"({"scope": "cross", "project": "default"})", 400, "global scope"},
           Bad{"/api/v1/audit/runs", R"({"scope": "global", "project": 3})", 400, "'project'"},
           Bad{"/api/v1/audit/runs", R"({"scope": "global", "skills": [{"name": "x"}]})", 400, "'skills'"},
           Bad{"/api/v1/audit/runs", R"({"scope": "global", "config_files": "rules"})", 400,
               "'config_files'"},
           Bad{"/api/v1/audit/runs", R"({"scope": "project", "project": "no-such-project"})", 404,
               "no-such-project"},
           Bad{apply_path, R"({"finding_ids": "R1"})", 400, "'finding_ids'"},
           Bad{"/api/v1/audit/runs/not-a-run/apply", R"({"finding_ids": ["R1"]})", 404,
               "Audit run 'not-a-run' not found"},
           Bad{"/api/v1/memories/merge", R"({"memory_ids": [1, 2]})", 400, "'memory_ids'"},
           Bad{"/api/v1/memories/merge", R"({"memory_ids": ["only-one"]})", 400,
               "Need at least two memories to merge"},
       }) {
    auto [code, answer] = raw("POST", bad.path, bad.body);
    EXPECT_EQ(code, bad.status) << bad.path << " " << bad.body << " " << answer;
    EXPECT_NE(answer.value("error", std::string()).find(bad.mentions), std::string::npos) << answer;
  }
  Json fifty_one = Json::array();
  for (int i = 0; i < 51; ++i) fifty_one.push_back("id-" + std::to_string(i));
  EXPECT_EQ(raw("POST", "/api/v1/memories/merge", dump_json(Json{{"memory_ids", fifty_one}})).first, 400);
  auto [missing_status, missing] = raw("GET", "/api/v1/audit/runs/not-a-run", "");
  EXPECT_EQ(missing_status, 404);
  httplib::Client anonymous("127.0.0.1", port_);
  auto unauthorised = anonymous.Post("/api/v1/audit/runs", R"({"scope": "global"})", "application/json");
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401);
  EXPECT_EQ(engine_->terminate(), 0);
}

// What travels beside a text (an event's source and session; an audit's configuration files and skills) goes
// into the model's prompts and into stored records as well: its secrets are removed there too.
TEST_F(EngineEndToEnd, SecretsBesideTheTextReachNeitherTheModelNorTheStore) {
  const std::string npm_token = "npm_u8jzPde0IgxLd6GncfBAepfJBd0Kh8oOOL8d";
  const std::string account_key =
      "TQnhXQJMWEjyPR+m9zYdf2GNFTLnDiDipmaN5/R+hGflRtU+yOKhJXvbJWybPk+7SYFG73Awy/lTclLczq3XZA==";
  const std::string sendgrid_key = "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";
  const std::string webhook_path = "TWUFXBV93/B2BYV7S6EHO/4gfqrc5XlrWi0B26R08qzjI6";
  const std::string ssh_password = "c0rrect-h0rse-st4ple";
  const std::string aws_key = "AKIAIOSFODNN7EXAMPLE";
  const std::vector<std::string> secrets = {
      npm_token, account_key.substr(0, 40), sendgrid_key, webhook_path, ssh_password, aws_key};
  auto expect_clean = [&](const std::string& text, const std::string& where) {
    for (const auto& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << where << ": " << text;
  };
  auto get = [&](const std::string& path) {
    auto res = client_->Get(path.c_str());
    EXPECT_TRUE(res && res->status == 200) << path;
    return res && res->status == 200 ? parse_json(res->body) : Json();
  };

  // An event whose source and session carry secrets: the extraction prompt and the stored memory hold
  // neither.
  post("/api/v1/events",
       {{"source", "deploy-bot " + npm_token},
        {"content", "We decided to run the nightly export against the read replica."},
        {"metadata", {{"project", "ops"}, {"source_session", "ci AccountKey=" + account_key}}}},
       202);
  Json listed;
  testing::eventually(
      [&] {
        listed = get("/api/v1/memories?project=ops");
        return listed.value("total", 0) >= 1;
      },
      60s);
  ASSERT_EQ(listed.value("total", 0), 1) << listed;
  expect_clean(dump_json(listed), "stored memory");
  EXPECT_EQ(without_redaction_tags(listed["memories"][0]["source_agent"].get<std::string>()),
            "deploy-bot [REDACTED:npm_token]");
  EXPECT_EQ(without_redaction_tags(listed["memories"][0]["source_session"].get<std::string>()),
            "ci AccountKey=[REDACTED:azure_storage_key]");

  // A session that is not text enters the prompt in its text form: texts nested in it lose their secrets too.
  post("/api/v1/events",
       {{"source", "deploy-bot"},
        {"content", "We decided to keep the nightly export on the read replica."},
        {"metadata",
         {{"project", "ops"}, {"source_session", {{"ci", {"run 7", "AccountKey=" + account_key}}}}}}},
       202);
  auto extractions = [&] {
    size_t n = 0;
    for (const auto& request : standin_.requests())
      if (request.path == loomwright::GENERATE_PATH &&
          request.body.find("Source session: ") != std::string::npos)
        ++n;
    return n;
  };
  testing::eventually([&] { return extractions() >= 2; }, 60s);
  EXPECT_EQ(extractions(), 2u);

  // An audit whose configuration file and skill carry secrets in their names and rules: the stand-in quotes
  // the rule it finds broken in its finding, so a secret it was shown would be stored with the run.
  post("/api/v1/memories",
       {{"content", "Never post deploy alerts to the team channel from the release host."},
        {"memory_type", "decision"},
        {"project", "ops"}},
       201);
  Json run =
      post("/api/v1/audit/runs",
           {{"scope", "project"},
            {"project", "ops"},
            {"config_files",
             {{{"name", "rules " + sendgrid_key},
               {"content",
                "Always post deploy alerts to the team channel through https://hooks.slack.com/services/" +
                    webhook_path + " from the release host."}}}},
            {"skills",
             {{{"name", "release " + aws_key},
               {"content", "Always post deploy alerts to the team channel after sshpass -p '" + ssh_password +
                               "' ssh release@host."}}}}},
           201);
  std::set<std::string> categories;
  for (const auto& f : run["findings"])
    if (f["category"] == "config_conflict" || f["category"] == "skill_conflict") {
      categories.insert(f["category"].get<std::string>());
      EXPECT_NE(f["finding"].get<std::string>().find("[REDACTED:"), std::string::npos) << f;
    }
  EXPECT_EQ(categories, (std::set<std::string>{"config_conflict", "skill_conflict"})) << run;
  expect_clean(dump_json(run), "audit answer");
  expect_clean(dump_json(get("/api/v1/audit/runs/" + run["run_id"].get<std::string>())), "stored run");

  size_t prompts = 0;
  for (const auto& request : standin_.requests()) {
    expect_clean(request.body, request.path);
    if (request.path == loomwright::GENERATE_PATH) ++prompts;
  }
  EXPECT_GE(prompts, 3u) << "the extraction, the configuration check and the skill check";
  EXPECT_EQ(engine_->terminate(), 0);
}

}  // namespace
}  // namespace mnemix

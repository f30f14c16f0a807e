// Starts the real mnemix-engine program against the model-service stand-in and drives it over HTTP.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "common/json_text.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

extern char** environ;

namespace mnemix {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "e2e-engine-token-0123456789abcdef";

class EngineProcess {
 public:
  EngineProcess(const std::string& data_dir, int port, const std::string& loomwright_url) : port_(port) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("MNEMIX_", 0) == 0 || kv.rfind("LOOMWRIGHT_", 0) == 0) continue;
      env.push_back(kv);
    }
    env.push_back("MNEMIX_DATA_DIR=" + data_dir);
    env.push_back(std::string("MNEMIX_API_KEY=") + kToken);
    env.push_back("MNEMIX_ENGINE_PORT=" + std::to_string(port));
    env.push_back("LOOMWRIGHT_BASE_URL=" + loomwright_url);
    env.push_back("LOOMWRIGHT_REQUEST_TIMEOUT_SECONDS=5");
    if (const char* vec = std::getenv("MNEMIX_SQLITE_VEC_PATH"))
      env.push_back(std::string("MNEMIX_SQLITE_VEC_PATH=") + vec);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = MNEMIX_ENGINE_BINARY;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~EngineProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool wait_ready() {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(0, 200000);
    for (int i = 0; i < 300; ++i) {
      if (auto res = client.Get("/health"); res && res->status == 200) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Sends SIGTERM and returns the exit status.
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int port_;
};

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
    for (int i = 0; i < 200 && count_after < count_before + 2; ++i) {
      std::this_thread::sleep_for(25ms);
      auto now = client_->Get("/api/v1/stats");
      ASSERT_TRUE(now);
      count_after = parse_json(now->body)["memory_count"];
    }
    EXPECT_EQ(count_after, count_before + 2);
    Json found = post("/api/v1/memories/recall", {{"query", "job queue Redis streams"}, {"limit", 1}}, 200);
    ASSERT_EQ(found["memories"].size(), 1u);
    EXPECT_EQ(found["memories"][0]["memory_type"], "decision");
    EXPECT_EQ(found["memories"][0]["source_agent"], "codex");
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

}  // namespace
}  // namespace mnemix

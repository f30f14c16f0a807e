// The real engine with a watched workspace folder and the model-service stand-in: watched lines and imports
// become memories of the folder's project.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "services/projnamer/projnamer.hpp"
#include "support/engine_process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A workspace folder that the project namer names after itself, which no folder under the temporary roots
// is (the data folder lies in one, and HOME may too): the first of the test's working folder (in the build
// tree) and /dev/shm where that holds; empty when neither does. Removed at the end.
struct WorkspaceFolder {
  fs::path path;
  WorkspaceFolder() {
    for (const fs::path& base : {fs::current_path(), fs::path("/dev/shm")}) {
      std::error_code ec;
      fs::path candidate = base / ("mnemix-workspace-e2e-" + random_token_hex(4));
      if (!fs::create_directories(candidate, ec)) continue;
      candidate = fs::canonical(candidate, ec);
      if (ec) continue;
      put(candidate / "package.json", R"({"name": "e2e"})");
      if (canonical_project_name(candidate.string()).kind == PROJECT_KIND_PATH) {
        path = candidate;
        return;
      }
      fs::remove_all(candidate, ec);
    }
  }
  ~WorkspaceFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

class WorkspaceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ws.path.empty())
      GTEST_SKIP()
          << "needs a folder outside the temporary ones: the build tree and /dev/shm both lie in one";
    put(ws.path / "CLAUDE.md", "# Rules\n- keep the build green\n");
    put(ws.path / "memory" / "MEMORY.md", "- [Style](style.md)\n- [Key](key.md)\n- [Out](../package.json)\n");
    put(ws.path / "memory" / "style.md", "---\ntype: feedback\n---\nPrefer tabs for indentation.\n");
    put(ws.path / "memory" / "key.md", "The staging deploy key is AKIAIOSFODNN7EXAMPLE for now.\n");
    standin.start(0);
    port = testing::free_port();
    engine = std::make_unique<testing::EngineProcess>(
        data.path().string(), port, standin.base_url(),
        std::vector<std::string>{"MNEMIX_WATCH_PATHS=" + ws.path.string() +
                                 ":relative/folder:" + (ws.path / "memory").string()});
    ASSERT_TRUE(engine->wait_ready()) << "mnemix-engine did not come up";
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_read_timeout(20, 0);
    client->set_default_headers({{"Authorization", std::string("Bearer ") + testing::kEngineToken}});
  }

  Json get(const std::string& path, int expected = 200) {
    auto res = client->Get(path.c_str());
    EXPECT_TRUE(res) << path;
    if (!res) return Json();
    EXPECT_EQ(res->status, expected) << path << " " << res->body;
    return parse_json(res->body);
  }
  Json post(const std::string& path, const Json& body, int expected) {
    auto res = client->Post(path.c_str(), dump_json(body), "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return Json();
    EXPECT_EQ(res->status, expected) << path << " " << res->body;
    return parse_json(res->body);
  }
  int64_t memory_count() { return get("/api/v1/stats")["memory_count"]; }

  WorkspaceFolder ws;
  testing::TempDir data;
  loomwright::LoomwrightStandin standin;
  int port = 0;
  std::unique_ptr<testing::EngineProcess> engine;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(WorkspaceEndToEnd, WatchedLinesAndImportsBecomeMemoriesOfTheFolderProject) {
  const std::string name = ws.path.filename().string();
  // The watcher starts on a thread of its own; the nested entry and the relative one are skipped.
  Json watchers;
  testing::eventually(
      [&] {
        watchers = get("/api/v1/workspaces")["watchers"];
        return !watchers.empty() && watchers[0]["running"] == true;
      },
      60s);
  ASSERT_EQ(watchers.size(), 1u) << watchers.dump();
  EXPECT_EQ(watchers[0]["path"], ws.path.string());
  EXPECT_EQ(watchers[0]["project"], name);
  const std::string project_id = watchers[0]["project_id"];
  EXPECT_EQ(project_id.size(), 36u);

  // An appended line, later than the debounce window (500 ms) after the start-up scan, becomes a memory. The
  // scan begins just after the watcher runs and leaves no trace to wait on; a second of room covers a thread
  // that a loaded machine holds back.
  std::this_thread::sleep_for(1500ms);
  std::ofstream(ws.path / "CLAUDE.md", std::ios::app)
      << "We decided to switch the job queue to Redis streams for retries.\n";
  Json listed;
  testing::eventually(
      [&] {
        listed = get("/api/v1/memories?project=" + project_id + "&limit=10");
        return listed["total"] == 1;
      },
      60s);
  ASSERT_EQ(listed["total"], 1) << listed.dump();
  EXPECT_NE(listed["memories"][0]["content"].get<std::string>().find("Redis streams"), std::string::npos);
  EXPECT_EQ(listed["memories"][0]["project_id"], project_id);

  // An import writes its drafts under the file's project; the outward link is skipped; the secret is removed.
  const std::string index = (ws.path / "memory" / "MEMORY.md").string();
  Json imported = post("/api/v1/imports", {{"path", index}}, 200);
  EXPECT_EQ(imported["importer"], "recollect");
  EXPECT_EQ(imported["project_id"], project_id);
  EXPECT_EQ(imported["drafts"], 2);
  EXPECT_EQ(imported["written"], 2);
  EXPECT_EQ(imported["duplicates"], 0);
  EXPECT_EQ(imported["secrets_stripped"], 1);
  ASSERT_EQ(imported["memory_ids"].size(), 2u);
  Json style = get("/api/v1/memories/" + imported["memory_ids"][0].get<std::string>());
  EXPECT_EQ(style["content"], "Prefer tabs for indentation.");
  EXPECT_EQ(style["memory_type"], "preference");
  EXPECT_EQ(style["source_agent"], "imported:claude-code");
  EXPECT_EQ(style["tags"], Json({"imported", "recollect"}));
  Json key = get("/api/v1/memories/" + imported["memory_ids"][1].get<std::string>());
  EXPECT_EQ(key["content"].get<std::string>().find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);

  Json again = post("/api/v1/imports", {{"path", index}}, 200);
  EXPECT_EQ(again["written"], 0);
  EXPECT_EQ(again["duplicates"], 2);
  EXPECT_EQ(again["memory_ids"], imported["memory_ids"]);

  // A dry run lists the drafts, secrets removed, and writes nothing; a named project is resolved.
  put(ws.path / "docs" / "CLAUDE.md",
      "## Deploy\n- Always use the key AKIAIOSFODNN7EXAMPLE\n- IMPORTANT: tag releases\n");
  int64_t before = memory_count();
  Json dry =
      post("/api/v1/imports", {{"path", (ws.path / "docs" / "CLAUDE.md").string()}, {"dry_run", true}}, 200);
  EXPECT_EQ(dry["importer"], "agentdoc");
  ASSERT_EQ(dry["drafts"].size(), 2u);
  EXPECT_EQ(dry["drafts"][0]["content"].get<std::string>().find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);
  EXPECT_EQ(dry["drafts"][1]["importance"], 0.8);
  EXPECT_EQ(dry["drafts"][1]["tags"], Json({"imported", "agentdoc", "deploy"}));
  EXPECT_EQ(memory_count(), before);
  Json named = post("/api/v1/imports",
                    {{"path", (ws.path / "docs" / "CLAUDE.md").string()}, {"project", "release-notes"}}, 200);
  EXPECT_EQ(named["written"], 2);
  EXPECT_EQ(named["project_id"], get("/api/v1/projects/resolve?name=release-notes")["id"]);

  // Refusals.
  std::string many = "# Many\n";
  for (int i = 0; i < 1001; ++i) many += "- item " + std::to_string(i) + "\n";
  put(ws.path / "many" / "CLAUDE.md", many);
  put(ws.path / "bad" / "CLAUDE.md", "- caf\xe9\n");
  struct Refusal {
    Json body;
    int status;
    std::string says;
  } refusals[] = {
      {Json::object(), 400, "'path'"},
      {{{"path", "memory/MEMORY.md"}}, 400, "absolute"},
      {{{"path", (ws.path / "notes.txt").string()}}, 400, "notes.txt"},
      {{{"path", (ws.path / "none" / "MEMORY.md").string()}}, 404, "none/MEMORY.md"},
      {{{"path", (ws.path / "bad" / "CLAUDE.md").string()}}, 400, "bad/CLAUDE.md"},
      {{{"path", (ws.path / "many" / "CLAUDE.md").string()}}, 400, "more than 1000"},
  };
  before = memory_count();
  for (const auto& r : refusals) {
    Json answer = post("/api/v1/imports", r.body, r.status);
    EXPECT_NE(answer.value("error", "").find(r.says), std::string::npos) << answer.dump();
  }
  EXPECT_EQ(memory_count(), before);

  // Canonical names.
  EXPECT_EQ(get("/api/v1/projects/canonical?raw=" + (ws.path / "docs").string()),
            Json({{"name", name}, {"kind", "path"}}));
  EXPECT_EQ(get("/api/v1/projects/canonical?raw=/tmp/anything"),
            Json({{"name", "_ephemeral"}, {"kind", "ephemeral"}}));
  EXPECT_EQ(get("/api/v1/projects/canonical?raw=my-service"),
            Json({{"name", "my-service"}, {"kind", "semantic"}}));
  EXPECT_EQ(get("/api/v1/projects/canonical"), Json({{"name", "_ephemeral"}, {"kind", "ephemeral"}}));

  EXPECT_EQ(engine->terminate(), 0);
}

}  // namespace
}  // namespace mnemix

// The sidecar start and stop with the recording launcher; files and the engine's checkpoint route are real.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "common/fs.hpp"
#include "desktop/core/sidecars.hpp"
#include "desktop/core/suite_paths.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::desktop {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Fixture that lays a temp directory out as the fake platform's suite, app data and resource
// folders, so every path the sidecar code computes can be compared with an exact expected path.
class SidecarsTest : public ::testing::Test {
 protected:
  SidecarsTest() {
    fp.folders.suite = t.file("suite");
    // App data and app local data are one folder, so the data dir, the backups path and both log
    // files all sit under it.
    fp.folders.app_data = t.file("data-home") / "com.quorvane.mnemix";
    fp.folders.app_local_data = fp.folders.app_data;
    fp.self.exe = t.file("res") / "mnemix";
    fp.self.resources = t.file("res");
    fs::create_directories(sidecars() / "runtime");
    // The runtime must exist as a regular file for the MCP server to be spawned; the failure cases
    // remove it or replace it with a folder.
    std::ofstream(sidecars() / "runtime" / "node") << "runtime";
  }
  fs::path sidecars() const { return t.file("res") / "sidecars"; }
  // Expected default data dir, used when neither the override variable nor a redirect file in the
  // suite folder applies.
  fs::path data_dir() const { return t.file("data-home") / "com.quorvane.mnemix" / "data"; }
  // The descriptor the start writes in the suite folder; every failure case requires it to be
  // absent.
  fs::path endpoint() const { return t.file("suite") / "mnemix-endpoint.json"; }

  testing::TempDir t;
  fake::FakePlatform fp;
  // Two 64-character tokens of different letters, so each environment entry and descriptor field
  // shows which token it received.
  MnemixSecurityTokens tokens{std::string(64, 'e'), std::string(64, 'm')};
};

TEST_F(SidecarsTest, StartsEngineThenMcpServerWithExactlyTheirArgumentAndEnvironment) {
  // "+09091" is parsed as a port and written back as "9091", dropping the sign and the leading
  // zero; the unusable MCP port "x" falls back to 3100.
  fp.env.vars["MNEMIX_ENGINE_PORT"] = "+09091";
  fp.env.vars["MCP_PORT"] = "x";
  SidecarStart start = spawn_sidecars(fp.platform, tokens);
  ASSERT_FALSE(start.failure) << *start.failure;
  ASSERT_EQ(start.children.size(), 2u);
  // The fake launcher's pids follow spawn order here: the engine gets 1000 and the MCP server
  // 1001.
  EXPECT_EQ(start.children[0]->pid(), 1000);
  EXPECT_EQ(start.children[1]->pid(), 1001);

  ASSERT_EQ(fp.launcher.spawned.size(), 2u);
  const SpawnRequest& engine = fp.launcher.spawned[0];
  EXPECT_EQ(engine.program, sidecars() / "mnemix-engine");
  EXPECT_EQ(engine.args, std::vector<std::string>{"9091"});
  // The order of entries is part of what is checked; the base-URL test below reads entries 4 and 5
  // by index.
  EXPECT_EQ(engine.env,
            (Env{{"MNEMIX_BACKEND", "embedded"},
                 {"MNEMIX_API_KEY", tokens.engine_token},
                 {"MNEMIX_DATA_DIR", data_dir().string()},
                 {"KITEFOLD_DB_BACKUPS", (data_dir() / "backups" / "auto").string()},
                 {"LOOMWRIGHT_BASE_URL", ""},
                 {"LOOMWRIGHT_ENDPOINT_FILE", (t.file("suite") / "loomwright-endpoint.json").string()},
                 {"MNEMIX_ENGINE_PORT", "9091"},
                 {"MNEMIX_PARENT_PID", "4242"},
                 {"KITEFOLD_MODE", "installed"}}));
  EXPECT_EQ(engine.log_file, t.file("data-home") / "com.quorvane.mnemix" / "logs" / "engine.log");

  const SpawnRequest& mcp = fp.launcher.spawned[1];
  EXPECT_EQ(mcp.program, sidecars() / "runtime" / "node");
  EXPECT_EQ(mcp.args, std::vector<std::string>{(sidecars() / "mcp-server" / "index.mjs").string()});
  // The MCP server gets the engine's URL from the resolved port and the engine's pid from the
  // first child; 4242 is the same parent pid the engine received.
  EXPECT_EQ(mcp.env, (Env{{"MNEMIX_BACKEND", "embedded"},
                          {"MNEMIX_ENGINE_URL", "http://127.0.0.1:9091"},
                          {"MNEMIX_API_KEY", tokens.engine_token},
                          {"MCP_SECRET", tokens.mcp_token},
                          {"MCP_PORT", "3100"},
                          {"MNEMIX_PARENT_PID", "4242"},
                          {"KITEFOLD_MODE", "installed"},
                          {"MNEMIX_ENGINE_PID", "1000"},
                          {"MNEMIX_ENDPOINT_FILE", endpoint().string()}}));
  EXPECT_EQ(mcp.log_file, t.file("data-home") / "com.quorvane.mnemix" / "logs" / "mcp-server.log");

  EXPECT_TRUE(fs::is_directory(data_dir()));
  // Only the data dir is created at start; the backup path is handed to the engine but not made.
  EXPECT_FALSE(fs::exists(data_dir() / "backups"));
  // The descriptor carries both URLs, both tokens, the data root and the parent pid, and
  // start.descriptor returns its path.
  Json d = parse_json(read_file(endpoint()));
  EXPECT_EQ(d["baseUrl"], "http://127.0.0.1:9091");
  EXPECT_EQ(d["mcpUrl"], "http://127.0.0.1:3100/mcp");
  EXPECT_EQ(d["token"], tokens.engine_token);
  EXPECT_EQ(d["mcpToken"], tokens.mcp_token);
  EXPECT_EQ(d["dataRoot"], data_dir().string());
  EXPECT_EQ(d["pid"], 4242);
  EXPECT_EQ(start.descriptor, endpoint().string());
  // Besides the descriptor, the start writes an install record under installs in the suite folder.
  EXPECT_TRUE(fs::exists(t.file("suite") / "installs" / "mnemix.json"));
  EXPECT_TRUE(fp.errors.lines.empty());
}

// A whitespace-only base URL is passed unchanged yet still counts as absent and gets the endpoint
// file; a padded URL is passed unchanged and suppresses it; unset or a non-UTF-8 byte passes an
// empty string; with no suite folder there is no endpoint file path.
TEST_F(SidecarsTest, LoomwrightEndpointFileOnlyWithoutABaseUrl) {
  const struct {
    std::optional<std::string> base_url;
    bool suite_root;
    std::string passed_url;
    bool endpoint_file;
  } cases[] = {
      {"   ", true, "   ", true},       {" http://127.0.0.1:5000 ", true, " http://127.0.0.1:5000 ", false},
      {std::nullopt, true, "", true},   {"\xff", true, "", true},
      {std::nullopt, false, "", false},
  };
  for (const auto& c : cases) {
    // The fixture is shared by all cases, so each one first clears the recorded spawns and the
    // variable.
    fp.launcher.spawned.clear();
    fp.env.vars.erase("LOOMWRIGHT_BASE_URL");
    if (c.base_url) fp.env.vars["LOOMWRIGHT_BASE_URL"] = *c.base_url;
    fp.folders.suite = c.suite_root ? std::optional(t.file("suite")) : std::nullopt;
    ASSERT_FALSE(spawn_sidecars(fp.platform, tokens).failure);
    const Env& env = fp.launcher.spawned.at(0).env;
    // Entries 4 and 5 are the base URL and the endpoint file, in the order the first test checks.
    EXPECT_EQ(env[4], (std::pair<std::string, std::string>{"LOOMWRIGHT_BASE_URL", c.passed_url}));
    EXPECT_EQ(env[5].second, c.endpoint_file ? (t.file("suite") / "loomwright-endpoint.json").string() : "")
        << c.base_url.value_or("(unset)");
  }
}

// Each case breaks one step of the start; spawned counts launch attempts, a failed one included,
// and children counts what the start keeps for a later stop.
TEST_F(SidecarsTest, FailuresSayWhyAndKeepWhatStarted) {
  // A regular file, so a data dir below it cannot be created and the error ends in "Not a
  // directory".
  std::ofstream(t.file("plain")) << "x";
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string failure;
    size_t spawned;
    size_t children;
  } cases[] = {
      {"no resources", [&] { fp.self.resources.reset(); },
       "could not resolve resource dir: no resources here", 0, 0},
      {"bad redirect",
       [&] {
         fs::create_directories(t.file("suite"));
         // A redirect whose root is a number rather than a string is rejected before anything is
         // spawned.
         std::ofstream(t.file("suite") / "data-root.json") << "{\"root\": 1}";
       },
       (t.file("suite") / "data-root.json").string() + " has no valid \"root\"", 0, 0},
      {"data dir not creatable", [&] { fp.env.vars["MNEMIX_DATA_DIR"] = t.file("plain").string() + "/data"; },
       "cannot create data dir " + t.file("plain").string() + "/data: Not a directory", 0, 0},
      {"engine spawn", [&] { fp.launcher.failing["mnemix-engine"] = "Permission denied"; },
       "mnemix-engine spawn failed: Permission denied", 1, 0},
      {"runtime missing", [&] { fs::remove(sidecars() / "runtime" / "node"); },
       "The bundled Node.js 20 runtime is missing. Reinstall or repair Mnemix to restore it.", 1, 1},
      {"runtime is a folder",
       [&] {
         // A folder at the runtime path counts as missing, just like no entry; the engine is
         // already running by then and stays in the children.
         fs::remove(sidecars() / "runtime" / "node");
         fs::create_directories(sidecars() / "runtime" / "node");
       },
       "The bundled Node.js 20 runtime is missing. Reinstall or repair Mnemix to restore it.", 1, 1},
      {"mcp spawn", [&] { fp.launcher.failing["node"] = "No such file or directory"; },
       "mcp-server spawn failed: No such file or directory", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fp.launcher.spawned.clear();
    // Reset everything an earlier case may have changed: spawns, the failure map, the data-dir
    // override, the resources, the suite folder and the runtime file.
    fp.launcher.failing.clear();
    fp.env.vars.erase("MNEMIX_DATA_DIR");
    fp.self.resources = t.file("res");
    fs::remove_all(t.file("suite"));
    // remove_all also clears a folder an earlier case left at the runtime path.
    fs::remove_all(sidecars() / "runtime" / "node");
    std::ofstream(sidecars() / "runtime" / "node") << "runtime";
    c.arrange();
    SidecarStart start = spawn_sidecars(fp.platform, tokens);
    EXPECT_EQ(start.failure.value_or("(success)"), c.failure);
    EXPECT_EQ(fp.launcher.spawned.size(), c.spawned);
    ASSERT_EQ(start.children.size(), c.children);
    // When one child remains it is the engine, because the MCP server is spawned second.
    if (c.children == 1) EXPECT_EQ(fp.launcher.spawned[0].program.filename(), "mnemix-engine");
    EXPECT_FALSE(fs::exists(endpoint()));
  }
}

struct RecordedRequest {
  std::string path;
  std::string authorization;
  std::string body;
};

// A real local HTTP server stands in for the engine, so the checkpoint sent on stop can be
// recorded.
TEST_F(SidecarsTest, StopCheckpointsWithTheTokenThenEndsEachChildInOrder) {
  testing::LocalHttpServer engine;
  std::mutex mutex;
  std::vector<RecordedRequest> seen;
  // The handler runs on the server's own threads, so the recorded requests are guarded by the
  // mutex.
  engine.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    seen.push_back({req.path, req.get_header_value("Authorization"), req.body});
    res.status = 404;  // the engine may not know the route; the answer is ignored
  });
  engine.start();
  // Stop reads the engine port from the same variable as start, so this routes the checkpoint to
  // the local server.
  fp.env.vars["MNEMIX_ENGINE_PORT"] = std::to_string(engine.port());

  SidecarHandles handles;
  handles.children.push_back(std::make_unique<fake::FakeChild>(7));
  handles.children.push_back(std::make_unique<fake::FakeChild>(8));
  stop_sidecars(fp.platform, tokens, handles);
  // After the checkpoint the children are stopped in list order, and the list is emptied so a
  // repeated stop has nothing to do.
  EXPECT_EQ(fp.launcher.stopped, (std::vector<int64_t>{7, 8}));
  EXPECT_TRUE(handles.children.empty());
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/v1/maintenance/checkpoint");
    EXPECT_EQ(seen[0].authorization, "Bearer " + tokens.engine_token);
    EXPECT_EQ(seen[0].body, "");
  }

  // An empty list (docker mode, a failed start, a second exit) sends nothing and stops nothing.
  stop_sidecars(fp.platform, tokens, handles);
  EXPECT_EQ(fp.launcher.stopped.size(), 2u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SidecarsTest, StopEndsTheChildrenWhenTheEngineIsNotListening) {
  // A port with nothing listening: the failed checkpoint must not keep the child from being
  // stopped.
  fp.env.vars["MNEMIX_ENGINE_PORT"] = std::to_string(testing::free_port());
  SidecarHandles handles;
  handles.children.push_back(std::make_unique<fake::FakeChild>(7));
  stop_sidecars(fp.platform, tokens, handles);
  EXPECT_EQ(fp.launcher.stopped, (std::vector<int64_t>{7}));
}

// last_error_line returns the last line logged at error or critical level, stripped of timestamp,
// level and tag, ignoring later info lines, CRs and blank lines; in logs without that format it
// picks the line naming the failure, such as the exception before its stack or a usage message's
// first line; with none it returns an empty string.
TEST(SidecarLogs, TheLastErrorLineOfAChildsLog) {
  const struct {
    const char* label;
    std::string log;
    std::string line;
  } cases[] = {
      {"the engine's lock",
       "2025-05-01T10:00:00.001 info [engine] data directory /d was open to other users; set it to 0700\n"
       "2025-05-01T10:00:00.002 error [engine] engine failed to start: data directory /d is in use by "
       "another engine (pid 4321)\n",
       "engine failed to start: data directory /d is in use by another engine (pid 4321)"},
      {"the last error wins over later info lines",
       "2025-05-01T10:00:00.001 error [engine] first\r\n2025-05-01T10:00:00.002 critical [store] second\r\n"
       "2025-05-01T10:00:00.003 info [engine] stopping (0 errors)\r\n\n\n",
       "second"},
      {"info and warnings alone",
       "2025-05-01T10:00:00.001 warning [engine] slow disk\nmnemix-engine listening on x\n", ""},
      {"the MCP server's port",
       "mcp-server cannot listen on 127.0.0.1:3100: "
       "listen EADDRINUSE: address already in use 127.0.0.1:3100\n",
       "mcp-server cannot listen on 127.0.0.1:3100: "
       "listen EADDRINUSE: address already in use 127.0.0.1:3100"},
      {"an uncaught exception with its stack and the runtime's trailer",
       "mcp-server listening on http://127.0.0.1:3100/mcp\nfile:///x/index.mjs:3\nTypeError: x is not a "
       "function\n    at main (file:///x/index.mjs:3:1)\n    at error handler\n\nNode.js v20.11.0\n",
       "TypeError: x is not a function"},
      {"a usage error",
       "mnemix-engine: unknown argument 'x'\nUsage: mnemix-engine [PORT]\n\n  --help     show\n",
       "mnemix-engine: unknown argument 'x'"},
      {"empty", "", ""},
  };
  // The label is printed on a mismatch, so a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(last_error_line(c.log), c.line) << c.label;
}

}  // namespace
}  // namespace mnemix::desktop

// The desktop programs end to end on what a user's machine has: one desktop per user, the headless one
// included, and the MCP server on the Node.js of Debian 12, once as built and once as a build that forgot
// what that Node.js lacks, which the desktop must not call running.
#include <gtest/gtest.h>

#include <fstream>

#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "headless_harness.hpp"

namespace mnemix {
namespace {

using headless_e2e::call_mcp_tool;
using headless_e2e::Harness;
using headless_e2e::HeadlessTest;
using headless_e2e::sidecars_of;
using testing::eventually;
namespace fs = std::filesystem;

// The first `n` bytes of a file: a log that nobody cut still begins with them.
std::string head_of(const fs::path& file, size_t n) {
  return read_file(file).substr(0, n);
}

// The answer line of request `id` among the harness's lines, or null.
Json answer_of(Harness& harness, int id) {
  for (const auto& line : harness.lines()) {
    Json j = parse_json(line);
    if (j.value("id", -1) == id) return j;
  }
  return nullptr;
}

// Beside a running desktop a second one starts nothing and names the running one: the headless harness,
// and the window beside it; a harness that does not see the first one's lock (another runtime folder) finds
// its logs held, and so leaves the descriptor and both logs as they are.
TEST_F(HeadlessTest, OneDesktopPerUserAndNothingOfTheRunningOneIsRewritten) {
  Harness first(MNEMIX_HEADLESS_BINARY, home_.path(), vars());
  const fs::path logs = home_.path() / "data" / "com.quorvane.mnemix" / "logs";
  ASSERT_TRUE(eventually([&] {
    return fs::exists(descriptor_file()) &&
           read_file(logs / "mcp-server.log").find("listening") != std::string::npos;
  })) << "the first desktop never started";
  const std::string descriptor = read_file(descriptor_file());
  const std::string engine_log = read_file(logs / "engine.log");
  const std::string mcp_log = read_file(logs / "mcp-server.log");
  std::vector<pid_t> kids;
  ASSERT_TRUE(eventually([&] { return (kids = sidecars_of(first.pid())).size() == 2; }));
  const std::string running = "mnemix-headless (pid " + std::to_string(first.pid()) + ")";
  const fs::path lock = home_.path() / "runtime" / "com.quorvane.mnemix" / "instance.lock";

  {
    const fs::path errors = home_.path() / "second.err";
    Harness second(MNEMIX_HEADLESS_BINARY, home_.path(), vars(), {}, errors);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(read_file(errors),
              "[mnemix] Mnemix already runs for this user: " + running + ", which holds " + lock.string() +
                  ". One desktop runs per user, so this one starts nothing; quit the running "
                  "one first (Ctrl-C where it was started, or {\"exit\": 0} on its input).\n");
    EXPECT_TRUE(second.lines().empty());
  }
  {
    const fs::path errors = home_.path() / "window.err";
    Harness window(MNEMIX_DESKTOP_BINARY, home_.path(), vars(), {}, errors);
    EXPECT_EQ(window.wait_exit(), 1);
    EXPECT_NE(
        read_file(errors).find("[mnemix] Mnemix already runs without a window for this user: " + running +
                               ", which has no window to show. Quit it first (Ctrl-C where it was started, "
                               "or {\"exit\": 0} on its input), then start the window.\n"),
        std::string::npos)
        << read_file(errors);
  }
  {
    const fs::path other_runtime = home_.path() / "other-runtime";
    fs::create_directories(other_runtime);
    fs::permissions(other_runtime, fs::perms::owner_all);
    auto v = vars();
    v["XDG_RUNTIME_DIR"] = other_runtime.string();
    Harness unguarded(MNEMIX_HEADLESS_BINARY, home_.path(), v, {}, home_.path() / "unguarded.err");
    Json dialog;
    ASSERT_TRUE(eventually([&] {
      for (const auto& line : unguarded.lines())
        if (line.find("\"dialog\"") != std::string::npos) dialog = parse_json(line)["dialog"];
      return !dialog.is_null();
    })) << ::testing::PrintToString(unguarded.lines());
    EXPECT_EQ(dialog["text"],
              "Mnemix could not start its memory engine:\n\nmnemix-engine spawn failed: its log " +
                  (logs / "engine.log").string() +
                  " is written by a program that another start of Mnemix left running; stop "
                  "that one first");
    unguarded.send(R"({"exit": 0})");
    EXPECT_EQ(unguarded.wait_exit(), 0);
  }

  EXPECT_EQ(read_file(descriptor_file()), descriptor);
  EXPECT_EQ(head_of(logs / "engine.log", engine_log.size()), engine_log);
  EXPECT_EQ(head_of(logs / "mcp-server.log", mcp_log.size()), mcp_log);
  EXPECT_EQ(sidecars_of(first.pid()), kids);
  first.send(R"({"exit": 0})");
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(descriptor_file()));
}

// The MCP server on Node.js 18 through the desktop: as built, an agent stores and recalls through it; built
// without what Node 18 lacks (the Web Crypto global), every initialize fails, which the desktop reports on
// standard error and in its state as not running, with the reason that the server's log holds too.
TEST_F(HeadlessTest, OnNodeEighteenTheMcpServerAnswersAndOneThatCannotIsNotCalledRunning) {
  const fs::path node18 = MNEMIX_TEST_NODE18;
  ASSERT_TRUE(fs::exists(node18)) << node18 << " is missing (scripts/setup fetches it)";
  const fs::path build_sidecars = fs::path(MNEMIX_HEADLESS_BINARY).parent_path() / "sidecars";
  const std::string script = read_file(build_sidecars / "mcp-server" / "index.mjs");
  // Written in two pieces: "?" "?=" together would read as a trigraph.
  const std::string polyfill =
      "globalThis.crypto ?"
      "?= webcrypto;\n";
  ASSERT_NE(script.find(polyfill), std::string::npos)
      << "the server no longer sets the crypto global this way";
  std::string broken = script;
  broken.erase(broken.find(polyfill), polyfill.size());

  // A copy of the harness whose sidecars folder runs `mcp_script` on Node 18.
  auto copy = [&](const std::string& name, const std::string& mcp_script) {
    const fs::path res = home_.path() / name;
    fs::create_directories(res / "sidecars" / "runtime");
    fs::create_directories(res / "sidecars" / "mcp-server");
    fs::copy_file(MNEMIX_HEADLESS_BINARY, res / "mnemix-headless");
    fs::create_symlink(build_sidecars / "mnemix-engine", res / "sidecars" / "mnemix-engine");
    fs::create_symlink(node18, res / "sidecars" / "runtime" / "node");
    std::ofstream(res / "sidecars" / "mcp-server" / "index.mjs") << mcp_script;
    fs::create_symlink(fs::read_symlink(build_sidecars / "mcp-server" / "node_modules"),
                       res / "sidecars" / "mcp-server" / "node_modules");
    return res / "mnemix-headless";
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(mcp_port_) + "/mcp";
  const fs::path mcp_log = home_.path() / "data" / "com.quorvane.mnemix" / "logs" / "mcp-server.log";
  {
    Harness harness(copy("app", script), home_.path(), vars());
    ASSERT_TRUE(eventually([&] {
      return fs::exists(descriptor_file()) && fs::exists(mcp_log) &&
             read_file(mcp_log).find("listening on " + url) != std::string::npos;
    }));
    const std::string token = parse_json(read_file(descriptor_file()))["mcpToken"];
    const std::string stored = call_mcp_tool(
        mcp_port_, token, "remember", {{"content", "Node 18 runs the MCP server"}, {"project", "n18"}});
    EXPECT_NE(stored.find("Stored as memory"), std::string::npos) << stored;
    const std::string recalled = call_mcp_tool(mcp_port_, token, "recall", {{"query", ""}});
    EXPECT_NE(recalled.find("Node 18 runs the MCP server"), std::string::npos) << recalled;
    harness.send(R"({"exit": 0})");
    EXPECT_EQ(harness.wait_exit(), 0);
  }

  const fs::path errors = home_.path() / "broken.err";
  Harness harness(copy("broken-app", broken), home_.path(), vars(), {}, errors);
  const std::string failure =
      "answers an MCP initialize with 400 Parse error: ReferenceError: crypto is not defined";
  const std::string notice =
      "The MCP server at " + url + " is not running as one: it " + failure +
      ". Agents cannot reach Mnemix through it until Mnemix is started again; its log is " +
      mcp_log.string() + ".";
  ASSERT_TRUE(eventually([&] {
    return read_file(errors).find("[mnemix] " + notice + "\n") != std::string::npos;
  })) << read_file(errors);
  harness.send(R"({"id": 1, "command": "sidecar_state"})");
  Json state;
  ASSERT_TRUE(eventually([&] { return !(state = answer_of(harness, 1)).is_null(); }));
  const Json& mcp = state["ok"]["mcp_server"];
  EXPECT_EQ(mcp["state"], "not answering");
  EXPECT_EQ(mcp["failure"], failure);
  EXPECT_EQ(mcp["summary"], "not running as an MCP server: its process (pid " +
                                std::to_string(mcp["pid"].get<int>()) + ") " + failure);
  EXPECT_EQ(state["ok"]["notices"], Json::array({notice}));
  EXPECT_NE(read_file(mcp_log).find("mcp-server: a request failed: ReferenceError: crypto is not defined"),
            std::string::npos)
      << read_file(mcp_log);
  harness.send(R"({"exit": 0})");
  EXPECT_EQ(harness.wait_exit(), 0);
}

}  // namespace
}  // namespace mnemix

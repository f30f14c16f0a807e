// mnemix-headless end to end: the real harness on the Linux platform, with free ports, temp XDG folders and
// the Loomwright stand-in; once with the real engine and MCP server stand-in of the build tree, once from a
// copy whose engine records the requests it gets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "headless_harness.hpp"
#include "support/engine_process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"
#include "tools/update-server/standin.hpp"

namespace mnemix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using headless_e2e::call_mcp_tool;
using headless_e2e::ended_state;
using headless_e2e::Harness;
using headless_e2e::HeadlessTest;
using headless_e2e::sidecars_of;
using testing::children_of;
using testing::eventually;
using testing::group_gone;

// Runs the headless program and the windowed one as real processes against a temporary home, free
// ports and the fixture's variables, and checks them only from outside: the descriptor file, the
// child processes with their arguments and environment, the JSON lines on the program's output,
// the files left behind and the exit status. Each test builds a Harness, waits with eventually for
// the descriptor or for output lines, and sends one JSON request per line whose id is echoed on
// the answer line. Most tests then end the program with an exit request or a signal and call
// wait_exit. Some tests first make the sidecar start fail, pick the container mode, or hold a port
// or data directory, to see how the failure is reported. PrivateDisplay gives one test an X server
// that it can end mid-run.
TEST_F(HeadlessTest, StartsAndStopsTheRealEngineAndMcpServer) {
  const fs::path build = MNEMIX_HEADLESS_BINARY;
  // The harness is expected to start its children from the sidecars folder beside the binary; the
  // argument checks below build their expected paths from this.
  const fs::path sidecars = build.parent_path() / "sidecars";
  Harness harness(build, home_.path(), vars());
  // The descriptor is the first sign of a completed start; the token, the MCP token and the URLs
  // are all read from it, so nothing else can be checked before it exists.
  ASSERT_TRUE(eventually([&] { return fs::exists(descriptor_file()); })) << "no descriptor";
  Json d = parse_json(read_file(descriptor_file()));
  const std::string token = d["token"], mcp_token = d["mcpToken"];
  EXPECT_EQ(d["baseUrl"], "http://127.0.0.1:" + std::to_string(engine_port_));
  EXPECT_EQ(d["mcpUrl"], "http://127.0.0.1:" + std::to_string(mcp_port_) + "/mcp");
  EXPECT_EQ(d["pid"], harness.pid());
  // The data root under the temporary home; the engine's variables and the log path below are
  // derived from the same folder.
  const fs::path data_dir = home_.path() / "data" / "com.quorvane.mnemix" / "data";
  EXPECT_EQ(d["dataRoot"], data_dir.string());
  Json record = parse_json(read_file(suite() / "installs" / "mnemix.json"));
  EXPECT_EQ(record["resourceDir"], build.parent_path().string());
  EXPECT_EQ(record["exe"], build.string());

  httplib::Client engine("127.0.0.1", engine_port_);
  // A started child may not be listening yet, so both health checks poll instead of asking once.
  ASSERT_TRUE(eventually([&] {
    auto r = engine.Get("/health");
    return r && r->status == 200;
  })) << "the engine never answered";
  httplib::Client mcp("127.0.0.1", mcp_port_);
  ASSERT_TRUE(eventually([&] {
    auto r = mcp.Get("/health");
    return r && r->status == 200;
  })) << "the MCP server never answered";
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
      R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";
  httplib::Headers accept{{"Accept", "application/json, text/event-stream"}};
  // The first initialize carries no Authorization header, so a 401 is expected and its body must
  // point to where the current token lives.
  auto refused = mcp.Post("/mcp", accept, initialize, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // An agent without this start's token is told where the current one is.
  EXPECT_NE(refused->body.find("The token changes at every start of the desktop"), std::string::npos)
      << refused->body;
  // The refusal must name the descriptor path and its mcpToken member, which is where an agent
  // finds the token of this start.
  EXPECT_NE(refused->body.find("mcpToken in " + descriptor_file().string()), std::string::npos)
      << refused->body;
  // Adding the Bearer header to the same header set and sending the same body shows that the token
  // alone decides between 401 and 200.
  accept.emplace("Authorization", "Bearer " + mcp_token);
  auto accepted = mcp.Post("/mcp", accept, initialize, "application/json");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
  EXPECT_NE(accepted->body.find("\"serverInfo\""), std::string::npos) << accepted->body;

  // Both children, each with exactly its one argument and its variables.
  std::vector<pid_t> kids = children_of(harness.pid());
  ASSERT_EQ(kids.size(), 2u);
  std::map<std::string, pid_t> by_program;
  // Children are keyed by the file name of argv[0], so their order from children_of does not
  // matter.
  for (pid_t k : kids) by_program[fs::path(testing::command_line(k)[0]).filename()] = k;
  ASSERT_TRUE(by_program.count("mnemix-engine") && by_program.count("node"));
  pid_t engine_pid = by_program["mnemix-engine"], mcp_pid = by_program["node"];
  // The engine gets one argument, its port; the MCP server gets the script path as node's one
  // argument.
  EXPECT_EQ(testing::command_line(engine_pid),
            (std::vector<std::string>{(sidecars / "mnemix-engine").string(), std::to_string(engine_port_)}));
  EXPECT_EQ(testing::command_line(mcp_pid),
            (std::vector<std::string>{(sidecars / "runtime" / "node").string(),
                                      (sidecars / "mcp-server" / "index.mjs").string()}));
  auto engine_env = testing::environment_of(engine_pid);
  EXPECT_EQ(engine_env["MNEMIX_BACKEND"], "embedded");
  // Engine and MCP server get the same API key, the descriptor's token, so the MCP server can call
  // the engine.
  EXPECT_EQ(engine_env["MNEMIX_API_KEY"], token);
  EXPECT_EQ(engine_env["MNEMIX_DATA_DIR"], data_dir.string());
  EXPECT_EQ(engine_env["KITEFOLD_DB_BACKUPS"], (data_dir / "backups" / "auto").string());
  EXPECT_EQ(engine_env["LOOMWRIGHT_BASE_URL"], loomwright_.base_url());
  EXPECT_EQ(engine_env["LOOMWRIGHT_ENDPOINT_FILE"], "");
  EXPECT_EQ(engine_env["MNEMIX_PARENT_PID"], std::to_string(harness.pid()));
  EXPECT_EQ(engine_env["KITEFOLD_MODE"], "installed");
  // Only HOME is checked among inherited variables; the others come from the fixture's
  // environment.
  EXPECT_EQ(engine_env["HOME"], home_.path().string());  // the rest is inherited
  auto mcp_env = testing::environment_of(mcp_pid);
  EXPECT_EQ(mcp_env["MNEMIX_ENGINE_URL"], "http://127.0.0.1:" + std::to_string(engine_port_));
  EXPECT_EQ(mcp_env["MNEMIX_API_KEY"], token);
  // MCP_SECRET is the mcpToken that the 401 check above required.
  EXPECT_EQ(mcp_env["MCP_SECRET"], mcp_token);
  EXPECT_EQ(mcp_env["MCP_PORT"], std::to_string(mcp_port_));
  EXPECT_EQ(mcp_env["MNEMIX_ENDPOINT_FILE"], descriptor_file().string());
  // A process group id equal to the pid means each child leads its own group, which is what
  // group_gone checks at the end.
  EXPECT_EQ(::getpgid(engine_pid), engine_pid);
  EXPECT_EQ(::getpgid(mcp_pid), mcp_pid);

  // Requests the harness cannot run get an error line each, and nothing else happens.
  harness.send(R"({"id": 7, "command": "no_such_command", "args": {}, "window": "main"})");
  harness.send("not json");
  harness.send(R"({"id": 8, "args": {}})");
  ASSERT_TRUE(eventually([&] { return harness.lines().size() >= 3; }));
  auto lines = harness.lines();
  EXPECT_EQ(lines[0], R"({"id":7,"error":"unknown command no_such_command"})");
  // The text that is not JSON has no id to echo, so its error line starts without one; rfind with
  // position 0 is a starts-with test, since the parser's message follows.
  EXPECT_EQ(lines[1].rfind(R"({"error":"malformed request: )", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], R"({"id":8,"error":"malformed request: command must be a string"})");

  // The window commands answer through the harness too.
  harness.send(R"({"id": 9, "command": "mnemix_engine_api_key"})");
  harness.send(R"({"id": 10, "command": "autostart_set", "args": {"enabled": true}})");
  harness.send(R"({"id": 11, "command": "autostart_status", "args": {}, "window": "main"})");
  ASSERT_TRUE(eventually([&] { return harness.lines().size() >= 6; }));
  lines = harness.lines();
  // Answer lines use compact JSON, so the expected text is exact down to the absence of spaces.
  EXPECT_EQ(lines[3], R"({"id":9,"ok":")" + token + "\"}");
  EXPECT_EQ(lines[4], R"({"id":10,"ok":true})");
  EXPECT_EQ(lines[5], R"({"id":11,"ok":true})");
  // autostart_set with enabled true writes a desktop entry under the temporary XDG config folder.
  EXPECT_TRUE(fs::exists(home_.path() / "config" / "autostart" / "mnemix.desktop"));

  // An exit request needs no id; the harness answers it by shutting down with the given status.
  harness.send(R"({"exit": 0})");
  EXPECT_EQ(harness.wait_exit(), 0);
  EXPECT_TRUE(group_gone(engine_pid));
  EXPECT_TRUE(group_gone(mcp_pid));
  // The descriptor is removed on a normal exit, while the install record stays.
  EXPECT_FALSE(fs::exists(descriptor_file()));
  EXPECT_TRUE(fs::exists(suite() / "installs" / "mnemix.json"));
  // The engine log must show the engine got as far as listening.
  EXPECT_NE(
      read_file(home_.path() / "data" / "com.quorvane.mnemix" / "logs" / "engine.log").find("listening"),
      std::string::npos);
}

TEST_F(HeadlessTest, ExitCheckpointsTheEngineWithItsToken) {
  // The recording copy's engine writes each request it gets to requests.log in the data folder.
  Harness harness(recording_copy(MNEMIX_HEADLESS_BINARY), home_.path(), vars());
  ASSERT_TRUE(eventually([&] { return fs::exists(descriptor_file()); }));
  const std::string token = parse_json(read_file(descriptor_file()))["token"];
  httplib::Client engine("127.0.0.1", engine_port_);
  ASSERT_TRUE(eventually([&] {
    auto r = engine.Get("/health");
    return r && r->status == 200;
  }));
  // The children are captured before the signal, since afterwards they can no longer be listed
  // from the harness.
  std::vector<pid_t> kids = children_of(harness.pid());
  ASSERT_EQ(kids.size(), 2u);

  ::kill(harness.pid(), SIGTERM);
  // SIGTERM takes the same normal shutdown as an exit request, so the status is still 0.
  EXPECT_EQ(harness.wait_exit(), 0);
  const fs::path data_dir = home_.path() / "data" / "com.quorvane.mnemix" / "data";
  // Exact equality means exactly one request reached the engine: the checkpoint, carrying this
  // start's token.
  EXPECT_EQ(read_file(data_dir / "requests.log"),
            "POST /api/v1/maintenance/checkpoint Bearer " + token + "\n");
  for (pid_t k : kids) EXPECT_TRUE(group_gone(k));
  EXPECT_FALSE(fs::exists(descriptor_file()));
}

TEST_F(HeadlessTest, FailedStartShowsOneDialogAndStartsNothing) {
  // A data-root file whose root is only spaces makes the start fail before any child is spawned.
  fs::create_directories(suite());
  std::ofstream(suite() / "data-root.json") << "{\"root\": \"   \"}";
  Harness harness(MNEMIX_HEADLESS_BINARY, home_.path(), vars());
  // The wait ends at the first output line; the pause that follows gives any further line time to
  // appear, so the exact single-element comparison below can catch a second line.
  ASSERT_TRUE(eventually([&] { return !harness.lines().empty(); }));
  std::this_thread::sleep_for(200ms);
  // The dialog text sits inside a JSON string on the output line, so the quotes around root appear
  // escaped, as backslash and quote.
  const std::string why = (suite() / "data-root.json").string() + " has no valid \\\"root\\\"";
  EXPECT_EQ(harness.lines(),
            std::vector<std::string>{
                R"({"dialog":{"title":"Mnemix","text":"Mnemix could not start its memory engine:\n\n)" + why +
                "\"}}"});
  // No children and no data folder: the failed start leaves nothing running or created.
  EXPECT_TRUE(children_of(harness.pid()).empty());
  EXPECT_FALSE(fs::exists(home_.path() / "data" / "com.quorvane.mnemix" / "data"));
  harness.send(R"({"exit": 0})");
  EXPECT_EQ(harness.wait_exit(), 0);
}

// The settings and integration commands through the harness (its sidecar start is made to fail first, so no
// engine runs): argument errors, one success each, and the bundled integration tool with its own state
// folder.
TEST_F(HeadlessTest, SettingsAndIntegrationCommandsAnswer) {
  // The same invalid data root as the previous test keeps any engine from starting, so only the
  // commands are exercised.
  fs::create_directories(suite());
  std::ofstream(suite() / "data-root.json") << "{\"root\": \"   \"}";
  const fs::path state = home_.path() / "hookwire";
  auto v = vars();
  v["HOOKWIRE_STATE_DIR"] = state.string();
  Harness harness(MNEMIX_HEADLESS_BINARY, home_.path(), v);
  // The failed start's dialog is the first line; waiting for it means the harness is reading
  // requests.
  ASSERT_TRUE(eventually([&] { return !harness.lines().empty(); }));  // the failed start's dialog
  int next_id = 100;
  // Each call takes the next id, 101 for the first, sends the request and scans all lines for an
  // answer with that id; EXPECT_TRUE is used because an ASSERT cannot appear in a lambda that
  // returns a value.
  auto call = [&](const std::string& command, const std::string& args) {
    const int id = ++next_id;
    harness.send(R"({"id": )" + std::to_string(id) + R"(, "command": ")" + command + R"(", "args": )" + args +
                 "}");
    Json answer;
    EXPECT_TRUE(eventually([&] {
      for (const auto& line : harness.lines()) {
        Json j = parse_json(line);
        // Every line is scanned on each poll and the last one with the matching id wins; lines
        // without an id, such as the dialog, are passed over.
        if (j.contains("id") && j["id"] == id) answer = j;
      }
      return !answer.is_null();
    })) << command;
    return answer;
  };
  // help: every command of the window's table with its arguments, and how to end.
  {
    Json help = call("help", "{}")["ok"];
    std::vector<std::string> names;
    for (const Json& c : help["commands"]) names.push_back(c["command"]);
    // The list is expected in alphabetical order and complete, so adding or removing a window
    // command changes this test.
    EXPECT_EQ(names, (std::vector<std::string>{"app_about",
                                               "autostart_set",
                                               "autostart_status",
                                               "discover_assistant_engine",
                                               "discover_hearthkin_engine",
                                               "get_llm_provider_config",
                                               "get_logs",
                                               "get_next_runtime_mode",
                                               "get_resource_usage",
                                               "get_runtime_mode",
                                               "get_status",
                                               "integrations_apply",
                                               "integrations_disconnect",
                                               "integrations_status",
                                               "is_release_build",
                                               "mnemix_engine_api_key",
                                               "restart_service",
                                               "set_llm_provider_config",
                                               "set_runtime_mode",
                                               "sidecar_state",
                                               "sign_assistant_host_challenge",
                                               "sign_hearthkin_host_challenge",
                                               "start_stack",
                                               "stop_stack",
                                               "update_check",
                                               "update_get_channel",
                                               "update_install",
                                               "update_set_channel",
                                               "window_browser_args"}))
        << help.dump();
    // Only integrations_apply's argument description is checked: clients is required and wsl
    // optional.
    for (const Json& c : help["commands"])
      if (c["command"] == "integrations_apply")
        EXPECT_EQ(c["args"], Json::parse(R"({"clients": "an array", "wsl": "a boolean, optional"})"));
    EXPECT_EQ(help["exit"], Json::parse(R"({"exit": 0})"));
  }
  // Five of the six provider members; anthropic_api_key is left out so the first set call below
  // fails on it.
  const std::string five = R"("provider": "anthropic", "ollama_url": "http://127.0.0.1:11434", )"
                           R"("lm_studio_url": " http://127.0.0.1:1234 ", "openai_api_key": "")";

  // Argument errors name the command, and the missing member when it lies inside an object
  // argument.
  EXPECT_EQ(call("set_llm_provider_config", "{\"config\": {" + five + "}}")["error"],
            "command set_llm_provider_config: argument config is missing the member anthropic_api_key");
  EXPECT_EQ(call("integrations_apply", "{}")["error"],
            "command integrations_apply: missing required argument clients");
  EXPECT_EQ(call("integrations_disconnect", R"({"clients": ["codex", 1]})")["error"],
            "command integrations_disconnect: argument clients must hold only strings");
  EXPECT_EQ(call("integrations_apply", R"({"clients": ["codex"], "wsl": "yes"})")["error"],
            "command integrations_apply: argument wsl must be a boolean");
  // A client outside the supported set fails with a message listing the allowed ones.
  EXPECT_EQ(call("integrations_apply", R"({"clients": ["cursor"]})")["error"],
            "choose at least one of: claude, codex");
  EXPECT_EQ(call("set_runtime_mode", "{}")["error"],
            "command set_runtime_mode: missing required argument mode");
  const fs::path provider_file = home_.path() / "config" / "mnemix" / "llm-provider.json";
  // None of the failing calls above may have written the provider file.
  EXPECT_FALSE(fs::exists(provider_file));

  EXPECT_EQ(
      call("set_llm_provider_config", "{\"config\": {" + five + R"(, "anthropic_api_key": "sk-ant"}})")["ok"],
      true);
  // The stored config reads back exactly as sent, including the spaces around lm_studio_url and
  // the empty openai_api_key.
  EXPECT_EQ(call("get_llm_provider_config", "{}")["ok"],
            parse_json("{" + five + R"(, "anthropic_api_key": "sk-ant"})"));
  // Masking with perms::all drops type bits; the file holding the API key must be mode 0600, owner
  // read and write only.
  EXPECT_EQ(fs::status(provider_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(call("set_runtime_mode", R"({"mode": "Docker"})")["ok"], true);
  // The mode is stored lowercased: Docker becomes docker.
  EXPECT_EQ(read_file(home_.path() / "config" / "mnemix" / "runtime-mode"), "docker");
  // get_runtime_mode still answers embedded after the set, so the stored mode does not change the
  // mode of the running start.
  EXPECT_EQ(call("get_runtime_mode", "{}")["ok"], "embedded");
  EXPECT_EQ(call("is_release_build", "{}")["ok"], true);

  // A null wsl is accepted as absent, while the string yes was rejected above.
  Json applied = call("integrations_apply", R"({"clients": ["codex", "claude"], "wsl": null})");
  // The clients were sent as codex then claude but are reported as claude then codex.
  EXPECT_EQ(applied["ok"]["configured"], Json::array({"claude", "codex"})) << applied.dump();
  EXPECT_TRUE(fs::exists(state / "state.json"));
  Json status = call("integrations_status", "{}");
  const fs::path sidecars = fs::path(MNEMIX_HEADLESS_BINARY).parent_path() / "sidecars";
  // integrations_status reports the script and runner it uses, both expected under the sidecars
  // folder beside the binary.
  EXPECT_EQ(status["ok"]["cli"]["script"], (sidecars / "integrations" / "src" / "cli.mjs").string())
      << status.dump();
  EXPECT_EQ(status["ok"]["cli"]["runner"], (sidecars / "runtime" / "node").string());
  EXPECT_EQ(status["ok"]["status"]["clients"]["codex"]["connected"], true);

  harness.send(R"({"exit": 0})");
  EXPECT_EQ(harness.wait_exit(), 0);
}

// The payload of the first "sidecar-state" event in which `child` has exited, or null.
// With another engine already serving the data directory (scripts/run beside the desktop), the desktop's
// engine cannot take the lock and exits: the harness says so with the engine's own reason, the command
// answers the same, and the MCP server's tools answer that their engine is not running instead of passing on
// the other engine's refusal of the desktop's token.
TEST_F(HeadlessTest, AnEngineHoldingTheDataDirectoryIsNamedAndTheToolsSayTheEngineIsNotRunning) {
  // A second engine started on the same data folder and on the engine port the harness will be
  // given holds the folder's lock first.
  const fs::path store = home_.path() / "store";
  const fs::path engine_binary =
      fs::path(MNEMIX_HEADLESS_BINARY).parent_path() / "sidecars" / "mnemix-engine";
  testing::EngineProcess other(store.string(), engine_port_, loomwright_.base_url(),
                               {"MNEMIX_API_KEY=" + std::string(64, 'f')}, "", engine_binary.string());
  ASSERT_TRUE(other.wait_ready()) << "the other engine never answered";
  // The lock file holds the holder's pid, which the harness's reason must quote.
  const std::string holder = std::string(strip_whitespace(read_file(store / "engine.lock")));

  auto v = vars();
  // MNEMIX_DATA_DIR makes the harness use the store that the other engine already holds.
  v["MNEMIX_DATA_DIR"] = store.string();
  const fs::path errors = home_.path() / "harness.err";
  // The harness's stderr goes to a file so that the notice printed there can be checked.
  Harness harness(MNEMIX_HEADLESS_BINARY, home_.path(), v, {}, errors);
  Json state;
  // ended_state picks, from the lines so far, the state in which the engine has ended; the
  // assignment inside the lambda keeps it for the checks below.
  ASSERT_TRUE(eventually([&] { return !(state = ended_state(harness.lines(), "engine")).is_null(); }))
      << ::testing::PrintToString(harness.lines());
  // The reason is expected to be passed on unchanged from the engine's own message.
  const std::string reason = "engine failed to start: data directory " + store.string() +
                             " is in use by another engine (pid " + holder + ")";
  EXPECT_EQ(state["engine"]["last_error"], reason);
  EXPECT_EQ(state["engine"]["exit_code"], 1);
  EXPECT_EQ(state["engine"]["summary"], "exited with status 1: " + reason);
  // Only the engine fails; the MCP server keeps running so that it can answer agents.
  EXPECT_EQ(state["mcp_server"]["state"], "running");
  ASSERT_EQ(state["notices"].size(), 1u);
  const std::string notice = state["notices"][0];
  // The notice begins with the exit status and the reason and goes on with more text, so only its
  // start is compared.
  EXPECT_EQ(notice.rfind("The engine exited with status 1: " + reason + ". ", 0), 0u) << notice;
  EXPECT_NE(read_file(errors).find("[mnemix] " + notice + "\n"), std::string::npos) << read_file(errors);

  // The sidecar_state command must answer the same state that the event reported.
  harness.send(R"({"id": 1, "command": "sidecar_state"})");
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : harness.lines())
      if (line.rfind(R"({"id":1,)", 0) == 0) return parse_json(line)["ok"] == state;
    return false;
  })) << harness.lines().back();

  // The MCP server answers for its own engine, and never hands the desktop's token to the other one.
  const std::string mcp_token = parse_json(read_file(descriptor_file()))["mcpToken"];
  httplib::Client mcp("127.0.0.1", mcp_port_);
  ASSERT_TRUE(eventually([&] {
    auto r = mcp.Get("/health");
    return r && r->status == 200;
  }));
  // Both tools must answer that their own engine is not running, and no 401 may come through from
  // the other engine, which would refuse the desktop's token.
  for (const auto& [tool, args] : {std::pair<std::string, Json>{"recall", {{"query", "what was decided"}}},
                                   {"remember", {{"content", "a decision"}, {"memory_type", "decision"}}}}) {
    const std::string answer = call_mcp_tool(mcp_port_, mcp_token, tool, args);
    EXPECT_NE(answer.find("Mnemix engine is not running"), std::string::npos) << tool << ": " << answer;
    EXPECT_EQ(answer.find("401"), std::string::npos) << tool << ": " << answer;
  }
  // The other engine still answers on the port, so the harness's failed start did not disturb it.
  httplib::Client held("127.0.0.1", engine_port_);
  auto health = held.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  harness.send(R"({"exit": 0})");
  EXPECT_EQ(harness.wait_exit(), 0);
}

// The MCP server cannot listen on its port: the harness says so while the descriptor still names the URL.
TEST_F(HeadlessTest, AnMcpServerThatCannotListenIsNamed) {
  // Binding and listening on the MCP port before the harness starts makes the MCP server's own
  // listen fail with EADDRINUSE; SOCK_CLOEXEC keeps the socket out of the harness's children.
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(mcp_port_));
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 4), 0);

  const fs::path errors = home_.path() / "harness.err";
  Harness harness(MNEMIX_HEADLESS_BINARY, home_.path(), vars(), {}, errors);
  Json state;
  ASSERT_TRUE(eventually([&] { return !(state = ended_state(harness.lines(), "mcp_server")).is_null(); }))
      << ::testing::PrintToString(harness.lines());
  const std::string url = "http://127.0.0.1:" + std::to_string(mcp_port_) + "/mcp";
  const std::string last_error = state["mcp_server"]["last_error"];
  // The error must name the address and the errno name so a user can tell which port is taken.
  EXPECT_NE(last_error.find("cannot listen on 127.0.0.1:" + std::to_string(mcp_port_)), std::string::npos);
  EXPECT_NE(last_error.find("EADDRINUSE"), std::string::npos) << last_error;
  // The engine still runs although the MCP server failed.
  EXPECT_EQ(state["engine"]["state"], "running");
  ASSERT_EQ(state["notices"].size(), 1u);
  const std::string notice = state["notices"][0];
  EXPECT_NE(notice.find("Agents cannot reach Mnemix at " + url), std::string::npos) << notice;
  EXPECT_NE(read_file(errors).find("[mnemix] " + notice + "\n"), std::string::npos) << read_file(errors);
  // The descriptor keeps the MCP URL that agents would use, even though nothing of the harness
  // listens there.
  EXPECT_EQ(parse_json(read_file(descriptor_file()))["mcpUrl"], url);

  harness.send(R"({"exit": 0})");
  EXPECT_EQ(harness.wait_exit(), 0);
  ::close(busy);
}

// The windowed program under Xvfb: first-run autostart entry, link handler, one instance, shutdown on
// SIGTERM.
TEST_F(HeadlessTest, DesktopProgramKeepsOneInstanceAndStopsThroughItsShutdown) {
  // Without a display the test is skipped locally, but a CI run must have one, so there it fails
  // instead.
  if (!std::getenv("DISPLAY")) {
    if (std::getenv("CI")) FAIL() << "Xvfb is required: DISPLAY is not set";
    GTEST_SKIP() << "needs Xvfb: DISPLAY is not set";
  }
  // A private runtime folder keeps this run's single-instance state apart from any other program
  // of the user.
  const fs::path runtime = private_runtime();
  auto v = vars();
  v["XDG_RUNTIME_DIR"] = runtime.string();
  Harness desktop(MNEMIX_DESKTOP_BINARY, home_.path(), v);
  ASSERT_TRUE(eventually([&] { return fs::exists(descriptor_file()); })) << "no descriptor";
  std::vector<pid_t> kids;
  // sidecars_of is polled until both children exist; the list is kept for the group checks after
  // the signal.
  ASSERT_TRUE(eventually([&] { return (kids = sidecars_of(desktop.pid())).size() == 2; }));
  const fs::path autostart = home_.path() / "config" / "autostart" / "mnemix.desktop";
  ASSERT_TRUE(eventually([&] { return fs::exists(autostart); }));
  // The macro is a string literal, so the three pieces join into one expected Exec line with the
  // binary quoted and --minimized.
  EXPECT_NE(read_file(autostart).find("Exec=\"" MNEMIX_DESKTOP_BINARY "\" --minimized\n"), std::string::npos);
  // A marker in the data folder records that the first-run autostart default was applied.
  EXPECT_EQ(read_file(home_.path() / "data" / "com.quorvane.mnemix" / "autostart-default"),
            "autostart default applied\n");
  // A link handler entry is expected under the XDG data folder's applications.
  EXPECT_TRUE(
      eventually([&] { return fs::exists(home_.path() / "data" / "applications" / "mnemix.desktop"); }));

  // A second launch hands over its link and ends at once; it starts no children of its own.
  {
    // A second launch with the same runtime folder finds the first instance, hands over and exits
    // with status 0.
    Harness second(MNEMIX_DESKTOP_BINARY, home_.path(), v);
    EXPECT_EQ(second.wait_exit(), 0);
  }
  // The first instance still has exactly its two children, so the second launch started none.
  EXPECT_EQ(sidecars_of(desktop.pid()).size(), 2u);

  ::kill(desktop.pid(), SIGTERM);
  EXPECT_EQ(desktop.wait_exit(), 0);
  for (pid_t k : kids) EXPECT_TRUE(group_gone(k));
  EXPECT_FALSE(fs::exists(descriptor_file()));
}

// An X server of the test's own on a display number it picks, ended when the test wants.
class PrivateDisplay {
 public:
  // Starts the X server with -displayfd 3, which makes it write the display number it picked,
  // followed by a newline, on descriptor 3; the pipe's write end is duplicated there for the
  // child.
  PrivateDisplay() {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the X server; dup2 onto descriptor 3 clears that flag
    // on the copy, so only descriptor 3 reaches the child.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    // The server's stdout and stderr go to /dev/null so its messages do not mix with the test's
    // output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd",  "3",         "-screen",
                                     "0",    "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp searches PATH for the program; when spawning fails, pid_ stays -1 and the read
    // loop below is skipped.
    if (::posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // An empty name means no server or no number, which the test checks before using the display.
    if (!number.empty()) name_ = ":" + number;
  }
  ~PrivateDisplay() { stop(); }
  const std::string& name() const { return name_; }
  // Sends SIGTERM and reaps the server; setting pid_ to -1 makes a second call, such as the
  // destructor's after an explicit stop, do nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // The server's pid, or -1 when it did not start or has been stopped.
  pid_t pid_ = -1;
  // The DISPLAY value, a colon and the number, or empty when the number never arrived.
  std::string name_;
};

// The display going away (its server ends, as xvfb-run's does at Ctrl-C, at the same moment as the signal)
// ends the program as Quit does: the descriptor goes, the engine is asked to checkpoint with its token, and
// the children end at once instead of waiting for their parent watch.
TEST_F(HeadlessTest, ADisplayThatGoesAwayEndsTheProgramAsQuitDoes) {
  // The recording copy lets the test see the checkpoint request the engine gets.
  const fs::path program = recording_copy(MNEMIX_DESKTOP_BINARY);
  const fs::path runtime = private_runtime();
  const fs::path requests = home_.path() / "data" / "com.quorvane.mnemix" / "data" / "requests.log";
  // The first round ends only the display; the second also sends SIGINT just before, and each
  // round must shut down the same way.
  for (const bool with_sigint : {false, true}) {
    SCOPED_TRACE(with_sigint ? "the display and SIGINT at once" : "the display alone");
    // A new X server per round, since the previous one was stopped.
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    auto v = vars();
    v["DISPLAY"] = display.name();
    v["XDG_RUNTIME_DIR"] = runtime.string();
    const fs::path errors = home_.path() / "desktop.err";
    Harness desktop(program, home_.path(), v, {}, errors);
    ASSERT_TRUE(eventually([&] { return fs::exists(descriptor_file()); })) << read_file(errors);
    const std::string token = parse_json(read_file(descriptor_file()))["token"];
    std::vector<pid_t> kids;
    ASSERT_TRUE(eventually([&] { return (kids = sidecars_of(desktop.pid())).size() == 2; }));
    httplib::Client engine("127.0.0.1", engine_port_);
    ASSERT_TRUE(eventually([&] {
      auto r = engine.Get("/health");
      return r && r->status == 200;
    }));

    // SIGINT goes first, then the X server is stopped, so both arrive at almost the same moment.
    if (with_sigint) ::kill(desktop.pid(), SIGINT);
    display.stop();
    // The program must leave with status 0, the same as through Quit.
    EXPECT_EQ(desktop.wait_exit(), 0) << read_file(errors);
    // Exact equality means a single checkpoint request carrying this start's token.
    EXPECT_EQ(read_file(requests), "POST /api/v1/maintenance/checkpoint Bearer " + token + "\n");
    for (pid_t k : kids) EXPECT_TRUE(group_gone(k)) << k;
    EXPECT_FALSE(fs::exists(descriptor_file()));
    // The log is removed so the second round's exact comparison sees only its own request.
    fs::remove(requests);
  }
}

// Without a display the program says so plainly and names what runs the same without one.
TEST_F(HeadlessTest, WithoutADisplayTheProgramPointsToTheHeadlessOne) {
  auto v = vars();
  // Both display variables are set empty so that neither X nor Wayland can be reached.
  v["DISPLAY"] = "";
  v["WAYLAND_DISPLAY"] = "";
  v["XDG_RUNTIME_DIR"] = private_runtime().string();
  const fs::path errors = home_.path() / "desktop.err";
  Harness desktop(MNEMIX_DESKTOP_BINARY, home_.path(), v, {}, errors);
  // Without a display the program ends with status 1 and starts nothing.
  EXPECT_EQ(desktop.wait_exit(), 1);
  const std::string said = read_file(errors);
  // The message must name the headless program beside this binary by its full path, and the way to
  // start it.
  EXPECT_NE(said.find("[mnemix] no display to show the window on (DISPLAY and WAYLAND_DISPLAY are not set). "
                      "Without one, " +
                      (fs::path(MNEMIX_DESKTOP_BINARY).parent_path() / "mnemix-headless").string() +
                      " runs the same engine and MCP server with no window "
                      "(scripts/run desktop --headless starts it).\n"),
            std::string::npos)
      << said;
  // The message must not be a generic failure to build the window.
  EXPECT_EQ(said.find("could not be built"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(descriptor_file()));
}

// The container and assistant commands through the harness, in the container mode so that no sidecar starts.
// The container readings themselves depend on the machine's Docker and are tested on the core.
TEST_F(HeadlessTest, ContainerAndAssistantCommandsAnswerThroughTheHarness) {
  auto with = vars();
  // The container mode makes the start check the container tool instead of spawning sidecars.
  with["MNEMIX_MODE"] = "docker";
  // A Docker whose daemon does not run: the start says why in the state that the window shows.
  const fs::path bin = home_.path() / "bin";
  fs::create_directories(bin);
  // A script named docker that succeeds only for --version and otherwise prints the daemon error
  // and exits 1, so the check finds the tool installed but not usable.
  std::ofstream(bin / "docker") << "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\n"
                                   "echo 'Cannot connect to the Docker daemon.' >&2\nexit 1\n";
  fs::permissions(bin / "docker", fs::perms::owner_all);
  // The script's folder is placed first in PATH so it is found before any real docker.
  with["PATH"] = bin.string() + ":" + std::getenv("PATH");
  Harness harness(MNEMIX_HEADLESS_BINARY, home_.path(), with);
  // Each pair is a request body without its id and the exact error expected on its answer line.
  const std::pair<std::string, std::string> cases[] = {
      {R"("command": "get_logs", "args": {"service": "engine", "lines": -1})",
       R"("error":"command get_logs: argument lines must be an integer from 0 to 4294967295")"},
      {R"("command": "get_logs", "args": {"lines": 5})",
       R"("error":"command get_logs: missing required argument service")"},
      {R"("command": "start_stack")", R"("error":"Docker stack is not available in production builds")"},
      {R"("command": "stop_stack", "args": {})",
       R"("error":"Docker stack is not available in production builds")"},
      {R"("command": "restart_service", "args": {"name": "engine"})",
       R"("error":"Docker stack is not available in production builds")"},
      {R"("command": "restart_service", "args": {})",
       R"("error":"command restart_service: missing required argument name")"},
      {R"("command": "sign_assistant_host_challenge", "args": {"challenge": "short"})",
       R"("error":"invalid Assistant engine challenge")"},
      {R"("command": "sign_hearthkin_host_challenge", "window": "popout",)"
       R"( "args": {"challenge": "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Q"})",
       R"("error":"Assistant host signing is available only to the main window")"},
      {R"("command": "restart_assistant_engine")", R"("error":"unknown command restart_assistant_engine")"},
  };
  // Ids run from 100 to 108, one per case in order.
  int id = 100;
  std::map<std::string, std::string> want;
  for (const auto& [request, answer] : cases) {
    harness.send("{\"id\": " + std::to_string(id) + ", " + request + "}");
    // The expected answers are keyed by their whole line, so matching does not depend on the order
    // in which they come.
    want["{\"id\":" + std::to_string(id) + "," + answer + "}"] = request;
    ++id;
  }
  // The discovery request uses id 200 and the window other; its answer depends on the machine, so
  // it is checked apart from the exact cases.
  harness.send(R"({"id": 200, "command": "discover_assistant_engine", "window": "other"})");
  auto answered = [&] {
    size_t n = 0;
    for (const auto& line : harness.lines()) n += line.rfind("{\"id\":", 0) == 0 ? 1 : 0;
    // Waits for nine answer lines from the cases plus one from discovery, ten lines starting with
    // an id.
    return n == want.size() + 1;
  };
  ASSERT_TRUE(eventually(answered)) << ::testing::PrintToString(harness.lines());
  std::optional<Json> discovery;
  for (const auto& line : harness.lines()) {
    if (line.rfind("{\"id\":200,", 0) == 0) {
      discovery = parse_json(line)["ok"];
      continue;
    }
    if (line.rfind("{\"id\":", 0) != 0) continue;
    // erase returns 1 only for a line still expected, so an unexpected or repeated answer fails
    // here.
    EXPECT_TRUE(want.erase(line)) << "unexpected answer " << line;
  }
  // Anything left in want is a case whose expected answer never came.
  EXPECT_TRUE(want.empty()) << ::testing::PrintToString(want);
  // Whether an engine runs on this machine decides the flags; the shape and the address are fixed.
  ASSERT_TRUE(discovery && discovery->is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : discovery->items()) keys.push_back(k);
  // Only the keys, in this order, and the two fixed members are checked, since the flags vary with
  // the machine.
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "compatible", "version", "protocol", "reason",
                                            "host_url", "foreign_engine"}));
  EXPECT_EQ((*discovery)["host_url"], "ws://127.0.0.1:8767/assistant/v1/host");
  EXPECT_EQ((*discovery)["foreign_engine"], false);

  harness.send(R"({"id": 300, "command": "sidecar_state"})");
  Json state;
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : harness.lines())
      if (line.rfind(R"({"id":300,)", 0) == 0) state = parse_json(line)["ok"];
    return !state.is_null();
  }));
  // The state names the mode and that MNEMIX_MODE chose it.
  EXPECT_EQ(state["mode"], "docker");
  EXPECT_EQ(state["mode_source"], "MNEMIX_MODE");
  EXPECT_EQ(state["startup_check"]["name"], "Docker");
  // The notice joins the mode, the failed check, the tool's error from the script and how to
  // recover.
  EXPECT_EQ(
      state["notices"],
      Json::array({"This start runs in the Docker mode, in which the memory engine runs in the container "
                   "stack and the desktop starts none of its own; the Docker check failed, so the stack "
                   "cannot run: Docker is installed but the daemon is not running.\nPlease start Docker "
                   "Desktop and try again.\n\nDetails: Cannot connect to the Docker daemon. Start Docker, "
                   "then Mnemix again, or start Mnemix without MNEMIX_MODE=docker for the embedded mode."}));
  harness.send(R"({"exit": 0})");
  EXPECT_EQ(harness.wait_exit(), 0);
}

// The harness and the engine stand-in as two programs: each finds the host secret through the same keyring
// choice (the test session's Secret Service when scripts/test started one, else the file keyring of the
// shared home), so the stand-in accepts what the harness signs, twice with the one secret.
TEST_F(HeadlessTest, TheEngineStandinAcceptsTheHarnessSignatures) {
  auto with = vars();
  with["MNEMIX_MODE"] = "docker";
  // A non-empty MNEMIX_TEST_SECRET_SERVICE means the test session runs a Secret Service to keep
  // the host secret.
  const bool secret_service = !testing::service_env("MNEMIX_TEST_SECRET_SERVICE").empty();
  // A bus without the unlocked test keyring could start a locked one that waits for a prompt.
  if (!secret_service) with["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
  // The challenge-issuing engine program gets a free port and the same clean environment as the
  // harness, so both choose the same keyring.
  const int port = testing::free_port();
  pid_t engine =
      testing::spawn_program({MNEMIX_HEARTHKIN_STANDIN, "--port", std::to_string(port)},
                             testing::clean_environment(home_.path(), with), home_.path() / "hearthkin.log");
  ASSERT_GT(engine, 0);
  httplib::Client client("127.0.0.1", port);
  // Any response means the program is listening; its status is not checked.
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(client.Get("/health")); })) << "no stand-in";

  Harness harness(MNEMIX_HEADLESS_BINARY, home_.path(), with);
  // Two rounds with fresh challenges: both signatures verifying shows that the harness kept and
  // reused the one secret.
  for (int round = 0; round < 2; ++round) {
    auto issued = client.Get("/assistant/v1/challenge");
    ASSERT_TRUE(issued && issued->status == 200);
    const std::string challenge = parse_json(issued->body)["challenge"];
    // Ids 300 and 301, one per round, so each round finds its own answer line.
    const std::string id = std::to_string(300 + round);
    harness.send(R"({"id": )" + id +
                 R"(, "command": "sign_hearthkin_host_challenge", "args": {"challenge": ")" + challenge +
                 "\"}}");
    std::string line;
    ASSERT_TRUE(eventually([&] {
      for (const auto& l : harness.lines())
        if (l.rfind("{\"id\":" + id + ",", 0) == 0) line = l;
      return !line.empty();
    }));
    Json answer = parse_json(line);
    ASSERT_TRUE(answer.contains("ok")) << line;
    // The signature from the harness's ok member is sent back with the challenge; status 200 means
    // the engine program accepted it.
    auto verified = client.Post(
        "/assistant/v1/verify",
        dump_json_compact(Json{{"challenge", challenge}, {"signature", answer["ok"]}}), "application/json");
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->status, 200) << verified->body;
  }
  // With the file keyring the secret is stored in the suite's keyring folder as 64 characters.
  if (!secret_service)
    EXPECT_EQ(read_file(suite() / "keyring" / "hearthkin-host-secret@com.quorvane.suite").size(), 64u);
  harness.send(R"({"exit": 0})");
  EXPECT_EQ(harness.wait_exit(), 0);
  ::kill(engine, SIGTERM);
  EXPECT_EQ(testing::wait_exit(engine, 10s), 0);
}

TEST_F(HeadlessTest, AnInstallRunsTheInstallerAndRestartsAfterTheNormalShutdown) {
  // A file's text, "" while it does not exist.
  auto slurp = [](const fs::path& p) { return read_regular_file(p, 1 << 20).content; };
  const fs::path work = home_.path() / "work";
  fs::create_directories(work);
  const fs::path log = work / "order.log", marker = work / "marker";
  // The installer notes its arguments; the program started again after it notes that it ran.
  const std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() +
                                "'\necho installer >> '" + log.string() + "'\n";
  const fs::path recorder = work / "recorder";
  { std::ofstream(recorder) << "#!/bin/sh\necho \"recorder $#\" >> '" << log.string() << "'\n"; }
  fs::permissions(recorder, fs::perms::owner_all);

  // The signing label, key id and public key given to the server object are written into the
  // update config below so the program can check the signed manifest.
  const std::string label = "kitefold-update-manifest-v1:mnemix\n";
  auto key = updateserver::generate_signing_key();
  updateserver::UpdateServerStandin server(
      {.private_key = key.private_key, .key_id = "kitefold-ed-01", .signing_label = label});
  // Sequence 12 and version 99.0.0 describe the release that update_install should fetch.
  Json payload = {{"schemaVersion", 1},   {"sequence", 12},      {"app", "mnemix"},
                  {"channel", "release"}, {"version", "99.0.0"}, {"artifacts", Json::object()}};
  payload["artifacts"]["linux"] = {
      {"file", "mnemix-99.0.0.run"}, {"sha256", sha256_hex(installer)}, {"size", installer.size()}};
  server.publish("release", payload);
  server.add_file("mnemix-99.0.0.run", installer);
  server.start();
  Json config = {{"baseUrl", server.base_url()},
                 {"keyId", "kitefold-ed-01"},
                 {"publicKey", key.public_key_base64()},
                 {"signingLabel", label},
                 {"restartProgram", recorder.string()}};
  std::ofstream(work / "update-config.json") << dump_json(config);

  // --update-config points the harness at the config file instead of its default update source.
  Harness harness(MNEMIX_HEADLESS_BINARY, home_.path(), vars(),
                  {"--update-config", (work / "update-config.json").string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(descriptor_file()); })) << "no descriptor";
  harness.send(R"({"id": 1, "command": "update_install", "args": {}})");
  // The install answers with kind restarting and a null path; the exact text of the line is
  // matched.
  const std::string answer =
      R"({"id":1,"ok":{"kind":"restarting","message":"Installing the update. The app will close and open again.",)"
      R"("path":null}})";
  ASSERT_TRUE(eventually([&] {
    auto lines = harness.lines();
    return std::find(lines.begin(), lines.end(), answer) != lines.end();
  })) << (harness.lines().empty() ? std::string("no output") : harness.lines().back());
  // One progress event is expected, with downloaded equal to total, the installer's size in bytes.
  const std::string size = std::to_string(installer.size());
  auto lines = harness.lines();
  EXPECT_EQ(lines.at(0),
            R"({"event":"update-progress","payload":{"downloaded":)" + size + R"(,"total":)" + size + "}}");
  // The harness leaves through its normal shutdown: descriptor removed, status 0.
  EXPECT_EQ(harness.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(descriptor_file()));
  // The installer runs and then the restart program with zero arguments, in that order; polling is
  // needed because both run after the harness has exited.
  ASSERT_TRUE(eventually([&] { return slurp(log) == "installer\nrecorder 0\n"; })) << slurp(log);
  // The installer got exactly one argument, --silent.
  EXPECT_EQ(slurp(marker), "--silent\n");
  const fs::path downloaded = home_.path() / ".cache" / "kitefold-updates" / "mnemix" / "mnemix-99.0.0.run";
  EXPECT_EQ(slurp(downloaded), installer);
  // The downloaded installer is mode 0700, so the owner can run it.
  EXPECT_EQ(fs::status(downloaded).permissions() & fs::perms::all, fs::perms::owner_all);
  // Exactly one download shows that the install did not fetch the file twice.
  EXPECT_EQ(server.request_count(updateserver::Route::Download), 1u);
}

}  // namespace
}  // namespace mnemix

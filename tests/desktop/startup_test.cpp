// Start-up, the setup step and the exit handler on the fake platform; the start-up checks against real
// sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "common/fs.hpp"
#include "desktop/core/startup.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::desktop {
namespace {

// Exact standard-error line of an embedded start when the base-URL variable is unset; the empty
// address shows as the note in parentheses, and the state's check failure is this line without its
// bracketed prefix.
const std::string kUnsetLine =
    "[mnemix] Loomwright check: Loomwright was not reachable at (LOOMWRIGHT_BASE_URL is not set).\n"
    "Mnemix uses Loomwright for local-model embeddings and reasoning.\n"
    "Install and start Loomwright, then set LOOMWRIGHT_BASE_URL and restart Mnemix.\n"
    "The app will still open \u2014 deterministic memory features work without it.";

// Fixture with temp suite, app data and settings folders, a runtime file so the MCP server can be
// spawned, and a free engine port.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    fp.folders.suite = t.file("suite");
    fp.folders.app_data = t.file("appdata");
    fp.folders.app_local_data = t.file("appdata");
    fp.folders.settings = t.file("settings");
    fp.self.exe = t.file("res") / "mnemix";
    fp.self.resources = t.file("res");
    fs::create_directories(t.file("res") / "sidecars" / "runtime");
    std::ofstream(t.file("res") / "sidecars" / "runtime" / "node") << "runtime";
    // A fresh free port keeps the checkpoint sent at exit from reaching any real listener.
    fp.env.vars["MNEMIX_ENGINE_PORT"] = std::to_string(testing::free_port());
  }
  // Settings file that holds the chosen runtime mode from one start to the next.
  fs::path mode_file() const { return t.file("settings") / "runtime-mode"; }

  testing::TempDir t;
  fake::FakePlatform fp;
};

TEST_F(StartupTest, TokensComeFromTheRandomSource) {
  DesktopApp app(fp.platform);
  // The fake random source gives consecutive bytes, so the hex shows the engine token is built
  // from bytes 0 to 31 and the MCP token from the next 32, each as 64 hex characters.
  EXPECT_EQ(app.tokens().engine_token, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(app.tokens().mcp_token, "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");

  // Without random bytes, construction throws FatalStartupError rather than starting.
  fp.random.fail = true;
  try {
    DesktopApp failing(fp.platform);
    FAIL() << "started without a random source";
  } catch (const FatalStartupError& e) {
    EXPECT_STREQ(e.what(), "operating system CSPRNG must be available");
  }
}

// find_compose_file walks up from the executable's folder and returns the nearest
// docker-compose.yml, or the bare name when none exists; an explicit value is returned as given,
// leading space included.
TEST_F(StartupTest, ComposeFileIsSearchedUpwardsFromTheExecutable) {
  fs::create_directories(t.file("a") / "b" / "c");
  EXPECT_EQ(find_compose_file(std::nullopt, t.file("a") / "b" / "c" / "mnemix"), "docker-compose.yml");
  // A folder with the file's name is enough to be found.
  fs::create_directories(t.file("a") / "docker-compose.yml");  // any kind of entry counts
  EXPECT_EQ(find_compose_file(std::nullopt, t.file("a") / "b" / "c" / "mnemix"),
            (t.file("a") / "docker-compose.yml").string());
  // The nearer match in a/b wins over the one in a.
  std::ofstream(t.file("a") / "b" / "docker-compose.yml") << "services: {}\n";
  EXPECT_EQ(find_compose_file(std::nullopt, t.file("a") / "b" / "c" / "mnemix"),
            (t.file("a") / "b" / "docker-compose.yml").string());
  EXPECT_EQ(find_compose_file(" my compose.yml", t.file("a") / "b" / "c" / "mnemix"), " my compose.yml");

  // The app stores the compose file found from its executable in its state at construction.
  fp.self.exe = t.file("a") / "b" / "c" / "mnemix";
  DesktopApp app(fp.platform);
  // app_state is shared, so it is read under its mutex.
  std::lock_guard lock(app.app_state().mutex);
  EXPECT_EQ(app.app_state().compose_file, (t.file("a") / "b" / "docker-compose.yml").string());
}

// The embedded mode runs only the reachability check, which launches nothing; the Docker mode runs
// only the Docker check through the launcher.
TEST_F(StartupTest, EachModeRunsOnlyItsOwnCheck) {
  DesktopApp embedded(fp.platform);
  EXPECT_EQ(fp.errors.lines, std::vector<std::string>{kUnsetLine});
  EXPECT_TRUE(fp.launcher.ran.empty());

  fp.errors.lines.clear();
  // The variable's value is matched without regard to case, so "DOCKER" selects docker.
  fp.env.vars["MNEMIX_MODE"] = "DOCKER";
  DesktopApp docker(fp.platform);
  EXPECT_EQ(docker.runtime_mode(), "docker");
  EXPECT_EQ(
      fp.errors.lines,
      std::vector<std::string>{
          "[mnemix] Docker check failed: Docker is not installed or not in PATH.\nPlease install Docker "
          "Desktop from https://docs.docker.com/get-docker/ and restart Mnemix."});
  // With no run scripted for --version, the check ends after that one run with the not-installed
  // message.
  EXPECT_EQ(fp.launcher.ran, (std::vector<std::vector<std::string>>{{"docker", "--version"}}));
}

// Each case scripts the two runs; runs counts the commands issued, so a failed --version skips
// info, and the daemon message quotes stderr under Details with the raw byte replaced.
TEST_F(StartupTest, DockerCheckBranches) {
  const CapturedRun ok{.started = true, .exit_code = 0};
  const struct {
    const char* name;
    std::optional<CapturedRun> version, info;
    std::optional<std::string> message;
    size_t runs;
  } cases[] = {
      {"version fails", CapturedRun{.started = true, .exit_code = 1}, std::nullopt,
       "Docker binary found but --version returned an error. Please check your Docker installation.", 1},
      {"info cannot start", ok, CapturedRun{.started = false, .error = "Resource temporarily unavailable"},
       "Failed to query Docker daemon: Resource temporarily unavailable", 2},
      {"daemon down", ok, CapturedRun{.started = true, .exit_code = 1, .err = "Cannot connect \xff"},
       "Docker is installed but the daemon is not running.\nPlease start Docker Desktop and try again.\n\n"
       "Details: Cannot connect \xef\xbf\xbd",
       2},
      {"all well", ok, ok, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    // A fresh launcher per case keeps the run counts apart.
    fake::FakeLauncher launcher;
    if (c.version) launcher.runs["--version"] = *c.version;
    if (c.info) launcher.runs["info"] = *c.info;
    EXPECT_EQ(docker_check(launcher), c.message) << c.name;
    EXPECT_EQ(launcher.ran.size(), c.runs) << c.name;
  }
}

// A docker choice in the settings file governs one start only, because setup writes the file back
// to embedded.
TEST_F(StartupTest, DockerChoiceInTheFileGovernsOneStart) {
  fs::create_directories(t.file("settings"));
  // Surrounding whitespace and letter case in the file are ignored.
  std::ofstream(mode_file()) << "  Docker \n";
  // Both Docker commands succeed, so no check message is printed.
  fp.launcher.runs["--version"] = CapturedRun{.started = true, .exit_code = 0};
  fp.launcher.runs["info"] = CapturedRun{.started = true, .exit_code = 0};
  {
    DesktopApp app(fp.platform);
    EXPECT_EQ(app.runtime_mode(), "docker");
    EXPECT_TRUE(fp.errors.lines.empty());
    app.setup({});
    EXPECT_EQ(read_file(mode_file()), "embedded");
    // The Docker mode spawns no sidecars, and its exit has nothing to stop.
    EXPECT_TRUE(fp.launcher.spawned.empty());
    app.on_exit_requested();
    EXPECT_TRUE(fp.launcher.stopped.empty());
  }
  // The rewritten file now selects embedded.
  DesktopApp next(fp.platform);
  EXPECT_EQ(next.runtime_mode(), "embedded");

  // The variable still wins over the file, and a settings folder that cannot be made is no error.
  fp.env.vars["MNEMIX_MODE"] = "embedded";
  // The file says docker while the variable says embedded; the variable wins.
  std::ofstream(mode_file()) << "docker";
  EXPECT_EQ(DesktopApp(fp.platform).runtime_mode(), "embedded");
  std::ofstream(t.file("plain")) << "x";
  // A settings folder below a regular file cannot be created, so the mode file cannot be written;
  // setup still prints only its engine line.
  fp.folders.settings = t.file("plain") / "settings";
  DesktopApp app(fp.platform);
  fp.errors.lines.clear();
  app.setup({});
  ASSERT_EQ(fp.errors.lines.size(), 1u);
  EXPECT_TRUE(fp.errors.lines[0].starts_with("[mnemix] engine on ")) << fp.errors.lines[0];
}

// setup calls the window hook with the flag from "--minimized", writes embedded to the mode file,
// keeps both children, writes the descriptor and prints where both servers listen.
TEST_F(StartupTest, SetupStartsTheSidecarsAndTheExitStopsThemOnce) {
  DesktopApp app(fp.platform);
  fp.errors.lines.clear();
  std::vector<std::string> order;
  app.setup({"--minimized"}, WindowHooks{.on_setup = [&](bool minimized) {
              order.push_back(minimized ? "minimized" : "shown");
              // Checked inside the hook: nothing is spawned yet when the window is set up.
              EXPECT_TRUE(fp.launcher.spawned.empty());
            }});
  EXPECT_EQ(order, std::vector<std::string>{"minimized"});
  EXPECT_EQ(read_file(mode_file()), "embedded");
  {
    // The sidecar handles are shared, so the children are read under their mutex.
    std::lock_guard lock(app.sidecars().mutex);
    EXPECT_EQ(app.sidecars().children.size(), 2u);
  }
  EXPECT_TRUE(fs::exists(t.file("suite") / "mnemix-endpoint.json"));
  EXPECT_TRUE(fp.dialog.shown.empty());
  // Where both listen and where their tokens are, as the engine alone says where its token file is.
  const std::string port = fp.env.vars["MNEMIX_ENGINE_PORT"];
  const std::string descriptor = (t.file("suite") / "mnemix-endpoint.json").string();
  EXPECT_EQ(fp.errors.lines,
            std::vector<std::string>{"[mnemix] engine on http://127.0.0.1:" + port +
                                     ", MCP server on http://127.0.0.1:3100/mcp; their tokens, new at every "
                                     "start, are token and mcpToken in " +
                                     descriptor});
  // The monitor's state names the same descriptor path as the printed line.
  EXPECT_EQ(app.sidecar_monitor().state()["descriptor"], descriptor);

  // Exit stops both children in spawn order and removes the descriptor but keeps the install
  // record; a second exit stops nothing more.
  app.on_exit_requested();
  EXPECT_FALSE(fs::exists(t.file("suite") / "mnemix-endpoint.json"));
  EXPECT_TRUE(fs::exists(t.file("suite") / "installs" / "mnemix.json"));
  EXPECT_EQ(fp.launcher.stopped, (std::vector<int64_t>{1000, 1001}));
  app.on_exit_requested();
  EXPECT_EQ(fp.launcher.stopped.size(), 2u);
}

// Without the runtime the engine starts but the MCP server does not; the failure is reported once
// on standard error and once in a dialog, and the engine is still stopped at exit.
TEST_F(StartupTest, FailedStartIsReportedOnceAndKeepsTheEngineToStop) {
  const std::string missing =
      "The bundled Node.js 20 runtime is missing. Reinstall or repair Mnemix to restore it.";
  fs::remove(t.file("res") / "sidecars" / "runtime" / "node");
  DesktopApp app(fp.platform);
  fp.errors.lines.clear();
  app.setup({});
  EXPECT_EQ(fp.errors.lines,
            std::vector<std::string>{"[mnemix] failed to spawn embedded sidecars: " + missing});
  ASSERT_EQ(fp.dialog.shown.size(), 1u);
  EXPECT_EQ(fp.dialog.shown[0].first, "Mnemix");
  EXPECT_EQ(fp.dialog.shown[0].second, "Mnemix could not start its memory engine:\n\n" + missing);
  EXPECT_FALSE(fs::exists(t.file("suite") / "mnemix-endpoint.json"));
  app.on_exit_requested();
  EXPECT_EQ(fp.launcher.stopped, (std::vector<int64_t>{1000}));
}

// Each child's end is handled on the main loop: one error line, one sidecar-state event and one
// notice, with the cause read from that child's own log.
TEST_F(StartupTest, AnEndedSidecarIsReportedOnceWithItsOwnLastErrorLine) {
  DesktopApp app(fp.platform);
  fake::RecordingEvents events;
  app.set_event_sink(&events);
  app.setup({});
  fp.errors.lines.clear();
  const fs::path logs = t.file("appdata") / "logs";
  // Runs the main loop's tasks until `reported` lines are on standard error.
  auto pump_until_reported = [&](size_t reported) {
    // At most 200 rounds of 50 ms, about ten seconds, before giving up.
    for (int i = 0; i < 200 && fp.errors.lines.size() < reported; ++i) {
      fp.loop.wait_for_task(std::chrono::milliseconds(50));
      fp.loop.run_pending();
    }
    return fp.errors.lines.size() == reported;
  };
  Json state = app.sidecar_monitor().state();
  EXPECT_EQ(state["engine"]["state"], "running");
  EXPECT_EQ(state["engine"]["summary"], "running (pid 1000)");
  EXPECT_EQ(state["notices"], Json::array());

  // The engine's log gets an error line before it ends, so the notice quotes it as the reason.
  std::ofstream(logs / "engine.log")
      << "2025-05-01T10:00:00.002 error [engine] engine failed to start: data directory /d is in use by "
         "another engine (pid 4321)\n";
  fp.launcher.end_child(1000, ChildExit{.exit_code = 1});
  ASSERT_TRUE(pump_until_reported(1));
  const std::string engine_notice =
      "The engine exited with status 1: engine failed to start: data directory /d is in use by another "
      "engine (pid 4321). Memories cannot be read or stored until Mnemix is started again; its log is " +
      (logs / "engine.log").string() + ".";
  EXPECT_EQ(fp.errors.lines, std::vector<std::string>{"[mnemix] " + engine_notice});
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].first, "sidecar-state");
  state = events.events[0].second;
  // The event carries the same state the monitor returns afterwards.
  EXPECT_EQ(state, app.sidecar_monitor().state());
  EXPECT_EQ(state["mode"], "embedded");
  EXPECT_EQ(state["start_failure"], nullptr);
  const std::string reason =
      "engine failed to start: data directory /d is in use by another engine (pid 4321)";
  // The summary joins the exit status and the last error line; the URL uses the resolved engine
  // port.
  EXPECT_EQ(state["engine"], (Json{{"state", "exited"},
                                   {"pid", 1000},
                                   {"exit_code", 1},
                                   {"signal", nullptr},
                                   {"last_error", reason},
                                   {"log_file", (logs / "engine.log").string()},
                                   {"summary", "exited with status 1: " + reason},
                                   {"url", "http://127.0.0.1:" + fp.env.vars["MNEMIX_ENGINE_PORT"]}}));
  EXPECT_EQ(state["mcp_server"]["state"], "running");
  EXPECT_EQ(state["notices"], Json::array({engine_notice}));

  // The MCP server ended by a signal, with nothing in its log that names a cause.
  fp.launcher.end_child(1001, ChildExit{.exit_code = -1, .signal = 9});
  ASSERT_TRUE(pump_until_reported(2));
  const std::string mcp_notice =
      "The MCP server was ended by signal 9 (Killed). Agents cannot reach Mnemix at "
      "http://127.0.0.1:3100/mcp until Mnemix is started again; its log is " +
      (logs / "mcp-server.log").string() + ".";
  EXPECT_EQ(fp.errors.lines.back(), "[mnemix] " + mcp_notice);
  state = app.sidecar_monitor().state();
  EXPECT_EQ(state["mcp_server"]["summary"], "was ended by signal 9 (Killed)");
  EXPECT_EQ(state["mcp_server"]["url"], "http://127.0.0.1:3100/mcp");
  // Notices accumulate in the order the children ended.
  EXPECT_EQ(state["notices"], Json::array({engine_notice, mcp_notice}));
  EXPECT_EQ(events.events.size(), 2u);

  // The command answers the same, and each end was reported once.
  std::optional<CommandResult> answered;
  // The sidecar_state command answers through the router with the same state as the monitor.
  app.router().invoke("sidecar_state", Json::object(), "main", [&](CommandResult r) { answered = r; });
  ASSERT_TRUE(answered && answered->ok);
  EXPECT_EQ(answered->value, state);
  // Exit after both ends adds no report or event, yet still stops both pids.
  app.on_exit_requested();
  fp.loop.run_pending();
  EXPECT_EQ(fp.errors.lines.size(), 2u);
  EXPECT_EQ(events.events.size(), 2u);
  EXPECT_EQ(fp.launcher.stopped, (std::vector<int64_t>{1000, 1001}));
}

// The MCP server is asked for an initialize only once its own log says that it listens on this start's URL
// (before that, whatever answers on the port may be another program, which must not get the token); one that
// cannot answer is reported once, on standard error and in the state, as not running.
TEST_F(StartupTest, TheMcpServerIsAskedOnlyOnceItSaysItListensAndOneThatCannotAnswerIsReported) {
  DesktopApp app(fp.platform);
  const fs::path log = t.file("appdata") / "logs" / "mcp-server.log";
  const std::string url = "http://127.0.0.1:3100/mcp";
  std::mutex mutex;
  std::vector<std::string> asked;
  bool asked_before_listening = false;
  // The probe records each URL it is asked and whether the log lacked this start's listening line
  // at that moment; it always returns a failure text.
  app.set_mcp_probe([&](const std::string& probed, std::stop_token) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    asked.push_back(probed);
    asked_before_listening |= read_file(log).find("listening on " + url) == std::string::npos;
    return "answers an MCP initialize with 400 Parse error: ReferenceError: crypto is not defined";
  });
  app.setup({});
  fp.errors.lines.clear();
  // Another server's line first: the port it names is not this start's.
  std::ofstream(log) << "mcp-server listening on http://127.0.0.1:3101/mcp (engine http://127.0.0.1:9090)\n";
  // Ten rounds of 50 ms give the monitor time to react to the wrong line; the state must stay
  // running.
  for (int i = 0; i < 10; ++i) {
    fp.loop.wait_for_task(std::chrono::milliseconds(50));
    fp.loop.run_pending();
  }
  EXPECT_EQ(app.sidecar_monitor().state()["mcp_server"]["state"], "running");
  // Opening the log again truncates it, so it now holds only this start's listening line.
  std::ofstream(log) << "mcp-server listening on " << url << " (engine http://127.0.0.1:9090)\n";
  for (int i = 0; i < 200 && fp.errors.lines.empty(); ++i) {
    fp.loop.wait_for_task(std::chrono::milliseconds(50));
    fp.loop.run_pending();
  }
  const std::string notice =
      "The MCP server at " + url +
      " is not running as one: it answers an MCP initialize with 400 Parse error: ReferenceError: crypto is "
      "not defined. Agents cannot reach Mnemix through it until Mnemix is started again; its log is " +
      log.string() + ".";
  EXPECT_EQ(fp.errors.lines, std::vector<std::string>{"[mnemix] " + notice});
  Json state = app.sidecar_monitor().state();
  // A failed probe turns the state into not answering, with the pid and the probe's text in the
  // summary.
  EXPECT_EQ(state["mcp_server"]["state"], "not answering");
  EXPECT_EQ(
      state["mcp_server"]["summary"],
      "not running as an MCP server: its process (pid 1001) answers an MCP initialize with 400 Parse error: "
      "ReferenceError: crypto is not defined");
  EXPECT_EQ(state["notices"], Json::array({notice}));
  {
    std::lock_guard lock(mutex);
    // Asked exactly once, with this start's URL, and never before the line appeared.
    EXPECT_EQ(asked, std::vector<std::string>{url});
    EXPECT_FALSE(asked_before_listening);
  }
  app.on_exit_requested();
  fp.loop.run_pending();
  // Exit adds no second report.
  EXPECT_EQ(fp.errors.lines.size(), 1u);
}

// A failed start still yields a full state: the failure, a running engine, an MCP server not
// started with a null pid, and one notice.
TEST_F(StartupTest, SidecarStateWithoutSidecars) {
  fs::remove(t.file("res") / "sidecars" / "runtime" / "node");
  DesktopApp app(fp.platform);
  app.setup({});
  Json state = app.sidecar_monitor().state();
  const std::string missing =
      "The bundled Node.js 20 runtime is missing. Reinstall or repair Mnemix to restore it.";
  EXPECT_EQ(state["start_failure"], missing);
  EXPECT_EQ(state["engine"]["state"], "running");
  EXPECT_EQ(state["mcp_server"]["state"], "not started");
  EXPECT_EQ(state["mcp_server"]["pid"], nullptr);
  EXPECT_EQ(state["notices"], Json::array({"Mnemix could not start its memory engine: " + missing}));
  // How this start runs, for the window: the mode and what chose it, the check, what the engine was given.
  EXPECT_EQ(state["mode"], "embedded");
  // default: neither the variable nor the settings file chose the mode.
  EXPECT_EQ(state["mode_source"], "default");
  EXPECT_EQ(state["startup_check"],
            (Json{{"name", "Loomwright"},
                  {"failure", kUnsetLine.substr(std::string("[mnemix] Loomwright check: ").size())}}));
  EXPECT_EQ(state["engine"]["url"], "http://127.0.0.1:" + fp.env.vars["MNEMIX_ENGINE_PORT"]);
  // The embedded state shows the base URL and the endpoint file the engine was given.
  EXPECT_EQ(
      state["loomwright"],
      (Json{{"base_url", ""}, {"endpoint_file", (t.file("suite") / "loomwright-endpoint.json").string()}}));
  // No descriptor was written, since the start failed.
  EXPECT_EQ(state["descriptor"], nullptr);
  app.on_exit_requested();

  // The Docker mode without a usable Docker says why on the screen, and what to do, by what chose the mode.
  const std::string no_docker =
      "This start runs in the Docker mode, in which the memory engine runs in the container stack "
      "and the desktop starts none of its own; the Docker check failed, so the stack cannot run: "
      "Docker is installed but the daemon is not running.\n"
      "Please start Docker Desktop and try again.\n\nDetails: Cannot connect. "
      "Start Docker, then Mnemix again";
  // --version succeeds and info fails, so the notice quotes the daemon's stderr under Details.
  fp.launcher.runs["--version"] = CapturedRun{.started = true, .exit_code = 0};
  fp.launcher.runs["info"] = CapturedRun{.started = true, .exit_code = 1, .err = "Cannot connect."};
  // The notice's closing advice depends on what chose docker: the variable or the settings file.
  const struct {
    const char* variable;
    const char* source;
    std::string rest;
  } cases[] = {
      {"docker", "MNEMIX_MODE", ", or start Mnemix without MNEMIX_MODE=docker for the embedded mode."},
      {nullptr, "runtime-mode file",
       "; the next start runs in the embedded mode unless Settings chooses Docker again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    if (c.variable)
      fp.env.vars["MNEMIX_MODE"] = c.variable;
    else
      fp.env.vars.erase("MNEMIX_MODE");
    // The file says docker in both cases; in the first the variable says so too and is reported as
    // the source.
    fs::create_directories(t.file("settings"));
    std::ofstream(mode_file()) << "docker";
    DesktopApp docker(fp.platform);
    docker.setup({});
    state = docker.sidecar_monitor().state();
    EXPECT_EQ(state["mode"], "docker");
    EXPECT_EQ(state["mode_source"], c.source);
    EXPECT_EQ(state["startup_check"]["name"], "Docker");
    // In the Docker mode neither sidecar is started and there is no base-URL section.
    EXPECT_EQ(state["engine"]["summary"], "not started");
    EXPECT_EQ(state["mcp_server"]["summary"], "not started");
    EXPECT_EQ(state["loomwright"], nullptr);
    EXPECT_EQ(state["notices"], Json::array({no_docker + c.rest}));
  }
}

// A listening socket on 127.0.0.1 and a free port.
struct Listener {
  // The port is left at zero, so bind lets the kernel pick a free loopback port, read back by
  // getsockname; backlog bounds the accept queue.
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// Connects without accepting; true when the connection completed within `ms`.
bool hold_connection(int port, int ms, std::vector<int>& held) {
  // Non-blocking, so connect returns at once and poll waits at most ms for it to complete.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Pushed before connecting, so the caller closes every socket, even one that never connected.
  held.push_back(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  pollfd p{fd, POLLOUT, 0};
  // A poll timeout means the connection did not complete in time.
  if (::poll(&p, 1, ms) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

// loomwright_check returns nullopt when it can connect; the scheme and path are ignored, and
// host:port alone also works.
TEST(StartupChecks, LoomwrightCheckConnectsToTheFirstAddressOnly) {
  Listener live(16);
  EXPECT_EQ(loomwright_check("http://127.0.0.1:" + std::to_string(live.port) + "/api/v1"), std::nullopt);
  EXPECT_EQ(loomwright_check("127.0.0.1:" + std::to_string(live.port)), std::nullopt);

  int closed = testing::free_port();
  // A closed port fails, and the message begins with the host:port it tried.
  auto refused = loomwright_check("https://127.0.0.1:" + std::to_string(closed));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("Loomwright was not reachable at 127.0.0.1:" + std::to_string(closed) + ".\n", 0),
            0u);

  // A missing, non-numeric or out-of-range port (70000 exceeds 65535), or blank input, each fails
  // the check.
  for (const char* bad : {"http://127.0.0.1", "http://127.0.0.1:x", "http://127.0.0.1:70000", "   "})
    EXPECT_TRUE(loomwright_check(std::string(bad))) << bad;
  auto no_port = loomwright_check("http://localhost/api");
  ASSERT_TRUE(no_port);
  // Without a port the message names only the host.
  EXPECT_EQ(no_port->rfind("Loomwright was not reachable at localhost.\n", 0), 0u);
}

TEST(StartupChecks, AConnectionThatNeverCompletesFailsTheCheck) {
  // A backlog of 0 gives the smallest accept queue, so a few unaccepted connections fill it.
  Listener full(0);
  std::vector<int> held;
  // Fill the accept queue until a connection no longer completes.
  bool filled = false;
  // Stop at the first connection that does not complete within 300 ms, after at most eight
  // attempts.
  for (int i = 0; i < 8 && !filled; ++i) filled = !hold_connection(full.port, 300, held);
  ASSERT_TRUE(filled) << "the listener's queue never filled";
  // tcp_probe must report failure within its 800 ms limit when the connection never completes.
  EXPECT_FALSE(tcp_probe("127.0.0.1:" + std::to_string(full.port), std::chrono::milliseconds(800)));
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace mnemix::desktop

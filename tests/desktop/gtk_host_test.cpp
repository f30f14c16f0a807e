// The GTK window layer in process under Xvfb: hidden until the page has loaded, closing hides, the tray opens
// the same page again and quits once, the bridge answers, events arrive as data, and the page's policy lets
// it reach its engine's port and nothing else.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "desktop/core/commands.hpp"
#include "desktop/core/docker.hpp"
#include "desktop/core/hearthkin.hpp"
#include "desktop/core/integrations.hpp"
#include "desktop/core/settings.hpp"
#include "desktop/core/updater_commands.hpp"
#include "desktop/core/window.hpp"
#include "desktop/platform/fake/fake_peers.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/platform/linux/docker_socket.hpp"
#include "desktop/platform/linux/gtk_host.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "tools/docker-engine/standin.hpp"
#include "tools/update-server/standin.hpp"

namespace mnemix::desktop {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until `condition` holds; false when `limit` passes first. The bound is generous: WebKit
// on a loaded machine may take many seconds to load a page or run a script.
template <typename F>
bool pump_until(F condition, std::chrono::milliseconds limit = 60s) {
  // The deadline is fixed once, on entry, so `limit` bounds the whole wait and not each round.
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the clock, so a condition that already holds returns true
  // without pumping, and a condition that becomes true in the last round still counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Dispatches every pending event without blocking (may_block is FALSE); the empty body is
    // intended, since the call's return only says whether something was dispatched.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // When nothing is pending, the answer is still being worked on elsewhere, for example by
    // WebKit's web process. The short sleep keeps the loop from spinning at full speed while it
    // waits.
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs an async function body in the page; its result as JSON text, or "error: <message>".
std::string run_js(WebKitWebView* view, const std::string& body) {
  // The result lives on this stack frame. The completion callback fills it through the user-data
  // pointer, and run_js pumps the loop until `done` is set before it reads `text`.
  struct Out {
    bool done = false;
    std::string text;
  } out;
  // The body runs as an async function, so it may use `await` and `return`, and its promise is
  // settled before the callback fires. The -1 length means a NUL-terminated body, and the other
  // arguments are left null.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        // The finish call returns either a new JSCValue reference or null with `error` set, which
        // is why the two branches below each release what they got.
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          // Indent 0 gives compact JSON, so strings come back with quotes: a returned 'kept' reads
          // as "\"kept\"", which is the form the tests compare against. A null JSON result, as for
          // undefined, becomes the word undefined.
          char* json = jsc_value_to_json(value, 0);
          o->text = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        } else {
          // "?" stands in the message only when the call failed without filling in a GError.
          o->text = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        // This is set last, so a pump_until that sees `done` finds `text` already filled.
        o->done = true;
      },
      &out);
  pump_until([&] { return out.done; });
  return out.text;
}

// WebKit keeps its caches and site data in the user's XDG folders, under the program's name; GLib reads the
// folders once. Before the first window of this process they point at a folder of its own, removed at exit,
// so that no test leaves anything in the home folder.
void keep_web_data_in_a_temporary_folder() {
  // The folder is a function-local static, so it is created on the first call and removed when the
  // process exits, after every test has run.
  static testing::TempDir folder;
  // The lambda runs once per process, at the first call. SetUp calls this before gtk_init_check
  // and before the first window, because GLib reads the XDG folders only once and later changes
  // would not be seen.
  static const bool set = [] {
    ::setenv("XDG_CACHE_HOME", (folder.path() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    return true;
  }();
  (void)set;
}

// Each test gets its own pair of local HTTP servers, a host and a main window. `engine` answers
// where the page's engine is expected to be, and `other` is a second port that the page's policy
// must keep it away from. SetUp wires both servers before the host is built, so the host learns
// the engine's real port.
class GtkHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display, a CI run fails, so a missing Xvfb is never passed off as a skip.
    // Elsewhere the test is skipped. FAIL returns from SetUp, so the skip is not reached on CI.
    if (!std::getenv("DISPLAY")) {
      if (std::getenv("CI")) FAIL() << "Xvfb is required: DISPLAY is not set";
      GTEST_SKIP() << "needs Xvfb: DISPLAY is not set";
    }
    keep_web_data_in_a_temporary_folder();
    // gtk_init_check reports a display it cannot open as false rather than ending the process, so
    // the assertion can name the DISPLAY value.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "cannot open display " << std::getenv("DISPLAY");
    engine.server().set_keep_alive_max_count(1);  // no idle connection of the page holds up the server's stop
    // The handlers run on the server's own threads. That is why the counters are atomics and
    // `canned` is read under its mutex. The allowed origin is the page's own scheme and host, so
    // the page's fetches pass the CORS check.
    engine.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      ++engine_requests;
      // Only requests that carry the page's token are counted here. The ended-sidecar test
      // compares this count before and after, to show that no token was sent.
      if (req.has_header("Authorization")) ++token_requests;
      res.set_header("Access-Control-Allow-Origin", "mnemix-ui://localhost");
      // /health is answered before `canned` is consulted, so even while every /api/ call is
      // refused, the status screen can still read who holds the port from its open health answer.
      if (req.path == "/health")
        return res.set_content(
            R"({"status": "ok", "service": "mnemix-engine", "version": "0.1.0", "backend": "embedded"})",
            "application/json");
      {
        std::lock_guard lock(canned_mutex);
        // A canned answer replaces every /api/ response, whatever the path, until a test clears
        // it. /health and other paths keep their normal answers.
        if (canned && req.path.starts_with("/api/")) {
          res.status = canned->first;
          res.set_content(canned->second, "application/json");
          return;
        }
      }
      // Every path other than the list gets a small JSON body with status 200. The policy test's
      // /ping relies on this to tell an allowed port from a blocked one.
      if (req.path != "/api/v1/memories") return res.set_content(R"({"pong": true})", "application/json");
      // A page of `memory_count` memories, as the engine's list answers it.
      int limit = req.has_param("limit") ? std::stoi(req.get_param_value("limit")) : 20;
      int offset = req.has_param("offset") ? std::stoi(req.get_param_value("offset")) : 0;
      // The total is the full count, whatever the offset. An offset at or past the count gives an
      // empty list with a nonzero total, which is how the screen learns that its page ran out.
      Json page = {{"memories", Json::array()}, {"total", memory_count.load()}};
      // Worked example: with 25 memories, offset 20 and limit 20, the bound is min(40, 25) = 25,
      // so ids m20 to m24 come back, five memories, which the screen shows as "21–25 of 25".
      for (int i = offset; i < std::min(offset + limit, memory_count.load()); ++i)
        page["memories"].push_back(
            {{"id", "m" + std::to_string(i)}, {"content", "memory " + std::to_string(i)}});
      res.set_content(page.dump(), "application/json");
    });
    // The preflight the page's token header needs, as the engine answers it.
    engine.server().Options(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 204;
      res.set_header("Access-Control-Allow-Origin", "mnemix-ui://localhost");
      res.set_header("Access-Control-Allow-Methods", "GET");
      res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
    });
    // The engine is started before the host is built, because GtkHostOptions takes its port
    // number.
    engine.start();
    // This server allows any origin, so when the page cannot reach it, that can only be the page's
    // own policy and not a CORS refusal. `other_requests` shows whether anything arrived at all.
    other.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      ++other_requests;
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("{}", "application/json");
    });
    other.start();
    // A quit from the tray must not stop the test's loop, so `quit` does nothing and `on_exit`
    // only counts. The quit and update tests read `exits`.
    loop.quit = [] {};
    loop.on_exit = [this] { ++exits; };
    // engine_port carries the live test server's port. mcp_port is only the text that later shows
    // up in the MCP URLs of the status and settings screens.
    host = std::make_unique<GtkWindowHost>(
        router, GtkHostOptions{.engine_port = std::to_string(engine.port()), .mcp_port = "3100"});
    window = std::make_unique<MainWindow>(platform, *host, autostart, 10min);
    host->set_rules(window.get());
    // The 64-character key registered here is what the page's `mnemix_engine_api_key` command
    // returns; the bridge test compares against the same string.
    register_window_commands(router, platform, *window, std::string(64, 'c'));
    window->setup(false);
  }
  void TearDown() override {
    // The window is destroyed first because it was built holding a reference to `*host`.
    window.reset();
    host.reset();
    pump_until([] { return true; });
  }
  // This reads GTK's visible flag of the top-level window, which the host sets only once the page
  // has loaded.
  bool visible() const { return gtk_widget_get_visible(host->main_window()); }
  // The desktop's report that the page asks for, as the test changes it.
  void serve_sidecar_state(const Json& state) {
    // `state` is captured by reference, so each call answers the Json as it is at that moment.
    // Tests that edit `state` and then emit it therefore get the same report from later
    // sidecar_state calls. The Json must outlive the router's use of the command.
    router.add("sidecar_state", Execution::kMainThread, {},
               [&state](const CommandCall&) { return CommandResult::success(state); });
  }
  // The text of the page's element with this id, as JSON.
  std::string text_of(const std::string& id) {
    // The id is pasted into a single-quoted JS string, so it must not contain a quote. The result
    // is JSON, so a text comes back quoted.
    return run_js(host->main_view(), "return document.getElementById('" + id + "').textContent;");
  }

  // The fakes from FakePlatform make up most of `platform`; only the main loop is the real GTK
  // one, so commands run where the window does.
  fake::FakePlatform fp;
  GtkMainLoop loop;
  Platform platform{fp.folders, fp.env,   fp.self,   fp.launcher, fp.files,
                    fp.dialog,  fp.clock, fp.random, loop,        fp.errors};
  CommandRouter router{loop, 1};
  fake::FakeAutostart autostart;
  testing::LocalHttpServer engine, other;
  // These are written from the servers' threads and read from the test thread, which is why they
  // are atomics.
  std::atomic<int> engine_requests{0}, other_requests{0}, token_requests{0};
  // The test thread changes this between clicks, and the list handler reads it on the server
  // thread.
  std::atomic<int> memory_count{0};
  std::mutex canned_mutex;
  std::optional<std::pair<int, std::string>> canned;  // the engine's answer to every /api/ request
  int exits = 0;
  std::unique_ptr<GtkWindowHost> host;
  std::unique_ptr<MainWindow> window;
};

TEST_F(GtkHostTest, HiddenUntilLoadedClosingHidesAndTheTrayBringsTheSamePageBack) {
  // Checked before any loop iteration: the window starts hidden and is shown only once its page
  // has loaded.
  EXPECT_FALSE(visible());
  ASSERT_TRUE(pump_until([&] { return visible(); })) << "the page never finished loading";
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(host->main_window()), &width, &height);
  // 1200 by 800 is the size the host gives its main window.
  EXPECT_EQ(width, 1200);
  EXPECT_EQ(height, 800);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(host->main_window())), "Mnemix");
  // This marks the live document, so that later the test can tell the same page shown again from a
  // fresh load, which would lose the mark.
  EXPECT_EQ(run_js(host->main_view(), "document.body.dataset.mark = 'kept'; return 1;"), "1");

  // The close request goes through the loop, so the test pumps until the window is hidden. Closing
  // must hide the window and keep it, not destroy it.
  gtk_window_close(GTK_WINDOW(host->main_window()));
  pump_until([&] { return !visible(); });
  EXPECT_FALSE(visible());
  // The tray's open item shows the window at once: visibility is checked with no pumping in
  // between.
  host->activate_tray_item("open");
  EXPECT_TRUE(visible());
  // The mark survived, so the tray brought back the same document rather than reloading the page.
  EXPECT_EQ(run_js(host->main_view(), "return document.body.dataset.mark;"), "\"kept\"");

  // Quit is pressed twice on purpose. The extra 100 ms pump with a condition that never holds
  // gives a second exit the chance to arrive, and the count must still be exactly one.
  host->activate_tray_item("quit");
  host->activate_tray_item("quit");
  pump_until([&] { return exits > 0; });
  pump_until([] { return false; }, 100ms);
  EXPECT_EQ(exits, 1);
}

TEST_F(GtkHostTest, BridgeAnswersAndEventsArriveAsData) {
  ASSERT_TRUE(pump_until([&] { return visible(); }));
  // The bridge module is imported relative to the page's own URL. app_about answers through the
  // router, and in this build its buildProfile is release.
  EXPECT_EQ(run_js(host->main_view(),
                   "const m = await import('./bridge.js'); const a = await m.invoke('app_about'); "
                   "return a.buildProfile;"),
            "\"release\"");
  // An unknown command rejects the promise with a message that names the command, and the catch
  // branch returns that message.
  EXPECT_EQ(
      run_js(host->main_view(),
             "const m = await import('./bridge.js'); try { await m.invoke('no_such'); return 'answered'; } "
             "catch (e) { return e.message; }"),
      "\"unknown command no_such\"");
  EXPECT_EQ(run_js(host->main_view(),
                   "const m = await import('./bridge.js'); return await m.invoke('mnemix_engine_api_key');"),
            "\"" + std::string(64, 'c') + "\"");

  // The listener pushes each event's payload onto window.got, which the polling loop below reads
  // back.
  ASSERT_EQ(run_js(host->main_view(),
                   "const m = await import('./bridge.js'); window.got = []; "
                   "m.listen('deep-link://new-url', (e) => window.got.push(e.payload)); return 1;"),
            "1");
  // This text has a quote and parenthesis that would close a JS string and call if pasted into
  // script source, a closing script tag, and U+2028, a line separator once not allowed inside JS
  // string literals. It must arrive as plain data.
  const std::string hostile = "mnemix://x\"); window.pwned = 1; (\"</script>\u2028";
  // The payload is an array that holds the text, so the listener's payload should equal that
  // array.
  host->emit("deep-link://new-url", Json::array({hostile}));
  std::string got;
  // JSON.stringify makes a string, so run_js hands it back as JSON text once more: the empty list
  // reads as "\"[]\"".
  pump_until([&] {
    got = run_js(host->main_view(), "return JSON.stringify(window.got);");
    return got != "\"[]\"";
  });
  // It is parsed twice: the first parse gives the JS string, and the second gives the list of
  // payloads. That list must hold exactly one payload, the array with the text unchanged.
  EXPECT_EQ(parse_json(parse_json(got).get<std::string>()), Json::array({Json::array({hostile})}));
  // window.pwned is still undefined, so no part of the text ran as code.
  EXPECT_EQ(run_js(host->main_view(), "return window.pwned === undefined;"), "true");
}

TEST_F(GtkHostTest, ThePolicyAllowsOnlyTheListedPorts) {
  ASSERT_TRUE(pump_until([&] { return visible(); }));
  // The result is the HTTP status as a number, or the word blocked when fetch throws, since a
  // refused request rejects instead of answering.
  auto status = [&](int port) {
    return run_js(host->main_view(), "try { const r = await fetch('http://127.0.0.1:" + std::to_string(port) +
                                         "/ping'); return r.status; } catch (e) { return 'blocked'; }");
  };
  // The engine's port is allowed, and /ping gets the catch-all 200 answer.
  EXPECT_EQ(status(engine.port()), "200");
  EXPECT_EQ(status(other.port()), "\"blocked\"");
  // Zero requests show that the page's policy stopped the fetch before it left, since `other`
  // would have passed any CORS check.
  EXPECT_EQ(other_requests.load(), 0);
  // A relative URL resolves against the page's own scheme. A file that is not there gets 404
  // there, not a network error.
  EXPECT_EQ(run_js(host->main_view(), "const r = await fetch('nothing-here.js'); return r.status;"), "404");
}

TEST_F(GtkHostTest, TheWindowShowsOnlyItsOwnPages) {
  ASSERT_TRUE(pump_until([&] { return visible(); }));
  WebKitWebView* view = host->main_view();
  ASSERT_EQ(run_js(view, "document.body.dataset.mark = 'kept'; return 1;"), "1");
  const std::string away = "http://127.0.0.1:" + std::to_string(other.port()) + "/page";
  // Both a new window and a navigation of this one are tried in the same script, so the test
  // covers both ways of leaving.
  run_js(view, "window.open('" + away + "'); location.href = '" + away + "'; return 1;");
  // This waits a full second for a request that must never come. The wait fails quietly, and the
  // expectation below is the real check.
  pump_until([&] { return other_requests.load() > 0; }, 1s);
  EXPECT_EQ(other_requests.load(), 0);
  // The view still shows the start page, and the kept mark below shows that it did not reload
  // either.
  EXPECT_STREQ(webkit_web_view_get_uri(view), "mnemix-ui://localhost/index.html");
  EXPECT_EQ(run_js(view, "return document.body.dataset.mark;"), "\"kept\"");
  // Its own addresses still work.
  run_js(view, "location.hash = 'status'; return 1;");
  EXPECT_TRUE(pump_until([&] { return run_js(view, "return location.hash;") == "\"#status\""; }));
}

TEST_F(GtkHostTest, MemoriesFollowTheEngineAndItsErrorsShowAsText) {
  ASSERT_TRUE(pump_until([&] { return visible(); }));
  WebKitWebView* view = host->main_view();
  // This polls until the element's text, as JSON, equals `expected`, and returns the last text it
  // saw, so a failed expectation prints what the screen showed.
  auto text_becomes = [&](const std::string& id, const std::string& expected) {
    std::string got;
    pump_until([&] {
      got = run_js(view, "return document.getElementById('" + id + "').textContent;");
      return got == Json(expected).dump();
    });
    return got;
  };
  auto click = [&](const std::string& id) {
    run_js(view, "document.getElementById('" + id + "').click(); return 1;");
  };
  // With no memories, the label reads "0–0 of 0". If it never does, the page's error line is
  // printed to show why.
  ASSERT_EQ(text_becomes("memories-page", "0–0 of 0"), Json("0–0 of 0").dump())
      << run_js(view, "return document.getElementById('error').textContent;");

  memory_count = 25;
  click("memories-reload");
  // 25 memories at 20 per page: the first page is offset 0, shown as 1 to 20.
  EXPECT_EQ(text_becomes("memories-page", "1–20 of 25"), Json("1–20 of 25").dump());
  click("memories-next");
  // Next asks for offset 20, and the list handler returns five memories.
  EXPECT_EQ(text_becomes("memories-page", "21–25 of 25"), Json("21–25 of 25").dump());
  // Memories deleted elsewhere empty the second page: the screen goes back to the last page with memories.
  memory_count = 20;
  // The reload still asks for offset 20, which now yields an empty list with a total of 20. The
  // screen then falls back to offset 0.
  click("memories-reload");
  EXPECT_EQ(text_becomes("memories-page", "1–20 of 20"), Json("1–20 of 20").dump());
  // With all 20 memories on one page, both paging buttons are disabled.
  EXPECT_EQ(run_js(view,
                   "return [document.getElementById('memories-prev').disabled, "
                   "document.getElementById('memories-next').disabled];"),
            "[true,true]");

  // Each entry pairs a canned status and body with the text the error line must show: a 401 names
  // the port's holder, a JSON error body is shown verbatim, and a body that is not JSON falls back
  // to naming the status.
  const struct {
    int status;
    std::string body;
    std::string shown;
  } errors[] = {
      {401, R"({"error": "unauthorized"})",
       "Another program holds http://127.0.0.1:" + std::to_string(engine.port()) +
           ": it refused this desktop's token (401)."},
      {404, R"({"error": "no memory with id <b>m1</b>"})", "no memory with id <b>m1</b>"},
      {503, "not json", "The engine answered 503."},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.status);
    {
      std::lock_guard lock(canned_mutex);
      // This is set under the mutex because the server thread reads `canned` for each /api/
      // request. It stays in place for the rest of the test.
      canned = {e.status, e.body};
    }
    click("memories-reload");
    EXPECT_EQ(text_becomes("error", e.shown), Json(e.shown).dump());
    // No b element exists under #error, so the engine's markup was set as text, not parsed as
    // HTML.
    EXPECT_EQ(run_js(view, "return document.querySelector('#error b') === null;"), "true");
  }
}

// Status speaks of this desktop's own engine: its process, then a check with its token, which tells it from
// another program on its port; once the engine has ended, that program is told nothing and given no token.
TEST_F(GtkHostTest, AnEndedSidecarIsNamedAboveEveryScreenAndOnStatus) {
  // The state the desktop reports while both of its processes run. The descriptor path and the MCP
  // URL return in the status texts below.
  Json state = Json::parse(R"j({"mode": "embedded", "mode_source": "default", "start_failure": null,
      "notices": [], "descriptor": "/run/kitefold/mnemix-endpoint.json",
      "engine": {"state": "running", "summary": "running (pid 7)"},
      "mcp_server": {"state": "running", "summary": "running (pid 8)", "url": "http://127.0.0.1:3100/mcp"}})j");
  serve_sidecar_state(state);
  ASSERT_TRUE(pump_until([&] { return visible(); }));
  WebKitWebView* view = host->main_view();
  auto click = [&](const std::string& id) {
    run_js(view, "document.getElementById('" + id + "').click(); return 1;");
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(engine.port());
  // Status text fills in only after the page asks for sidecar_state, so the test waits for the
  // engine's summary first.
  ASSERT_TRUE(pump_until([&] { return text_of("status-engine-process") == "\"running (pid 7)\""; }));
  // The MCP line joins the summary, the URL and where its token lives, which is the descriptor
  // path from the state.
  EXPECT_EQ(text_of("status-mcp-server"),
            Json("running (pid 8) · http://127.0.0.1:3100/mcp; its token is mcpToken in "
                 "/run/kitefold/mnemix-endpoint.json")
                .dump());
  EXPECT_EQ(run_js(view, "return document.getElementById('sidecar-notice').hidden;"), "true");

  // The check with the token: this desktop's engine, then another program that refuses the token.
  click("tab-status");
  // The version and backend come from the engine's /health answer, and the URL from the engine
  // port the host was given.
  const std::string own =
      "ok: this desktop's engine (mnemix-engine 0.1.0, embedded backend) accepts its token at " + url + ".";
  ASSERT_TRUE(pump_until([&] { return text_of("status-health") == Json(own).dump(); }))
      << text_of("status-health");
  EXPECT_EQ(text_of("status-mode"), "\"embedded (the default)\"");
  {
    std::lock_guard lock(canned_mutex);
    // Every /api/ call is now refused, while /health still answers as the engine. The status check
    // must therefore conclude that another program, not this desktop's engine, holds the port.
    canned = {401, R"({"error": "unauthorized"})"};
  }
  click("status-reload");
  const std::string held = "another program holds " + url +
                           ": it refused this desktop's token (it answers as mnemix-engine 0.1.0, embedded "
                           "backend), so it is not this desktop's engine.";
  ASSERT_TRUE(pump_until([&] { return text_of("status-health") == Json(held).dump(); }))
      << text_of("status-health");

  // The desktop reports the engine's end; its reason comes from the engine's log and stays text.
  const std::string engine_notice =
      "The engine exited with status 1: data directory <b>/d</b> is in use by another engine (pid 4321).";
  const std::string mcp_notice = "The MCP server was ended by signal 9 (Killed).";
  // The edit is also seen by sidecar_state, since that command reads this same Json by reference.
  state["engine"] = {{"state", "exited"}, {"summary", "exited with status 1: <b>/d</b>"}};
  state["notices"] = Json::array({engine_notice, mcp_notice});
  // Emitting pushes the changed report to the page at once, without waiting for it to ask.
  host->emit("sidecar-state", state);
  ASSERT_TRUE(pump_until([&] {
    // The notice shows every entry of `notices`, joined by a newline.
    return text_of("sidecar-notice") == Json(engine_notice + "\n" + mcp_notice).dump();
  })) << text_of("sidecar-notice");
  EXPECT_EQ(text_of("status-engine-process"), Json("exited with status 1: <b>/d</b>").dump());
  // Neither element holds a parsed b element, so the reason from the engine's log stayed text.
  EXPECT_EQ(run_js(view, "return document.querySelector('#sidecar-notice b, #status-engine-process b');"),
            "null");
  // Status follows the report: the port's holder is named from its open health answer alone.
  const std::string not_ours = "not checked, as this desktop's engine has ended. Another program holds " +
                               url +
                               ": it answers as mnemix-engine 0.1.0, embedded backend, and it is not this "
                               "desktop's engine, so this window asks it nothing.";
  ASSERT_TRUE(pump_until([&] { return text_of("status-health") == Json(not_ours).dump(); }))
      << text_of("status-health");
  // This is the count of token requests up to this point; by the end of the test it must not have
  // grown.
  const int token_requests_at_the_end = token_requests.load();
  // The notice stays above every screen: it must be both not hidden and laid out with nonzero
  // height on each tab.
  for (const char* tab : {"tab-search", "tab-settings", "tab-updates"}) {
    click(tab);
    EXPECT_EQ(run_js(view,
                     "const n = document.getElementById('sidecar-notice'); "
                     "return !n.hidden && n.getBoundingClientRect().height > 0;"),
              "true")
        << tab;
  }
  // The screens point at the notice, not at a 401, and the program on the port never gets the token.
  const std::string ended = "The memory engine of this window is not running (see the notice above).";
  click("tab-memories");
  click("memories-reload");
  // The memories screen points to the notice instead of showing the 401 that the canned answer
  // would give.
  ASSERT_TRUE(pump_until([&] { return text_of("error") == Json(ended).dump(); })) << text_of("error");
  click("tab-status");
  ASSERT_TRUE(pump_until([&] { return text_of("status-health") == Json(not_ours).dump(); }));
  // An unchanged count means that neither the reload nor the status check sent the token after the
  // engine ended.
  EXPECT_EQ(token_requests.load(), token_requests_at_the_end);
}

// A Docker-mode start whose Docker cannot run the stack says why on the screens, at once: the desktop started
// no engine, so there is nothing to wait for.
TEST_F(GtkHostTest, ADockerModeStartWithoutDockerSaysWhyOnMemoriesAndStatus) {
  // With the engine stopped, nothing answers on its port, just as when Docker cannot run the
  // stack.
  engine.stop();
  const std::string notice =
      "This start runs in the Docker mode, in which the memory engine runs in the container stack "
      "and the desktop starts none of its own; the Docker check failed, so the stack cannot run: "
      "Docker is installed but the daemon is not running.";
  // The report of a Docker-mode start whose startup check failed: no engine or MCP server was
  // started and there is no descriptor.
  Json state = {{"mode", "docker"},
                {"mode_source", "MNEMIX_MODE"},
                {"startup_check",
                 {{"name", "Docker"}, {"failure", "Docker is installed but the daemon is not running."}}},
                {"start_failure", nullptr},
                {"notices", Json::array({notice})},
                {"engine", {{"state", "not started"}, {"summary", "not started"}}},
                {"mcp_server", {{"state", "not started"}, {"summary", "not started"}}},
                {"descriptor", nullptr},
                {"loomwright", nullptr}};
  serve_sidecar_state(state);
  ASSERT_TRUE(pump_until([&] { return visible(); }));
  WebKitWebView* view = host->main_view();
  const std::string why =
      "No engine answers at http://127.0.0.1:" + std::to_string(engine.port()) +
      ": in the Docker mode the engine runs in the container stack, which Docker cannot run "
      "now (see the notice above).";
  // Well before the half minute that the wait for an own engine's start would take.
  ASSERT_TRUE(pump_until([&] { return text_of("error") == Json(why).dump(); }, 20s)) << text_of("error");
  // The notice shows the report's only entry unchanged.
  EXPECT_EQ(text_of("sidecar-notice"), Json(notice).dump());

  run_js(view, "document.getElementById('tab-status').click(); return 1;");
  ASSERT_TRUE(pump_until([&] { return text_of("status-health") == Json(why).dump(); }))
      << text_of("status-health");
  // The mode line names where the mode came from, here the MNEMIX_MODE variable.
  EXPECT_EQ(text_of("status-mode"), "\"docker (set by MNEMIX_MODE)\"");
  EXPECT_EQ(text_of("status-engine-process"),
            "\"none of this desktop's own: in the Docker mode the engine runs in the container stack\"");
  // In the Docker mode the desktop starts no MCP server, and the status says so rather than "not
  // started".
  EXPECT_EQ(text_of("status-mcp-server"), "\"none: the desktop starts it only in the embedded mode\"");
  EXPECT_EQ(text_of("status-model"), "\"the container stack's engine has settings of its own\"");
}

TEST_F(GtkHostTest, TheAutostartSwitchShowsTheEntryAsItIs) {
  fp.self.exe = "/opt/mnemix/mnemix";
  ASSERT_TRUE(pump_until([&] { return visible(); }));
  WebKitWebView* view = host->main_view();
  auto js = [&](const std::string& body) { return run_js(view, body); };
  const std::string state =
      "return [document.getElementById('status-autostart').checked, "
      "document.getElementById('error').textContent];";
  // The window can show before the page's scripts have run, so the test waits for a complete
  // document before it clicks.
  ASSERT_TRUE(pump_until([&] { return js("return document.readyState;") == "\"complete\""; }));
  ASSERT_EQ(js("document.getElementById('tab-status').click(); return 1;"), "1");
  // The version text is filled only once the status screen has loaded its data, so clicks after
  // this point reach a ready switch.
  ASSERT_TRUE(pump_until(
      [&] { return js("return document.getElementById('status-version').textContent;") != "\"\""; }));

  js("document.getElementById('status-autostart').click(); return 1;");
  // The click turns autostart on, and the fake's entry appears. The switch must then read checked
  // with no error.
  EXPECT_TRUE(pump_until([&] { return autostart.entry.has_value(); }));
  EXPECT_EQ(js(state), "[true,\"\"]");
  // A change that fails leaves the switch showing the entry that is there, and says why.
  autostart.fail_disable = "could not remove the autostart entry: Permission denied";
  js("document.getElementById('status-autostart').click(); return 1;");
  const std::string failed = "[true,\"could not remove the autostart entry: Permission denied\"]";
  std::string got;
  // `got` keeps the last answer, so the expectation below shows what the screen said if the wait
  // ran out.
  pump_until([&] { return (got = js(state)) == failed; });
  EXPECT_EQ(got, failed);
  EXPECT_TRUE(autostart.entry.has_value());
}

// The Settings screen against the real commands: stored provider settings in password fields, saying that
// nothing in Mnemix reads them, saving them, the mode this start runs in and the next start's, and connecting
// and disconnecting an agent through the integration tool, told in the user's words.
TEST_F(GtkHostTest, SettingsScreenShowsAndChangesTheSettings) {
  testing::TempDir dir;
  // Settings live in this test's own temporary folder, so the files the screen writes can be read
  // back and vanish with it.
  fp.folders.settings = dir.path() / "mnemix";
  fs::create_directories(*fp.folders.settings);
  const fs::path provider_file = *fp.folders.settings / "llm-provider.json";
  // write_file_protected returns a falsy value on success. The file is written as a five-value
  // array in the order provider, Ollama URL, LM Studio URL, OpenAI key, Anthropic key; the saved
  // file below holds the same values under names.
  ASSERT_FALSE(fp.files.write_file_protected(
      provider_file,
      R"(["ollama", "http://127.0.0.1:11434", "http://127.0.0.1:1234", "sk-open", "sk-ant"])"));
  // The integration tool with a state folder of this test's own.
  const fs::path wrapper = dir.file("tool.mjs");
  // The wrapper sets the tool's state folder to this test's temporary folder and then imports the
  // real tool. Json dumps turn both paths into quoted JS string literals.
  ASSERT_FALSE(fp.files.write_file_protected(
      wrapper, "process.env.HOOKWIRE_STATE_DIR = " + Json(dir.file("state").string()).dump() +
                   ";\nawait import(" + Json("file://" + std::string(MNEMIX_HOOKWIRE_TOOL)).dump() + ");\n"));
  // The integration commands find the tool through HOOKWIRE_CLI. PATH is copied from the real
  // environment so that programs named without a folder can be found.
  fp.env.vars["HOOKWIRE_CLI"] = wrapper.string();
  if (const char* path = std::getenv("PATH")) fp.env.vars["PATH"] = path;
  // A real launcher, unlike the fake one, actually runs the tool. Apart from the launcher, `real`
  // shares every part with `platform`.
  PosixLauncher launcher;
  Platform real{fp.folders, fp.env,   fp.self,   launcher, fp.files,
                fp.dialog,  fp.clock, fp.random, loop,     fp.errors};
  register_settings_commands(router, real);
  register_integration_commands(router, real);
  Json state = Json::parse(R"j({"mode": "embedded", "mode_source": "default", "startup_check": null,
      "start_failure": null, "notices": [], "descriptor": "/run/kitefold/mnemix-endpoint.json",
      "loomwright": {"base_url": "http://127.0.0.1:5001", "endpoint_file": null},
      "engine": {"state": "running", "summary": "running (pid 7)", "url": "http://127.0.0.1:9090"},
      "mcp_server": {"state": "running", "summary": "running (pid 8)", "url": "http://127.0.0.1:3100/mcp"}})j");
  serve_sidecar_state(state);

  ASSERT_TRUE(pump_until([&] { return visible(); }));
  WebKitWebView* view = host->main_view();
  // This polls the expression until it yields `expected`, and returns the last value so that
  // mismatches are printed.
  auto wait_for = [&](const std::string& expression, const std::string& expected) {
    std::string got;
    pump_until([&] {
      got = run_js(view, "return " + expression + ";");
      return got == expected;
    });
    return got;
  };
  const std::string claude = "document.querySelector('[data-client=claude] .client-state').textContent";
  const std::string codex = "document.querySelector('[data-client=codex] .client-state').textContent";
  // The page is shown while its modules may still be loading; click once they have run.
  ASSERT_EQ(wait_for("document.readyState", "\"complete\""), "\"complete\"");
  ASSERT_EQ(run_js(view, "document.getElementById('tab-settings').click(); return 1;"), "1");
  // The stored keys appear once the settings command has answered, and the key fields are password
  // inputs.
  EXPECT_EQ(wait_for("document.getElementById('provider-openai-key').value", "\"sk-open\""), "\"sk-open\"");
  EXPECT_EQ(run_js(view,
                   "return ['provider-openai-key', 'provider-anthropic-key'].map((id) => "
                   "document.getElementById(id).type).join();"),
            "\"password,password\"");
  EXPECT_EQ(run_js(view, "return document.getElementById('provider-id').value;"), "\"ollama\"");
  EXPECT_EQ(
      run_js(view, "return document.getElementById('provider-note').textContent;"),
      Json("Mnemix keeps these settings for the suite's other applications: nothing in Mnemix reads them, "
           "and Mnemix sends the keys nowhere. Its engine gets embeddings and text generation from "
           "Loomwright alone, at http://127.0.0.1:5001 (LOOMWRIGHT_BASE_URL).")
          .dump());
  EXPECT_EQ(wait_for("document.getElementById('mode-current').textContent", "\"embedded (the default)\""),
            "\"embedded (the default)\"");
  EXPECT_EQ(run_js(view, "return document.getElementById('mode-rule').textContent;"),
            "\"A choice here applies to the next start only.\"");
  EXPECT_EQ(wait_for(claude, "\"not connected to Mnemix\""), "\"not connected to Mnemix\"");
  EXPECT_EQ(run_js(view,
                   "return ['settings-containers', 'settings-assistant'].every((id) => "
                   "document.getElementById(id));"),
            "true");

  // The spaces around the new key are kept: the saved file below holds the value exactly as typed.
  run_js(view,
         "document.getElementById('provider-anthropic-key').value = ' new key '; "
         "document.getElementById('provider-form').requestSubmit(); return 1;");
  const std::string saved =
      Json("Saved, for the suite's other applications; Mnemix itself does not use them.").dump();
  EXPECT_EQ(wait_for("document.getElementById('provider-result').textContent", saved), saved);
  // Saving writes the settings as an object with named fields, keeping the four values that were
  // not touched.
  EXPECT_EQ(
      read_file(provider_file),
      R"({"provider":"ollama","ollama_url":"http://127.0.0.1:11434","lm_studio_url":"http://127.0.0.1:1234",)"
      R"("openai_api_key":"sk-open","anthropic_api_key":" new key "})");

  run_js(
      view,
      "document.getElementById('mode-next').value = 'docker'; document.getElementById('mode-apply').click(); "
      "return 1;");
  EXPECT_EQ(wait_for("document.getElementById('mode-result').textContent", "\"The next start runs docker.\""),
            "\"The next start runs docker.\"");
  // The next start's mode is stored as the bare word in runtime-mode.
  EXPECT_EQ(read_file(*fp.folders.settings / "runtime-mode"), "docker");
  // Shown again, the screen reads the choice back from the file, as the next start will.
  run_js(view,
         "document.getElementById('mode-next').value = 'embedded'; "
         "document.getElementById('tab-settings').click(); return 1;");
  // The field was set back to embedded before the tab was clicked. Reading docker again shows that
  // opening the screen reloads the choice from the file.
  EXPECT_EQ(wait_for("document.getElementById('mode-next').value", "\"docker\""), "\"docker\"");

  // What each change did, in the words of the screen: a Disconnect of an agent that was never connected
  // changes nothing; the stand-in's Connect and Disconnect say what to do by hand; no other application of
  // the suite is named.
  const std::string report = "document.getElementById('integrations-report').textContent";
  // This is the state file the tool writes in the folder given by the wrapper; its path appears in
  // the reports.
  const std::string tool_state = dir.file("state").string() + "/state.json";
  // Each step gives a button, the client's state text it must leave and the report it must show.
  // Two Disconnects of a client that is not connected must each report that nothing was done.
  const struct {
    const char* button;
    std::string state, said;
  } steps[] = {
      {"[data-client=codex] .disconnect", "not connected to Mnemix",
       "Codex was not connected to Mnemix, so there was nothing to disconnect."},
      {"[data-client=claude] .connect",
       "recorded as connected to Mnemix (native); no agent configuration changed",
       "Claude Code is recorded as connected to Mnemix in " + tool_state +
           ", but the bundled integration tool is a stand-in that changes no agent's configuration: add "
           "Mnemix's MCP server to Claude Code by hand (http://127.0.0.1:3100/mcp; its token is mcpToken in "
           "/run/kitefold/mnemix-endpoint.json), as the README's \"Connecting Claude Code and Codex\" "
           "shows."},
      {"[data-client=claude] .disconnect", "not connected to Mnemix",
       "Claude Code is recorded as disconnected from Mnemix in " + tool_state +
           ", but the bundled integration tool is a stand-in that changes no agent's configuration: an MCP "
           "entry you added to Claude Code by hand stays until you remove it (claude mcp remove mnemix)."},
      {"[data-client=claude] .disconnect", "not connected to Mnemix",
       "Claude Code was not connected to Mnemix, so there was nothing to disconnect."},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.button);
    // The report is cleared first, so that a report left over from the previous step cannot
    // satisfy the wait.
    run_js(view, "document.getElementById('integrations-report').textContent = ''; document.querySelector('" +
                     std::string(step.button) + "').click(); return 1;");
    EXPECT_EQ(wait_for(report, Json(step.said).dump()), Json(step.said).dump());
    // The state to check is that of the client the button belongs to, picked from its selector.
    const std::string who = std::string(step.button).find("claude") != std::string::npos ? claude : codex;
    EXPECT_EQ(run_js(view, "return " + who + ";"), Json(step.state).dump());
  }

  // A mode set by MNEMIX_MODE is named, and so is what a choice here can do then.
  state["mode"] = "docker";
  // The report now says that MNEMIX_MODE sets the mode. Emitting it updates the page's copy, which
  // the wait below reads through the sidecars module.
  state["mode_source"] = "MNEMIX_MODE";
  host->emit("sidecar-state", state);
  ASSERT_EQ(wait_for("(await import('./sidecars.js')).runningMode()", "\"docker\""), "\"docker\"");
  run_js(view, "document.getElementById('tab-settings').click(); return 1;");
  EXPECT_EQ(
      wait_for("document.getElementById('mode-current').textContent", "\"docker (set by MNEMIX_MODE)\""),
      "\"docker (set by MNEMIX_MODE)\"");
  // While MNEMIX_MODE is set, the rule line says a choice here counts only at a start without it.
  EXPECT_EQ(run_js(view, "return document.getElementById('mode-rule').textContent;"),
            Json("MNEMIX_MODE decides the mode of every start while it is set; "
                 "a choice here counts only at a start without it.")
                .dump());
  run_js(view,
         "document.getElementById('mode-next').value = 'embedded'; "
         "document.getElementById('mode-apply').click(); "
         "return 1;");
  // The save still goes through, and its result spells out that the variable wins while it is set.
  const std::string env_saved =
      Json("Saved: a start without MNEMIX_MODE runs embedded; while MNEMIX_MODE is set, it decides.").dump();
  EXPECT_EQ(wait_for("document.getElementById('mode-result').textContent", env_saved), env_saved);
  // Saving the mode shows no banner error.
  EXPECT_EQ(run_js(view, "return document.getElementById('error').hidden;"), "true");
}

// The Settings screen's container list with a log, against the Docker Engine stand-in, and the assistant
// engine's state; Docker going away is shown in its section, not as an error of the page, and as a failure
// only in the Docker mode: the embedded mode needs no Docker.
TEST_F(GtkHostTest, SettingsScreenShowsTheContainersAndTheAssistantEngine) {
  testing::TempDir dir;
  // The compose project label marks both containers as the stack's own.
  Json mnemix = {{"com.docker.compose.project", "mnemix"}};
  Json containers = Json::array();
  // The expected 10.0 % follows the usual Docker CPU formula: (150 − 100) / (2000 − 1000) × 2 CPUs
  // × 100. The 3.0 MiB is 3145728 / 1048576. The log holds markup that must stay text.
  containers.push_back(
      {{"id", "e1"},
       {"names", {"/mnemix-engine-1"}},
       {"labels", mnemix},
       {"state", "running"},
       {"status", "Up 5 minutes"},
       {"image", "mnemix/engine"},
       {"logs",
        {{{"stream", "stdout"}, {"text", "<b>starting</b>\n"}}, {{"stream", "stderr"}, {"text", "ready\n"}}}},
       {"stats", Json::parse(R"({"cpu_stats": {"cpu_usage": {"total_usage": 150},
                          "system_cpu_usage": 2000, "online_cpus": 2}, "precpu_stats": {"cpu_usage":
                          {"total_usage": 100}, "system_cpu_usage": 1000}, "memory_stats": {"usage": 3145728}})")}});
  // This container has no stats, so its CPU and memory cells stay empty.
  containers.push_back({{"id", "r1"},
                        {"names", {"/mnemix-redis-1"}},
                        {"labels", mnemix},
                        {"state", "exited"},
                        {"status", "Exited (0)"},
                        {"image", "redis:7"}});
  // The socket server and the connector share a path in the temporary folder. Stopping the server
  // later makes the connection fail with that path in the message.
  docker_standin::DockerEngineStandin docker(Json{{"containers", containers}});
  docker.start(dir.file("docker.sock"));
  UnixSocketDockerConnector connector(dir.file("docker.sock"));
  register_docker_commands(router, connector);
  fake::FakeSecretStore secrets;
  register_hearthkin_commands(router, secrets, fp.random);
  // A minimal report in the embedded mode, under which losing Docker must not count as a failure.
  Json state = {{"mode", "embedded"}, {"mode_source", "default"}, {"notices", Json::array()}};
  serve_sidecar_state(state);

  ASSERT_TRUE(pump_until([&] { return visible(); }));
  WebKitWebView* view = host->main_view();
  auto wait_for = [&](const std::string& expression, const std::string& expected) {
    std::string got;
    pump_until([&] {
      got = run_js(view, "return " + expression + ";");
      return got == expected;
    });
    return got;
  };
  ASSERT_EQ(wait_for("document.readyState", "\"complete\""), "\"complete\"");
  ASSERT_EQ(run_js(view, "document.getElementById('tab-settings').click(); return 1;"), "1");
  // Each row's cells are joined with '|' and the rows with ';', so the whole table compares as one
  // string.
  const std::string rows =
      "[...document.querySelectorAll('#containers-rows tr')].map((r) => [...r.cells].map((c) => "
      "c.textContent).join('|')).join(';')";
  const std::string listed =
      "\"mnemix-engine-1|running|Up 5 minutes|mnemix/engine|10.0 %|3.0 MiB|Logs;"
      "mnemix-redis-1|exited|Exited (0)|redis:7|||Logs\"";
  EXPECT_EQ(wait_for(rows, listed), listed);
  // This clicks the Logs button of the first row, which is the engine container.
  run_js(view, "document.querySelector('#containers-rows tr .logs').click(); return 1;");
  // Both streams arrive in order as one text, and the markup is kept as characters.
  EXPECT_EQ(
      wait_for("document.getElementById('containers-log').textContent", "\"<b>starting</b>\\nready\\n\""),
      "\"<b>starting</b>\\nready\\n\"");
  EXPECT_EQ(run_js(view, "return document.querySelectorAll('#containers-log b').length;"), "0");
  // The log request asks for a fixed slice of the log: no following, both streams, from the start,
  // no timestamps, and at most 200 lines.
  EXPECT_EQ(docker.requests().back().query,
            "follow=false&stdout=true&stderr=true&since=0&timestamps=false&tail=200");

  // Whether an engine runs on port 8767 here decides the words; the section always says one or the other, and
  // an engine that is not there is no failure: the assistant is optional.
  const std::string assistant =
      "/^Found|^Not available: .*\\. The assistant is optional; Mnemix works without it\\.$/.test("
      "document.getElementById('assistant-state').textContent)";
  // Either wording passes, since it depends on whether something answers on this machine; an empty
  // or other text does not.
  EXPECT_EQ(wait_for(assistant, "true"), "true");

  // With the server stopped, the refresh fails, as the socket's path no longer exists.
  docker.stop();
  run_js(view, "document.getElementById('containers-refresh').click(); return 1;");
  const std::string failed =
      "Failed to connect to Docker: " + dir.file("docker.sock").string() + ": No such file or directory";
  const std::string result =
      "[document.getElementById('containers-result').textContent, "
      "document.getElementById('containers-result').classList.contains('failed')]";
  // In the embedded mode the failure is explained in the section's result, and its element lacks
  // the `failed` class.
  const std::string embedded =
      Json::array({"This start runs in the embedded mode, which needs no containers, "
                   "and Docker does not answer here (" +
                       failed + ").",
                   false})
          .dump();
  EXPECT_EQ(wait_for(result, embedded), embedded);
  // The same failure under the Docker mode is shown as it is, and marked as failed.
  state["mode"] = "docker";
  host->emit("sidecar-state", state);
  ASSERT_EQ(wait_for("(await import('./sidecars.js')).runningMode()", "\"docker\""), "\"docker\"");
  run_js(view, "document.getElementById('tab-settings').click(); return 1;");
  const std::string docker_mode = Json::array({failed, true}).dump();
  EXPECT_EQ(wait_for(result, docker_mode), docker_mode);
  // The page's own error line names only the commands this test leaves out (settings, integrations).
  EXPECT_EQ(
      run_js(view, "return /Docker|container|Hearthkin/.test(document.getElementById('error').textContent);"),
      "false");
}

TEST_F(GtkHostTest, TheUpdatesScreenChecksAndInstallsWithProgress) {
  ASSERT_TRUE(pump_until([&] { return visible(); }));
  testing::TempDir dir;
  fp.folders.app_data = dir.path() / "data";
  fp.folders.cache = dir.path() / "cache";
  fp.self.exe = "/opt/mnemix/mnemix";
  // The same label is handed to the server that signs and to the config that checks, so that
  // signatures can be verified.
  const std::string label = "kitefold-update-manifest-v1:mnemix\n";
  auto key = updateserver::generate_signing_key();
  updateserver::UpdateServerStandin server(
      {.private_key = key.private_key, .key_id = "kitefold-ed-01", .signing_label = label});
  // 600 × 1000 = 600000 bytes: the progress bar below must end with value and max both at this
  // size.
  const std::string installer(600 * 1000, 'i');
  // Sequence 3 and version 2.0.0 are published only on the beta channel. The release notes carry
  // markup that must be shown as text.
  Json payload = {{"schemaVersion", 1},         {"sequence", 3},      {"app", "mnemix"},
                  {"channel", "beta"},          {"version", "2.0.0"}, {"releaseNotes", "<b>bold</b> notes"},
                  {"artifacts", Json::object()}};
  // The hash and size are taken from the bytes actually served, so the download must match them.
  payload["artifacts"]["linux"] = {
      {"file", "m.run"}, {"sha256", sha256_hex(installer)}, {"size", installer.size()}};
  server.publish("beta", payload);
  server.add_file("m.run", installer);
  server.start();
  // The config holds the public half of the key that signs the server's manifests, under the same
  // key id.
  UpdaterConfig config{.base_url = server.base_url(),
                       .key_id = "kitefold-ed-01",
                       .public_key = key.public_key_base64(),
                       .signing_label = label};
  // The launcher only records what it was asked to start, so the test can check the path without
  // running an installer.
  fake::FakeInstallerLauncher launcher;
  // The updater's events function returns the host each time, so progress and state events reach
  // the page through the host's emit.
  GtkWindowHost* sink = host.get();
  register_update_commands(router,
                           std::make_shared<Updater>(platform, launcher,
                                                     Updater::Options{.config = config,
                                                                      .current_version = "1.0.0",
                                                                      .events = [sink] { return sink; },
                                                                      .exit_delay = 0ms}));
  auto js = [&](const std::string& body) { return run_js(host->main_view(), body); };
  // The window shows after five seconds even while the page still loads; a change before the page's script
  // has run would go to a select without its listener.
  ASSERT_TRUE(pump_until([&] { return js("return document.readyState;") == "\"complete\""; }));
  js("document.getElementById('tab-updates').click(); return 1;");
  // The channel select shows release before any change is made to it.
  ASSERT_TRUE(pump_until(
      [&] { return js("return document.getElementById('updates-channel').value;") == "\"release\""; }));
  // Nothing is published on the release channel: the failed check is told on this screen, where it matters,
  // and no banner follows to the other screens.
  js("document.getElementById('updates-check').click(); return 1;");
  // The message must be styled as an error and start with the check's failure, while the page's
  // general banner stays hidden.
  const std::string message =
      "[document.getElementById('updates-message').className, "
      "document.getElementById('updates-message').textContent.startsWith('The check failed: '), "
      "document.getElementById('error').hidden]";
  ASSERT_TRUE(pump_until([&] { return js("return " + message + ";") == "[\"error\",true,true]"; }))
      << js("return " + message + ";");
  // On another tab the banner is still hidden and the updates message is not laid out at all,
  // since its offsetParent is null.
  js("document.getElementById('tab-search').click(); return 1;");
  EXPECT_EQ(js("return [document.getElementById('error').hidden, "
               "document.getElementById('updates-message').offsetParent === null];"),
            "[true,true]");
  js("document.getElementById('tab-updates').click(); return 1;");
  // Setting a select's value fires no event, so the change event is sent by hand to reach the
  // page's listener.
  js("const c = document.getElementById('updates-channel'); c.value = 'beta'; "
     "c.dispatchEvent(new Event('change')); return 1;");
  // The chosen channel is stored in update.json under app_data. Its appearance shows that the
  // change was saved before the next check.
  ASSERT_TRUE(pump_until([&] { return fs::exists(dir.path() / "data" / "update.json"); }))
      << js("return [document.getElementById('updates-channel').value, "
            "document.getElementById('error').textContent];");
  // The check on beta finds 2.0.0, and the result text then names the update and its notes.
  js("document.getElementById('updates-check').click(); return 1;");
  std::string facts;
  ASSERT_TRUE(pump_until([&] {
    facts = js("return document.getElementById('updates-result').textContent;");
    return facts.find("2.0.0") != std::string::npos;
  })) << facts;
  EXPECT_NE(facts.find("An update is available"), std::string::npos) << facts;
  EXPECT_NE(facts.find("<b>bold</b> notes"), std::string::npos) << facts;  // shown as text
  // No b element exists under the result, so the notes were inserted as text.
  EXPECT_EQ(js("return document.querySelector('#updates-result b') === null;"), "true");
  EXPECT_EQ(js("return document.getElementById('updates-install').disabled;"), "false");

  // Installing downloads the file, reports progress and hands the file to the launcher. With a
  // zero exit delay, the app's exit follows at once.
  js("document.getElementById('updates-install').click(); return 1;");
  ASSERT_TRUE(pump_until([&] {
    return js("return document.getElementById('updates-message').textContent;") ==
           "\"Installing the update. The app will close and open again.\"";
  }));
  // The progress bar is shown and full: value and max are both the 600000 bytes of the installer.
  EXPECT_EQ(js("const p = document.getElementById('updates-progress'); return [p.hidden, p.value, p.max];"),
            "[false,600000,600000]");
  EXPECT_TRUE(pump_until([&] { return exits == 1; }));
  ASSERT_EQ(launcher.started.size(), 1u);
  // The file is downloaded into the cache folder, under kitefold-updates and the app name, with
  // the artifact's file name.
  EXPECT_EQ(launcher.started[0].first, dir.path() / "cache" / "kitefold-updates" / "mnemix" / "m.run");
}

}  // namespace
}  // namespace mnemix::desktop

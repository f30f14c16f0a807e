// The main window's rules with the fake window layer.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/fs.hpp"
#include "desktop/core/startup.hpp"
#include "desktop/core/window.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::desktop {
namespace {

using namespace std::chrono_literals;

// Drives MainWindow through a fake platform, a fake window host that records each call as a
// string, and a fake autostart store, all owned by one fixture per test. Each test builds a window
// with an optional fallback delay, then calls setup, page-load, tray, close, second-launch or
// command entry points and checks what reached the host, the fake loop and the disk. The delayed
// fallback only posts a task to the fake loop, so a show from that path counts only after the test
// runs the loop's pending tasks. The first-run autostart default is traced through a marker file
// kept in the temporary local data folder.
class WindowTest : public ::testing::Test {
 protected:
  // The executable path contains a space, and the autostart tests expect this exact string back as
  // the entry. The local data folder is set inside the temporary directory so that the marker
  // never touches the real disk.
  WindowTest() {
    fp.self.exe = "/opt/Mnemix App/mnemix";
    fp.folders.app_local_data = t.file("local");
  }
  // Every show of the main window appends one "show:main" to the host's calls, so this is the
  // number of shows so far.
  size_t shows() const { return std::count(host.calls.begin(), host.calls.end(), "show:main"); }
  // The file whose presence tells setup that the first-run autostart default was already handled.
  fs::path marker() const { return t.file("local") / "autostart-default"; }

  testing::TempDir t;
  fake::FakePlatform fp;
  fake::FakeWindowHost host;
  fake::FakeAutostart autostart;
};

TEST_F(WindowTest, SetupOrderAndTheFallbackShowsOnce) {
  MainWindow w(fp.platform, host, autostart, 30ms);
  w.setup(false);
  // Setup makes the tray before the window and shows nothing by itself.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"tray", "create"}));
  ASSERT_TRUE(fp.loop.wait_for_task(5s));  // the fallback posts; it never touches the window itself
  EXPECT_EQ(shows(), 0u);
  // Running the posted task is what performs the show.
  fp.loop.run_pending();
  EXPECT_EQ(shows(), 1u);
  w.on_page_load("main", true);  // the page finishing later does not show it again
  EXPECT_EQ(shows(), 1u);
}

TEST_F(WindowTest, PageLoadFirstWinsTheRace) {
  // A fallback that cannot fire within the test, however long a loaded machine holds this thread: the page
  // load comes first. (Which of the two comes first does not change the one show: see the next test.)
  MainWindow w(fp.platform, host, autostart, 10min);
  w.setup(false);
  // Only a finished load of the "main" view counts; an unfinished load or another view's load
  // leaves the window hidden.
  w.on_page_load("main", false);             // "started"
  w.on_page_load("assistant-popout", true);  // another view
  EXPECT_EQ(shows(), 0u);
  EXPECT_FALSE(w.shown_flag());
  w.on_page_load("main", true);
  EXPECT_EQ(shows(), 1u) << "the page load shows the window itself, without waiting for the loop";
  w.on_page_load("main", true);  // a reload
  fp.loop.run_pending();
  EXPECT_EQ(shows(), 1u);
}

TEST_F(WindowTest, PageLoadAndFallbackAtOnceShowOnce) {
  // The race is repeated 20 times with a fresh host and platform each round, so the show count
  // never carries over from one round to the next.
  for (int round = 0; round < 20; ++round) {
    fake::FakeWindowHost h;
    fake::FakePlatform p;
    p.self.exe = "/opt/mnemix";
    MainWindow w(p.platform, h, autostart, 1ms);
    w.setup(false);
    w.on_page_load("main", true);
    // Fifty times the 1 ms fallback, so the fallback has either posted its task or stood down
    // before the loop runs.
    std::this_thread::sleep_for(50ms);  // the thread has long decided by now
    p.loop.run_pending();
    EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "show:main"), 1) << "round " << round;
  }
}

TEST_F(WindowTest, MinimizedStaysHiddenUntilTheTrayOpensIt) {
  MainWindow w(fp.platform, host, autostart, 10ms);
  // Starting minimized blocks both paths: the page load does not show the window, and the fallback
  // posts nothing within 100 ms.
  w.setup(true);
  w.on_page_load("main", true);
  EXPECT_FALSE(fp.loop.wait_for_task(100ms));
  EXPECT_EQ(shows(), 0u);
  // Only a left click with its flag set opens the window; a right click, an unflagged left click,
  // a double click and a hover all leave it hidden.
  const struct {
    TrayEvent event;
    bool shows;
  } clicks[] = {
      {{TrayEventKind::kClick, MouseButton::kRight, true}, false},
      {{TrayEventKind::kClick, MouseButton::kLeft, false}, false},
      {{TrayEventKind::kDoubleClick, MouseButton::kLeft, true}, false},
      {{TrayEventKind::kEnter, MouseButton::kLeft, true}, false},
      {{TrayEventKind::kClick, MouseButton::kLeft, true}, true},
  };
  for (const auto& c : clicks) {
    size_t before = shows();
    w.on_tray_event(c.event);
    EXPECT_EQ(shows() - before, c.shows ? 1u : 0u);
  }
  // Opening from the menu is the second show; quitting asks the loop to exit exactly once.
  w.on_tray_menu("open");
  EXPECT_EQ(shows(), 2u);
  w.on_tray_menu("quit");
  EXPECT_EQ(fp.loop.exit_requests, 1);
}

TEST_F(WindowTest, ClosingHidesOnlyTheMainWindow) {
  // With no delay given, the window uses its default fallback delay.
  MainWindow w(fp.platform, host, autostart);
  // Only "main" is hidden on close and answers true; any other label gets false and no host call.
  EXPECT_TRUE(w.on_close_requested("main"));
  EXPECT_FALSE(w.on_close_requested("assistant-popout"));
  EXPECT_EQ(host.calls, std::vector<std::string>{"hide:main"});
}

TEST_F(WindowTest, AWindowThatCannotBeMadeIsFatal) {
  host.can_create = false;
  MainWindow w(fp.platform, host, autostart);
  try {
    w.setup(true);
    // Reached only if setup returns instead of throwing.
    FAIL();
  } catch (const FatalStartupError& e) {
    EXPECT_STREQ(e.what(), "failed to create main window");
  }
}

TEST_F(WindowTest, SecondLaunchForwardsItsFirstArgument) {
  fake::RecordingEvents events;
  MainWindow w(fp.platform, host, autostart);
  w.set_event_sink(&events);
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> link;
  } cases[] = {
      {{}, std::nullopt},
      {{"/opt/mnemix"}, std::nullopt},
      {{"/opt/mnemix", "mnemix://open?x=1"}, "mnemix://open?x=1"},
      {{"/opt/mnemix", "<b>not markup</b>", "--more", "x"}, "<b>not markup</b>"},
  };
  for (const auto& c : cases) {
    events.events.clear();
    size_t before = shows();
    // Every second launch shows the window. The first element of the arguments is the program
    // itself, the second, if present, is sent unchanged (even markup) as the one deep-link value,
    // and later arguments are ignored.
    w.handle_second_launch(c.args, "/home/u");
    EXPECT_EQ(shows(), before + 1);
    if (c.link) {
      ASSERT_EQ(events.events.size(), 1u);
      EXPECT_EQ(events.events[0].first, "deep-link://new-url");
      EXPECT_EQ(events.events[0].second, Json::array({*c.link}));
    } else {
      EXPECT_TRUE(events.events.empty());
    }
  }
}

// A failed enable leaves both the entry and the marker absent, and an existing marker skips
// enabling altogether.
TEST_F(WindowTest, FirstRunAutostartDefault) {
  const struct {
    const char* name;
    bool marker_before;
    std::optional<std::string> enable_failure;
    bool enabled_after;
    bool marker_after;
  } cases[] = {
      {"first start", false, std::nullopt, true, true},
      {"enable fails", false, "could not write the autostart entry: Read-only file system", false, false},
      {"marker present", true, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty local folder so that no case sees another's marker.
    fs::remove_all(t.file("local"));
    if (c.marker_before) {
      fs::create_directories(t.file("local"));
      std::ofstream(marker()) << "x";
    }
    fake::FakeAutostart entry;
    entry.fail_enable = c.enable_failure;
    fake::FakeWindowHost h;
    MainWindow w(fp.platform, h, entry);
    w.setup(true);
    EXPECT_EQ(entry.entry.has_value(), c.enabled_after);
    EXPECT_EQ(fs::exists(marker()), c.marker_after);
    if (c.enabled_after) {
      EXPECT_EQ(*entry.entry, "/opt/Mnemix App/mnemix");
      EXPECT_EQ(read_file(marker()), "autostart default applied\n");
      // The length of "autostart default applied\n": 9 + 1 + 7 + 1 + 7 + 1 = 26 bytes.
      EXPECT_EQ(read_file(marker()).size(), 26u);
    }
  }
  // Without its own path or the local data folder the default is skipped.
  fs::remove_all(t.file("local"));
  fp.self.exe.reset();
  fake::FakeAutostart entry;
  MainWindow w(fp.platform, host, entry);
  w.setup(true);
  // Without the executable path, setup never reaches the store, so not even a query is recorded.
  EXPECT_TRUE(entry.calls.empty());
}

TEST_F(WindowTest, Commands) {
  MainWindow w(fp.platform, host, autostart);
  CommandRouter router(fp.loop, 1);
  register_window_commands(router, fp.platform, w, std::string(64, 'a'));
  // Expects the router to answer before invoke returns; with no answer the helper records a
  // failure and returns "no answer".
  auto call = [&](const std::string& name, Json args = Json::object(), const std::string& window = "main") {
    std::optional<CommandResult> got;
    router.invoke(name, std::move(args), window, [&](CommandResult r) { got = std::move(r); });
    EXPECT_TRUE(got) << name;
    return got.value_or(CommandResult::failure("no answer"));
  };
  EXPECT_EQ(dump_json_compact(call("app_about").value),
            "{\"version\":\"" MNEMIX_VERSION "\",\"buildProfile\":\"release\"}");
  EXPECT_TRUE(call("window_browser_args").value.is_null());
  EXPECT_EQ(call("mnemix_engine_api_key").value, std::string(64, 'a'));

  // Turning autostart off without an entry only asks; nothing is removed.
  CommandResult off = call("autostart_set", Json{{"enabled", false}});
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(off.value, false);
  EXPECT_EQ(autostart.calls, (std::vector<std::string>{"query", "query"}));

  EXPECT_EQ(call("autostart_set", Json{{"enabled", true}}).value, true);
  EXPECT_EQ(autostart.entry, "/opt/Mnemix App/mnemix");
  EXPECT_EQ(call("autostart_status").value, true);
  EXPECT_EQ(call("autostart_set", Json{{"enabled", false}}).value, false);
  EXPECT_FALSE(autostart.entry);

  autostart.fail_enable = "could not write the autostart entry: No space left on device";
  // The store's failure text comes back as the command error unchanged.
  EXPECT_EQ(call("autostart_set", Json{{"enabled", true}}).error, *autostart.fail_enable);
  // A non-boolean argument is rejected with the command and argument named in the message.
  EXPECT_EQ(call("autostart_set", Json{{"enabled", "yes"}}).error,
            "command autostart_set: argument enabled must be a boolean");
  fp.self.exe.reset();
  // Enabling needs the executable path; without it the command fails.
  EXPECT_FALSE(call("autostart_set", Json{{"enabled", true}}).ok);
}

TEST(RequireMainWindow, OnlyTheMainWindowPasses) {
  EXPECT_EQ(require_main_window("main", "Assistant host signing"), std::nullopt);
  EXPECT_EQ(require_main_window("assistant-popout", "Assistant host signing"),
            "Assistant host signing is available only to the main window");
  // The label match is case-sensitive, and the message is built from the feature name passed in.
  EXPECT_EQ(require_main_window("Main", "x"), "x is available only to the main window");
}

}  // namespace
}  // namespace mnemix::desktop

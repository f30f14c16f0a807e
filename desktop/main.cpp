// mnemix: the desktop program. Starts the engine and the MCP server, shows the web UI in a GTK window with a
// tray icon, keeps one instance per user, and stops its children at exit.
//   mnemix [--minimized] [--automation] [mnemix:link]
// Beside a running desktop it hands its arguments to that one and ends; beside the headless one, which has no
// window to show, it says so and ends.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/arguments.hpp"
#include "desktop/core/sidecars.hpp"
#include "desktop/core/startup.hpp"
#include "desktop/core/suite_paths.hpp"
#include "desktop/core/ui_assets.hpp"
#include "desktop/platform/linux/gtk_host.hpp"
#include "desktop/platform/linux/instance_guard.hpp"
#include "desktop/platform/linux/linux_desktop.hpp"

namespace {

// Printed to standard output by --help or -h, which then exits with status 0.
constexpr const char* kUsage =
    "Usage: mnemix [--minimized] [--automation] [mnemix:link]\n"
    "\n"
    "The Mnemix desktop: starts the memory engine and the MCP server, publishes where they listen (the "
    "endpoint\n"
    "file) and shows the window with a tray icon. One desktop runs per user: a later start hands its link "
    "to\n"
    "the running one and ends. Without a display, mnemix-headless runs the same without a window.\n"
    "\n"
    "  --minimized   start in the tray, without showing the window\n"
    "  --automation  let WebDriver drive the window (tests)\n"
    "  --help, -h    show this text\n";

// The first argument that is not an option: a link that started this instance.
std::optional<std::string> link_argument(const std::vector<std::string>& args) {
  // Starts at 1 to skip the program name; since arguments were checked earlier, the first one not
  // starting with "--" is a link, as in {"mnemix", "--minimized", "mnemix:x"} giving "mnemix:x".
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i].rfind("--", 0) != 0) return args[i];
  return std::nullopt;
}

// Why there is no window, and what runs the same without one.
std::string no_display_message(const mnemix::desktop::Environment& env,
                               const mnemix::desktop::SelfLocation& self) {
  // A variable counts as set only when it exists and is not empty.
  auto set = [&](const char* name) {
    auto value = env.get(name);
    return value && !value->empty();
  };
  // DISPLAY is tried before WAYLAND_DISPLAY, and the message names the value that could not be
  // opened.
  std::string why = set("DISPLAY") ? "cannot open the display " + *env.get("DISPLAY")
                    : set("WAYLAND_DISPLAY")
                        ? "cannot open the Wayland display " + *env.get("WAYLAND_DISPLAY")
                        : "DISPLAY and WAYLAND_DISPLAY are not set";
  std::string headless = "mnemix-headless";
  // Points at the headless program beside this executable, or at the bare name when the own path
  // is unknown.
  if (auto exe = self.executable_path()) headless = (exe->parent_path() / "mnemix-headless").string();
  return "[mnemix] no display to show the window on (" + why + "). Without one, " + headless +
         " runs the same engine and MCP server with no window (scripts/run desktop --headless starts it).";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mnemix::desktop;
  ::signal(SIGPIPE, SIG_IGN);
  // Keeps the program name, because the same vector is forwarded to a running instance and passed
  // to setup.
  const std::vector<std::string> args(argv, argv + argc);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Only "--minimized" and "--automation" are accepted as options; anything else ends with
    // status 2.
    if (a.starts_with("-") && a != "--minimized" && a != "--automation") {
      std::string line = mnemix::unknown_argument_line("mnemix", "option", a,
                                                       {"--minimized", "--automation", "--help", "-h"});
      std::fputs((line + "\n").c_str(), stderr);
      return 2;
    }
    // A non-option argument must be a link.
    if (!a.starts_with("-") && !mnemix::is_mnemix_link(a)) {
      std::string line = mnemix::unknown_argument_line(
          "mnemix", "argument", a, {"--minimized", "--automation", "--help", "-h", "mnemix:link"});
      std::fputs((line + "\n").c_str(), stderr);
      return 2;
    }
  }

  GtkMessageBox dialog;
  GtkMainLoop loop;
  std::unique_ptr<LinuxDesktop> desktop = LinuxDesktop::start(dialog, loop);
  if (!desktop) return 1;
  LinuxEnvironment& env = desktop->env;
  XdgFolders& folders = desktop->folders;
  OwnerOnlyFiles& files = desktop->files;
  StderrOutput& errors = desktop->errors;

  // A later launch hands its arguments to the running instance and ends; it never runs the setup step.
  InstanceGuard guard = InstanceGuard::acquire(env, "mnemix");
  if (guard.role() == InstanceGuard::Role::kSecondary) {
    std::optional<InstanceHolder> holder = guard.holder();
    // A running headless holder gets nothing forwarded; this start ends with status 1 and tells
    // how to quit it.
    if (holder && holder->program == "mnemix-headless") {
      errors.line("[mnemix] Mnemix already runs without a window for this user: " + describe_holder(holder) +
                  ", which has no window to show. Quit it first (" + how_to_quit(holder) +
                  "), then start the window.");
      return 1;
    }
    std::string error;
    std::error_code ec;
    // On error the folder is an empty path, and the forward still goes ahead.
    std::string cwd = fs::current_path(ec).string();
    if (guard.forward(SecondLaunch{args, cwd}, &error)) return 0;
    errors.line("[mnemix] could not reach the running instance: " + error);
    return 1;
  }
  // A guard problem is reported, but this instance goes on as the primary.
  if (!guard.problem().empty()) errors.line("[mnemix] " + guard.problem());

  // Runs after the guard, so a later launch can forward its arguments even without a display.
  if (!gtk_init_check(&argc, &argv)) {
    errors.line(no_display_message(env, desktop->self));
    return 1;
  }
  int status = 0;
  // Losing the display ends the program as Quit does: descriptor removed, engine checkpointed, children
  // ended.
  on_display_lost([&] {
    errors.line("[mnemix] the display has gone away: Mnemix stops as after Quit");
    // status is read at the moment of loss; _exit skips destructors once the exit handler has run.
    loop.run_exit_handler();
    ::_exit(status);
  });

  GtkHostOptions options{
      .engine_port = env_port(env, "MNEMIX_ENGINE_PORT", kDefaultEnginePort),
      .mcp_port = env_port(env, "MCP_PORT", kDefaultMcpPort),
  };
  // Any "--automation" argument turns automation on.
  for (const auto& a : args) options.automation = options.automation || a == "--automation";
  // A falsy result from create_dirs or write_in_place means success; the icon path is set only
  // when the icon file was written.
  if (auto dir = folders.app_local_data_dir(); dir && !files.create_dirs(*dir)) {
    if (const EmbeddedAsset* icon = find_asset("icon.svg")) {
      fs::path icon_file = *dir / "mnemix.svg";
      if (!files.write_in_place(icon_file, icon->bytes)) options.icon_path = icon_file.string();
    }
  }
  // Without a written file, the icon is given by the name "mnemix".
  if (options.icon_path.empty()) options.icon_path = "mnemix";

  DesktopApp& app = *desktop->app;
  GtkWindowHost host(app.router(), options);
  MainWindow window(desktop->platform, host, desktop->autostart);
  host.set_rules(&window);
  host.set_initial_link(link_argument(args));
  desktop->wire(window, host, compiled_updater_config());

  // The launch is posted so that handle_second_launch runs on the main loop.
  guard.serve([&loop, &window](SecondLaunch launch) {
    loop.post(
        [&window, launch = std::move(launch)] { window.handle_second_launch(launch.args, launch.cwd); });
  });
  loop.on_exit = [&] { app.on_exit_requested(); };
  // The unary plus turns the capture-free lambda into a plain function pointer; G_SOURCE_CONTINUE
  // keeps the source, so each later signal also requests exit.
  auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<GtkMainLoop*>(data)->request_exit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, on_signal, &loop);
  g_unix_signal_add(SIGTERM, on_signal, &loop);

  // Setup runs inside gtk_main; a fatal startup error sets status 1 and quits the loop, and the
  // link handler is registered only after a successful setup.
  loop.post([&] {
    try {
      app.setup(args, WindowHooks{.on_setup = [&](bool minimized) { window.setup(minimized); }});
    } catch (const FatalStartupError& e) {
      errors.line(std::string("[mnemix] ") + e.what());
      status = 1;
      gtk_main_quit();
      return;
    }
    if (auto exe = desktop->self.executable_path())
      register_link_handler(folders, files, desktop->launcher, display_path(*exe));
  });
  gtk_main();
  // Returns 1 after a fatal startup error, else 0.
  return status;
}

/*
 * Carries out the main window rules: the first-run autostart default, the delayed show fallback,
 * hide-on-close, tray and second-launch handling, and the window commands of the router. The
 * atomic shown flag is shared by the fallback thread, the page-load handler and show_main_window,
 * so whichever of the automatic paths comes first shows the window and the rest find the flag
 * already set. setup must run before the handlers, and the destructor stops the fallback thread's
 * wait.
 */
#include "desktop/core/window.hpp"

#include <sys/stat.h>

#include "desktop/core/startup.hpp"
#include "desktop/core/suite_paths.hpp"

#ifndef MNEMIX_VERSION
// Used only when the build defines no version; app_about reports this value.
#define MNEMIX_VERSION "0.0.0"
#endif

namespace mnemix::desktop {

std::optional<std::string> set_autostart(AutostartEntry& entry, const std::string& executable_text,
                                         bool enabled) {
  if (enabled) return entry.enable(executable_text);
  // Turning autostart off when no entry exists succeeds without touching anything.
  if (!entry.enabled()) return std::nullopt;
  return entry.disable();
}

std::optional<std::string> require_main_window(const std::string& window_label,
                                               const std::string& description) {
  // For example, label "settings" with description "X" yields "X is available only to the main
  // window".
  if (window_label == kMainWindow) return std::nullopt;
  return description + " is available only to the main window";
}

MainWindow::~MainWindow() {
  // Wakes the fallback's wait so the jthread's own destructor can join at once instead of waiting
  // out the delay.
  fallback_.request_stop();
  fallback_wake_.notify_all();
}

void MainWindow::apply_first_run_default() {
  std::optional<fs::path> exe = p_.self.executable_path();
  std::optional<fs::path> dir = p_.folders.app_local_data_dir();
  // Without the executable path or the data folder, nothing is applied and no marker is written,
  // so the next start tries again.
  if (!exe || !dir) return;
  fs::path marker = *dir / kFirstRunMarker;
  struct stat st {};
  // An existing marker means the default was applied on an earlier start; a later choice by the
  // user is left alone.
  if (::stat(marker.c_str(), &st) == 0) return;
  // Only a successful enable leaves the marker, so a failed attempt is repeated at the next start.
  if (set_autostart(autostart_, display_path(*exe), true)) return;
  // A non-empty result from create_dirs is a failure, as with set_autostart; then no marker is
  // written. A failed marker write is ignored, which only repeats the enable at the next start.
  if (p_.files.create_dirs(*dir)) return;
  (void)p_.files.write_in_place(marker, kFirstRunMarkerContent);
}

void MainWindow::setup(bool minimized) {
  apply_first_run_default();
  host_.create_tray();
  if (minimized) {
    shown_.store(true);
  } else {
    // The predicate never holds, so the wait ends only at the delay or at a stop request; both
    // return false, and stop_requested tells them apart.
    fallback_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(fallback_mutex_);
      if (fallback_wake_.wait_for(lock, stop, fallback_delay_, [] { return false; }) || stop.stop_requested())
        return;
      // The exchange lets only the first automatic path show the window; the show is posted
      // because the host is main-thread only.
      if (!shown_.exchange(true)) p_.loop.post([this] { show_main_window(); });
    });
  }
  if (!host_.create_main_window()) throw FatalStartupError("failed to create main window");
}

void MainWindow::show_main_window() {
  // An explicit show from the tray, the menu or a second launch also stops the fallback and page
  // load from showing it again.
  shown_.store(true);
  (void)host_.show_window(kMainWindow);
}

void MainWindow::on_page_load(const std::string& label, bool finished) {
  if (label != kMainWindow || !finished) return;
  // Only the first finished load shows the window, so a reload never reopens a window the user
  // hid.
  if (!shown_.exchange(true)) show_main_window();
}

bool MainWindow::on_close_requested(const std::string& label) {
  // Returning true cancels the close; the main window hides and the program keeps running in the
  // tray.
  if (label != kMainWindow) return false;
  host_.hide_window(label);
  return true;
}

void MainWindow::on_tray_event(const TrayEvent& event) {
  // Only a released left click shows the window; presses, other buttons and double clicks are
  // ignored.
  if (event.kind == TrayEventKind::kClick && event.button == MouseButton::kLeft && event.released)
    show_main_window();
}

void MainWindow::on_tray_menu(const std::string& id) {
  if (id == "open")
    show_main_window();
  else if (id == "quit")
    p_.loop.request_exit();
}

void MainWindow::handle_second_launch(const std::vector<std::string>& args, const std::string&) {
  // args[0] is the program, so args[1] is the link, sent as a one-element array; without a sink
  // nothing is emitted, but the window is still shown.
  if (args.size() >= 2 && events_) events_->emit(kDeepLinkEvent, Json::array({args[1]}));
  show_main_window();
}

void register_window_commands(CommandRouter& router, Platform& platform, MainWindow& window,
                              const std::string& engine_token) {
  router.add("app_about", Execution::kMainThread, {}, [](const CommandCall&) {
    Json about = Json::object();
    about["version"] = MNEMIX_VERSION;
    about["buildProfile"] = "release";
    return CommandResult::success(about);
  });
  router.add("window_browser_args", Execution::kMainThread, {},
             [](const CommandCall&) { return CommandResult::success(nullptr); });
  router.add("mnemix_engine_api_key", Execution::kMainThread, {},
             [engine_token](const CommandCall&) { return CommandResult::success(engine_token); });
  router.add("autostart_status", Execution::kMainThread, {},
             [&window](const CommandCall&) { return CommandResult::success(window.autostart().enabled()); });
  router.add("autostart_set", Execution::kMainThread, {{"enabled", ArgType::kBool}},
             [&window, &platform](const CommandCall& call) {
               std::optional<fs::path> exe = platform.self.executable_path();
               if (!exe) return CommandResult::failure("cannot determine the program's own path");
               if (auto failure = set_autostart(window.autostart(), display_path(*exe),
                                                call.args["enabled"].get<bool>()))
                 return CommandResult::failure(*failure);
               // Reports the entry's state read back after the change rather than echoing the
               // request.
               return CommandResult::success(window.autostart().enabled());
             });
}

}  // namespace mnemix::desktop

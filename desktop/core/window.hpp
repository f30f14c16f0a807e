#pragma once
// The main window's rules: when it is shown the first time, closing only hides it, the tray, a second launch,
// the autostart entry with its first-run default, and the guard that keeps some commands to the main window.
// The window layer (GTK, or a fake) does the drawing; everything here runs on the main thread except the
// 5-second fallback, which only posts.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/commands.hpp"
#include "desktop/core/platform.hpp"

namespace mnemix::desktop {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";
inline constexpr const char* kFirstRunMarker = "autostart-default";
inline constexpr const char* kFirstRunMarkerContent = "autostart default applied\n";

// What the window layer offers the rules; main thread only.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Creates the tray icon with its two items ("open", "quit").
  virtual void create_tray() = 0;
  // Creates the hidden main window and starts loading its page; false when it cannot be made.
  virtual bool create_main_window() = 0;
  // Shows, un-minimises and focuses the window; false when there is no window with that label.
  virtual bool show_window(const std::string& label) = 0;
  virtual void hide_window(const std::string& label) = 0;
};

// The per-user autostart entry (the Linux form: an XDG autostart desktop entry).
class AutostartEntry {
 public:
  virtual ~AutostartEntry() = default;
  virtual bool enabled() = 0;
  // Writes the entry that runs the quoted executable text with "--minimized"; the failure message, or
  // nullopt.
  virtual std::optional<std::string> enable(const std::string& executable_text) = 0;
  virtual std::optional<std::string> disable() = 0;
};

// Turns autostart on or off; turning it off when there is no entry does nothing. The failure message, or
// nullopt.
std::optional<std::string> set_autostart(AutostartEntry& entry, const std::string& executable_text,
                                         bool enabled);

// Success, or the description followed by " is available only to the main window".
std::optional<std::string> require_main_window(const std::string& window_label,
                                               const std::string& description);

enum class MouseButton { kLeft, kRight, kMiddle };
enum class TrayEventKind { kClick, kDoubleClick, kEnter, kLeave, kMove };
struct TrayEvent {
  TrayEventKind kind = TrayEventKind::kClick;
  MouseButton button = MouseButton::kLeft;
  bool released = true;
};

class MainWindow {
 public:
  MainWindow(Platform& platform, WindowHost& host, AutostartEntry& autostart,
             std::chrono::milliseconds fallback_delay = std::chrono::seconds(5))
      : p_(platform), host_(host), autostart_(autostart), fallback_delay_(fallback_delay) {}
  // Stops the fallback thread when it still waits.
  ~MainWindow();

  // The setup step's window part: first-run autostart default, tray, show fallback (or the flag for
  // "--minimized"), main window. Throws FatalStartupError("failed to create main window").
  void setup(bool minimized);

  void show_main_window();
  // The page-load handler: the first finished load of "main" shows it.
  void on_page_load(const std::string& label, bool finished);
  // True when the close is cancelled (the main window is hidden instead).
  bool on_close_requested(const std::string& label);
  void on_tray_event(const TrayEvent& event);
  void on_tray_menu(const std::string& id);
  // A later launch's arguments (program first) and folder: its first argument goes to the UI as a link.
  void handle_second_launch(const std::vector<std::string>& args, const std::string& cwd);

  void set_event_sink(EventSink* sink) { events_ = sink; }
  bool shown_flag() const { return shown_.load(); }
  AutostartEntry& autostart() { return autostart_; }

 private:
  void apply_first_run_default();

  Platform& p_;
  WindowHost& host_;
  AutostartEntry& autostart_;
  std::chrono::milliseconds fallback_delay_;
  EventSink* events_ = nullptr;
  std::atomic<bool> shown_{false};
  std::jthread fallback_;
  std::mutex fallback_mutex_;
  std::condition_variable_any fallback_wake_;
};

// Adds app_about, window_browser_args, mnemix_engine_api_key, autostart_status and autostart_set.
void register_window_commands(CommandRouter& router, Platform& platform, MainWindow& window,
                              const std::string& engine_token);

}  // namespace mnemix::desktop

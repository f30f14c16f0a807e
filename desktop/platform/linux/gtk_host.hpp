#pragma once
// The window layer on GTK 3 and WebKitGTK: the main loop, message boxes, the main window with its web view,
// the mnemix-ui:// scheme that serves the compiled-in web UI, the "mnemix" script-message bridge and the
// tray. Everything here runs on the GTK main thread, except GtkMainLoop::post and request_exit.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/core/commands.hpp"
#include "desktop/core/platform.hpp"
#include "desktop/core/window.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace mnemix::desktop {

// The GTK loop as the main loop. The exit request runs `on_exit` on the main thread, then ends gtk_main.
class GtkMainLoop : public MainLoop {
 public:
  std::function<void()> on_exit;
  // How the loop ends after the exit handler; tests that pump the loop themselves replace it.
  std::function<void()> quit;
  void post(std::function<void()> task) override;
  void request_exit() override;
  // Runs `on_exit` on the calling (main) thread unless it has run already; true when it ran now.
  bool run_exit_handler();
  // Counts the exit requests that reached the main thread.
  int exits_handled() const { return exits_; }

 private:
  int exits_ = 0;
  bool exit_handled_ = false;
};

// GDK ends the process at once when the connection to its X display breaks (the display's server ended, as
// xvfb-run's does at Ctrl-C), skipping the exit handler. This has `handler` run first, on the main thread, in
// place of that; the process ends with status 1 if the handler returns. Nothing happens on other displays.
void on_display_lost(std::function<void()> handler);

class GtkMessageBox : public MessageDialog {
 public:
  void show(const std::string& title, const std::string& text) override;
};

struct GtkHostOptions {
  std::string engine_port = "9090";
  std::string mcp_port = "3100";
  bool automation = false;  // WebKit's automation, for WebDriver
  std::string icon_path;    // the tray's icon file
};

class GtkWindowHost : public WindowHost, public EventSink {
 public:
  GtkWindowHost(CommandRouter& router, GtkHostOptions options);
  ~GtkWindowHost() override;

  // The rules that the window's and tray's events go to; set before create_main_window.
  void set_rules(MainWindow* rules) { rules_ = rules; }
  // The link the program was started with; the page reads it once.
  void set_initial_link(std::optional<std::string> link) { initial_link_ = std::move(link); }

  void create_tray() override;
  bool create_main_window() override;
  bool show_window(const std::string& label) override;
  void hide_window(const std::string& label) override;
  void emit(const std::string& name, const Json& payload) override;

  // For tests.
  GtkWidget* main_window() const { return window_; }
  WebKitWebView* main_view() const { return view_; }
  void activate_tray_item(const std::string& id);

  struct Impl;

 private:
  CommandRouter& router_;
  GtkHostOptions options_;
  MainWindow* rules_ = nullptr;
  std::optional<std::string> initial_link_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Impl> impl_;
};

// The page's way of calling a script: the event name and the payload's JSON, each as a JSON string literal.
std::string event_script(const std::string& name, const Json& payload);

}  // namespace mnemix::desktop

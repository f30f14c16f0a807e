// mnemix-headless: the desktop's core on the Linux platform with a host that has no windows. It reads one
// JSON request per line on standard input and writes one JSON line per answer, event or message box:
//   in:  {"id": 1, "command": "name", "args": {...}, "window": "main"}     {"exit": 0}
//   out: {"id": 1, "ok": value}  {"id": 1, "error": "..."}  {"event": name, "payload": ...}
//        {"dialog": {"title": ..., "text": ...}}
// The command "help" answers every command with its arguments.
// An exit line, the end of input, SIGINT and SIGTERM raise the exit request; the exit handler then stops the
// children and the program ends. It keeps the window program's rule of one desktop per user: beside a running
// one it starts nothing and says which one runs.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "common/arguments.hpp"
#include "common/json_text.hpp"
#include "desktop/platform/linux/instance_guard.hpp"
#include "desktop/platform/linux/linux_desktop.hpp"

namespace mnemix::desktop {
namespace {

constexpr const char* kUsage =
    "Usage: mnemix-headless [--update-config FILE] [--minimized] [--automation] [mnemix:link]\n"
    "\n"
    "The Mnemix desktop without a window: starts the engine and the MCP server, publishes the endpoint file "
    "and\n"
    "reads commands as JSON lines on standard input, one answer line each:\n"
    "  in:  {\"id\": 1, \"command\": \"name\", \"args\": {...}}    {\"exit\": 0}\n"
    "  out: {\"id\": 1, \"ok\": value}  {\"id\": 1, \"error\": \"...\"}  {\"event\": name, \"payload\": "
    "...}\n"
    "The command \"help\" lists the commands. An exit line, the end of input, Ctrl-C or SIGTERM stop it "
    "with\n"
    "its children. One desktop runs per user: beside a running one it starts nothing.\n"
    "\n"
    "  --update-config FILE  take the update server, key and label from FILE (tests)\n"
    "  --minimized, --automation  as for mnemix\n"
    "  --help, -h            show this text\n";

// Standard output, one JSON line at a time from any thread.
class LineWriter {
 public:
  void write(const Json& value) {
    std::string text = dump_json(value, {.compact = true, .ensure_ascii = false});
    text += '\n';
    std::lock_guard lock(mutex_);
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(1, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mutex_;
};

class LineDialog : public MessageDialog {
 public:
  explicit LineDialog(LineWriter& out) : out_(out) {}
  void show(const std::string& title, const std::string& text) override {
    Json box = Json::object();
    box["title"] = title;
    box["text"] = text;
    Json line = Json::object();
    line["dialog"] = box;
    out_.write(line);
  }

 private:
  LineWriter& out_;
};

class LineEvents : public EventSink {
 public:
  explicit LineEvents(LineWriter& out) : out_(out) {}
  void emit(const std::string& name, const Json& payload) override {
    Json line = Json::object();
    line["event"] = name;
    line["payload"] = payload;
    out_.write(line);
  }

 private:
  LineWriter& out_;
};

// The main thread's queue. The first exit request runs the exit handler and ends the loop.
class QueueLoop : public MainLoop {
 public:
  std::function<void()> on_exit;

  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  void request_exit() override {
    post([this] {
      if (on_exit) on_exit();
      running_ = false;
    });
  }
  void run() {
    while (running_) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = true;  // main thread only
};

// The harness has no windows: the window rules find none to show.
class NoWindows : public WindowHost {
 public:
  void create_tray() override {}
  bool create_main_window() override { return true; }
  bool show_window(const std::string&) override { return false; }
  void hide_window(const std::string&) override {}
};

Json answer(const Json& id, const CommandResult& result) {
  Json line = Json::object();
  line["id"] = id;
  if (result.ok)
    line["ok"] = result.value;
  else
    line["error"] = result.error;
  return line;
}

void handle_line(const std::string& text, DesktopApp& app, MainLoop& loop, LineWriter& out) {
  Json request;
  try {
    request = parse_json(text);
  } catch (const std::exception& e) {
    Json line = Json::object();
    line["error"] = std::string("malformed request: ") + e.what();
    return out.write(line);
  }
  if (!request.is_object()) {
    Json line = Json::object();
    line["error"] = "malformed request: not a JSON object";
    return out.write(line);
  }
  if (request.contains("exit")) return loop.request_exit();
  Json id = request.contains("id") ? request["id"] : Json(nullptr);
  auto refuse = [&](const std::string& why) {
    out.write(answer(id, CommandResult::failure("malformed request: " + why)));
  };
  if (!request.contains("command") || !request["command"].is_string())
    return refuse("command must be a string");
  Json args = request.contains("args") ? request["args"] : Json::object();
  if (!args.is_object()) return refuse("args must be an object");
  std::string window = "main";
  if (request.contains("window")) {
    if (!request["window"].is_string()) return refuse("window must be a string");
    window = request["window"].get<std::string>();
  }
  // The harness's own command: what can be asked of it.
  if (request["command"] == "help") {
    Json list = Json::object();
    list["commands"] = app.router().describe();
    list["exit"] = Json::parse(R"({"exit": 0})");
    return out.write(answer(id, CommandResult::success(list)));
  }
  app.router().invoke(request["command"].get<std::string>(), std::move(args), std::move(window),
                      [&out, id](CommandResult result) { out.write(answer(id, result)); });
}

}  // namespace
}  // namespace mnemix::desktop

int main(int argc, char** argv) {
  using namespace mnemix::desktop;
  // Signals are taken by one thread with sigwait; every thread started below inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args;
  std::optional<std::string> update_config_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--update-config") {
      if (i + 1 >= argc) {
        std::cerr << "mnemix-headless: --update-config wants a file\n";
        return 2;
      }
      update_config_file = argv[++i];
    } else if (a == "--minimized" || a == "--automation" || mnemix::is_mnemix_link(a)) {
      args.push_back(std::move(a));
    } else if (!a.starts_with("-")) {
      std::cerr << mnemix::unknown_argument_line(
                       "mnemix-headless", "argument", a,
                       {"--update-config", "--minimized", "--automation", "--help", "-h", "mnemix:link"})
                << "\n";
      return 2;
    } else {
      std::cerr << mnemix::unknown_argument_line(
                       "mnemix-headless", "option", a,
                       {"--update-config", "--minimized", "--automation", "--help", "-h"})
                << "\n";
      return 2;
    }
  }
  UpdaterConfig update_config = compiled_updater_config();
  if (update_config_file) {
    try {
      update_config = read_updater_config_file(*update_config_file);
    } catch (const std::exception& e) {
      std::cerr << "[mnemix] " << e.what() << "\n";
      return 2;
    }
  }

  // One desktop per user, this one included: a second would write its tokens into the running one's
  // endpoint file and cut its logs, and its own engine and MCP server would find the data and ports taken.
  LinuxEnvironment guard_env;
  InstanceGuard guard = InstanceGuard::acquire(guard_env, "mnemix-headless");
  if (guard.role() == InstanceGuard::Role::kSecondary) {
    std::optional<InstanceHolder> holder = guard.holder();
    std::cerr << "[mnemix] Mnemix already runs for this user: " << describe_holder(holder) << ", which holds "
              << guard.lock_file().string()
              << ". One desktop runs per user, so this one starts nothing; quit the running one first ("
              << how_to_quit(holder) << ").\n";
    return 1;
  }
  if (!guard.problem().empty()) std::cerr << "[mnemix] " << guard.problem() << "\n";

  LineWriter out;
  LineDialog dialog(out);
  QueueLoop loop;
  LineEvents events(out);
  std::unique_ptr<LinuxDesktop> desktop = LinuxDesktop::start(dialog, loop);
  if (!desktop) return 1;
  DesktopApp& app = *desktop->app;
  // The window commands answer as in the program; no window, tray or first-run default here.
  NoWindows no_windows;
  MainWindow window(desktop->platform, no_windows, desktop->autostart);
  desktop->wire(window, events, update_config);
  loop.on_exit = [&] { app.on_exit_requested(); };

  loop.post([&] { app.setup(args); });

  std::thread([&loop, signals]() mutable {
    int sig = 0;
    if (sigwait(&signals, &sig) == 0) loop.request_exit();
  }).detach();
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      loop.post([&, line] { handle_line(line, app, loop, out); });
    }
    loop.request_exit();
  }).detach();

  loop.run();
  // The reader and signal threads may still be blocked; end without unwinding what they use.
  std::cout.flush();
  ::_exit(0);
}

#pragma once
// Platform parts that tests steer: a fixed environment, clock and random source, a launcher that records what
// it would start, a dialog and error output that keep what they were given, and a main loop run by hand.
// Files are real (owner-only writes in the test's folders).
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "desktop/core/platform.hpp"
#include "desktop/core/updater_commands.hpp"
#include "desktop/core/window.hpp"
#include "desktop/platform/linux/linux_platform.hpp"

namespace mnemix::desktop::fake {

class FakeEnvironment : public Environment {
 public:
  std::map<std::string, std::string, std::less<>> vars;
  int64_t pid = 4242;
  std::optional<std::string> get(std::string_view name) const override;
  int64_t process_id() const override { return pid; }
};

class FakeFolders : public KnownFolders {
 public:
  std::optional<fs::path> suite, app_data, app_local_data, settings, cache;
  std::optional<fs::path> suite_root() const override { return suite; }
  std::optional<fs::path> app_data_dir() const override { return app_data; }
  std::optional<fs::path> app_local_data_dir() const override { return app_local_data; }
  std::optional<fs::path> settings_dir() const override { return settings; }
  std::optional<fs::path> user_cache_dir() const override { return cache; }
};

class FakeSelf : public SelfLocation {
 public:
  std::optional<fs::path> exe;
  std::optional<fs::path> resources;
  std::string resource_error = "no resources here";
  std::optional<fs::path> executable_path() const override { return exe; }
  std::pair<std::optional<fs::path>, std::string> resource_dir() const override;
};

class FakeChild : public ChildProcess {
 public:
  explicit FakeChild(int64_t pid) : pid_(pid) {}
  int64_t pid() const override { return pid_; }

 private:
  int64_t pid_;
};

class FakeLauncher : public ProcessLauncher {
 public:
  std::vector<SpawnRequest> spawned;
  // Programs (by file name) whose start fails with this error text.
  std::map<std::string, std::string> failing;
  std::vector<int64_t> stopped;  // read once no other thread asks for exits
  // Answers of run_captured, by the program's first argument.
  std::map<std::string, CapturedRun> runs;
  std::vector<std::vector<std::string>> ran;
  int64_t next_pid = 1000;

  SpawnResult spawn(const SpawnRequest& request) override;
  CapturedRun run_captured(const std::string& program, const std::vector<std::string>& args) override;
  void stop(ChildProcess& child) override;
  std::optional<ChildExit> exit_status(ChildProcess& child) override;
  // The child `pid` ends now, as `how` says (safe while another thread asks for exits).
  void end_child(int64_t pid, ChildExit how);

 private:
  std::mutex exits_mutex_;
  std::map<int64_t, ChildExit> exits_;
};

class RecordingDialog : public MessageDialog {
 public:
  std::vector<std::pair<std::string, std::string>> shown;
  void show(const std::string& title, const std::string& text) override { shown.emplace_back(title, text); }
};

class FixedClock : public Clock {
 public:
  std::chrono::sys_time<std::chrono::nanoseconds> at{};
  std::chrono::sys_time<std::chrono::nanoseconds> now() const override { return at; }
};

class FakeRandom : public RandomSource {
 public:
  bool fail = false;
  unsigned char next = 0;
  // Counting bytes 0, 1, 2, ... so each call gives a different, predictable token.
  std::optional<std::string> bytes(size_t count) override;
};

// Tasks run when the test calls run_pending.
class ManualLoop : public MainLoop {
 public:
  void post(std::function<void()> task) override;
  void request_exit() override;
  // Runs queued tasks (also those they post) until none is left; returns how many ran.
  size_t run_pending();
  // Waits up to `timeout` for at least one task to be queued.
  bool wait_for_task(std::chrono::milliseconds timeout);
  int exit_requests = 0;
  // exit_requests, read under the loop's lock (for requests made by other threads).
  int exits() {
    std::lock_guard lock(mutex_);
    return exit_requests;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

class CapturedErrors : public ErrorOutput {
 public:
  std::vector<std::string> lines;
  void line(std::string_view line) override { lines.emplace_back(line); }
};

// Records what the window rules ask of the window layer.
class FakeWindowHost : public WindowHost {
 public:
  std::vector<std::string> calls;  // "tray", "create", "show:<label>", "hide:<label>"
  bool can_create = true;
  std::vector<std::string> windows{"main"};
  void create_tray() override { calls.push_back("tray"); }
  bool create_main_window() override {
    calls.push_back("create");
    return can_create;
  }
  bool show_window(const std::string& label) override;
  void hide_window(const std::string& label) override { calls.push_back("hide:" + label); }
};

// Records the installers it is asked to start; starts nothing.
class FakeInstallerLauncher : public InstallerLauncher {
 public:
  std::vector<std::pair<fs::path, fs::path>> started;  // (installer, program)
  std::optional<std::string> fail;                     // the error text of every start, when set
  std::optional<std::string> throw_error;              // thrown as std::runtime_error, when set
  std::optional<std::string> start(const fs::path& installer, const fs::path& program) override {
    if (throw_error) throw std::runtime_error(*throw_error);
    if (fail) return fail;
    std::lock_guard lock(mutex_);
    started.emplace_back(installer, program);
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
};

class FakeAutostart : public AutostartEntry {
 public:
  std::optional<std::string> entry;  // the executable text of the entry, when there is one
  std::optional<std::string> fail_enable, fail_disable;
  std::vector<std::string> calls;
  bool enabled() override {
    calls.push_back("query");
    return entry.has_value();
  }
  std::optional<std::string> enable(const std::string& executable_text) override;
  std::optional<std::string> disable() override;
};

class RecordingEvents : public EventSink {
 public:
  std::vector<std::pair<std::string, Json>> events;
  void emit(const std::string& name, const Json& payload) override { events.emplace_back(name, payload); }
};

// All of the above with real owner-only files, bundled as a Platform.
struct FakePlatform {
  FakeEnvironment env;
  FakeFolders folders;
  FakeSelf self;
  FakeLauncher launcher;
  OwnerOnlyFiles files{4242};
  RecordingDialog dialog;
  FixedClock clock;
  FakeRandom random;
  ManualLoop loop;
  CapturedErrors errors;
  Platform platform{folders, env, self, launcher, files, dialog, clock, random, loop, errors};
};

}  // namespace mnemix::desktop::fake

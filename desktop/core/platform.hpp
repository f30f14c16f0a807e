#pragma once
// What the desktop needs of the operating system, one concern per interface. desktop/platform/linux holds the
// real forms, desktop/platform/fake the ones tests steer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace mnemix::desktop {

namespace fs = std::filesystem;

// The per-user folders the desktop reads and writes; nullopt when a folder cannot be determined.
class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The shared folder of the suite's applications (descriptor, install record, redirect files).
  virtual std::optional<fs::path> suite_root() const = 0;
  // The application's data folder (update settings, the default data directory).
  virtual std::optional<fs::path> app_data_dir() const = 0;
  // The application's local data folder (first-run marker, child logs).
  virtual std::optional<fs::path> app_local_data_dir() const = 0;
  // The folder of the desktop's own settings files (runtime-mode, llm-provider.json).
  virtual std::optional<fs::path> settings_dir() const = 0;
  // The user's own folder for temporary files (downloaded updates); never a folder other users can write.
  virtual std::optional<fs::path> user_cache_dir() const = 0;
};

// The process environment and identity.
class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's raw bytes; nullopt when unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  virtual int64_t process_id() const = 0;
};

// Where the program itself lies.
class SelfLocation {
 public:
  virtual ~SelfLocation() = default;
  // The program's own executable; nullopt when its path cannot be determined.
  virtual std::optional<fs::path> executable_path() const = 0;
  // The folder of the program's resources (sidecars/ lies in it), or the error text.
  virtual std::pair<std::optional<fs::path>, std::string> resource_dir() const = 0;
};

// A started child. Dropping the handle does not stop the process.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int64_t pid() const = 0;
};

struct SpawnRequest {
  fs::path program;
  std::vector<std::string> args;  // without the program itself
  // Set over the inherited environment, in this order; an inherited variable of the same name is replaced.
  std::vector<std::pair<std::string, std::string>> env;
  // Standard output and error go here (created owner-only, truncated at each start); empty: nowhere.
  fs::path log_file;
};

struct SpawnResult {
  std::unique_ptr<ChildProcess> child;  // null when the start failed
  std::string error;                    // the system's error text when it failed
};

struct CapturedRun {
  bool started = false;
  std::string error;   // why it could not be started
  int exit_code = -1;  // the exit status; -1 when it ended by a signal
  std::string out;
  std::string err;
};

// How a child ended.
struct ChildExit {
  int exit_code = -1;  // the exit status; -1 when a signal ended it
  int signal = 0;      // the signal that ended it; 0 when it exited
  bool operator==(const ChildExit&) const = default;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts a child without waiting for it: standard input empty, output to the request's log file.
  virtual SpawnResult spawn(const SpawnRequest& request) = 0;
  // Runs a program found on the PATH to its end and captures its output.
  virtual CapturedRun run_captured(const std::string& program, const std::vector<std::string>& args) = 0;
  // Ends the child with everything it started and reaps it; errors are ignored.
  virtual void stop(ChildProcess& child) = 0;
  // How the child ended, leaving it unreaped so that its process id stays taken until stop; nullopt while it
  // runs and once stop has reaped it. May be called on another thread than stop.
  virtual std::optional<ChildExit> exit_status(ChildProcess& child) = 0;
};

// Files other programs read, and the folders they lie in.
class ProtectedFiles {
 public:
  virtual ~ProtectedFiles() = default;
  // Writes the whole file through a fresh owner-only temporary file that is then moved over the target.
  virtual std::error_code write_file_protected(const fs::path& target, std::string_view bytes) = 0;
  // Creates the folder and its missing parents, owner-only where new.
  virtual std::error_code create_dirs(const fs::path& dir) = 0;
  // Replaces the file's content in one write (the desktop's own settings files).
  virtual std::error_code write_in_place(const fs::path& target, std::string_view bytes) = 0;
};

// A modal message box; returns when the user has closed it.
class MessageDialog {
 public:
  virtual ~MessageDialog() = default;
  virtual void show(const std::string& title, const std::string& text) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time with nanosecond resolution.
  virtual std::chrono::sys_time<std::chrono::nanoseconds> now() const = 0;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // `count` bytes from the operating system's random source; nullopt when it fails.
  virtual std::optional<std::string> bytes(size_t count) = 0;
};

// The main thread's task queue.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs `task` on the main thread later; safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Asks the program to exit; the exit handler then runs on the main thread.
  virtual void request_exit() = 0;
};

// Standard error, one whole line at a time.
class ErrorOutput {
 public:
  virtual ~ErrorOutput() = default;
  // Writes `line` and one line break.
  virtual void line(std::string_view line) = 0;
};

// Everything the core calls on; the objects outlive the core.
struct Platform {
  KnownFolders& folders;
  Environment& env;
  SelfLocation& self;
  ProcessLauncher& launcher;
  ProtectedFiles& files;
  MessageDialog& dialog;
  Clock& clock;
  RandomSource& random;
  MainLoop& loop;
  ErrorOutput& errors;
};

}  // namespace mnemix::desktop

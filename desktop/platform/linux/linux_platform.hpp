#pragma once
// The Linux forms of the desktop's platform interfaces: XDG folders, /proc/self/exe, posix_spawn with process
// groups, owner-only files. The message dialog and the main loop come from the host (window or harness).
#include <atomic>

#include "desktop/core/platform.hpp"

namespace mnemix::desktop {

class LinuxEnvironment : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
  int64_t process_id() const override;
};

// Data home $XDG_DATA_HOME (else ~/.local/share), config home $XDG_CONFIG_HOME (else ~/.config); a variable
// counts only when it holds an absolute path. Suite root <config home>/kitefold; application data and local
// data <data home>/com.quorvane.mnemix; settings <config home>/mnemix.
class XdgFolders : public KnownFolders {
 public:
  explicit XdgFolders(const Environment& env) : env_(env) {}
  std::optional<fs::path> data_home() const;
  std::optional<fs::path> config_home() const;
  std::optional<fs::path> suite_root() const override;
  std::optional<fs::path> app_data_dir() const override;
  std::optional<fs::path> app_local_data_dir() const override;
  std::optional<fs::path> settings_dir() const override;
  // $XDG_CACHE_HOME, else ~/.cache.
  std::optional<fs::path> user_cache_dir() const override;

 private:
  std::optional<fs::path> base(const char* variable, const char* fallback) const;
  const Environment& env_;
};

// The executable from /proc/self/exe; the resources lie in its folder.
class ProcSelfLocation : public SelfLocation {
 public:
  std::optional<fs::path> executable_path() const override;
  std::pair<std::optional<fs::path>, std::string> resource_dir() const override;
};

// Children in process groups of their own, standard input from /dev/null, output appended to a log file. The
// stop sends the group SIGTERM, waits up to 5 s, then SIGKILLs the group and reaps the child.
class PosixLauncher : public ProcessLauncher {
 public:
  explicit PosixLauncher(std::chrono::milliseconds grace = std::chrono::seconds(5)) : grace_(grace) {}
  SpawnResult spawn(const SpawnRequest& request) override;
  CapturedRun run_captured(const std::string& program, const std::vector<std::string>& args) override;
  void stop(ChildProcess& child) override;
  std::optional<ChildExit> exit_status(ChildProcess& child) override;

 private:
  std::chrono::milliseconds grace_;
};

// Protected writes through "<name>.tmp-<pid>-<n>" created O_EXCL|O_NOFOLLOW with mode 0600, flushed, renamed
// over the target, then the folder flushed; the temporary file is removed on every failure after creation.
class OwnerOnlyFiles : public ProtectedFiles {
 public:
  explicit OwnerOnlyFiles(int64_t pid) : pid_(pid) {}
  std::error_code write_file_protected(const fs::path& target, std::string_view bytes) override;
  std::error_code create_dirs(const fs::path& dir) override;
  std::error_code write_in_place(const fs::path& target, std::string_view bytes) override;

 private:
  int64_t pid_;
  std::atomic<uint64_t> counter_{0};
};

class SystemClock : public Clock {
 public:
  std::chrono::sys_time<std::chrono::nanoseconds> now() const override;
};

class SystemRandom : public RandomSource {
 public:
  std::optional<std::string> bytes(size_t count) override;
};

class StderrOutput : public ErrorOutput {
 public:
  void line(std::string_view line) override;
};

}  // namespace mnemix::desktop

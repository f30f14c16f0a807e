#pragma once
// The Linux forms of the desktop's platform interfaces: /proc/self/exe, posix_spawn with process groups, the
// clock, the random source and standard error; the environment, XDG folders and owner-only files come from
// desktop/suite, which the suite's other programs share. The message dialog and the main loop come from the
// host (window or harness).
#include "desktop/core/platform.hpp"
#include "desktop/suite/linux_files.hpp"

namespace mnemix::desktop {

// The executable from /proc/self/exe; the resources lie in its folder.
class ProcSelfLocation : public SelfLocation {
 public:
  std::optional<fs::path> executable_path() const override;
  std::pair<std::optional<fs::path>, std::string> resource_dir() const override;
};

// Children in process groups of their own, standard input from /dev/null, output appended to a log file
// that the child holds locked (flock) as long as it lives; a log that is still locked is left as it is and
// the start fails. The stop sends the group SIGTERM, waits up to 5 s, then SIGKILLs the group and reaps the
// child.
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

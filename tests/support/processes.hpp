#pragma once
// Child processes of end-to-end tests, and what /proc says about the processes those start in turn.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace mnemix::testing {

// Polls `condition` every 50 ms until it holds or `limit` has passed; its last answer.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

std::vector<std::string> nul_split(const std::string& text);
// The whole of /proc/<pid>/<name> ("" when it cannot be read).
std::string proc_file(pid_t pid, const char* name);
std::vector<std::string> command_line(pid_t pid);
// The resident memory (VmRSS) of the process in KiB, or 0 once it is gone.
long resident_kib(pid_t pid);
std::map<std::string, std::string> environment_of(pid_t pid);
// The live (not yet reaped or zombie) processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);
// The live children of `parent` that run one of `programs` (file names, as in their command line).
std::vector<pid_t> children_running(pid_t parent, const std::vector<std::string>& programs);
// True once `pid` has ended, reaped or not.
bool process_ended(pid_t pid);
// True once no process of the group `pgid` is left.
bool group_gone(pid_t pgid);

// This process's environment without what points a program at its folders, ports and services (MNEMIX_*
// but the sqlite-vec path, LOOMWRIGHT_*, XDG_*, HOME, MCP_PORT), then `vars` (each replacing an inherited
// variable of its name) with HOME set to `home` and XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR (made
// owner-only) below it, unless `vars` names them.
std::vector<std::string> clean_environment(const std::filesystem::path& home,
                                           std::map<std::string, std::string> vars);

// Starts `argv` with `env`, standard output and error appended to `output`; the pid, or -1.
pid_t spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::filesystem::path& output);
// A child with pipes on its standard input and output: `stdin_fd` and `stdout_fd` are this process's ends.
struct PipedChild {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};
// Starts `argv` with `env` and pipes on its standard input and output, its standard error going to
// `error_file` when one is named (else to this process's), in `cwd` when one is named; pid -1 when it could
// not be started (the pipes are closed then).
PipedChild spawn_piped(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::filesystem::path& error_file = {}, const std::filesystem::path& cwd = {});
// Waits up to `limit` for the child `pid` to end; its exit status, or -1 (still running or killed by a
// signal).
int wait_exit(pid_t pid, std::chrono::milliseconds limit);

// A forked child process that waits until it is told to end (its pipe closes, also when this process dies)
// and then exits with status 0. Ended and reaped when the object goes.
class WaitingChild {
 public:
  WaitingChild();
  ~WaitingChild();
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;
  pid_t pid() const { return pid_; }
  // Lets the child exit; it stays a zombie until reaped.
  void end();
  // Waits until the child has exited, without reaping it.
  void wait_exited();
  // Waits until the child has exited and reaps it.
  void reap();

 private:
  pid_t pid_ = -1;
  int write_end_ = -1;
  bool reaped_ = false;
};

}  // namespace mnemix::testing

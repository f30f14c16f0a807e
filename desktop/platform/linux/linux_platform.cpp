/*
 * Implements the Linux process, clock, random and output services. spawn puts each child in its
 * own process group, with standard input on /dev/null and output going to an owner-only, locked
 * log or to /dev/null. run_captured collects both output streams through pipes and reaps the
 * child. exit_status looks at an exit without reaping, so the pid stays reserved until stop
 * signals the group and reaps it.
 */
#include "desktop/platform/linux/linux_platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "desktop/platform/linux/spawn_attributes.hpp"

extern char** environ;

namespace mnemix::desktop {
namespace {

class PosixChild : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  int64_t pid() const override { return pid_; }
  // Set by the first stop; once it is true the child has been reaped and exit_status reports
  // nothing.
  std::atomic<bool> stopped{false};

 private:
  pid_t pid_;
};

// argv and envp for posix_spawn: the strings live as long as this object.
struct ExecVectors {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;

  ExecVectors(const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<std::pair<std::string, std::string>>& overrides) {
    args.push_back(program);
    args.insert(args.end(), arguments.begin(), arguments.end());
    // Any name in overrides drops the inherited entry of that name; the overrides are appended
    // afterwards, in their order.
    std::set<std::string, std::less<>> replaced;
    for (const auto& [name, value] : overrides) replaced.insert(name);
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry = *e;
      // An entry without '=' is compared as a whole, since find gives npos and substr then keeps
      // everything.
      if (replaced.count(entry.substr(0, entry.find('='))) == 0) env.emplace_back(entry);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// Children get the default signal dispositions and an empty mask, whatever threads of ours block.
void child_signals(posix_spawnattr_t& attr, bool own_group) {
  init_child_attributes(attr, own_group ? POSIX_SPAWN_SETPGROUP : 0);
  // A pgroup of 0 makes the child's group id equal to its own pid, which stop later signals as
  // -pid.
  if (own_group) posix_spawnattr_setpgroup(&attr, 0);
}

}  // namespace

std::optional<fs::path> ProcSelfLocation::executable_path() const {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::pair<std::optional<fs::path>, std::string> ProcSelfLocation::resource_dir() const {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {std::nullopt, ec.message()};
  return {exe.parent_path(), {}};
}

SpawnResult PosixLauncher::spawn(const SpawnRequest& request) {
  int log_fd = -1;
  if (!request.log_file.empty()) {
    log_fd = ::open(request.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The lock goes with the open file to the child, so a log stays locked while any child writes it: a log
    // that another start's child still writes is not this start's to cut.
    if (log_fd >= 0 && ::flock(log_fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(log_fd);
      SpawnResult refused;
      refused.error = err == EWOULDBLOCK
                          ? "its log " + request.log_file.string() +
                                " is written by a program that another start of Mnemix left "
                                "running; stop that one first"
                          : "cannot lock its log " + request.log_file.string() + ": " + std::strerror(err);
      return refused;
    }
    // The log is cut only after the lock is won, and fchmod narrows a file that already existed
    // with wider permissions.
    if (log_fd >= 0) {
      (void)::ftruncate(log_fd, 0);
      ::fchmod(log_fd, 0600);
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (log_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_t attr;
  child_signals(attr, true);
  ExecVectors exec(request.program.string(), request.args, request.env);
  pid_t pid = -1;
  // posix_spawn takes request.program as a path and does not search PATH, unlike posix_spawnp in
  // run_captured.
  int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, exec.argv.data(), exec.envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies on descriptors 1 and 2, so the flock stays held through them
  // after the parent closes its descriptor.
  if (log_fd >= 0) ::close(log_fd);
  SpawnResult result;
  if (rc != 0)
    result.error = std::strerror(rc);
  else
    result.child = std::make_unique<PosixChild>(pid);
  return result;
}

CapturedRun PosixLauncher::run_captured(const std::string& program, const std::vector<std::string>& args) {
  CapturedRun run;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    run.error = std::strerror(errno);
    return run;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.error = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  child_signals(attr, false);
  ExecVectors exec(program, args, {});
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, exec.argv.data(), exec.envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    run.error = std::strerror(rc);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return run;
  }
  run.started = true;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, so a closed pipe yields the 0-byte read that
      // retires it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

void PosixLauncher::stop(ChildProcess& child) {
  auto* c = dynamic_cast<PosixChild*>(&child);
  // exchange lets only the first stop of a child act; later calls return at once.
  if (!c || c->stopped.exchange(true)) return;
  pid_t pid = static_cast<pid_t>(c->pid());
  ::kill(-pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace_;
  // Wait without reaping: while the child is unreaped its pid, and so its group id, cannot be reused.
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped. The loop ends early on an exit or a waitid error, and
    // otherwise after grace_, in 20 ms steps.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
    if (info.si_pid == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::optional<ChildExit> PosixLauncher::exit_status(ChildProcess& child) {
  auto* c = dynamic_cast<PosixChild*>(&child);
  // A stopped child has already been reaped, so its pid may now belong to another process.
  if (!c || c->stopped) return std::nullopt;
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(c->pid()), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  if (rc != 0 || info.si_pid != c->pid()) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ChildExit{.exit_code = info.si_status};
  // For a killed or dumped child, si_status holds the signal number.
  return ChildExit{.exit_code = -1, .signal = info.si_status};
}

std::chrono::sys_time<std::chrono::nanoseconds> SystemClock::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::optional<std::string> SystemRandom::bytes(size_t count) {
  std::string out(count, '\0');
  size_t done = 0;
  while (done < count) {
    // getrandom may return fewer bytes than asked for, so the loop keeps filling from done.
    ssize_t n = ::getrandom(out.data() + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    done += static_cast<size_t>(n);
  }
  return out;
}

void StderrOutput::line(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)write_whole(2, text);
}

}  // namespace mnemix::desktop

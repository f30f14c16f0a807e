/*
 * Inspects the processes that end-to-end tests start, starts programs with redirected standard
 * streams and a scrubbed environment, and waits for them. All /proc reads go through proc_file.
 * children_of scans each numeric /proc entry and matches its parent through stat_of, and
 * children_running narrows those by the file name of argv[0]. WaitingChild forks a child that
 * blocks reading a pipe. end() closes the write end so the child exits, then wait_exited() or
 * reap() collects it. The destructor does both, in that order.
 */
#include "support/processes.hpp"

#include "common/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

// The process environment that clean_environment copies from.
extern char** environ;

namespace mnemix::testing {

// A trailing NUL adds no empty last piece because the loop stops at the end: "a\0b\0" gives
// {"a","b"}, while "a\0\0b" gives {"a","","b"}.
std::vector<std::string> nul_split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string proc_file(pid_t pid, const char* name) {
  // Empty when the process is gone, also when it ends during the read.
  return read_whole_file("/proc/" + std::to_string(pid) + "/" + name).value_or("");
}

// strtol skips the blanks after the tag and stops at " kB": "VmRSS:\t  1234 kB" gives 1234.
long resident_kib(pid_t pid) {
  const std::string status = proc_file(pid, "status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

std::vector<std::string> command_line(pid_t pid) {
  return nul_split(proc_file(pid, "cmdline"));
}

std::map<std::string, std::string> environment_of(pid_t pid) {
  std::map<std::string, std::string> out;
  for (const auto& kv : nul_split(proc_file(pid, "environ"))) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return out;
}

namespace {

// State and parent from /proc/<pid>/stat; false when the process is not there.
bool stat_of(pid_t pid, char* state, int* ppid) {
  std::string stat = proc_file(pid, "stat");
  // The command name sits in parentheses and may itself hold spaces or ')'. The last ')' is
  // therefore searched for, and the state starts two characters after it.
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return false;
  return std::sscanf(stat.c_str() + close_paren + 2, "%c %d", state, ppid) == 2;
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  // readdir also lists names that are not numbers. atoi gives 0 for those, and the pid > 0 test
  // drops them.
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    char state = 0;
    int ppid = 0;
    if (pid > 0 && stat_of(pid, &state, &ppid) && ppid == parent && state != 'Z' && state != 'X')
      out.push_back(pid);
  }
  if (d) ::closedir(d);
  return out;
}

std::vector<pid_t> children_running(pid_t parent, const std::vector<std::string>& programs) {
  std::vector<pid_t> out;
  for (pid_t k : children_of(parent)) {
    std::vector<std::string> argv = command_line(k);
    if (argv.empty()) continue;
    // Only the file name is compared, so a child started by full path still matches. A name that
    // appears twice in programs adds the child twice.
    std::string program = std::filesystem::path(argv[0]).filename();
    for (const auto& p : programs)
      if (program == p) out.push_back(k);
  }
  return out;
}

bool process_ended(pid_t pid) {
  char state = 0;
  int ppid = 0;
  // A pid with no readable stat counts as ended.
  return !stat_of(pid, &state, &ppid) || state == 'Z' || state == 'X';
}

bool group_gone(pid_t pgid) {
  // Signal 0 sent to the negative group id only probes the group. Any error other than ESRCH, such
  // as EPERM, counts as a group still present.
  return ::kill(-pgid, 0) != 0 && errno == ESRCH;
}

std::vector<std::string> clean_environment(const std::filesystem::path& home,
                                           std::map<std::string, std::string> vars) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    if (name.rfind("MNEMIX_", 0) == 0 && name != "MNEMIX_SQLITE_VEC_PATH") continue;
    if (name.rfind("LOOMWRIGHT_", 0) == 0 || name.rfind("XDG_", 0) == 0 || name == "HOME" ||
        name == "MCP_PORT")
      continue;
    // A variable the test names replaces the inherited one: with both, the child would read the first.
    if (vars.count(name)) continue;
    env.push_back(kv);
  }
  // emplace leaves a name the test already put in vars unchanged, so the test's own HOME or XDG
  // values take precedence.
  vars.emplace("HOME", home.string());
  vars.emplace("XDG_CONFIG_HOME", (home / "config").string());
  vars.emplace("XDG_DATA_HOME", (home / "data").string());
  // The desktop's one-instance lock lies in the runtime folder: each test's programs have their own.
  if (!vars.count("XDG_RUNTIME_DIR")) {
    const std::filesystem::path runtime = home / "runtime";
    std::filesystem::create_directories(runtime);
    // The XDG base directory rules expect the runtime folder to be owner-only (0700).
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    vars.emplace("XDG_RUNTIME_DIR", runtime.string());
  }
  // vars is a std::map, so its entries follow the inherited ones in name order.
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

namespace {

// The NUL-ended array of C strings that exec takes, pointing into `texts`.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  // The pointers stay valid only while texts is alive and unchanged. spawn_with keeps its copies
  // alive across posix_spawn.
  for (auto& s : texts) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts `argv` with `env` and the file actions `fa` (destroyed here); the pid, or -1.
pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 posix_spawn_file_actions_t& fa) {
  // Copies are made because c_strings needs writable data while the parameters are const.
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> argp = c_strings(args), envp = c_strings(vars);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a path to the program.
  int rc = ::posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  // Destroyed whether or not the spawn worked, so callers never destroy fa themselves.
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace

pid_t spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::filesystem::path& output) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // /dev/null as input keeps the child from reading the test's terminal. O_APPEND lets several
  // programs share one output file.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Runs after the open, so standard error goes to the same file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  return spawn_with(argv, env, fa);
}

PipedChild spawn_piped(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::filesystem::path& error_file, const std::filesystem::path& cwd) {
  int in[2], out[2];
  // O_CLOEXEC keeps these ends out of other children, and the dup2 actions give the child plain
  // copies on 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return {};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (!error_file.empty())
    posix_spawn_file_actions_addopen(&fa, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A glibc extension that changes directory in the child before the exec.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // The parent closes the child's pipe ends so that stdout_fd reaches EOF once the child exits.
  PipedChild child{spawn_with(argv, env, fa), in[1], out[0]};
  ::close(in[0]);
  ::close(out[1]);
  // On a failed spawn the parent's ends are closed too, and a PipedChild with pid -1 is returned.
  if (child.pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return {};
  }
  return child;
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  // A WNOHANG waitpid that returns the pid has also reaped the child. A timeout leaves the child
  // running and unreaped.
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
  // A child killed by a signal gives -1, the same value as a timeout.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

WaitingChild::WaitingChild() {
  int fds[2];
  // O_CLOEXEC keeps programs spawned later from holding the write end, which would stop the
  // child's read from ever seeing EOF.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  // The child closes its copy of the write end. Otherwise its own descriptor would keep the pipe
  // open and the read would never end.
  if (pid_ == 0) {
    ::close(fds[1]);
    char c;
    // read returns 0 once every write end is closed, including when the parent dies. A failed
    // read, such as one interrupted by a signal, is tried again.
    while (::read(fds[0], &c, 1) < 0) {
    }
    ::_exit(0);
  }
  ::close(fds[0]);
  write_end_ = fds[1];
}

WaitingChild::~WaitingChild() {
  // end() must come before reap(); otherwise waitpid would wait for a child that is never
  // released.
  end();
  reap();
}

void WaitingChild::end() {
  if (write_end_ >= 0) ::close(write_end_);
  // Setting -1 makes a second end() do nothing.
  write_end_ = -1;
}

void WaitingChild::wait_exited() {
  // WNOWAIT leaves the child a zombie, so its pid stays taken and process_ended reports the 'Z'
  // state.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
}

void WaitingChild::reap() {
  // The flag keeps a second call from waiting on the pid again after it is reaped.
  if (reaped_) return;
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

}  // namespace mnemix::testing

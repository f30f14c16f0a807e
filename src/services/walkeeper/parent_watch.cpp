#include "services/walkeeper/parent_watch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string>

#include "common/fs.hpp"
#include "common/logging.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "services/walkeeper/wait.hpp"

namespace mnemix::walkeeper {
namespace {

auto parent_watch_log() {
  return module_logger("walkeeper");
}

bool is_valid_pid(int64_t pid) {
  return pid > 0 && pid <= std::numeric_limits<pid_t>::max();
}

// A process that has ended but not been reaped still answers signal 0; its state in /proc says Z.
// A read that fails as the process ends (ESRCH) counts when the process is gone by then.
bool is_zombie(int64_t pid) {
  std::optional<std::string> read = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  const std::string& stat = *read;
  // The command name in parentheses may hold blanks and parentheses; the state follows the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// An owned pidfd; -1 when none could be opened.
class PidFd {
 public:
  explicit PidFd(int64_t pid) {
#ifdef SYS_pidfd_open
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    error_ = fd_ < 0 ? errno : 0;
#else
    error_ = ENOSYS;
#endif
  }
  ~PidFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;

  bool open() const {
    return fd_ >= 0;
  }
  // pidfd_open said there is no such process.
  bool no_such_process() const {
    return error_ == ESRCH;
  }
  // The descriptor turns readable once the process has ended (zombies included).
  bool process_ended() const {
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace

std::optional<int64_t> parent_pid(const EnvMap* env) {
  std::string raw = env_value(PARENT_PID_ENV, env).value_or("");
  auto value = parse_decimal_int(strip_whitespace(raw));
  if (!value || !is_valid_pid(*value)) return std::nullopt;
  return value;
}

bool is_process_alive(int64_t pid) {
  if (!is_valid_pid(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !is_zombie(pid);
}

void watch_parent(std::stop_token stop, int64_t pid, const std::function<void()>& on_gone,
                  const WatchOptions& options) {
  IsAliveFn is_alive = options.is_alive;
  std::unique_ptr<PidFd> pidfd;
  bool gone_at_start = false;
  if (!is_alive) {
    if (is_valid_pid(pid)) {
      pidfd = std::make_unique<PidFd>(pid);
      gone_at_start = pidfd->no_such_process();
    }
    if (pidfd && pidfd->open()) {
      PidFd* fd = pidfd.get();
      is_alive = [fd](int64_t) { return !fd->process_ended(); };
    } else {
      is_alive = is_process_alive;
    }
  }
  if (stop.stop_requested()) return;
  if (!gone_at_start) {
    while (is_alive(pid)) {
      if (!sleep_unless_stopped(stop, options.interval)) return;
    }
  }
  if (stop.stop_requested()) return;
  parent_watch_log()->warn("Desktop shell (pid {}) is gone; shutting down", pid);
  on_gone();
}

std::jthread start_parent_watch(int64_t pid, std::function<void()> on_gone, WatchOptions options) {
  return std::jthread([pid, on_gone = std::move(on_gone), options = std::move(options)](
                          std::stop_token stop) { watch_parent(stop, pid, on_gone, options); });
}

}  // namespace mnemix::walkeeper

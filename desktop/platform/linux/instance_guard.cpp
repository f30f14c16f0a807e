/*
 * Keeps one instance per user with an exclusive flock on instance.lock and a Unix socket beside it
 * in a private folder. acquire picks the folder, takes the lock or reports kSecondary, records
 * "<pid> <program>" in the lock file and binds the socket. serve then accepts connections on its
 * own thread until the destructor writes to the stop pipe. A secondary's forward connects, sends
 * the JSON from encode_launch, closes its writing side and waits for "ok\n", which the primary
 * sends only after checking the peer's uid and decoding the message.
 */
#include "desktop/platform/linux/instance_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/json_text.hpp"
#include "common/text.hpp"

namespace mnemix::desktop {
namespace {

constexpr int kReadTimeoutMs = 2000;

// False when the path and its terminating NUL do not fit in sun_path.
bool make_address(const fs::path& socket_path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = socket_path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Reads until the peer closes its side, at most `limit` bytes, each wait bounded; nullopt when over the limit
// or too slow.
std::optional<std::string> read_message(int fd, size_t limit) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Each wait lasts at most kReadTimeoutMs; anything but one ready descriptor, including a
    // timeout, gives nullopt.
    if (::poll(&p, 1, kReadTimeoutMs) != 1) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of stream is the only successful end: the message is whatever arrived before the peer
    // shut down its writing side.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // The limit is checked after each append, so with limit 16 a single read of 17 bytes already
    // fails.
    if (out.size() > limit) return std::nullopt;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE failure instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// `dir`, created owner-only, when it is a real folder of this user with mode 0700; else none, and why in
// `problem`.
std::optional<fs::path> private_folder(const fs::path& dir, std::string& problem) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    problem = "cannot create " + dir.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // lstat does not follow links, so a symlink in place of the folder fails S_ISDIR; any mode other
  // than exactly 0700, including setgid or sticky bits, is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 07777) != 0700) {
    problem = dir.string() + " is not a private folder of this user";
    return std::nullopt;
  }
  return dir;
}

// The guard's folder in the runtime folder; where none is named, or the one named cannot hold it (a folder
// that does not exist, or another user's, as after su), a private mnemix-<uid> folder in the system temp
// folder, so that two such launches still find each other. `problem` says what was passed over.
std::optional<fs::path> guard_folder(const Environment& env, std::string& problem) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  const fs::path fallback = temp / ("mnemix-" + std::to_string(::getuid()));
  std::string passed_over;
  if (auto runtime = env.get("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
    if (auto dir = private_folder(fs::path(*runtime) / "com.quorvane.mnemix", passed_over)) return dir;
  }
  std::string why;
  // problem stays empty when the runtime folder was missing or relative, so the fallback is then
  // used without a message.
  if (auto dir = private_folder(fallback, why)) {
    if (!passed_over.empty())
      problem = passed_over + "; the single-instance guard is in " + dir->string() + " instead";
    return dir;
  }
  problem =
      (passed_over.empty() ? "" : passed_over + "; ") + why + "; running without the single-instance guard";
  return std::nullopt;
}

}  // namespace

std::string describe_holder(const std::optional<InstanceHolder>& holder) {
  if (!holder) return "another Mnemix desktop";
  return holder->program + " (pid " + std::to_string(holder->pid) + ")";
}

std::string how_to_quit(const std::optional<InstanceHolder>& holder) {
  if (holder && holder->program == "mnemix-headless")
    return "Ctrl-C where it was started, or {\"exit\": 0} on its input";
  return "\"Quit Mnemix\" in its tray menu, or Ctrl-C where it was started";
}

std::string encode_launch(const SecondLaunch& launch) {
  Json args = Json::array();
  for (const auto& a : launch.args) args.push_back(to_valid_utf8(a));
  Json message = Json::object();
  message["args"] = args;
  message["cwd"] = to_valid_utf8(launch.cwd);
  return dump_json(message, {.compact = true, .ensure_ascii = false});
}

std::optional<SecondLaunch> decode_launch(const std::string& message) {
  // Any exception from parsing or reading the values becomes nullopt, as does a non-string element
  // of args.
  try {
    Json doc = parse_json(message);
    if (!doc.is_object() || !doc.contains("args") || !doc["args"].is_array() || !doc.contains("cwd") ||
        !doc["cwd"].is_string())
      return std::nullopt;
    SecondLaunch launch;
    for (const auto& a : doc["args"]) {
      if (!a.is_string()) return std::nullopt;
      launch.args.push_back(a.get<std::string>());
    }
    launch.cwd = doc["cwd"].get<std::string>();
    return launch;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

InstanceGuard InstanceGuard::acquire(const Environment& env, const std::string& program) {
  InstanceGuard g;
  std::optional<fs::path> dir = guard_folder(env, g.problem_);
  if (!dir) return g;
  g.folder_ = *dir;
  // O_NOFOLLOW makes open fail when instance.lock is a symlink; a new file is created 0600.
  g.lock_fd_ = ::open((*dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (g.lock_fd_ < 0) {
    g.problem_ = "cannot open " + (*dir / "instance.lock").string() + ": " + std::strerror(errno);
    return g;
  }
  // With LOCK_NB, flock fails at once when another process holds the lock; the guard becomes
  // kSecondary without a problem text.
  if (::flock(g.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(g.lock_fd_);
    g.lock_fd_ = -1;
    g.role_ = Role::kSecondary;
    return g;
  }
  // The lock is ours: whatever the file and the socket say was left by an instance that ended.
  const std::string holder = std::to_string(::getpid()) + " " + program + "\n";
  // Truncating first leaves no tail of a longer earlier record; a failed write only leaves
  // holder() with nothing to report.
  if (::ftruncate(g.lock_fd_, 0) == 0) (void)::pwrite(g.lock_fd_, holder.data(), holder.size(), 0);
  fs::path sock = *dir / "instance.sock";
  ::unlink(sock.c_str());
  sockaddr_un addr;
  g.listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g.listen_fd_ < 0 || !make_address(sock, addr) ||
      ::bind(g.listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(g.listen_fd_, 8) != 0) {
    g.problem_ = "cannot listen on " + sock.string() + ": " + std::strerror(errno);
    if (g.listen_fd_ >= 0) ::close(g.listen_fd_);
    g.listen_fd_ = -1;
    return g;  // still the primary: it holds the lock, later launches just cannot reach it
  }
  ::chmod(sock.c_str(), 0600);
  g.role_ = Role::kPrimary;
  return g;
}

std::optional<InstanceHolder> InstanceGuard::holder() const {
  if (folder_.empty()) return std::nullopt;
  int fd = ::open(lock_file().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[256];
  // At most 255 bytes are read, and a record whose newline lies beyond them is rejected below. For
  // "4321 mnemix\n", space is 4 and end is 11, giving pid 4321 and program "mnemix".
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  size_t space = text.find(' ');
  size_t end = text.find('\n');
  if (space == std::string_view::npos || end == std::string_view::npos || end < space) return std::nullopt;
  InstanceHolder h;
  for (char c : text.substr(0, space)) {
    // Once pid passes 2^40, a further digit is refused, so the int64_t cannot overflow.
    if (c < '0' || c > '9' || h.pid > (int64_t{1} << 40)) return std::nullopt;
    h.pid = h.pid * 10 + (c - '0');
  }
  h.program = std::string(text.substr(space + 1, end - space - 1));
  if (h.pid <= 0 || h.program.empty()) return std::nullopt;
  return h;
}

// The descriptors move over and the source's are set to -1, so only the new object closes them.
InstanceGuard::InstanceGuard(InstanceGuard&& o) noexcept
    : role_(o.role_),
      problem_(std::move(o.problem_)),
      folder_(std::move(o.folder_)),
      lock_fd_(std::exchange(o.lock_fd_, -1)),
      listen_fd_(std::exchange(o.listen_fd_, -1)),
      thread_(std::move(o.thread_)) {
  stop_pipe_[0] = std::exchange(o.stop_pipe_[0], -1);
  stop_pipe_[1] = std::exchange(o.stop_pipe_[1], -1);
}

InstanceGuard::~InstanceGuard() {
  // The byte wakes serve's poll on the pipe's read end so that join returns; closing lock_fd_
  // releases the flock.
  if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {stop_pipe_[0], stop_pipe_[1], listen_fd_})
    if (fd >= 0) ::close(fd);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void InstanceGuard::serve(Handler handler) {
  // Does nothing unless this is a listening primary with no serving thread yet; a pipe2 failure
  // also leaves it not serving.
  if (role_ != Role::kPrimary || listen_fd_ < 0 || thread_.joinable()) return;
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this, handler = std::move(handler)] {
    while (true) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // When the stop pipe is readable, the thread ends even if a connection is pending in the
      // same wakeup.
      if (fds[1].revents) return;
      int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      // Connections from another uid are closed without being read or answered.
      bool same_user =
          ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
      std::optional<SecondLaunch> launch;
      if (same_user)
        if (auto text = read_message(conn, kMaxLaunchMessage)) launch = decode_launch(*text);
      // The acknowledgement is sent before handler runs, so the waiting secondary does not wait
      // for the handler; a message that fails any check gets no reply, and the secondary reports
      // the missing acknowledgement.
      if (launch) {
        write_all(conn, "ok\n");
        handler(std::move(*launch));
      }
      ::close(conn);
    }
  });
}

bool InstanceGuard::forward(const SecondLaunch& launch, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  sockaddr_un addr;
  if (!make_address(folder_ / "instance.sock", addr)) return fail("socket path too long");
  // The primary may hold the lock but not listen yet: try for a few seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int fd = -1;
  while (true) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (fd >= 0) ::close(fd);
    // errno is saved before close can change it; after about five seconds of 50 ms retries, the
    // last socket or connect error is returned.
    if (std::chrono::steady_clock::now() > deadline) return fail(std::strerror(err));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool sent = write_all(fd, encode_launch(launch));
  ::shutdown(fd, SHUT_WR);
  std::optional<std::string> ack = sent ? read_message(fd, 16) : std::nullopt;
  ::close(fd);
  if (!ack || *ack != "ok\n") return fail("the running instance did not acknowledge the launch");
  return true;
}

}  // namespace mnemix::desktop

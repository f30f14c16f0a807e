/*
 * Implements the watch on an inotify descriptor plus an eventfd whose only job is to wake the
 * notification thread for stop(). add_recursive registers one inotify watch per folder and records
 * it in paths_ (watch descriptor to current folder path). start runs run() on a thread: it polls
 * both descriptors, drains the event queue and hands each event to handle(), which turns raw
 * events into notifications. The first half of a rename waits in pending_move_ until its partner
 * arrives or a 20 ms poll timeout settles it. mu_ guards the maps shared with add_recursive and
 * stop; callbacks always run with mu_ released.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/logging.hpp"
#include "services/watcher/file_watch.hpp"

namespace mnemix {
namespace {
namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& file_watch_log() {
  static auto log = module_logger("watcher");
  return log;
}

// Avoids a doubled slash: join("/", "a") gives "/a" and join("w", "a") gives "w/a".
std::string join(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Compares whole components: "/w/ab" is not below "/w/a", because the character after the prefix
// is 'b' and not '/'. A folder ending in '/', such as "/", accepts any longer path that starts
// with it.
bool is_at_or_below(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return folder.back() == '/' || path[folder.size()] == '/';
}

// Only events about entries of watched folders and about the watches themselves.
constexpr uint32_t WATCH_MASK =
    IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ONLYDIR | IN_EXCL_UNLINK;

// How long the first half of a rename waits for its second half before it counts as a deletion.
constexpr int MOVE_PAIRING_MS = 20;

class InotifyWatch final : public FileWatch {
 public:
  InotifyWatch() {
    // Non-blocking, so run() can read until EAGAIN without blocking.
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(inotify_fd_);
      throw std::system_error(err, std::generic_category(), "eventfd");
    }
  }

  ~InotifyWatch() override {
    // The thread must be joined before the descriptors it polls are closed.
    stop();
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  void add_recursive(const std::string& root) override {
    std::lock_guard lock(mu_);
    add_tree(root, root, /*is_root=*/true, nullptr);
    // Appended only after add_tree succeeds, so a root that throws is not kept.
    roots_.push_back(root);
  }

  void start(FileWatchCallback callback) override {
    // A second start is ignored while the thread object is joinable, which includes a thread that
    // already ended by itself.
    if (thread_.joinable()) return;
    callback_ = std::move(callback);
    // Set before the thread exists, so is_alive() is true as soon as start returns.
    alive_ = true;
    thread_ = std::thread([this] { run(); });
  }

  void stop() override {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    // Making the eventfd readable ends the poll in run(); the write is retried only when a signal
    // interrupted it.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    // Watches are removed only after the join, so handle() cannot meet a half-cleared map.
    std::lock_guard lock(mu_);
    for (const auto& [wd, path] : paths_) ::inotify_rm_watch(inotify_fd_, wd);
    paths_.clear();
  }

  bool is_alive() const override { return alive_; }

 private:
  // The IN_MOVED_FROM half of a rename, held until an IN_MOVED_TO with the same cookie arrives.
  struct PendingMove {
    uint32_t cookie;
    std::string path;
    bool is_folder;
  };

  // Watches `top` and the folders below it; with `files`, collects the paths of everything else found there.
  // Folders reached through links are not entered. Needs mu_.
  void add_tree(const std::string& top, const std::string& root, bool is_root,
                std::vector<std::string>* files) {
    // Depth-first walk with an explicit stack, so deep trees cannot exhaust the call stack.
    std::vector<std::string> stack{top};
    while (!stack.empty()) {
      std::string folder = std::move(stack.back());
      stack.pop_back();
      // The root may be a link the user chose; nothing below it is followed.
      uint32_t mask = WATCH_MASK | (is_root && folder == top ? 0 : IN_DONT_FOLLOW);
      // For a folder that is already watched, inotify returns the same descriptor, so the paths_
      // entry is overwritten rather than duplicated; rescan relies on this.
      int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), mask);
      if (wd < 0) {
        int err = errno;
        // Only the top of a root walk throws; every other failure is skipped.
        if (is_root && folder == top)
          throw std::system_error(err, std::generic_category(), "inotify_add_watch");
        // Once the watch limit is hit no later folder can succeed, so the whole walk ends.
        // limit_warned_ makes the warning appear once per root.
        if (err == ENOSPC) {
          if (limit_warned_.insert(root).second)
            file_watch_log()->warn(
                "Workspace watch of {} is incomplete: the inotify watch limit is reached (raise "
                "fs.inotify.max_user_watches)",
                root);
          return;
        }
        // ENOENT and ENOTDIR mean the folder vanished or was replaced between listing and
        // watching, so it is skipped silently.
        if (err != ENOENT && err != ENOTDIR)
          file_watch_log()->warn("Skipping folder {} below workspace watch path {}: {}", folder, root,
                         std::strerror(err));
        continue;
      }
      paths_[wd] = folder;

      std::error_code ec;
      // A listing that fails to open or breaks off midway ends the listing of this folder only;
      // its watch stays.
      fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // symlink_status, so a link to a folder is seen as a link and never pushed onto the stack.
        fs::file_status st = it->symlink_status(type_ec);
        if (type_ec) continue;
        std::string child = join(folder, it->path().filename().string());
        if (fs::is_directory(st)) {
          stack.push_back(std::move(child));
        } else if (files) {
          std::error_code target_ec;
          // A link to a folder is not followed and holds no file of ours.
          if (fs::is_symlink(st) && fs::is_directory(it->path(), target_ec)) continue;
          files->push_back(std::move(child));
        }
      }
    }
  }

  // Returns the first root that holds the path, or the path itself; the result is used in the
  // limit warning and as its key.
  std::string root_of(const std::string& path) const {
    for (const auto& root : roots_)
      if (is_at_or_below(path, root)) return root;
    return path;
  }

  void deliver(const FileWatchNotification& n) {
    // Swallowing every exception keeps the run loop alive after a failing callback.
    try {
      callback_(n);
    } catch (const std::exception& e) {
      file_watch_log()->warn("Failed to handle the workspace change at {}: {}",
                     n.destination.empty() ? n.path : n.destination, e.what());
    } catch (...) {
      file_watch_log()->warn("Failed to handle the workspace change at {}: unknown error",
                     n.destination.empty() ? n.path : n.destination);
    }
  }

  // A folder that appeared: watched, and its files reported, since they may predate the watch.
  void folder_appeared(const std::string& path) {
    std::vector<std::string> files;
    {
      std::lock_guard lock(mu_);
      // The walk runs under mu_; delivery happens only after the lock is released.
      add_tree(path, root_of(path), /*is_root=*/false, &files);
    }
    deliver({FileWatchKind::created, path, "", true});
    for (auto& f : files) deliver({FileWatchKind::created, std::move(f), "", false});
  }

  void folder_renamed(const std::string& from, const std::string& to) {
    {
      std::lock_guard lock(mu_);
      // Inotify watches follow the folder itself, so only the recorded names change: with from
      // "/w/a" and to "/w/b", "/w/a/x" becomes "/w/b/x".
      for (auto& [wd, path] : paths_)
        if (is_at_or_below(path, from)) path = to + path.substr(from.size());
    }
    deliver({FileWatchKind::moved, from, to, true});
    std::error_code ec;
    fs::recursive_directory_iterator it(to, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec)) continue;
      std::string now = it->path().string();
      // Rebuilds each file's old path from its new one: "/w/b/x/M.md" is reported as moved from
      // "/w/a/x/M.md".
      deliver({FileWatchKind::moved, from + now.substr(to.size()), now, false});
    }
  }

  void folder_left(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      // Removes the watches for the folder and for everything below it. The kernel's later
      // IN_IGNORED events find no entry and are dropped in handle().
      for (auto it = paths_.begin(); it != paths_.end();) {
        if (is_at_or_below(it->second, path)) {
          ::inotify_rm_watch(inotify_fd_, it->first);
          it = paths_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Only the folder itself is reported; the files that were inside it are not.
    deliver({FileWatchKind::deleted, path, "", true});
  }

  void settle_pending_move() {
    if (!pending_move_) return;
    PendingMove move = std::move(*pending_move_);
    pending_move_.reset();
    if (move.is_folder)
      folder_left(move.path);
    else
      deliver({FileWatchKind::deleted, move.path, "", false});
  }

  // The kernel dropped notifications: every file is offered again and the watcher's rules sort it out.
  void rescan() {
    // add_tree with is_root set re-adds every root; folders already watched keep their
    // descriptors.
    std::vector<std::string> files;
    {
      std::lock_guard lock(mu_);
      for (const auto& root : roots_) {
        try {
          add_tree(root, root, /*is_root=*/true, &files);
        } catch (const std::exception& e) {
          file_watch_log()->warn("Cannot rescan workspace watch path {}: {}", root, e.what());
        }
      }
    }
    for (auto& f : files) deliver({FileWatchKind::modified, std::move(f), "", false});
  }

  void handle(const inotify_event& ev) {
    // Any event other than the matching IN_MOVED_TO turns the held half-rename into a deletion
    // before this event is handled, which keeps the reported order intact.
    if (pending_move_ && !((ev.mask & IN_MOVED_TO) && ev.cookie == pending_move_->cookie))
      settle_pending_move();
    // The overflow event carries no usable watch descriptor, so it is handled before the lookup.
    if (ev.mask & IN_Q_OVERFLOW) {
      file_watch_log()->warn("Workspace notifications overflowed; rescanning the watched folders");
      rescan();
      return;
    }
    std::string folder;
    {
      std::lock_guard lock(mu_);
      auto it = paths_.find(ev.wd);
      // Events for watches already removed from paths_ are dropped.
      if (it == paths_.end()) return;
      if (ev.mask & IN_IGNORED) {
        paths_.erase(it);
        return;
      }
      folder = it->second;
    }
    // Events about the watched folder itself carry no name.
    if (ev.len == 0) return;
    std::string path = join(folder, ev.name);
    const bool is_folder = ev.mask & IN_ISDIR;
    if (ev.mask & IN_CREATE) {
      // A new file is not reported here; its writer's close brings IN_CLOSE_WRITE later.
      if (is_folder) folder_appeared(path);
    } else if (ev.mask & IN_CLOSE_WRITE) {
      deliver({FileWatchKind::modified, path, "", false});
    } else if (ev.mask & IN_DELETE) {
      deliver({FileWatchKind::deleted, path, "", is_folder});
    } else if (ev.mask & IN_MOVED_FROM) {
      pending_move_ = PendingMove{ev.cookie, path, is_folder};
    } else if (ev.mask & IN_MOVED_TO) {
      // A pending move here always has this event's cookie, because a mismatched one was settled
      // at the top.
      if (pending_move_) {
        PendingMove from = std::move(*pending_move_);
        pending_move_.reset();
        if (is_folder)
          folder_renamed(from.path, path);
        else
          deliver({FileWatchKind::moved, from.path, path, false});
      } else if (is_folder) {
        folder_appeared(path);
      } else {
        deliver({FileWatchKind::created, path, "", false});
      }
    }
  }

  void run() {
    // Aligned so that events can be read in place; read only ever returns whole events.
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      // Times out only while a half-rename is pending; otherwise it waits until an event or the
      // wake arrives.
      int ready = ::poll(fds, 2, pending_move_ ? MOVE_PAIRING_MS : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        file_watch_log()->error("Workspace watch stopped: poll failed: {}", std::strerror(errno));
        break;
      }
      // Checked before the inotify descriptor, so a stop wins even when events are queued.
      if (fds[1].revents) break;
      if (ready == 0) {
        settle_pending_move();
        continue;
      }
      bool failed = false;
      // Reads until EAGAIN, draining every queued event before the next poll.
      for (;;) {
        ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) {
            file_watch_log()->error("Workspace watch stopped: reading notifications failed: {}",
                            std::strerror(errno));
            failed = true;
          }
          break;
        }
        for (ssize_t pos = 0; pos < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer + pos);
          handle(*ev);
          // Each record is the fixed header followed by ev->len bytes of padded name.
          pos += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      if (failed) break;
    }
    alive_ = false;
  }

  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;  // paths_, roots_, limit_warned_
  // Watch descriptor to the folder's current path; renames rewrite the value in place.
  std::unordered_map<int, std::string> paths_;
  std::vector<std::string> roots_;
  // Roots whose watch-limit warning has already been logged.
  std::set<std::string> limit_warned_;
  // Only the notification thread touches these.
  std::optional<PendingMove> pending_move_;
  FileWatchCallback callback_;
  std::atomic<bool> alive_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<FileWatch> make_file_watch() {
  return std::make_unique<InotifyWatch>();
}

}  // namespace mnemix

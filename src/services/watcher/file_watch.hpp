#pragma once
// Change notifications for folder trees: every folder below a root is watched, folders that appear later
// included. Notifications reach one callback, on one thread of the watch.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace mnemix {

enum class FileWatchKind { created, modified, deleted, moved };

struct FileWatchNotification {
  FileWatchKind kind = FileWatchKind::modified;
  std::string path;         // where it happened (the source of a move)
  std::string destination;  // the destination of a move, else empty
  bool is_folder = false;
};

// Runs on the watch's thread. What it throws is caught there, logged with the path, and the next
// notification is handled.
using FileWatchCallback = std::function<void(const FileWatchNotification&)>;

class FileWatch {
 public:
  virtual ~FileWatch() = default;
  // Watches `root` and every folder below it. Throws std::system_error when `root` itself cannot be watched;
  // folders below it that cannot be entered are skipped with a warning. Call before start().
  virtual void add_recursive(const std::string& root) = 0;
  // Starts the thread that delivers notifications to `callback`.
  virtual void start(FileWatchCallback callback) = 0;
  // Ends the thread and drops every watch; returns when the thread has ended.
  virtual void stop() = 0;
  // True while the thread runs (false before start, after stop, or when it ended by itself).
  virtual bool is_alive() const = 0;
};

// The Linux form, on inotify. A file counts as created or modified when its writer closes it, so a file is
// never read half-written; a paired rename is one move, an unpaired one a deletion or a creation. Links to
// folders are neither followed nor watched. Folders that appear later are watched and their files reported
// as created; a renamed folder stays watched under its new name and its files are reported as moved. When the
// kernel's queue overflows, every file below the roots is reported as modified.
std::unique_ptr<FileWatch> make_file_watch();

}  // namespace mnemix

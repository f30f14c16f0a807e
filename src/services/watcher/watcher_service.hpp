#pragma once
// Watches workspace folders for the agent files of SUPPORTED_MEMORY_FILENAMES and publishes the new lines of
// each as an ingest event on "mnemix.ingest.filewatcher". The start-up scan records what the files hold;
// later changes go through the WorkspaceMemoryWatcher's rules. Publishing runs on the thread that handles the
// change (the notification thread, or the caller of start); the scan, the notifications and the flush at stop
// never overlap.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/types.hpp"
#include "services/watcher/file_watch.hpp"
#include "services/watcher/memory_watcher.hpp"

namespace mnemix {

// Watched files larger than this are skipped with a warning.
inline constexpr size_t MAX_WATCHED_FILE_BYTES = 1024 * 1024;

using NowMsFn = std::function<int64_t()>;

struct WorkspaceWatcherOptions {
  std::vector<std::string> watched_paths;  // folders; brought into path form, not made absolute
  PublishFn publish;                       // required
  int64_t debounce_window_ms = 500;
  std::string source = "filewatcher";  // the events' `source`
  std::string project = "default";     // the events' metadata "project"
  NowIsoFn now_iso;                    // null: the UTC time with microseconds and "Z"
  NowMsFn now_ms;                      // null: the wall clock in milliseconds since the epoch
};

class WorkspaceWatcherService {
 public:
  // Makes the watcher; touches no file. Throws std::invalid_argument when `publish` is empty.
  explicit WorkspaceWatcherService(WorkspaceWatcherOptions options);
  // Stops (flushing held texts).
  ~WorkspaceWatcherService();
  WorkspaceWatcherService(const WorkspaceWatcherService&) = delete;
  WorkspaceWatcherService& operator=(const WorkspaceWatcherService&) = delete;

  // True while a started watch has not been stopped and its notification thread is alive.
  bool is_running() const;
  // Creates missing folders, watches each (a folder that cannot be created or watched is skipped with the
  // warning "Skipping workspace watch path <path>: <error>"), then runs the start-up scan. Nothing when there
  // is no folder, no usable folder, or the watch runs already. After it, watched_paths() holds the folders
  // actually watched, in the given order.
  void start();
  // Ends the notification thread, then publishes every held text. Nothing when not running. The watcher's
  // states stay, so a later start publishes what was added meanwhile.
  void stop();
  // Offers the current text of every supported file below the watched folders to the watcher. A file that
  // cannot be used is skipped with a warning; the scan goes on.
  void scan_initial_state();
  // A file was created, written or moved to `path`.
  void handle_fs_event(std::string_view path);
  // A file was deleted at `path`, or moved away.
  void handle_deleted(std::string_view path);

  std::vector<std::string> watched_paths() const;
  const std::string& source() const { return source_; }
  const std::string& project() const { return project_; }
  // The per-path state of the watcher, for inspection.
  std::optional<WatchState> watch_state(const std::string& path) const;

 private:
  // Needs mu_.
  void handle_file_change(const std::string& path, int64_t event_time_ms);
  void publish_diff(const std::string& path, const std::string& content);
  // The real path of the watched folder that holds `path`, or empty when none does.
  std::filesystem::path watched_folder_of(const std::string& path) const;

  PublishFn publish_;
  std::string source_;
  std::string project_;
  NowIsoFn now_iso_;
  NowMsFn now_ms_;

  mutable std::mutex mu_;  // held for every call into the watcher, its publish included
  WorkspaceMemoryWatcher watcher_;
  std::vector<std::string> watched_paths_;
  std::vector<std::filesystem::path> real_folders_;  // resolved watched_paths_, same order
  std::unique_ptr<FileWatch> observer_;
};

namespace watcher::detail {

// Separators collapsed, "." components and a trailing "/" dropped; ".." kept; "" becomes ".".
std::string path_form(std::string_view path);
// Words (split at Unicode white space) times 1.3, rounded up, at least 1.
int64_t estimate_token_count(std::string_view text);
// The wall clock in whole milliseconds since the epoch.
int64_t now_ms();

}  // namespace watcher::detail
}  // namespace mnemix

#pragma once
// Which text of a new version of a watched agent file is news, and when to hand it on. Pure per-path logic:
// given a path, the whole current text and the time of the change, it keeps one WatchState per path and calls
// `publish` with the path and the new text. The first version of a path is only its baseline; later versions
// publish the lines that are new against the last version seen; a change that follows the previous change of
// the path within the debounce window is held and published with the next change outside it.
// Not thread-safe: calls must not overlap (the watcher service serialises them).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mnemix {

// Watched file names, matched exactly (memory.md or Claude.md are not watched).
inline constexpr std::array<std::string_view, 6> SUPPORTED_MEMORY_FILENAMES{
    "MEMORY.md", "CLAUDE.md", "AGENTS.md", "GEMINI.md", "AIDER.md", "OPENCLAW.md"};

struct WatchState {
  std::string last_content;                   // the whole text of the last version seen
  std::optional<int64_t> last_event_time_ms;  // time of the last change handled, none after a deletion
  std::optional<std::string> pending_diff;    // new text held inside the debounce window
  bool has_baseline = false;
  bool operator==(const WatchState&) const = default;
};

// Called with the path and the text to publish; what it throws reaches the caller of the watcher.
using WatcherPublishFn = std::function<void(const std::string& path, const std::string& content)>;

struct WorkspaceMemoryWatcherOptions {
  WatcherPublishFn publish;  // required
  int64_t debounce_window_ms = 500;
};

class WorkspaceMemoryWatcher {
 public:
  // Throws std::invalid_argument when `publish` is empty.
  explicit WorkspaceMemoryWatcher(WorkspaceMemoryWatcherOptions options);

  // True when the last "/"-separated component of `path` is a supported file name.
  bool should_watch_path(std::string_view path) const;
  // Handles one version of the file at `path`; publishes at most once, after the state has been updated.
  void handle_content_change(const std::string& path, const std::string& content, int64_t event_time_ms);
  // Forgets the time and discards a held text of `path`; the last text and the baseline stay.
  void handle_deleted(const std::string& path);
  // Publishes every held text as a change with nothing new at `event_time_ms` would (for a stop). Tries every
  // path; when publishes failed, rethrows the first failure afterwards.
  void flush_pending(int64_t event_time_ms);

  // The state of `path`, if it was ever seen (paths are keys exactly as passed).
  std::optional<WatchState> state(const std::string& path) const;
  int64_t debounce_window_ms() const { return debounce_window_ms_; }

 private:
  WatcherPublishFn publish_;
  int64_t debounce_window_ms_;
  std::unordered_map<std::string, WatchState> state_;
};

namespace watcher::detail {

// The lines of `current` that are new against `previous`, joined by "\n": the lines after an unchanged
// prefix when `current` only appends, else every line of `current` that `previous` does not hold.
std::string extract_new_content(std::string_view previous, std::string_view current);

}  // namespace watcher::detail
}  // namespace mnemix

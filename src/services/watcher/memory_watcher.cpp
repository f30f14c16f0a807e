/*
 * Turns successive versions of a file into published new text. extract_new_content finds the lines
 * of a version that are new against the last one. handle_content_change keeps one WatchState per
 * path in state_, holding text inside the debounce window and publishing once the window has
 * passed. flush_pending empties every held text. Each method updates the state before it calls
 * publish_.
 */
#include "services/watcher/memory_watcher.hpp"

#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "common/text.hpp"

namespace mnemix {

namespace watcher::detail {
namespace {

// Joins lines[from..] with "\n"; an empty range gives "".
std::string join_lines(const std::vector<std::string_view>& lines, size_t from) {
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string extract_new_content(std::string_view previous, std::string_view current) {
  const std::vector<std::string_view> before = split_lines(previous);
  const std::vector<std::string_view> after = split_lines(current);
  // Append case: with before ["a","b"] and after ["a","b","c"], the prefix matches, so the result
  // is "c".
  bool appended = after.size() >= before.size();
  for (size_t i = 0; appended && i < before.size(); ++i) appended = before[i] == after[i];
  if (appended) return join_lines(after, before.size());

  // Otherwise a set lookup is used. Any line found anywhere in previous is dropped, even if it was
  // moved, and the order of current is kept: previous "a\nb" and current "b\nx\na" give "x".
  const std::unordered_set<std::string_view> known(before.begin(), before.end());
  std::vector<std::string_view> fresh;
  for (std::string_view line : after)
    if (!known.contains(line)) fresh.push_back(line);
  return join_lines(fresh, 0);
}

}  // namespace watcher::detail

namespace {

// A held text and the new lines of a later change of the same burst, both kept.
std::string combine(const std::optional<std::string>& held, const std::string& diff) {
  // The held text comes first and the newer lines follow after a newline.
  if (!held) return diff;
  return *held + "\n" + diff;
}

}  // namespace

WorkspaceMemoryWatcher::WorkspaceMemoryWatcher(WorkspaceMemoryWatcherOptions options)
    : publish_(std::move(options.publish)), debounce_window_ms_(options.debounce_window_ms) {
  if (!publish_) throw std::invalid_argument("WorkspaceMemoryWatcher: publish is required");
}

bool WorkspaceMemoryWatcher::should_watch_path(std::string_view path) const {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (std::string_view supported : SUPPORTED_MEMORY_FILENAMES)
    if (name == supported) return true;
  return false;
}

void WorkspaceMemoryWatcher::handle_content_change(const std::string& path, const std::string& content,
                                                   int64_t event_time_ms) {
  // operator[] creates an empty state the first time a path is seen.
  WatchState& state = state_[path];
  if (!state.has_baseline) {
    state.last_content = content;
    state.last_event_time_ms = event_time_ms;
    state.has_baseline = true;
    return;
  }

  std::string diff = watcher::detail::extract_new_content(state.last_content, content);
  if (content != state.last_content) state.last_content = content;

  // A whitespace-only diff still goes on when text is held, so the held text can be published.
  if (strip_whitespace(diff).empty() && !state.pending_diff) {
    state.last_event_time_ms = event_time_ms;
    return;
  }

  // Each change restarts the window. With a 500 ms window and a baseline at 0, changes at 300 and
  // 700 are held, and a change at 1300 publishes all three texts. After a deletion there is no
  // time, so the next change publishes at once.
  if (state.last_event_time_ms && event_time_ms - *state.last_event_time_ms < debounce_window_ms_) {
    state.pending_diff = std::string(strip_whitespace(combine(state.pending_diff, diff)));
    state.last_event_time_ms = event_time_ms;
    return;
  }

  std::string text(strip_whitespace(combine(state.pending_diff, diff)));
  // The held text is cleared before publish_ runs, so if publish_ throws, the text is not held
  // again.
  state.pending_diff.reset();
  state.last_event_time_ms = event_time_ms;
  if (!text.empty()) publish_(path, text);
}

void WorkspaceMemoryWatcher::handle_deleted(const std::string& path) {
  auto it = state_.find(path);
  if (it == state_.end()) return;
  // The baseline and last text are kept, so a recreated file is compared against its old text.
  it->second.last_event_time_ms.reset();
  it->second.pending_diff.reset();
}

void WorkspaceMemoryWatcher::flush_pending(int64_t event_time_ms) {
  std::exception_ptr first_failure;
  for (auto& [path, state] : state_) {
    if (!state.pending_diff) continue;
    std::string text(strip_whitespace(*state.pending_diff));
    state.pending_diff.reset();
    state.last_event_time_ms = event_time_ms;
    if (text.empty()) continue;
    try {
      publish_(path, text);
    } catch (...) {
      // Every path is still attempted; only the first failure is kept and rethrown.
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

std::optional<WatchState> WorkspaceMemoryWatcher::state(const std::string& path) const {
  auto it = state_.find(path);
  if (it == state_.end()) return std::nullopt;
  return it->second;
}

}  // namespace mnemix

/*
 * Connects a FileWatch to a WorkspaceMemoryWatcher. start makes sure each watched folder exists,
 * registers it, starts the notification thread and then scans the files already present to set
 * their baselines. Each notification is put in path form, filtered by file name, read with a size
 * cap inside the canonical watched folder, checked for UTF-8 and passed to watcher_. The publish
 * callback of watcher_ redacts the new text, hashes it and sends it on as an ingest event. mu_
 * serialises every call into watcher_ and guards observer_, watched_paths_ and real_folders_.
 */
#include "services/watcher/watcher_service.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/isotime.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "contracts/bus.hpp"
#include "redact/redact.hpp"

namespace mnemix {
namespace fs = std::filesystem;

namespace watcher::detail {

// Drops empty and "." components and keeps "..": "/w//a/./M.md" gives "/w/a/M.md", "" or "./" give
// ".", and "///" gives "/".
std::string path_form(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string out;
  size_t pos = 0;
  // The <= also handles the part after the last slash; pos then becomes size+1 and the loop ends.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty() || absolute) out += '/';
      out += part;
    }
    pos = end + 1;
  }
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

int64_t estimate_token_count(std::string_view text) {
  return estimate_tokens(text);
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace watcher::detail

namespace {

const std::shared_ptr<spdlog::logger>& watcher_log() {
  static auto log = module_logger("watcher");
  return log;
}

// True when the path-form `path` lies in the path-form `folder`.
bool lies_in(const std::string& path, const std::string& folder) {
  // For "." the test accepts any relative path that does not climb out: "a/b" lies in "." and
  // "../x" does not.
  if (folder == ".") return !path.starts_with('/') && path != ".." && !path.starts_with("../");
  if (folder == "/") return path.starts_with('/') && path != "/";
  // Requires a '/' right after the prefix, so "/w/ab" does not lie in "/w/a".
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::string file_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Clocks default to the system clock when none are given. watcher_ publishes through publish_diff,
// so each published text becomes an event.
WorkspaceWatcherService::WorkspaceWatcherService(WorkspaceWatcherOptions options)
    : publish_(std::move(options.publish)),
      source_(std::move(options.source)),
      project_(std::move(options.project)),
      now_iso_(options.now_iso ? std::move(options.now_iso) : NowIsoFn([] { return now_iso(IsoSuffix::Z); })),
      now_ms_(options.now_ms ? std::move(options.now_ms) : NowMsFn(watcher::detail::now_ms)),
      watcher_({.publish = [this](const std::string& path,
                                  const std::string& content) { publish_diff(path, content); },
                .debounce_window_ms = options.debounce_window_ms}) {
  if (!publish_) throw std::invalid_argument("WorkspaceWatcherService: publish is required");
  for (const auto& entry : options.watched_paths) watched_paths_.push_back(watcher::detail::path_form(entry));
}

WorkspaceWatcherService::~WorkspaceWatcherService() {
  stop();
}

bool WorkspaceWatcherService::is_running() const {
  std::lock_guard lock(mu_);
  return observer_ && observer_->is_alive();
}

void WorkspaceWatcherService::start() {
  {
    std::lock_guard lock(mu_);
    // With no paths configured, or when already started, start does nothing.
    if (watched_paths_.empty() || observer_) return;
    auto watch = make_file_watch();
    std::vector<std::string> active;
    std::vector<fs::path> real;
    for (const std::string& entry : watched_paths_) {
      std::error_code ec;
      // A missing folder is created. An entry that is still not a folder afterwards is rejected as
      // not_a_directory.
      if (!fs::is_directory(entry, ec)) {
        ec.clear();
        fs::create_directories(entry, ec);
        if (!ec && !fs::is_directory(entry, ec)) ec = std::make_error_code(std::errc::not_a_directory);
      }
      fs::path resolved;
      // The canonical form is later the confinement folder for reads.
      if (!ec) resolved = fs::canonical(entry, ec);
      if (!ec) {
        try {
          // The path-form entry is registered, so notification paths begin with it and match
          // watched_paths_ in lies_in.
          watch->add_recursive(entry);
        } catch (const std::system_error& e) {
          ec = e.code();
        }
      }
      if (ec) {
        watcher_log()->warn("Skipping workspace watch path {}: {}", entry, ec.message());
        continue;
      }
      active.push_back(entry);
      real.push_back(std::move(resolved));
    }
    // When no folder could be watched, no thread starts and observer_ stays empty, so a later
    // start tries again.
    if (active.empty()) return;
    watch->start([this](const FileWatchNotification& n) {
      // Folder notifications are ignored; deleting a folder does not reset the state of the files
      // it held.
      if (n.is_folder) return;
      switch (n.kind) {
        case FileWatchKind::created:
        case FileWatchKind::modified:
          handle_fs_event(n.path);
          break;
        case FileWatchKind::deleted:
          handle_deleted(n.path);
          break;
        case FileWatchKind::moved:
          // A move counts as a deletion at the source and a change at the destination; a first
          // sighting at the destination only sets its baseline.
          handle_deleted(n.path);
          handle_fs_event(n.destination);
          break;
      }
    });
    observer_ = std::move(watch);
    // Only the folders that were actually watched remain, index-aligned with real_folders_.
    watched_paths_ = std::move(active);
    real_folders_ = std::move(real);
  }
  // Runs after the lock is released; the notification thread may already be delivering, and both
  // sides lock mu_ per file.
  scan_initial_state();
}

void WorkspaceWatcherService::stop() {
  std::unique_ptr<FileWatch> watch;
  {
    std::lock_guard lock(mu_);
    if (!observer_) return;
    watch = std::move(observer_);
  }
  // Outside the lock: the notification thread may be waiting for it.
  watch->stop();
  // Destroyed before the flush, so no notification can arrive during it.
  watch.reset();
  std::lock_guard lock(mu_);
  try {
    watcher_.flush_pending(now_ms_());
  } catch (const std::exception& e) {
    watcher_log()->warn("Publishing held workspace changes at stop failed: {}", e.what());
  }
}

void WorkspaceWatcherService::scan_initial_state() {
  // Every file in the scan gets the same time.
  const int64_t scan_time = now_ms_();
  for (const std::string& folder : watched_paths()) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) continue;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec)) continue;
      std::string path = watcher::detail::path_form(it->path().native());
      if (!watcher_.should_watch_path(path)) continue;
      // The lock is taken per file, so notifications can interleave with the scan.
      std::lock_guard lock(mu_);
      try {
        // First sightings only set baselines, so text already present at start is never published.
        handle_file_change(path, scan_time);
      } catch (const std::exception& e) {
        watcher_log()->warn("Skipping workspace file {} during the start-up scan: {}", path, e.what());
      }
    }
    if (ec) watcher_log()->warn("Start-up scan of {} ended early: {}", folder, ec.message());
  }
}

void WorkspaceWatcherService::handle_fs_event(std::string_view raw_path) {
  std::string path = watcher::detail::path_form(raw_path);
  // Names are filtered before locking, so unrelated files never contend for mu_.
  if (!watcher_.should_watch_path(path)) return;
  std::lock_guard lock(mu_);
  handle_file_change(path, now_ms_());
}

void WorkspaceWatcherService::handle_deleted(std::string_view raw_path) {
  std::string path = watcher::detail::path_form(raw_path);
  std::lock_guard lock(mu_);
  // Not filtered by name: watcher_ ignores paths it has never seen.
  watcher_.handle_deleted(path);
}

std::vector<std::string> WorkspaceWatcherService::watched_paths() const {
  std::lock_guard lock(mu_);
  return watched_paths_;
}

std::optional<WatchState> WorkspaceWatcherService::watch_state(const std::string& path) const {
  std::lock_guard lock(mu_);
  return watcher_.state(path);
}

fs::path WorkspaceWatcherService::watched_folder_of(const std::string& path) const {
  // Callers hold mu_. The first matching folder wins; an empty path means the file lies in none of
  // them.
  for (size_t i = 0; i < real_folders_.size(); ++i)
    if (lies_in(path, watched_paths_[i])) return real_folders_[i];
  return {};
}

void WorkspaceWatcherService::handle_file_change(const std::string& path, int64_t event_time_ms) {
  const fs::path folder = watched_folder_of(path);
  if (folder.empty()) {
    watcher_log()->warn("Skipping workspace file {}: not below a watched folder", path);
    return;
  }
  FileRead read = read_regular_file(path, MAX_WATCHED_FILE_BYTES, &folder);
  // A file gone between notification and read is skipped silently.
  if (read.status == FileReadStatus::missing) return;
  if (read.status != FileReadStatus::ok) {
    watcher_log()->warn("Skipping workspace file {}: {}", path, describe(read));
    return;
  }
  if (!is_valid_utf8(read.content)) {
    watcher_log()->warn("Skipping workspace file {}: not valid UTF-8", path);
    return;
  }
  // The text passes through normalize_newlines before diffing, so comparisons use a single newline
  // form.
  watcher_.handle_content_change(path, normalize_newlines(read.content), event_time_ms);
}

void WorkspaceWatcherService::publish_diff(const std::string& path, const std::string& content) {
  // Redaction comes first, so the content, hash and token count all describe the redacted text.
  RedactionResult redacted = redact_sensitive_content(content);
  MnemixEventModel event;
  event.id = uuid4();
  event.source = source_;
  event.event_type = "ingest";
  event.content = std::move(redacted.text);
  event.content_hash = sha256_hex(event.content);
  event.token_count = watcher::detail::estimate_token_count(event.content);
  event.timestamp = now_iso_();
  event.metadata = Json::object();
  event.metadata["project"] = project_;
  event.metadata["source_session"] = "workspace-watcher";
  event.metadata["watched_path"] = path;
  event.metadata["filename"] = file_name(path);
  event.metadata["ingest_source"] = "workspace_file";
  // Runs inside a watcher_ call, so mu_ is held while publish_ runs.
  publish_(SUBJECT_INGEST_FILEWATCHER, event);
}

}  // namespace mnemix

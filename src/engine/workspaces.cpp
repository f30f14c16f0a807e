/*
 * Turns a colon-separated list of folders into watcher services, each publishing through the given
 * function under the project its path resolves to, and holds the importers that the import route
 * picks from. start launches a thread that creates the watchers one by one; stop ends that thread
 * before stopping the watchers it made. The watcher list is shared under a mutex, so watchers()
 * can read it while the thread adds to it.
 */
#include "engine/workspaces.hpp"

#include "common/fs.hpp"
#include "common/logging.hpp"
#include "contracts/memory_store.hpp"
#include "redact/redact.hpp"
#include "services/importers/agentdoc/agentdoc.hpp"
#include "services/importers/recollect/recollect.hpp"
#include "services/projnamer/projnamer.hpp"
#include "services/watcher/watcher_service.hpp"

namespace mnemix::engine {
namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& workspaces_log() {
  static auto log = module_logger("engine.workspaces");
  return log;
}

}  // namespace

// Splits on ':', skips empty and relative entries, then drops any entry inside another. For
// "/a:/a/b::rel:/a" the entries are /a, /a/b and /a; /a/b lies under /a and goes, the second /a is
// the later of two equal ones and goes, so only the first /a is left.
std::vector<std::string> parse_watch_paths(const std::string& value) {
  std::vector<std::string> entries;
  size_t pos = 0;
  // The <= lets a trailing ':' or an empty value still yield one last, empty entry; pos passes
  // size() only after the last piece.
  while (pos <= value.size()) {
    size_t end = value.find(':', pos);
    if (end == std::string::npos) end = value.size();
    std::string entry = value.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry.front() != '/') {
      workspaces_log()->warn("Skipping workspace watch path {}: not an absolute path", entry);
      continue;
    }
    entries.push_back(std::move(entry));
  }
  std::vector<fs::path> normal;
  for (const auto& e : entries) normal.push_back(fs::path(e).lexically_normal());
  std::vector<std::string> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    bool nested = false;
    for (size_t j = 0; j < entries.size() && !nested; ++j) {
      if (i == j || !path_is_under(normal[i], normal[j])) continue;
      // Of two equal entries the first stays.
      nested = !path_is_under(normal[j], normal[i]) || j < i;
    }
    if (nested) {
      workspaces_log()->warn("Skipping workspace watch path {}: it lies inside another watched path",
                             entries[i]);
      continue;
    }
    out.push_back(entries[i]);
  }
  return out;
}

Workspaces::Workspaces(std::shared_ptr<MemoryStoreContract> store, PublishFn publish, std::string watch_paths)
    : store_(std::move(store)), publish_(std::move(publish)), watch_paths_(std::move(watch_paths)) {
  // This order is the order in which the import route asks each importer to detect a file.
  importers_.push_back(std::make_unique<RecollectImporter>());
  importers_.push_back(std::make_unique<AgentdocImporter>());
}

Workspaces::~Workspaces() {
  stop();
}

void Workspaces::start() {
  // A second start is ignored while the starter thread is joinable, that is until stop has joined
  // it.
  if (starter_.joinable()) return;
  starter_ = std::jthread([this](std::stop_token stop) { start_watchers(stop); });
}

void Workspaces::start_watchers(std::stop_token stop) {
  for (const std::string& folder : parse_watch_paths(watch_paths_)) {
    if (stop.stop_requested()) return;
    try {
      auto [project_id, project] = project_of_path(folder);
      auto service = std::make_unique<WorkspaceWatcherService>(WorkspaceWatcherOptions{
          .watched_paths = {folder},
          .publish = publish_,
          .project = project_id,
      });
      service->start();
      if (!service->is_running()) continue;  // the service said why
      std::lock_guard lock(mu_);
      // Only running services are kept; the lock covers just the push, so a slow service start
      // does not hold up watchers().
      watchers_.push_back({{folder, project_id, project, true}, std::move(service)});
      workspaces_log()->info("Watching {} for project {}", folder, project);
    } catch (const std::exception& e) {
      workspaces_log()->warn("Cannot watch workspace {}: {}", folder, e.what());
    }
  }
}

void Workspaces::stop() {
  if (starter_.joinable()) {
    // The starter is stopped first so that it cannot add a watcher after the list is taken; a
    // folder under way is finished before the join returns.
    starter_.request_stop();
    starter_.join();
  }
  std::vector<Watcher> stopping;
  {
    std::lock_guard lock(mu_);
    // The services are stopped outside the lock, so a slow stop does not hold up watchers().
    stopping = std::move(watchers_);
    watchers_.clear();
  }
  for (auto& w : stopping) {
    try {
      w.service->stop();
    } catch (const std::exception& e) {
      workspaces_log()->warn("Stopping the watcher of {} failed: {}", w.info.path, e.what());
    }
  }
}

std::vector<Workspaces::WatcherInfo> Workspaces::watchers() const {
  std::lock_guard lock(mu_);
  std::vector<WatcherInfo> out;
  for (const auto& w : watchers_) {
    WatcherInfo info = w.info;
    // Running is asked of the service at each call; the stored flag is only its value when the
    // watcher was added.
    info.running = w.service->is_running();
    out.push_back(std::move(info));
  }
  return out;
}

std::pair<std::string, std::string> Workspaces::project_of_path(const std::string& path) {
  CanonicalProjectName canonical = canonical_project_name(path);
  std::optional<std::string> name;
  // An ephemeral name is not passed on, so resolve_project_id gets no name; any other name is
  // redacted before it reaches the store.
  if (canonical.kind != PROJECT_KIND_EPHEMERAL) name = redacted_project_name(canonical.name);
  ProjectResolution resolved = store_->resolve_project_id(name);
  return {resolved.id, resolved.name};
}

}  // namespace mnemix::engine

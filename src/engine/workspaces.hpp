#pragma once
// The engine's workspace sources: one watcher per folder of MNEMIX_WATCH_PATHS, each filing what it publishes
// under the folder's project, and the importers that POST /api/v1/imports offers files to.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contracts/importer.hpp"
#include "contracts/types.hpp"

namespace mnemix {
class MemoryStoreContract;
class WorkspaceWatcherService;
}  // namespace mnemix

namespace mnemix::engine {

// The folders of a MNEMIX_WATCH_PATHS value, in order. Relative entries and entries inside another entry
// (a repeated one included) are skipped with a warning; empty entries are ignored.
std::vector<std::string> parse_watch_paths(const std::string& value);

class Workspaces {
 public:
  Workspaces(std::shared_ptr<MemoryStoreContract> store, PublishFn publish, std::string watch_paths);
  ~Workspaces();
  Workspaces(const Workspaces&) = delete;
  Workspaces& operator=(const Workspaces&) = delete;

  // Builds and starts the watchers on a thread of their own, so a long scan does not hold up serving. A
  // folder whose watcher fails is logged and skipped.
  void start();
  // Waits for the start-up thread, then stops every watcher, which publishes the texts they hold.
  void stop();

  struct WatcherInfo {
    std::string path;
    std::string project_id;
    std::string project;  // the project's name
    bool running = false;
  };
  // The watchers started so far, in the order of the setting.
  std::vector<WatcherInfo> watchers() const;

  // The project id for what lies at `path` when no project is named: its canonical name's project, or the
  // default project when that name is ephemeral. Returns the id and the name.
  std::pair<std::string, std::string> project_of_path(const std::string& path);

  // The importers, asked in this order.
  const std::vector<std::unique_ptr<Importer>>& importers() const { return importers_; }

 private:
  struct Watcher {
    WatcherInfo info;
    std::unique_ptr<WorkspaceWatcherService> service;
  };
  void start_watchers(std::stop_token stop);

  std::shared_ptr<MemoryStoreContract> store_;
  PublishFn publish_;
  std::string watch_paths_;
  std::vector<std::unique_ptr<Importer>> importers_;
  mutable std::mutex mu_;
  std::vector<Watcher> watchers_;
  std::jthread starter_;
};

}  // namespace mnemix::engine

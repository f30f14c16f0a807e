#pragma once
// The update commands of the web UI: update_get_channel and update_set_channel on the main thread,
// update_check and update_install on the router's workers.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/core/commands.hpp"
#include "desktop/core/platform.hpp"
#include "desktop/core/updater.hpp"

namespace mnemix::desktop {

inline constexpr const char* kRestartingMessage = "Installing the update. The app will close and open again.";

// Starts a verified installer so that it outlives this program, runs it silently and then starts `program`
// again, whatever the installer returned.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  // Returns at once: nullopt when the installer was started, else the error text.
  virtual std::optional<std::string> start(const fs::path& installer, const fs::path& program) = 0;
};

class Updater {
 public:
  struct Options {
    UpdaterConfig config;
    std::string current_version;
    // The sink of update-progress; null while nothing listens. Called on the main thread.
    std::function<EventSink*()> events;
    std::chrono::milliseconds exit_delay = std::chrono::milliseconds(800);
  };
  Updater(Platform& platform, InstallerLauncher& launcher, Options options)
      : p_(platform), launcher_(launcher), o_(std::move(options)) {}

  std::string get_channel();
  std::string set_channel(const std::string& channel);
  // The check result; records a higher sequence in update.json.
  Json check(const std::optional<std::string>& channel);
  // Downloads, verifies and starts the installer, then asks the program to exit after the delay.
  Json install(const std::optional<std::string>& channel);

  const UpdaterConfig& config() const { return o_.config; }

 private:
  Json install_once(const std::optional<std::string>& channel);
  void emit_progress(const DownloadProgress& progress);
  void schedule_exit();

  Platform& p_;
  InstallerLauncher& launcher_;
  Options o_;
  std::atomic<bool> installing_{false};
};

// Adds update_get_channel, update_set_channel, update_check and update_install.
void register_update_commands(CommandRouter& router, std::shared_ptr<Updater> updater);

}  // namespace mnemix::desktop

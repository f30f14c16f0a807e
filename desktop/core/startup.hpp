#pragma once
// The desktop's spine: start-up (tokens, compose file, runtime mode, the start-up check), the setup step that
// starts the sidecars, and the exit handler.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/commands.hpp"
#include "desktop/core/platform.hpp"
#include "desktop/core/sidecars.hpp"
#include "desktop/core/state.hpp"

namespace mnemix::desktop {

inline constexpr const char* kAppIdentifier = "com.quorvane.mnemix";
inline constexpr const char* kProductName = "Mnemix";

// A start-up failure that ends the program.
class FatalStartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 32 random bytes as 64 lowercase hexadecimal characters; throws FatalStartupError when the source fails.
std::string generate_launch_token(RandomSource& random);

// The first "docker-compose.yml" from the executable's folder (else ".") up to the root; else the bare name.
std::string find_compose_file(const std::optional<std::string>& env_value,
                              const std::optional<fs::path>& exe);

// The runtime mode and what decided it.
struct RuntimeModeChoice {
  std::string mode;    // "docker" or "embedded"
  std::string source;  // "MNEMIX_MODE", "runtime-mode file" or "default"
};
// The variable when it names a mode, else the file's content, else "embedded".
RuntimeModeChoice choose_runtime_mode(const std::optional<std::string>& env_mode,
                                      const std::optional<std::string>& file_content);
// The mode alone.
std::string decide_runtime_mode(const std::optional<std::string>& env_mode,
                                const std::optional<std::string>& file_content);

// The host and port that the Loomwright check probes; nullopt when the variable is unset, not UTF-8 or empty.
std::optional<std::string> loomwright_address(const std::optional<std::string>& base_url);
// One connection attempt to the first address of "host:port"; false on any failure or after the timeout.
bool tcp_probe(const std::string& address, std::chrono::milliseconds timeout);
// The failure message of the Loomwright check, nullopt when Loomwright answered.
std::optional<std::string> loomwright_check(const std::optional<std::string>& base_url);
// The failure message of the Docker check, nullopt when the command and the daemon answered.
std::optional<std::string> docker_check(ProcessLauncher& launcher);

inline constexpr const char* kDockerDownloadPage = "https://docs.docker.com/get-docker/";

// Hooks of the window layer, called by the setup step; none of them is needed.
struct WindowHooks {
  // Runs first in the setup step (autostart default, tray, show fallback, main window).
  std::function<void(bool minimized)> on_setup;
};

class DesktopApp {
 public:
  // Start-up steps 1 to 4, then the process-wide state. Throws FatalStartupError.
  explicit DesktopApp(Platform& platform);
  ~DesktopApp();

  // The setup step: window hooks, runtime-mode reset, then the sidecars in embedded mode, which are watched
  // from then on: when one ends, a line on standard error and the event "sidecar-state" say why. A start
  // that publishes the endpoint descriptor says on standard error where the engine and the MCP server
  // listen and where their tokens are.
  void setup(const std::vector<std::string>& args, const WindowHooks& hooks = {});
  // The exit handler: removes this process's descriptor, stops watching, checkpoints and stops the children.
  // Harmless twice.
  void on_exit_requested();

  const std::string& runtime_mode() const { return launch_.mode; }
  bool embedded() const { return launch_.mode == "embedded"; }
  const MnemixSecurityTokens& tokens() const { return tokens_; }
  AppState& app_state() { return app_state_; }
  SidecarHandles& sidecars() { return sidecars_; }
  const SidecarMonitor& sidecar_monitor() const { return monitor_; }
  CommandRouter& router() { return *router_; }
  Platform& platform() { return p_; }
  // Set by the host before setup: how the MCP server is asked whether it answers (unset: it is not asked).
  void set_mcp_probe(McpProbe probe) { monitor_.set_mcp_probe(std::move(probe)); }
  // Set by the host before setup; null while nothing listens.
  void set_event_sink(EventSink* sink) { events_ = sink; }
  EventSink* events() const { return events_; }

 private:
  Platform& p_;
  MnemixSecurityTokens tokens_;
  AppState app_state_;
  SidecarHandles sidecars_;
  // Watches the children that sidecars_ owns, so it goes first.
  SidecarMonitor monitor_;
  LaunchFacts launch_;
  std::unique_ptr<CommandRouter> router_;
  EventSink* events_ = nullptr;
};

// The runtime-mode file, nullopt when the settings folder cannot be determined.
std::optional<fs::path> runtime_mode_file(const KnownFolders& folders);
// The mode a start run now would take, and what chooses it: MNEMIX_MODE, else the runtime-mode file.
RuntimeModeChoice read_runtime_mode(const Environment& env, const KnownFolders& folders);

// Adds the commands of the desktop's command table to the router, and sidecar_state (the children's state as
// SidecarMonitor::state gives it).
void register_commands(DesktopApp& app, CommandRouter& router);

}  // namespace mnemix::desktop

/*
 * Builds the Linux services, the Platform over them and the DesktopApp, then connects events and
 * commands in a separate wire step. start turns a FatalStartupError from the constructor into one
 * line on standard error and a null result.
 */
#include "desktop/platform/linux/linux_desktop.hpp"

#include <string>

#include "desktop/core/desktop_commands.hpp"
#include "desktop/core/mcp_probe.hpp"

namespace mnemix::desktop {

std::unique_ptr<LinuxDesktop> LinuxDesktop::start(MessageDialog& dialog, MainLoop& loop) {
  try {
    return std::make_unique<LinuxDesktop>(dialog, loop);
  } catch (const FatalStartupError& e) {
    StderrOutput().line(std::string("[mnemix] ") + e.what());
    return nullptr;
  }
}

LinuxDesktop::LinuxDesktop(MessageDialog& dialog, MainLoop& loop)
    : platform{folders, env, self, launcher, files, dialog, clock, random, loop, errors},
      host_secret(folders, files, [this](const std::string& line) { errors.line("[mnemix] " + line); }),
      app(std::make_unique<DesktopApp>(platform)) {
  // The probe reads the MCP token from the app at each call, so it sees the app's current tokens
  // rather than those at construction.
  app->set_mcp_probe([this](const std::string& url, std::stop_token stop) {
    return probe_mcp_server(url, app->tokens().mcp_token, stop);
  });
}

void LinuxDesktop::wire(MainWindow& window, EventSink& events, const UpdaterConfig& updates) {
  window.set_event_sink(&events);
  app->set_event_sink(&events);
  register_desktop_commands(*app, platform, window, docker, host_secret, random, installer_launcher, updates,
                            events);
}

}  // namespace mnemix::desktop

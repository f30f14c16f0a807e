#pragma once
// The desktop on Linux as both of its programs wire it, the window program and the headless one: the
// platform's services, the app and its commands. What differs between them (the message box, the main loop,
// the window host and where events go) is handed in.
#include <memory>

#include "desktop/core/platform.hpp"
#include "desktop/core/startup.hpp"
#include "desktop/core/updater.hpp"
#include "desktop/core/window.hpp"
#include "desktop/platform/linux/desktop_entries.hpp"
#include "desktop/platform/linux/docker_socket.hpp"
#include "desktop/platform/linux/installer_launcher.hpp"
#include "desktop/platform/linux/linux_platform.hpp"
#include "desktop/suite/host_secret_store.hpp"

namespace mnemix::desktop {

class LinuxDesktop {
 public:
  // The platform's services and the app; null, with the reason on standard error, when the app cannot
  // start.
  static std::unique_ptr<LinuxDesktop> start(MessageDialog& dialog, MainLoop& loop);
  LinuxDesktop(MessageDialog& dialog, MainLoop& loop);  // throws FatalStartupError
  LinuxDesktop(const LinuxDesktop&) = delete;
  LinuxDesktop& operator=(const LinuxDesktop&) = delete;

  // Sends the app's and the window's events to `events` and registers every command.
  void wire(MainWindow& window, EventSink& events, const UpdaterConfig& updates);

  LinuxEnvironment env;
  XdgFolders folders{env};
  ProcSelfLocation self;
  PosixLauncher launcher;
  OwnerOnlyFiles files{env.process_id()};
  SystemClock clock;
  SystemRandom random;
  StderrOutput errors;
  Platform platform;
  // Used by commands of the router, so they outlive it.
  UnixSocketDockerConnector docker{env};
  SystemHostSecretStore host_secret;
  DetachedInstallerLauncher installer_launcher;
  XdgAutostartEntry autostart{folders, files};
  std::unique_ptr<DesktopApp> app;
};

}  // namespace mnemix::desktop

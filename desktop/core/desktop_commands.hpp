#pragma once
// The commands both desktop programs (the window program and the headless harness) answer beside the app's
// own, registered in one place so that the two cannot drift apart.
#include "desktop/core/docker.hpp"
#include "desktop/core/hearthkin.hpp"
#include "desktop/core/startup.hpp"
#include "desktop/core/updater_commands.hpp"
#include "desktop/core/window.hpp"

namespace mnemix::desktop {

// The window's, Docker's, Hearthkin's and the updater's commands on the app's router. The updater starts
// installers through `installers` and reports progress to `events`. Everything passed must outlive the
// router.
void register_desktop_commands(DesktopApp& app, Platform& platform, MainWindow& window,
                               DockerConnector& docker, HostSecretStore& host_secret, RandomSource& random,
                               InstallerLauncher& installers, const UpdaterConfig& config, EventSink& events);

}  // namespace mnemix::desktop

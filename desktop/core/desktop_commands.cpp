/*
 * Registers the window, Docker, Hearthkin and updater commands on the app's router in one call, so
 * each program that calls it answers the same set. The updater is built here and kept alive by the
 * shared pointer the update commands hold.
 */
#include "desktop/core/desktop_commands.hpp"

namespace mnemix::desktop {

void register_desktop_commands(DesktopApp& app, Platform& platform, MainWindow& window,
                               DockerConnector& docker, HostSecretStore& host_secret, RandomSource& random,
                               InstallerLauncher& installers, const UpdaterConfig& config,
                               EventSink& events) {
  register_window_commands(app.router(), platform, window, app.tokens().engine_token);
  register_docker_commands(app.router(), docker);
  register_hearthkin_commands(app.router(), host_secret, random);
  // The lambda captures a pointer to `events`, not a copy, and returns that same sink on every
  // call, so the sink must stay alive as long as the updater.
  EventSink* sink = &events;
  register_update_commands(app.router(),
                           std::make_shared<Updater>(platform, installers,
                                                     Updater::Options{.config = config,
                                                                      .current_version = MNEMIX_VERSION,
                                                                      .events = [sink] { return sink; }}));
}

}  // namespace mnemix::desktop

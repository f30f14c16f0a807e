/*
 * Starts the installer detached from this process. chmod makes it 0700, then /bin/sh runs
 * kInstallerScript in a new session (init_child_attributes is given POSIX_SPAWN_SETSID), with
 * standard input read from /dev/null and both output streams written to it. The result is the
 * strerror text of a failed chmod or posix_spawn, or nullopt once the shell has started; the
 * installer's own outcome is never seen here.
 */
#include "desktop/platform/linux/installer_launcher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cstring>

#include "desktop/platform/linux/spawn_attributes.hpp"

extern char** environ;

namespace mnemix::desktop {

std::optional<std::string> DetachedInstallerLauncher::start(const fs::path& installer,
                                                            const fs::path& program) {
  if (::chmod(installer.c_str(), 0700) != 0) return std::string(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  init_child_attributes(attr, POSIX_SPAWN_SETSID);
  std::string shell = "/bin/sh", flag = "-c", script = kInstallerScript, name = "mnemix-update";
  std::string installer_text = installer.string(), program_text = program.string();
  // The word after the script becomes $0, so installer_text is $1 and program_text is $2.
  char* argv[] = {shell.data(),          flag.data(),         script.data(), name.data(),
                  installer_text.data(), program_text.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::string(std::strerror(rc));
  return std::nullopt;
}

}  // namespace mnemix::desktop

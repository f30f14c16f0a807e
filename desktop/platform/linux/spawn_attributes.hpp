#pragma once
// The spawn attributes every child of the desktop program starts with.
#include <signal.h>
#include <spawn.h>

namespace mnemix::desktop {

// Initialises `attr` so that the child starts with no signal blocked and with the default action for the
// signals this program handles or ignores (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD); `flags` adds more,
// such as POSIX_SPAWN_SETPGROUP or POSIX_SPAWN_SETSID.
inline void init_child_attributes(posix_spawnattr_t& attr, short flags) {
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
}

}  // namespace mnemix::desktop

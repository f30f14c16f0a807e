// instance-probe: takes the single-instance guard the way mnemix does. As the primary it prints "primary",
// then one JSON line per later launch, until its standard input closes; as a later launch it forwards its
// arguments and working folder and exits 0 (1 when the primary did not take them).
#include <unistd.h>

#include <mutex>
#include <string>

#include "desktop/platform/linux/instance_guard.hpp"
#include "desktop/platform/linux/linux_platform.hpp"

namespace {
// Plain writes: iostreams on stdin and stdout from two threads can block each other.
void say(const std::string& line) {
  std::string text = line + "\n";
  (void)::write(1, text.data(), text.size());
}
}  // namespace

int main(int argc, char** argv) {
  using namespace mnemix::desktop;
  LinuxEnvironment env;
  InstanceGuard guard = InstanceGuard::acquire(env);
  if (guard.role() == InstanceGuard::Role::kSecondary) {
    std::string error;
    return guard.forward(SecondLaunch{{argv, argv + argc}, std::filesystem::current_path().string()}, &error)
               ? 0
               : 1;
  }
  if (guard.role() == InstanceGuard::Role::kAlone) {
    say("alone: " + guard.problem());
  } else {
    // "primary" comes first: a launch forwarded as soon as the guard serves must not be printed before it.
    say("primary");
    std::mutex mutex;
    guard.serve([&](SecondLaunch launch) {
      std::lock_guard lock(mutex);
      say(encode_launch(launch));
    });
  }
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

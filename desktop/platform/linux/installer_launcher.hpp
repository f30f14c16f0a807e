#pragma once
// The Linux installer launcher: the verified installer is made executable for its owner and run by a shell in
// a session of its own with its standard streams on /dev/null, as
//   /bin/sh -c '"$1" --silent; exec "$2"' mnemix-update <installer> <program>
// so both paths travel as arguments and no text is ever parsed as a command. The shell outlives this program,
// waits for the installer and then becomes the program again, whatever the installer returned.
#include "desktop/core/updater_commands.hpp"

namespace mnemix::desktop {

inline constexpr const char* kInstallerScript = "\"$1\" --silent; exec \"$2\"";

class DetachedInstallerLauncher : public InstallerLauncher {
 public:
  std::optional<std::string> start(const fs::path& installer, const fs::path& program) override;
};

}  // namespace mnemix::desktop

#pragma once
#include <stdexcept>

namespace mnemix::backup {

// An archive, envelope or size limit that refuses an import or export, or an archive line that fails its
// checks: the caller's input is at fault, and nothing was written.
class BackupError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace mnemix::backup

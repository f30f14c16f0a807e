#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace mnemix::backup {

// An archive, envelope or size limit that refuses an import or export, or an archive line that fails its
// checks: the caller's input is at fault, and nothing was written.
class BackupError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An import that met a memory written by someone else while it ran (the same text or id): nothing was
// imported, and importing again skips what is now held.
class BackupConflictError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An import refused because the vectors of an earlier failed import could not be put back yet; the message
// says why, and the failure of that undo is nested inside.
class ImportBlockedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A size limit as error messages give it: "64 MiB", "12 KiB", "100 bytes".
inline std::string limit_text(uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The refusal of an archive whose members, unpacked, come to more than `budget` bytes.
inline BackupError members_over_budget(uint64_t budget) {
  return BackupError("archive members expand beyond " + limit_text(budget) +
                     ", more than this archive may hold");
}

}  // namespace mnemix::backup

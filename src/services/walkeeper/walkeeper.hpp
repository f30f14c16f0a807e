#pragma once
#include <cstdint>

namespace mnemix::walkeeper {
// Upper bound in bytes to which SQLite truncates a write-ahead log when it resets it after a checkpoint.
inline constexpr int64_t JOURNAL_SIZE_LIMIT = 67108864;
}  // namespace mnemix::walkeeper

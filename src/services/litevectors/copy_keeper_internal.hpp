#pragma once
// What the keeper's files share. Private to this folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/logging.hpp"
#include "common/sqlite.hpp"

namespace mnemix::litevectors::copy_keeper_detail {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// After a failure, the keeper looks for room this often.
inline constexpr auto RETRY_EVERY = 2s;

inline auto copy_log() {
  return module_logger("litevectors");
}

// The folder the database lies in.
inline std::filesystem::path data_folder(const std::filesystem::path& db_path) {
  return db_path.parent_path().empty() ? std::filesystem::path(".") : db_path.parent_path();
}

// The stamp of the memory table's last change, as stamp_change() wrote it.
std::optional<std::string> read_stamp(sql::Database& db);

}  // namespace mnemix::litevectors::copy_keeper_detail

#pragma once
// Keeping the engine database's write-ahead log small: checkpoints on request on a connection of their own,
// a periodic checkpoint thread, and the interval read from the environment. The SQLite stores take
// JOURNAL_SIZE_LIMIT from here and nothing else.
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>
#include <thread>

#include "common/env.hpp"
#include "common/json_text.hpp"

namespace mnemix::walkeeper {

// Upper bound in bytes to which SQLite truncates a write-ahead log when it resets it after a checkpoint.
inline constexpr int64_t JOURNAL_SIZE_LIMIT = 67108864;
// Seconds between periodic checkpoints when the environment says nothing usable.
inline constexpr double DEFAULT_INTERVAL_SECONDS = 300.0;
inline constexpr const char* INTERVAL_ENV = "MNEMIX_WAL_CHECKPOINT_SECONDS";

// The outcome of one checkpoint. log_frames and checkpointed_frames are -1 for a database without a
// write-ahead log; wal_bytes is measured after the checkpoint's connection was closed.
struct CheckpointResult {
  bool busy = false;
  int64_t log_frames = 0;
  int64_t checkpointed_frames = 0;
  int64_t wal_bytes = 0;

  // {"busy", "log_frames", "checkpointed_frames", "wal_bytes"} in this order.
  Json as_dict() const;
  bool operator==(const CheckpointResult&) const = default;
};

// Size in bytes of "<db_path>-wal"; 0 when the file system cannot report it (missing file or folder).
int64_t wal_size(const std::filesystem::path& db_path);

// Runs "PRAGMA wal_checkpoint(<mode>)" on a new connection to the plain file name `db_path` (created when
// missing) with a busy timeout of `timeout` seconds, after setting the journal size limit; the connection is
// closed before the log is measured, also when a statement fails. A mode other than PASSIVE, FULL, RESTART or
// TRUNCATE (case-sensitive) throws std::invalid_argument before anything is opened; SQLite failures throw
// sql::SqliteError.
CheckpointResult checkpoint(const std::filesystem::path& db_path, std::string_view mode = "TRUNCATE",
                            double timeout = 5.0);

// The checkpoint as the engine's request paths call it: on the calling thread, with the default timeout.
CheckpointResult checkpoint_async(const std::filesystem::path& db_path, std::string_view mode = "TRUNCATE");

// Seconds between periodic checkpoints from MNEMIX_WAL_CHECKPOINT_SECONDS (of `env` when given): blank or
// unset gives 300.0; a decimal number is returned as it is (zero and negative included); anything else logs a
// warning and gives 300.0.
double checkpoint_interval(const EnvMap* env = nullptr);

// The periodic loop: a TRUNCATE checkpoint at once, then one after every `interval` seconds, until `stop` is
// requested (which also ends a wait at once). A busy result is logged as information, a failure as a warning;
// neither ends the loop.
void run_periodic_checkpoints(std::stop_token stop, const std::filesystem::path& db_path, double interval);

// The loop on a thread of its own; the thread's destructor (or request_stop and join) ends it.
std::jthread start_periodic_checkpoints(std::filesystem::path db_path, double interval);

}  // namespace mnemix::walkeeper

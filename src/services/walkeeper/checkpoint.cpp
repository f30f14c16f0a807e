/*
 * Runs SQLite WAL checkpoints on a database file and reports SQLite's frame counts together with
 * the WAL file's size afterwards. The checkpoint interval comes from the environment. A periodic
 * loop on its own jthread checkpoints once at start and then after every interval, logging busy
 * results and failures, until a stop is requested.
 */
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/literal.hpp"
#include "common/logging.hpp"
#include "common/numbers.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "services/walkeeper/wait.hpp"
#include "services/walkeeper/walkeeper.hpp"

namespace mnemix::walkeeper {
namespace {

auto checkpoint_log() {
  return module_logger("walkeeper");
}

// The mode is pasted into the SQL text, so checkpoint accepts only these exact names.
constexpr std::array<std::string_view, 4> MODES = {"PASSIVE", "FULL", "RESTART", "TRUNCATE"};

// A name SQLite could read as a URI ("file:...") is made relative to the current folder, so the path is
// always taken as a plain file name.
std::string plain_file_name(const std::filesystem::path& db_path) {
  std::string text = db_path.string();
  // rfind at position 0 tests for the prefix: "file:x.db" becomes "./file:x.db".
  if (text.rfind("file:", 0) == 0) return "./" + text;
  return text;
}

}  // namespace

Json CheckpointResult::as_dict() const {
  Json j = Json::object();
  j["busy"] = busy;
  j["log_frames"] = log_frames;
  j["checkpointed_frames"] = checkpointed_frames;
  j["wal_bytes"] = wal_bytes;
  return j;
}

int64_t wal_size(const std::filesystem::path& db_path) {
  std::string wal = db_path.string() + "-wal";
  struct stat st {};
  // A missing WAL file, or any stat failure, reads as 0 bytes.
  if (::stat(wal.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

CheckpointResult checkpoint(const std::filesystem::path& db_path, std::string_view mode, double timeout) {
  bool known = false;
  // The comparison is case-sensitive: "full" is refused.
  for (auto m : MODES) known = known || m == mode;
  if (!known) throw std::invalid_argument("unknown checkpoint mode " + quoted_literal(mode));

  CheckpointResult result;
  {
    sql::Database db(plain_file_name(db_path));
    // Seconds become milliseconds (2.5 gives 2500), capped at the int32 maximum; a non-finite,
    // zero or negative timeout gives 0.
    double ms = std::isfinite(timeout) && timeout > 0 ? std::min(timeout * 1000.0, 2147483647.0) : 0.0;
    db.set_busy_timeout(std::chrono::milliseconds(static_cast<int64_t>(ms)));
    // The connection closes when this scope ends, whether or not the statements succeeded.
    db.exec("PRAGMA journal_size_limit=" + std::to_string(JOURNAL_SIZE_LIMIT));
    auto st = db.prepare("PRAGMA wal_checkpoint(" + std::string(mode) + ")");
    if (!st.step()) throw sql::SqliteError(1, "wal_checkpoint returned no row");
    result.busy = st.get_int(0) != 0;
    result.log_frames = st.get_int(1);
    result.checkpointed_frames = st.get_int(2);
  }
  // Measured only after the scope above has closed the connection.
  result.wal_bytes = wal_size(db_path);
  return result;
}

CheckpointResult checkpoint_async(const std::filesystem::path& db_path, std::string_view mode) {
  return checkpoint(db_path, mode);
}

double checkpoint_interval(const EnvMap* env) {
  // Unset and blank both give the default; any parsed number, zero or negative included, is
  // returned as is.
  std::string raw = env_value(INTERVAL_ENV, env).value_or("");
  std::string text(strip_whitespace(raw));
  if (text.empty()) return DEFAULT_INTERVAL_SECONDS;
  if (auto value = parse_decimal_double(text)) return *value;
  checkpoint_log()->warn("Ignoring {}={} (not a number)", INTERVAL_ENV, quoted_literal(text));
  return DEFAULT_INTERVAL_SECONDS;
}

void run_periodic_checkpoints(std::stop_token stop, const std::filesystem::path& db_path, double interval) {
  while (!stop.stop_requested()) {
    try {
      CheckpointResult r = checkpoint_async(db_path);
      // Busy is logged at info level; the loop carries on either way.
      if (r.busy)
        checkpoint_log()->info("WAL checkpoint was busy; {}/{} frames copied", r.checkpointed_frames, r.log_frames);
    } catch (const std::exception& e) {
      // Any exception is logged and the next round still runs.
      checkpoint_log()->warn("WAL checkpoint failed: {}", e.what());
    }
    // The first checkpoint runs before any wait; a stop during the wait returns at once.
    if (!sleep_unless_stopped(stop, interval)) return;
  }
}

std::jthread start_periodic_checkpoints(std::filesystem::path db_path, double interval) {
  return std::jthread([db_path = std::move(db_path), interval](std::stop_token stop) {
    run_periodic_checkpoints(stop, db_path, interval);
  });
}

}  // namespace mnemix::walkeeper

#pragma once
// The peer registry: which sibling services of the suite the engine knows how to reach, kept in a small
// SQLite file of its own (connections.db), and the start-up discovery that probes the well-known peers.
//
// One connection, opened on the first operation. One mutex is held for each whole operation (the lazy open
// included), so a store can be shared by several threads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/isotime.hpp"
#include "common/json_text.hpp"
#include "common/sqlite.hpp"
#include "host/settings.hpp"

namespace mnemix {

// One registry entry. `manifest`, when present, is a JSON object.
struct LinkrollEntry {
  std::string connection_id;
  std::string base_url;
  std::string source;
  std::optional<std::string> last_seen_at;
  std::string updated_at;
  std::optional<Json> manifest;

  // {"connection_id", "base_url", "source", "last_seen_at", "updated_at", "manifest"}; absent values are
  // null.
  Json to_json() const;
  // "LinkrollEntry(connection_id='...', base_url='...', ..., manifest={...})": texts in single quotes, an
  // absent value as None, the manifest as compact JSON.
  std::string repr() const;

  bool operator==(const LinkrollEntry&) const = default;
};

namespace linkroll {

inline constexpr const char* SCHEMA_SCRIPT =
    "CREATE TABLE IF NOT EXISTS linkroll (\n"
    "    connection_id TEXT PRIMARY KEY,\n"
    "    base_url TEXT NOT NULL,\n"
    "    source TEXT NOT NULL DEFAULT 'pinned',\n"
    "    last_seen_at TEXT,\n"
    "    updated_at TEXT NOT NULL,\n"
    "    manifest_json TEXT\n"
    ");";

// How long a statement waits for a lock held by another connection to the file.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// A row of the six columns (read by name) as an entry. A manifest_json that is not JSON throws the parser's
// error; one that is JSON but not an object throws std::invalid_argument. NULL or "" is no manifest.
LinkrollEntry _row_to_entry(const sql::Statement& row);

}  // namespace linkroll

class LinkrollStore {
 public:
  // Null settings means a default set. The database path is taken now; nothing is opened yet.
  explicit LinkrollStore(SettingsPtr settings = nullptr);
  ~LinkrollStore();
  LinkrollStore(const LinkrollStore&) = delete;
  LinkrollStore& operator=(const LinkrollStore&) = delete;

  const SettingsPtr& settings() const { return settings_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  bool is_open() const;
  bool is_ready() const;

  // Opens the file (WAL journal) and ensures the table; calling it again does nothing more. An empty db_path
  // is refused with std::invalid_argument; a missing folder fails with SQLite's error.
  void connect();
  // Closes the connection; the next operation opens a new one. Does nothing on a closed store.
  void close();

  std::optional<LinkrollEntry> get(std::string_view connection_id);
  // Every entry, ordered by connection_id in byte order.
  std::vector<LinkrollEntry> list();
  // Writes the entry, replacing a row with that id whole, except that a "probe" entry never overwrites a
  // "pinned" or "manual" row (then nothing is written). The read of the stored source and the write run in
  // one immediate transaction, so a pin made on another connection cannot slip between them.
  void upsert(const LinkrollEntry& entry);
  // Deletes the probe rows last seen strictly before `now` (the current time when absent) minus
  // `max_age_seconds`. Rows without a last_seen_at, or with one that is not a date-time, are kept; a time
  // without an offset is UTC. All deletions commit together or not at all. NaN is refused.
  void prune_stale_probes(double max_age_seconds, std::optional<TimePoint> now = std::nullopt);

 private:
  using Lock = std::lock_guard<std::mutex>;
  void connect_locked();
  sql::Database& db_locked();

  SettingsPtr settings_;
  std::filesystem::path db_path_;
  mutable std::mutex mutex_;
  std::unique_ptr<sql::Database> db_;
  bool ready_ = false;
};

}  // namespace mnemix

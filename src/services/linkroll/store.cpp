/*
 * Implements the registry's entry conversions and the LinkrollStore operations over
 * connections.db. Every public operation takes the mutex and reaches the connection through
 * db_locked, which opens the file and creates the table on first use, so calling connect
 * beforehand is optional. Reads turn rows into entries through _row_to_entry. The two writers,
 * upsert and prune_stale_probes, run inside a BEGIN IMMEDIATE WriteScope, so their reads of
 * existing rows and their writes happen under one write lock. close drops both the connection and
 * the ready flag, so the next operation reopens the file and runs the schema again.
 */
#include "services/linkroll/linkroll.hpp"

#include <cmath>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/literal.hpp"

namespace mnemix {
namespace {

// The column list is the six names _row_to_entry reads by name; SELECT_ALL repeats it and both
// must stay in step with that function.
constexpr const char* SELECT_ONE =
    "SELECT connection_id, base_url, source, last_seen_at, updated_at, manifest_json FROM linkroll "
    "WHERE connection_id = ?";
constexpr const char* SELECT_ALL =
    "SELECT connection_id, base_url, source, last_seen_at, updated_at, manifest_json FROM linkroll "
    "ORDER BY connection_id";
constexpr const char* SELECT_SOURCE = "SELECT source FROM linkroll WHERE connection_id = ?";
// On a conflict every non-key column takes the new value, so the stored row is replaced whole; the
// rule that protects pinned and manual rows lives in upsert, not in this statement.
constexpr const char* UPSERT =
    "INSERT INTO linkroll (connection_id, base_url, source, last_seen_at, updated_at, manifest_json) "
    "VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(connection_id) DO UPDATE SET "
    "base_url = excluded.base_url, "
    "source = excluded.source, "
    "last_seen_at = excluded.last_seen_at, "
    "updated_at = excluded.updated_at, "
    "manifest_json = excluded.manifest_json";
// Only probe rows are fetched, and their age is judged in C++ because last_seen_at is free text
// that may carry an offset or not parse at all.
constexpr const char* SELECT_PROBES =
    "SELECT connection_id, last_seen_at FROM linkroll WHERE source = 'probe'";
// The source condition is repeated so this statement can never delete a pinned or manual row,
// whatever id it is given.
constexpr const char* DELETE_PROBE = "DELETE FROM linkroll WHERE connection_id = ? AND source = 'probe'";

// Every value of the text form is in single quotes, whatever it holds.
std::string literal(std::string_view text) {
  return quoted_literal(text, LiteralQuote::single);
}

// An absent value prints as a bare None, which stays distinct from a stored text that reads None,
// since that one is quoted.
std::string optional_literal(const std::optional<std::string>& text) {
  return text ? literal(*text) : "None";
}

}  // namespace

Json LinkrollEntry::to_json() const {
  Json out = Json::object();
  out["connection_id"] = connection_id;
  out["base_url"] = base_url;
  out["source"] = source;
  // Absent optionals become JSON null; the manifest is put in as the object it is.
  out["last_seen_at"] = last_seen_at ? Json(*last_seen_at) : Json(nullptr);
  out["updated_at"] = updated_at;
  out["manifest"] = manifest ? *manifest : Json(nullptr);
  return out;
}

std::string LinkrollEntry::repr() const {
  return "LinkrollEntry(connection_id=" + literal(connection_id) + ", base_url=" + literal(base_url) +
         ", source=" + literal(source) + ", last_seen_at=" + optional_literal(last_seen_at) +
         ", updated_at=" + literal(updated_at) +
         ", manifest=" + (manifest ? dump_json_compact(*manifest, false) : std::string("None")) + ")";
}

namespace linkroll {

LinkrollEntry _row_to_entry(const sql::Statement& row) {
  LinkrollEntry entry{
      .connection_id = row.get_text("connection_id"),
      .base_url = row.get_text("base_url"),
      .source = row.get_text("source"),
      .last_seen_at = row.get_optional_text("last_seen_at"),
      .updated_at = row.get_text("updated_at"),
  };
  auto manifest = row.get_optional_text("manifest_json");
  // An empty manifest_json is taken as no manifest, like NULL, rather than handed to the parser.
  if (manifest && !manifest->empty()) {
    Json parsed = parse_json(*manifest);
    if (!parsed.is_object())
      throw std::invalid_argument("the stored manifest of peer '" + entry.connection_id +
                                  "' is not a JSON object");
    entry.manifest = std::move(parsed);
  }
  return entry;
}

}  // namespace linkroll

// settings_or_default stands in for null settings; the path is copied out now, so the store keeps
// this file even if the settings change later.
LinkrollStore::LinkrollStore(SettingsPtr settings)
    : settings_(settings_or_default(std::move(settings))), db_path_(settings_->connections_db_path) {}

LinkrollStore::~LinkrollStore() = default;

bool LinkrollStore::is_open() const {
  Lock lock(mutex_);
  return db_ != nullptr;
}

bool LinkrollStore::is_ready() const {
  Lock lock(mutex_);
  return ready_;
}

void LinkrollStore::connect() {
  Lock lock(mutex_);
  connect_locked();
}

// The caller must hold mutex_. Opening and schema are separate stages: if the schema script threw
// on an earlier call, db_ is kept and only the schema is retried.
void LinkrollStore::connect_locked() {
  if (!db_) {
    // An empty path would open SQLite's private temporary database, where every write vanishes at close.
    if (db_path_.empty())
      throw std::invalid_argument("the peer registry has no database path: connections_db_path is empty");
    // A missing file is created, a missing folder is not: opening fails with SQLite's error.
    db_ = std::make_unique<sql::Database>(db_path_.string());
    db_->set_busy_timeout(std::chrono::milliseconds(linkroll::BUSY_TIMEOUT_MS));
    db_->exec("PRAGMA journal_mode=WAL");
  }
  if (!ready_) {
    // A transaction still open on this connection is committed first, so the schema script runs
    // outside it.
    if (db_->in_transaction()) db_->exec("COMMIT");
    db_->exec(linkroll::SCHEMA_SCRIPT);
    ready_ = true;
  }
}

sql::Database& LinkrollStore::db_locked() {
  connect_locked();
  // connect_locked either leaves db_ set or throws; this guards that invariant.
  if (!db_) throw AssertionError();
  return *db_;
}

void LinkrollStore::close() {
  Lock lock(mutex_);
  if (!db_) return;
  db_->close();
  db_.reset();
  // Resetting ready_ makes the next operation run the schema on the fresh connection.
  ready_ = false;
}

std::optional<LinkrollEntry> LinkrollStore::get(std::string_view connection_id) {
  Lock lock(mutex_);
  auto st = db_locked().prepare(SELECT_ONE);
  st.bind(1, connection_id);
  if (!st.step()) return std::nullopt;
  // A stored manifest that is not a JSON object throws here instead of yielding an entry.
  return linkroll::_row_to_entry(st);
}

std::vector<LinkrollEntry> LinkrollStore::list() {
  Lock lock(mutex_);
  auto st = db_locked().prepare(SELECT_ALL);
  std::vector<LinkrollEntry> out;
  while (st.step()) out.push_back(linkroll::_row_to_entry(st));
  return out;
}

void LinkrollStore::upsert(const LinkrollEntry& entry) {
  // The manifest is checked before the lock, so an invalid entry never opens the database.
  if (entry.manifest && !entry.manifest->is_object())
    throw std::invalid_argument("the manifest of a registry entry must be a JSON object");
  Lock lock(mutex_);
  auto& db = db_locked();
  sql::WriteScope scope(db, "BEGIN IMMEDIATE");
  std::optional<std::string> stored_source;
  {
    auto st = db.prepare(SELECT_SOURCE);
    st.bind(1, entry.connection_id);
    // stored_source stays absent when there is no row, so a new id is always written.
    if (st.step()) stored_source = st.get_optional_text(0);
  }
  // Only a probe meeting pinned or manual is refused: stored "pinned" with incoming "probe" writes
  // nothing, stored "probe" with incoming "pinned" is replaced, and "manual" over "pinned" is
  // replaced.
  if (stored_source && (*stored_source == "pinned" || *stored_source == "manual") &&
      entry.source == "probe") {
    scope.rollback();
    return;
  }
  std::optional<std::string> manifest_text;
  // With no manifest, manifest_text stays absent and the column is written as NULL.
  if (entry.manifest) manifest_text = dump_json(*entry.manifest);
  db.execute(UPSERT, entry.connection_id, entry.base_url, entry.source, entry.last_seen_at, entry.updated_at,
             manifest_text);
  scope.commit();
}

void LinkrollStore::prune_stale_probes(double max_age_seconds, std::optional<TimePoint> now) {
  if (std::isnan(max_age_seconds)) throw std::invalid_argument("max_age_seconds must be a number");
  // Microseconds since the epoch fit a double exactly, so a row exactly at the cutoff compares equal.
  double now_us = static_cast<double>(now.value_or(now_utc()).time_since_epoch().count());
  // Example: now at 1e12 us and max_age_seconds 3600 give a cutoff of 1e12 - 3.6e9 us; a negative
  // age puts the cutoff ahead of now.
  double cutoff_us = now_us - max_age_seconds * 1e6;
  Lock lock(mutex_);
  auto& db = db_locked();
  sql::WriteScope scope(db, "BEGIN IMMEDIATE");
  // The rows are gathered first, and the select is finished before any delete runs on the same
  // connection.
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
  {
    auto st = db.prepare(SELECT_PROBES);
    while (st.step()) rows.emplace_back(st.get_text(0), st.get_optional_text(1));
  }
  for (const auto& [id, last_seen] : rows) {
    if (!last_seen || last_seen->empty()) continue;
    auto parsed = try_parse_iso8601(*last_seen);
    if (!parsed) continue;
    double seen_us = static_cast<double>(parsed->utc().time_since_epoch().count());
    // The test is strict, so a row exactly at the cutoff is kept.
    if (seen_us < cutoff_us) db.execute(DELETE_PROBE, id);
  }
  // An exception before this commit leaves none of the deletions in place.
  scope.commit();
}

}  // namespace mnemix

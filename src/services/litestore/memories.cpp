// Memory rows of the SQLite store: one memory by hash or id, writes, access marks (handed to the mark
// writer), archive and delete.
#include "services/litestore/store_internal.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <limits>
#include <map>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "common/disk_full.hpp"
#include "common/logging.hpp"
#include "services/litestore/shared_tables.hpp"

namespace mnemix {

using namespace litestore_detail;

std::optional<StoredMemoryRecord> SqliteMemoryStore::find_by_hash(std::string_view content_hash) {
  return read_first_memory(
      std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE content_hash = ? LIMIT 1",
      content_hash);
}

std::optional<StoredMemoryRecord> SqliteMemoryStore::find_memory_by_id(std::string_view memory_id) {
  return read_first_memory(std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE id = ? LIMIT 1",
                           memory_id);
}

litestore::MarkView SqliteMemoryStore::marks_view(const ReadConnection& read) {
  // A snapshot counts the marks of its own moment, whatever has been written since.
  if (!read.lease_) return litestore::MarkView(read.snapshot_marks_);
  return mark_writer_.view();
}

std::vector<StoredMemoryRecord> SqliteMemoryStore::get_memories_by_ids(
    const std::vector<std::string>& memory_ids) {
  if (memory_ids.empty()) return {};
  auto read = reader();
  auto& db = *read;
  const auto marks = marks_view(read);
  std::vector<StoredMemoryRecord> rows;
  std::vector<std::string> by_key = memory_ids;
  // The rows recall keeps are found by their row numbers, without the pages of the id's index: a number
  // given to another row since (a deleted row's, or one a VACUUM gave anew) finds a row of another id,
  // which is passed over, and the memories not found so are looked up by id.
  if (read.lease_) {
    std::vector<int64_t> numbers = ranked_.row_numbers(memory_ids);
    std::erase(numbers, 0);
    if (!numbers.empty()) {
      const std::unordered_set<std::string> wanted(memory_ids.begin(), memory_ids.end());
      std::unordered_set<std::string> found;
      auto kept = db.prepare_kept(std::string("SELECT ") + MEMORY_COLUMNS +
                                  " FROM memories WHERE rowid IN (" + placeholders(numbers.size()) + ")");
      auto& st = *kept;
      for (size_t i = 0; i < numbers.size(); ++i) st.bind(static_cast<int>(i + 1), numbers[i]);
      while (st.step()) {
        if (st.is_null(0)) continue;
        std::string id = st.get_text(0);
        if (!wanted.count(id) || !found.insert(id).second) continue;
        if (auto r = readable_memory(st, "read by ids")) rows.push_back(std::move(*r));
      }
      st.reset();
      std::erase_if(by_key, [&](const std::string& id) { return found.count(id) > 0; });
    }
  }
  if (!by_key.empty()) {
    // Recall asks for about as many memories every time: the statement for that many is kept.
    auto kept = db.prepare_kept(std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE id IN (" +
                                placeholders(by_key.size()) + ")");
    auto& st = *kept;
    for (size_t i = 0; i < by_key.size(); ++i) st.bind(static_cast<int>(i + 1), by_key[i]);
    while (st.step())
      if (auto r = readable_memory(st, "read by ids")) rows.push_back(std::move(*r));
    st.reset();
  }
  marks.count_in(rows);
  std::map<std::string, StoredMemoryRecord> by_id;
  for (auto& r : rows) {
    std::string id = r.id;
    by_id.emplace(std::move(id), std::move(r));
  }
  std::vector<StoredMemoryRecord> out;
  for (const auto& id : memory_ids)
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(it->second);
  return out;
}

namespace {

// Only what recall ranks by, and what a filter of equalities tests, after the id and the tags: the rows'
// other fields, and the pages of long texts, are read for the memories it keeps.
const std::string& ranked_columns() {
  static const std::string columns = std::string("memory_type, importance, created_at, is_archived, ") +
                                     READABLE_MEMORY + ", project_id, source_agent, rowid";
  return columns;
}
constexpr int READABLE_COLUMN = 6;
constexpr int ROW_NUMBER_COLUMN = 9;

std::optional<std::string> text_column(const sql::Statement& st, int i) {
  if (sqlite3_column_type(st.raw(), i) != SQLITE_TEXT) return std::nullopt;
  return st.get_text(i);
}

// The fields of a row read with ranked_columns(); its creation time is left to the caller.
litestore::RankedRow ranked_row(const sql::Statement& st) {
  litestore::RankedRow row;
  row.memory_type = st.get_text(2);
  row.importance = st.get_double(3);
  // The type first: reading a value in another type may convert it.
  if (sqlite3_column_type(st.raw(), 5) == SQLITE_INTEGER) row.is_archived = st.get_int(5);
  row.archived = !st.is_null(5) && st.get_int(5) != 0;
  row.project_id = text_column(st, 7);
  row.source_agent = text_column(st, 8);
  row.row_number = st.get_int(ROW_NUMBER_COLUMN);
  return row;
}

StoredMemoryRecord candidate_record(const std::string& id, const litestore::RankedRow& row) {
  StoredMemoryRecord r;
  r.id = id;
  r.memory_type = row.memory_type;
  r.importance = row.importance;
  r.created_at = row.created_at;
  r.is_archived = row.archived;
  return r;
}

}  // namespace

void SqliteMemoryStore::start_ranked_loader() {
  if (ranked_loader_started_.exchange(true)) return;
  std::lock_guard hold(ranked_loader_mutex_);
  try {
    ranked_loader_ = std::jthread([this](std::stop_token stop) { load_ranked_rows(std::move(stop)); });
  } catch (const std::system_error& e) {
    // Recall reads the rows it does not find kept.
    module_logger("litestore")->warn("what recall ranks by is read as it asks: {}", e.what());
  }
}

void SqliteMemoryStore::wait_for_ranked_rows() {
  std::lock_guard hold(ranked_loader_mutex_);
  if (ranked_loader_.joinable()) ranked_loader_.join();
}

void SqliteMemoryStore::stop_ranked_loader() {
  std::jthread loader;
  {
    std::lock_guard hold(ranked_loader_mutex_);
    loader = std::move(ranked_loader_);
  }
  if (loader.joinable()) {
    loader.request_stop();
    loader.join();
  }
  ranked_loader_started_ = false;
}

void SqliteMemoryStore::load_ranked_rows(std::stop_token stop) {
  // A slice per read transaction: a long one would keep the WAL from being written back into the file.
  constexpr int64_t SLICE = 1000;
  int64_t after = std::numeric_limits<int64_t>::min();
  size_t loaded = 0;
  try {
    while (!stop.stop_requested() && loaded < litestore::RankedRows::MOST) {
      auto read = reader(true);
      const int64_t last_note = ranked_.take_in(*read);
      auto kept = read->prepare_kept(std::string("SELECT id, tags, ") + ranked_columns() +
                                     " FROM memories WHERE rowid > ? ORDER BY rowid LIMIT ?");
      auto& st = *kept;
      st.bind(1, after).bind(2, SLICE);
      std::vector<std::pair<std::string, litestore::RankedRow>> rows;
      int64_t seen = 0;
      while (st.step()) {
        ++seen;
        after = st.get_int(ROW_NUMBER_COLUMN);
        if (st.is_null(0) || st.get_int(READABLE_COLUMN) == 0) continue;
        litestore::RankedRow row = ranked_row(st);
        if (!st.is_null(4)) row.created_at = st.get_text(4);
        try {
          if (!row.created_at.empty()) row.created_at = stored_time("created_at", row.created_at, _iso);
        } catch (const std::exception&) {
          continue;  // read by recall itself, which says what it cannot read
        }
        rows.emplace_back(st.get_text(0), std::move(row));
      }
      st.reset();
      loaded += rows.size();
      ranked_.remember(last_note, std::move(rows));
      if (seen < SLICE) break;
    }
  } catch (const std::exception& e) {
    // Recall reads the rows it does not find kept.
    module_logger("litestore")->debug("what recall ranks by is read as it asks: {}", e.what());
  }
}

std::optional<CandidateRead> SqliteMemoryStore::read_candidates(const std::vector<std::string>& ids,
                                                                const std::optional<VectorFilter>& filter) {
  CandidateRead out;
  if (ids.empty()) return out;
  const litestore::MemoryConditions conditions = litestore::memory_conditions(filter);
  std::vector<std::string> unreadable;
  {
    const bool keeps = litestore::RankedRows::can_test(conditions);
    // The notes and the rows are read in one state.
    auto read = reader(keeps);
    std::optional<int64_t> last_note;
    // A snapshot's reads see its own moment, which what is kept may have passed.
    if (keeps && read.lease_) {
      try {
        last_note = ranked_.take_in(*read);
      } catch (const sql::SqliteError& e) {
        module_logger("litestore")->debug("recall reads its candidates from the table: {}", e.what());
      }
    }
    if (last_note) {
      start_ranked_loader();
      out.memories.reserve(ids.size());
      const auto missing = ranked_.find(ids, [&](const std::string& id, const litestore::RankedRow& row) {
        if (litestore::RankedRows::passes(row, conditions)) out.memories.push_back(candidate_record(id, row));
      });
      std::vector<std::pair<std::string, litestore::RankedRow>> fresh;
      if (!missing.empty())
        litestore::each_memory_passing(*read, missing, {}, ranked_columns(), [&](const sql::Statement& st) {
          litestore::RankedRow row = ranked_row(st);
          const bool passes = litestore::RankedRows::passes(row, conditions);
          if (st.get_int(READABLE_COLUMN) == 0) {
            if (passes) unreadable.push_back(st.get_text(0));
            return;
          }
          if (!st.is_null(4)) row.created_at = st.get_text(4);
          if (!row.created_at.empty()) row.created_at = stored_time("created_at", row.created_at, _iso);
          std::string id = st.get_text(0);
          if (passes) out.memories.push_back(candidate_record(id, row));
          fresh.emplace_back(std::move(id), std::move(row));
        });
      ranked_.remember(*last_note, std::move(fresh));
    } else {
      litestore::each_memory_passing(*read, ids, conditions, ranked_columns(), [&](const sql::Statement& st) {
        if (st.get_int(READABLE_COLUMN) == 0) {
          unreadable.push_back(st.get_text(0));
          return;
        }
        litestore::RankedRow row = ranked_row(st);
        if (!st.is_null(4)) row.created_at = st.get_text(4);
        if (!row.created_at.empty()) row.created_at = stored_time("created_at", row.created_at, _iso);
        out.memories.push_back(candidate_record(st.get_text(0), row));
      });
    }
  }
  // A row that cannot be read is left out, and said, as every read of memories by id says it.
  for (auto& r : get_memories_by_ids(unreadable)) out.memories.push_back(std::move(r));
  return out;
}

void SqliteMemoryStore::insert_memory(const StoredMemoryRecord& record) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  insert_memory_row(db, record);
  tx.commit();
}

namespace {

// Archives the active memories among those a new one replaces (`when` in the stored form), in the caller's
// transaction; the ids whose row changed, in the order given, each once.
std::vector<std::string> archive_replaced(sql::Database& db, const std::vector<std::string>& replaced_ids,
                                          const std::string& when) {
  std::vector<std::string> archived;
  for (const std::string& id : replaced_ids)
    if (db.execute("UPDATE memories SET is_archived = 1, updated_at = ? WHERE id = ? AND is_archived = 0",
                   when, id) == 1)
      archived.push_back(id);
  return archived;
}

}  // namespace

std::vector<std::string> SqliteMemoryStore::insert_memory_with(
    const StoredMemoryRecord& record, const std::vector<std::string>& replaced_ids,
    std::string_view archived_at, const std::function<void(sql::Database&)>& beside) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  if (!vectors_loaded_) {
    sql::load_sqlite_vec(db, settings_->sqlite_vec_path);
    vectors_loaded_ = true;
  }
  // Read before the transaction: a time that does not parse fails the write with nothing begun.
  const std::string when = replaced_ids.empty() ? std::string() : _fmt(archived_at);
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  insert_memory_row(db, record);
  std::vector<std::string> archived = archive_replaced(db, replaced_ids, when);
  beside(db);
  tx.commit();
  return archived;
}

std::vector<std::string> SqliteMemoryStore::insert_replacing_memories(
    const StoredMemoryRecord& record, const std::vector<std::string>& replaced_ids,
    std::string_view archived_at) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  const std::string when = _fmt(archived_at);
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  insert_memory_row(db, record);
  std::vector<std::string> archived = archive_replaced(db, replaced_ids, when);
  tx.commit();
  return archived;
}

KeptMemory SqliteMemoryStore::keep_replacing_memories(std::string_view kept_id,
                                                      const std::vector<std::string>& replaced_ids,
                                                      std::string_view at) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  const std::string when = _fmt(at);
  std::vector<std::string> others;
  for (const auto& id : replaced_ids)
    if (id != kept_id) others.push_back(id);
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  KeptMemory kept;
  kept.restored =
      db.execute("UPDATE memories SET is_archived = 0, updated_at = ? WHERE id = ? AND is_archived = 1", when,
                 kept_id) == 1;
  kept.archived = archive_replaced(db, others, when);
  tx.commit();
  return kept;
}

void SqliteMemoryStore::set_memory_supersedes(std::string_view memory_id, std::string_view supersedes) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  db.execute("UPDATE memories SET supersedes = ? WHERE id = ?", supersedes, memory_id);
  tx.commit();
}

void SqliteMemoryStore::touch_memories(const std::vector<std::string>& memory_ids,
                                       std::string_view accessed_at) {
  if (memory_ids.empty()) return;
  if (own_snapshot()) throw std::logic_error("the memory store cannot write while a snapshot of it is open");
  mark_writer_.touch(memory_ids, _fmt(accessed_at));
}

void SqliteMemoryStore::touch_memories_later(const std::vector<std::string>& memory_ids,
                                             std::string_view accessed_at) {
  if (memory_ids.empty()) return;
  if (own_snapshot()) throw std::logic_error("the memory store cannot write while a snapshot of it is open");
  // What the statement would refuse is refused now, while the caller is there to hear it.
  std::string when = _fmt(accessed_at);
  if (!ready_.load()) {
    Lock lock(mutex_);
    connect_locked();
  }
  if (memory_ids.size() + 2 > static_cast<size_t>(variable_limit_.load()))
    throw sql::SqliteError(SQLITE_ERROR, "too many SQL variables");
  // The disk is full: the write would fail, and the marks would wait for space with the others.
  if (writes_failing())
    throw std::system_error(ENOSPC, std::generic_category(), "writes to the database are failing");
  mark_writer_.queue(memory_ids, when);
}

bool SqliteMemoryStore::archive_memory(std::string_view memory_id, std::string_view archived_at) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  std::string when = _fmt(archived_at);
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  int64_t changed =
      db.execute("UPDATE memories SET is_archived = 1, updated_at = ? WHERE id = ?", when, memory_id);
  tx.commit();
  return changed == 1;
}

bool SqliteMemoryStore::restore_memory(std::string_view memory_id, std::string_view restored_at) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  std::string when = _fmt(restored_at);
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  int64_t changed =
      db.execute("UPDATE memories SET is_archived = 0, updated_at = ? WHERE id = ? AND is_archived = 1", when,
                 memory_id);
  tx.commit();
  return changed == 1;
}

std::vector<std::string> SqliteMemoryStore::delete_memories(const std::vector<std::string>& memory_ids) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  std::vector<std::string> removed;
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  auto st = db.prepare("DELETE FROM memories WHERE id = ?");
  for (const auto& id : memory_ids) {
    st.reset();
    st.bind(1, id);
    st.run();
    if (db.changes() == 1) removed.push_back(id);
  }
  tx.commit();
  return removed;
}

bool SqliteMemoryStore::holds_memories() {
  auto read = reader();
  return scalar(*read, "SELECT EXISTS (SELECT 1 FROM memories)") != 0;
}

int64_t SqliteMemoryStore::count_active_memories() {
  auto read = reader();
  return scalar(*read, "SELECT count(*) FROM memories WHERE is_archived = 0");
}

int64_t SqliteMemoryStore::count_unreadable_memories() {
  auto read = reader();
  return scalar(*read, std::string("SELECT count(*) FROM memories WHERE NOT ") + READABLE_MEMORY);
}

int64_t SqliteMemoryStore::count_source_agents() {
  auto read = reader();
  return scalar(
      *read,
      "SELECT count(DISTINCT source_agent) FROM memories WHERE is_archived = 0 AND source_agent <> ''");
}

}  // namespace mnemix

// Memory rows of the SQLite store: one memory by hash or id, writes, access marks, archive and delete.
#include "services/litestore/store_internal.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <map>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "common/disk_full.hpp"
#include "common/errors.hpp"
#include "common/logging.hpp"
#include "host/access_marks.hpp"

namespace mnemix {

using namespace litestore_detail;

std::optional<StoredMemoryRecord> SqliteMemoryStore::find_by_hash(std::string_view content_hash) {
  return read_first(std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE content_hash = ? LIMIT 1",
                    _to_memory, content_hash);
}

std::optional<StoredMemoryRecord> SqliteMemoryStore::find_memory_by_id(std::string_view memory_id) {
  return read_first(std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE id = ? LIMIT 1",
                    _to_memory, memory_id);
}

std::unordered_map<std::string, SqliteMemoryStore::Waiting> SqliteMemoryStore::waiting_marks(
    const std::vector<std::string>& ids) {
  std::unordered_map<std::string, Waiting> out;
  std::lock_guard queue(marks_mutex_);
  // In the order they will be written: the write under way, then the queue.
  for (const auto& id : ids) {
    auto writing = writing_by_id_.find(id);
    auto queued = queued_by_id_.find(id);
    if (writing == writing_by_id_.end() && queued == queued_by_id_.end()) continue;
    Waiting& w = out[id];
    w.count = (writing != writing_by_id_.end() ? writing->second.count : 0) +
              (queued != queued_by_id_.end() ? queued->second.count : 0);
    w.when = queued != queued_by_id_.end() ? queued->second.when : writing->second.when;
  }
  return out;
}

std::vector<StoredMemoryRecord> SqliteMemoryStore::get_memories_by_ids(
    const std::vector<std::string>& memory_ids) {
  if (memory_ids.empty()) return {};
  // Recall loads its memories here: the marks still waiting are counted rather than written first, which
  // would commit once per recall.
  auto read = reader(false, Marks::Unneeded);
  auto& db = *read;
  std::shared_lock counted(marks_commit_, std::defer_lock);
  std::unordered_map<std::string, Waiting> waiting;
  // A snapshot sees the marks of its own moment only (it opened after they were written). Marks queued after
  // this check come from recalls that ran beside this one.
  if (read.lease_ && marks_waiting_.load() > 0) {
    counted.lock();
    waiting = waiting_marks(memory_ids);
  }
  // Recall asks for about as many memories every time: the statement for that many is kept.
  auto kept = db.prepare_kept(std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE id IN (" +
                              placeholders(memory_ids.size()) + ")");
  auto& st = *kept;
  for (size_t i = 0; i < memory_ids.size(); ++i) st.bind(static_cast<int>(i + 1), memory_ids[i]);
  std::map<std::string, StoredMemoryRecord> by_id;
  while (st.step()) {
    std::string id = st.get_text("id");
    auto record = _to_memory(st);
    if (auto w = waiting.find(id); w != waiting.end()) {
      record.access_count += w->second.count;
      record.last_accessed_at = litestore::_iso(w->second.when);
      record.updated_at = *record.last_accessed_at;
    }
    by_id.emplace(std::move(id), std::move(record));
  }
  st.reset();
  if (counted.owns_lock()) counted.unlock();
  std::vector<StoredMemoryRecord> out;
  for (const auto& id : memory_ids)
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(it->second);
  return out;
}

void SqliteMemoryStore::insert_memory(const StoredMemoryRecord& record) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  insert_memory_row(db, record);
  tx.commit();
}

void SqliteMemoryStore::set_memory_supersedes(std::string_view memory_id, std::string_view supersedes) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  db.execute("UPDATE memories SET supersedes = ? WHERE id = ?", supersedes, memory_id);
  tx.commit();
}

std::vector<std::exception_ptr> SqliteMemoryStore::run_touches(sql::Database& db,
                                                               const std::vector<Touch>& touches) {
  std::vector<std::exception_ptr> errors(touches.size());
  const bool several = touches.size() > 1;
  for (size_t t = 0; t < touches.size(); ++t) {
    const auto& touch = touches[t];
    if (several) db.exec("SAVEPOINT touch");
    try {
      auto st = db.prepare(
          "UPDATE memories SET last_accessed_at = ?, updated_at = ?, access_count = access_count + 1 "
          "WHERE id IN (" +
          placeholders(touch.ids.size()) + ")");
      st.bind(1, touch.when).bind(2, touch.when);
      for (size_t i = 0; i < touch.ids.size(); ++i) st.bind(static_cast<int>(i + 3), touch.ids[i]);
      st.run();
    } catch (const sql::SqliteError&) {
      if (!several) throw;
      errors[t] = std::current_exception();
      db.exec("ROLLBACK TO touch");
    }
    if (several) db.exec("RELEASE touch");
  }
  return errors;
}

void SqliteMemoryStore::touch_memories(const std::vector<std::string>& memory_ids,
                                       std::string_view accessed_at) {
  if (memory_ids.empty()) return;
  if (own_snapshot()) throw std::logic_error("the memory store cannot write while a snapshot of it is open");
  // Marks that arrive while another commit is under way are written together in the next transaction, in
  // the order they came, each with its own time: one commit (one sync of the log) for many calls, and still
  // nothing returns before its marks are durable.
  std::string when = _fmt(accessed_at);
  std::unique_lock queue(touch_mutex_);
  if (!touch_pending_) touch_pending_ = std::make_shared<TouchBatch>();
  std::shared_ptr<TouchBatch> mine = touch_pending_;
  const size_t my_item = mine->items.size();
  mine->items.push_back({{memory_ids, std::move(when)}, nullptr});
  touch_changed_.wait(queue, [&] { return mine->done || !touch_writing_; });
  if (mine->done) {
    if (mine->error) std::rethrow_exception(mine->error);
    if (mine->items[my_item].error) std::rethrow_exception(mine->items[my_item].error);
    return;
  }
  // This thread writes the pending marks, its own among them.
  auto batch = std::move(touch_pending_);
  touch_writing_ = true;
  queue.unlock();
  try {
    auto lock = write_lock();
    auto& db = writable_db_locked();
    sql::WriteScope tx(db, "BEGIN IMMEDIATE");
    // Each call's marks stand or fall on their own: one that fails (too many ids, say) fails its call and no
    // other.
    const std::vector<Touch> touches(batch->items.begin(), batch->items.end());
    const auto errors = run_touches(db, touches);
    for (size_t i = 0; i < errors.size(); ++i) batch->items[i].error = errors[i];
    tx.commit();
  } catch (...) {
    batch->error = std::current_exception();
  }
  queue.lock();
  batch->done = true;
  touch_writing_ = false;
  queue.unlock();
  touch_changed_.notify_all();
  if (batch->error) std::rethrow_exception(batch->error);
  if (batch->items[my_item].error) std::rethrow_exception(batch->items[my_item].error);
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
  // The disk is full: the write would fail, and the marks would be dropped then.
  if (writes_failing())
    throw std::system_error(ENOSPC, std::generic_category(), "writes to the database are failing");
  // Each call counts once per memory however often it names it.
  std::unordered_set<std::string_view> named(memory_ids.begin(), memory_ids.end());
  std::lock_guard queue(marks_mutex_);
  for (std::string_view id : named) {
    Waiting& w = queued_by_id_[std::string(id)];
    ++w.count;
    w.when = when;
  }
  marks_queued_.push_back({memory_ids, std::move(when)});
  ++marks_waiting_;
  if (!mark_writer_.joinable())
    mark_writer_ = std::jthread([this](std::stop_token stop) { write_marks_in_background(stop); });
  if (marks_queued_.size() == 1 || marks_queued_.size() >= litestore::MARK_BATCH) marks_came_.notify_all();
}

void SqliteMemoryStore::write_marks_in_background(std::stop_token stop) {
  std::unique_lock queue(marks_mutex_);
  while (!stop.stop_requested()) {
    if (!marks_came_.wait(queue, stop, [&] { return !marks_queued_.empty(); })) break;
    // The marks of the recalls that come meanwhile go into the same transaction.
    marks_came_.wait_for(queue, stop, litestore::MARK_DELAY,
                         [&] { return marks_queued_.size() >= litestore::MARK_BATCH; });
    if (stop.stop_requested()) break;
    queue.unlock();
    {
      Lock lock(mutex_);
      write_later_marks_locked();
    }
    queue.lock();
  }
}

void SqliteMemoryStore::stop_mark_writer() {
  std::jthread writer;
  {
    std::lock_guard queue(marks_mutex_);
    writer = std::move(mark_writer_);
  }
  if (writer.joinable()) {
    writer.request_stop();
    writer.join();
  }
}

void SqliteMemoryStore::write_waiting_marks() {
  if (marks_waiting_.load() == 0) return;
  Lock lock(mutex_);
  write_later_marks_locked();
}

void SqliteMemoryStore::write_later_marks_locked() {
  if (!db_ || db_->in_transaction()) return;
  {
    std::lock_guard queue(marks_mutex_);
    if (marks_queued_.empty()) return;
    marks_writing_ = std::move(marks_queued_);
    marks_queued_.clear();
    writing_by_id_ = std::move(queued_by_id_);
    queued_by_id_.clear();
  }
  // Only this thread changes marks_writing_ until it is cleared (it holds mutex_), so it reads it unlocked.
  const size_t calls = marks_writing_.size();
  bool settled = false;
  auto settle = [&] {
    std::lock_guard queue(marks_mutex_);
    marks_writing_.clear();
    writing_by_id_.clear();
    marks_waiting_ -= calls;
    settled = true;
  };
  size_t failed = 0;
  std::exception_ptr error;
  try {
    sql::WriteScope tx(*db_, "BEGIN IMMEDIATE");
    for (const auto& e : run_touches(*db_, marks_writing_))
      if (e) {
        ++failed;
        if (!error) error = e;
      }
    // No load by id runs while the marks move from waiting into the file.
    std::unique_lock loads(marks_commit_);
    try {
      tx.commit();
    } catch (...) {
      settle();
      throw;
    }
    settle();
  } catch (...) {
    failed = calls;
    error = std::current_exception();
  }
  // A failed write drops its marks: they are not kept for a retry that would meet the same failure.
  if (!settled) settle();
  if (failed < calls) access_mark_log().written();
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (is_disk_full(e))
      access_mark_log().skipped(e);
    else
      module_logger("litestore")
          ->warn("The access marks of {} of {} recalls were not written: {}", failed, calls, e.what());
  }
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

int64_t SqliteMemoryStore::count_active_memories() {
  auto read = reader();
  return scalar(*read, "SELECT count(*) FROM memories WHERE is_archived = 0");
}

int64_t SqliteMemoryStore::count_source_agents() {
  auto read = reader();
  return scalar(
      *read,
      "SELECT count(DISTINCT source_agent) FROM memories WHERE is_archived = 0 AND source_agent <> ''");
}

}  // namespace mnemix

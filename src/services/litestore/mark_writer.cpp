// The SQLite store's access marks: written at once, or queued for the background writer.
#include "services/litestore/mark_writer.hpp"

#include <string_view>
#include <unordered_set>

#include "common/disk_full.hpp"
#include "common/errors.hpp"
#include "common/logging.hpp"
#include "host/access_marks.hpp"
#include "services/litestore/store_internal.hpp"

namespace mnemix::litestore {

using litestore_detail::placeholders;

AccessMarkWriter::AccessMarkWriter(Store store) : store_(std::move(store)) {}

AccessMarkWriter::~AccessMarkWriter() {
  stop();
}

std::optional<Waiting> AccessMarkWriter::waiting_for_locked(const std::string& id) const {
  auto writing = writing_.find(id);
  auto queued = queued_.find(id);
  if (writing == writing_.end() && queued == queued_.end()) return std::nullopt;
  // The write under way comes first, then the queue.
  Waiting w;
  w.count = (writing != writing_.end() ? writing->second.count : 0) +
            (queued != queued_.end() ? queued->second.count : 0);
  w.when = queued != queued_.end() ? queued->second.when : writing->second.when;
  return w;
}

MarkView AccessMarkWriter::view() {
  MarkView view;
  // Marks queued after this check come from recalls that ran beside this read.
  if (marks_waiting_.load() == 0) return view;
  view.commits_ = std::shared_lock(marks_commit_);
  view.writer_ = this;
  return view;
}

WaitingMarks AccessMarkWriter::capture(const std::function<void()>& first_read) {
  WaitingMarks marks;
  std::shared_lock commits(marks_commit_);
  first_read();
  std::lock_guard queue(marks_mutex_);
  for (const auto& ids : {&writing_, &queued_})
    for (const auto& [id, w] : *ids) marks[id] = *waiting_for_locked(id);
  return marks;
}

namespace {

void add_marks(StoredMemoryRecord& record, int64_t count, const std::string& when) {
  record.access_count += count;
  record.last_accessed_at = _iso(when);
  record.updated_at = *record.last_accessed_at;
}

}  // namespace

void MarkView::count_in(std::vector<StoredMemoryRecord>& records) const {
  if (snapshot_) {
    if (snapshot_->empty()) return;
    for (auto& r : records)
      if (auto w = snapshot_->find(r.id); w != snapshot_->end())
        add_marks(r, w->second.count, w->second.when);
    return;
  }
  if (!writer_) return;
  std::lock_guard queue(writer_->marks_mutex_);
  for (auto& r : records)
    if (auto w = writer_->waiting_for_locked(r.id)) add_marks(r, w->count, w->when);
}

void MarkView::count_in(StoredMemoryRecord& record) const {
  if (!snapshot_ && !writer_) return;
  std::vector<StoredMemoryRecord> one;
  one.push_back(std::move(record));
  count_in(one);
  record = std::move(one.front());
}

size_t MarkView::memories() const {
  if (snapshot_) return snapshot_->size();
  return writer_ ? writer_->marks_waiting_.load() : 0;
}

std::vector<std::exception_ptr> AccessMarkWriter::run_touches(sql::Database& db,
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

void AccessMarkWriter::touch(const std::vector<std::string>& ids, std::string when) {
  // Marks that arrive while another commit is under way are written together in the next transaction, in
  // the order they came, each with its own time: one commit (one sync of the log) for many calls, and still
  // nothing returns before its marks are durable.
  std::unique_lock queue(touch_mutex_);
  if (!touch_pending_) touch_pending_ = std::make_shared<TouchBatch>();
  std::shared_ptr<TouchBatch> mine = touch_pending_;
  const size_t my_item = mine->items.size();
  mine->items.push_back({{ids, std::move(when)}, nullptr});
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
    store_.transaction([&](sql::Database& db) {
      // Each call's marks stand or fall on their own: one that fails (too many ids, say) fails its call and
      // no other.
      const std::vector<Touch> touches(batch->items.begin(), batch->items.end());
      const auto errors = run_touches(db, touches);
      for (size_t i = 0; i < errors.size(); ++i) batch->items[i].error = errors[i];
    });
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

void AccessMarkWriter::queue(const std::vector<std::string>& ids, const std::string& when) {
  // Each call counts once per memory however often it names it.
  std::unordered_set<std::string_view> named(ids.begin(), ids.end());
  std::unique_lock queue(marks_mutex_);
  auto is_fresh = [&](std::string_view id) {
    const std::string key(id);
    return !queued_.count(key) && !writing_.count(key);
  };
  auto fits = [&] {
    if (marks_waiting_.load() + named.size() <= MARK_LIMIT) return true;
    // Marks for memories already waiting take no room.
    size_t fresh = 0;
    for (std::string_view id : named)
      if (is_fresh(id)) ++fresh;
    return marks_waiting_.load() + fresh <= MARK_LIMIT;
  };
  // The writer is far behind (writes have failed for a long time, another program holding the write lock,
  // say): the marks may wait a moment for room, the recall that made them may not wait longer, and the
  // marks may not grow without bound; past the moment this call's marks are left out.
  const auto give_up = std::chrono::steady_clock::now() + MARK_ROOM_WAIT;
  while (!fits()) {
    start_locked();
    marks_came_.notify_all();
    if (marks_room_.wait_until(queue, give_up) == std::cv_status::timeout && !fits())
      throw AccessMarksFullError("the access marks of " + std::to_string(MARK_LIMIT) +
                                 " memories wait to be written, and their writes fail");
  }
  for (std::string_view id : named) {
    if (is_fresh(id)) ++marks_waiting_;
    Waiting& w = queued_[std::string(id)];
    ++w.count;
    w.when = when;
  }
  start_locked();
  if (queued_.size() == named.size() || queued_.size() >= MARK_BATCH) marks_came_.notify_all();
}

void AccessMarkWriter::resume() {
  std::lock_guard queue(marks_mutex_);
  if (!queued_.empty()) {
    start_locked();
    marks_came_.notify_all();
  }
}

void AccessMarkWriter::start_locked() {
  if (mark_writer_running_) return;
  if (mark_writer_.joinable()) {
    // It has ended after a stop; its thread is joined before a new one takes its place.
    mark_writer_.request_stop();
    mark_writer_.join();
  }
  mark_writer_running_ = true;
  mark_writer_ = std::jthread([this](std::stop_token stop) { write_in_background(stop); });
}

void AccessMarkWriter::write_in_background(std::stop_token stop) {
  std::unique_lock queue(marks_mutex_);
  while (!stop.stop_requested()) {
    if (!marks_came_.wait(queue, stop, [&] { return !queued_.empty(); })) break;
    // The marks of the recalls that come meanwhile go into the same transaction.
    marks_came_.wait_for(queue, stop, MARK_DELAY, [&] { return queued_.size() >= MARK_BATCH; });
    if (stop.stop_requested()) break;
    queue.unlock();
    std::exception_ptr error;
    {
      std::lock_guard lock(store_.mutex);
      error = write_queued_locked();
    }
    queue.lock();
    // The marks went back to the queue; they are tried again a little later.
    if (error) marks_came_.wait_for(queue, stop, MARK_RETRY, [] { return false; });
  }
  mark_writer_running_ = false;
}

void AccessMarkWriter::stop() {
  std::jthread writer;
  {
    std::lock_guard queue(marks_mutex_);
    writer = std::move(mark_writer_);
  }
  if (writer.joinable()) {
    writer.request_stop();
    writer.join();
  }
  std::lock_guard queue(marks_mutex_);
  mark_writer_running_ = false;
}

std::exception_ptr AccessMarkWriter::write_queued_locked() {
  // Closed, the marks wait for the store to open again.
  sql::Database* db = store_.connection();
  if (!db || db->in_transaction()) return nullptr;
  {
    std::lock_guard queue(marks_mutex_);
    if (queued_.empty()) return nullptr;
    writing_ = std::move(queued_);
    queued_.clear();
  }
  // Only this thread changes writing_ until it is cleared (it holds the store's mutex), so it reads it
  // unlocked.
  const size_t memories = writing_.size();
  std::exception_ptr error;
  try {
    sql::WriteScope tx(*db, "BEGIN IMMEDIATE");
    auto st = db->prepare(
        "UPDATE memories SET last_accessed_at = ?, updated_at = ?, access_count = access_count + ? "
        "WHERE id = ?");
    for (const auto& [id, w] : writing_) {
      st.reset();
      st.bind(1, w.when).bind(2, w.when).bind(3, w.count).bind(4, id);
      st.run();
    }
    // No read that counts marks in runs while the marks move from waiting into the file.
    std::unique_lock reads(marks_commit_);
    tx.commit();
    std::lock_guard queue(marks_mutex_);
    writing_.clear();
    marks_waiting_ = queued_.size();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // Back to the queue, ahead of the marks that came meanwhile: the counts add up, the later time stands.
    std::lock_guard queue(marks_mutex_);
    for (auto& [id, w] : writing_) {
      auto [at, fresh] = queued_.try_emplace(id, std::move(w));
      if (!fresh) at->second.count += w.count;
    }
    writing_.clear();
    marks_waiting_ = queued_.size();
    // The background writer may have found the queue empty meanwhile and waits for marks to come.
    marks_came_.notify_all();
  } else {
    marks_room_.notify_all();
  }
  log_write(error, memories);
  return error;
}

void AccessMarkWriter::log_write(const std::exception_ptr& error, size_t memories) {
  if (!error) {
    access_mark_log().written();
    if (marks_failing_) module_logger("litestore")->info("The access marks waiting are written again");
    marks_failing_ = false;
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (is_disk_full(e)) {
      access_mark_log().skipped(e);
    } else if (!marks_failing_) {
      module_logger("litestore")
          ->warn("The access marks of {} memories could not be written yet and are kept to try again: {}",
                 memories, e.what());
    }
  }
  marks_failing_ = true;
}

}  // namespace mnemix::litestore

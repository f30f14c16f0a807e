#pragma once
// The SQLite store's access marks: the last access time and the access count that a recall adds to each
// memory it returns. Thread-safe; owned by the store, whose write mutex and connection it borrows.
//
// touch writes one call's marks before it returns; calls that come while another's transaction commits are
// written together in the next one, each standing or falling on its own. queue keeps a recall's marks in
// memory, summed by memory, for one background writer that writes them at most MARK_DELAY after they came
// (sooner once MARK_BATCH memories wait) in one transaction: every commit makes each pooled reader drop its
// page cache, so one commit per recall would have every reader read the file in again. A read counts the
// marks still waiting in through a MarkView (a snapshot through the marks it took when it began), so it
// sees each mark either in the file or waiting, never both or neither, and waits for no write. The store
// writes the queued marks before each write of its own and on close (write_queued_locked).
//
// At most MARK_LIMIT memories have marks waiting: a call that would add more waits up to MARK_ROOM_WAIT
// for a write to make room and is then refused with AccessMarksFullError, its marks left out. A write of
// queued marks that fails (another program holding the file's write lock, a full disk) puts them back in
// the queue and is tried again after MARK_RETRY; the marks are never dropped. stop ends the background
// writer; what is still queued stays queued for a close or for the next open (resume).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/rw_lock.hpp"
#include "common/sqlite.hpp"
#include "host/records.hpp"

namespace mnemix::litestore {

// Access marks wait at most this long for the transaction that writes them, or until this many memories
// have marks waiting.
inline constexpr std::chrono::milliseconds MARK_DELAY{100};
inline constexpr size_t MARK_BATCH = 1024;
// A write of marks that failed is tried again after this long (one that found the write lock taken has
// already waited BUSY_TIMEOUT_MS for it).
inline constexpr std::chrono::milliseconds MARK_RETRY{1000};
// At most this many memories have marks waiting: a recall that would add more waits up to MARK_ROOM_WAIT
// for a write to make room, then answers without its marks. Each costs its id and a time (twice while a
// write of them is under way), so the marks stay within a few mebibytes however long writes fail.
inline constexpr size_t MARK_LIMIT = 50000;
inline constexpr std::chrono::milliseconds MARK_ROOM_WAIT{100};

// What the access marks still waiting add to one memory: the number of calls naming it and the last
// call's time in the stored form.
struct Waiting {
  int64_t count = 0;
  std::string when;
};
using WaitingMarks = std::unordered_map<std::string, Waiting>;

class AccessMarkWriter;

// The access marks not yet in the file, for the memories one read returns. Taken before the read's first
// statement and kept until its records are counted in, so that the read finds each mark either in the
// file or here, never in both or neither.
class MarkView {
 public:
  // A view of no marks.
  MarkView() = default;
  // The marks a snapshot took when it began, whatever has been written since; they outlive the view.
  explicit MarkView(const WaitingMarks* snapshot) : snapshot_(snapshot) {}

  // Adds the waiting marks to the access count and times of each record.
  void count_in(std::vector<StoredMemoryRecord>& records) const;
  void count_in(StoredMemoryRecord& record) const;
  // How many memories have marks waiting (none for a read that sees none).
  size_t memories() const;

 private:
  friend class AccessMarkWriter;
  const AccessMarkWriter* writer_ = nullptr;  // the live marks, while commits are held off
  const WaitingMarks* snapshot_ = nullptr;    // a snapshot's marks of its moment
  std::shared_lock<WriterFirstSharedMutex> commits_;
};

class AccessMarkWriter {
 public:
  // What the writer uses of the store that owns it.
  struct Store {
    // The store's write mutex: the write connection is used only with it held.
    std::recursive_mutex& mutex;
    // The write connection, or null while the store is closed; called with the mutex held.
    std::function<sql::Database*()> connection;
    // Runs the body in a write transaction of the store (its write lock taken, the queued marks written
    // first) and commits it; the body's or the transaction's error is thrown.
    std::function<void(const std::function<void(sql::Database&)>& body)> transaction;
  };

  explicit AccessMarkWriter(Store store);
  // Stops the background writer, as stop does.
  ~AccessMarkWriter();
  AccessMarkWriter(const AccessMarkWriter&) = delete;
  AccessMarkWriter& operator=(const AccessMarkWriter&) = delete;

  // Adds one to the access count of each of `ids` and sets its access and update times to `when` (the
  // stored form), in a write transaction of the store, before it returns. This call's error is thrown:
  // that of its own statement, or that of the transaction its marks went into.
  void touch(const std::vector<std::string>& ids, std::string when);
  // Queues the marks of one call for the background writer, which it starts when it does not run: each
  // memory counts once however often `ids` names it, and the last call's time (`when`, the stored form)
  // stands. With MARK_LIMIT memories waiting, marks for others wait at most MARK_ROOM_WAIT for room and are
  // then refused with AccessMarksFullError.
  void queue(const std::vector<std::string>& ids, const std::string& when);
  // Writes the queued marks in one transaction and returns its failure, if any; the marks of a failed
  // write go back to the queue. Writes nothing inside a transaction of the write connection, nor while the
  // store is closed. The caller holds the store's mutex.
  std::exception_ptr write_queued_locked();
  // The live marks, for a read on a pooled connection; their commits wait while the view holds any.
  MarkView view();
  // Runs `first_read` (a snapshot's first read, which fixes the state it sees) with commits of marks held
  // off, and returns the marks then waiting: neither in that state nor written meanwhile.
  WaitingMarks capture(const std::function<void()>& first_read);
  // How many memories have marks waiting.
  size_t waiting() const { return marks_waiting_.load(); }
  // Starts the background writer when marks are queued: those a close could not write, once the store is
  // open again.
  void resume();
  // Stops the background writer and waits for it; marks still queued stay queued.
  void stop();

 private:
  friend class MarkView;

  // The marks waiting for `id`, both those being written and those queued; the caller holds marks_mutex_.
  std::optional<Waiting> waiting_for_locked(const std::string& id) const;

  // The marks of one call: its ids and its time in the stored form.
  struct Touch {
    std::vector<std::string> ids;
    std::string when;
  };
  // Runs each touch's statement in the open transaction. A touch whose statement fails is undone alone and
  // its error returned in its place (alone in the transaction, it needs no savepoint and its error is
  // thrown).
  static std::vector<std::exception_ptr> run_touches(sql::Database& db, const std::vector<Touch>& touches);

  // Access marks waiting for one transaction (touch).
  struct TouchBatch {
    struct Item : Touch {
      std::exception_ptr error;  // this item's statement failed; the others were still written
    };
    std::vector<Item> items;
    bool done = false;
    std::exception_ptr error;  // the transaction failed: nothing was written
  };

  // The writer's loop: waits for marks, then for MARK_DELAY or MARK_BATCH memories, then writes them; after
  // a failure, waits MARK_RETRY and tries again.
  void write_in_background(std::stop_token stop);
  // Starts the background writer unless it runs; the caller holds marks_mutex_.
  void start_locked();
  // Logs the outcome of a write of marks: one warning when writes start failing, one line when they succeed
  // again.
  void log_write(const std::exception_ptr& error, size_t memories);

  Store store_;

  std::mutex touch_mutex_;
  std::condition_variable touch_changed_;
  std::shared_ptr<TouchBatch> touch_pending_;
  bool touch_writing_ = false;

  mutable std::mutex marks_mutex_;
  std::condition_variable_any marks_came_;
  std::condition_variable marks_room_;  // a write of marks has succeeded
  // Summed by memory: each call counts once per memory it names, and the last call's time stands.
  WaitingMarks queued_;   // not taken by a write yet
  WaitingMarks writing_;  // taken by a write, not committed yet; changed under both mutexes (the store's too)
  std::atomic<size_t> marks_waiting_ = 0;  // memories in queued_ or writing_ (or both)
  bool marks_failing_ = false;             // the last write of marks failed; changed under the store's mutex
  // Held exclusively while a write of marks commits, shared by a read that counts waiting marks in: a read
  // sees the marks either in the file or waiting, never both or neither.
  WriterFirstSharedMutex marks_commit_;
  std::jthread mark_writer_;
  bool mark_writer_running_ = false;  // under marks_mutex_
};

}  // namespace mnemix::litestore

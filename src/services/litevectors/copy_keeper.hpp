#pragma once
// The vector store's copy of its memory vectors, kept: loaded in the background from the copy's files beside
// the database (or from the table when they do not hold it), kept in step with every committed write, synced
// to the disk once writes pause, dropped when its files cannot be written and back once they can.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/rw_lock.hpp"
#include "common/sqlite.hpp"
#include "services/litevectors/copy_files.hpp"
#include "services/litevectors/vector_copy.hpp"

namespace mnemix::litevectors {

class CopyKeeper {
 public:
  // What the keeper needs of the store whose memory table it copies.
  struct Source {
    // Runs `read` with the store's writes held (none lands until it returns) on the write connection, with
    // the active memory table and its recorded width; what fails to open the store is thrown from here.
    std::function<void(const std::function<void(sql::Database& db, const std::string& table, size_t width)>&)>
        with_writes_held;
    // A connection of its own to the database, with sqlite-vec loaded.
    std::function<std::unique_ptr<sql::Database>()> open_reader;
    // Marks the rows of `copy` whose memories are archived, and keeps them in step from then on (see
    // VectorCopy::set_archived); run on the write connection with the writes held, before the copy is used.
    // None: no row is marked.
    std::function<void(sql::Database& db, VectorCopy& copy)> mark_archived;
  };
  // The copy searches read, with the lock that they hold shared and changes exclusive. A copy that is dropped
  // is cleared under that lock, so a search that took it just before finds it empty and goes to the table.
  struct Live {
    VectorCopy copy;
    WriterFirstSharedMutex lock;
  };
  // A search's hold on the copy; `copy()` is none when searches must go to the table.
  struct Read {
    std::shared_ptr<Live> live;
    std::shared_lock<WriterFirstSharedMutex> hold;
    const VectorCopy* copy() const { return live && live->copy.loaded() ? &live->copy : nullptr; }
  };
  // A committed change of the memory table: a vector stored (its float32 form) or, with none, removed.
  using Change = RowChange;

  // `memory_mb`: the ceiling of the copy's memory, in MiB.
  CopyKeeper(std::filesystem::path db_path, int64_t memory_mb, Source source);
  ~CopyKeeper();
  CopyKeeper(const CopyKeeper&) = delete;
  CopyKeeper& operator=(const CopyKeeper&) = delete;

  // A new stamp of the memory table's state, written in the write's transaction on `db`: files that name
  // another one missed a change.
  static std::string stamp_change(sql::Database& db);

  // Asks for the copy's load when none is kept or under way.
  void request_load();
  // Waits until the copy is loaded, or is known not to be kept (over the ceiling, or its files cannot be
  // written); true when loaded.
  bool wait_until_loaded();
  // The copy as searches may use it now, asking for its load when none is under way; with `wait`, waits for a
  // load that is quick (read back from its files, or a small table) rather than go to the table. Takes no
  // lock of the store's; the caller then takes its own hold on the store, then read().
  std::shared_ptr<Live> usable(bool wait);
  static Read read(std::shared_ptr<Live> live);
  // The copy when it is in use (for a write that wants to know which ids it holds), else none.
  std::shared_ptr<Live> in_use();
  // Whether searches are answered from the table because the copy is being loaded or waits for room.
  bool answered_from_table() const;
  // While the copy loads from the table and its rows are all in memory already (its files are being
  // written): the k nearest as the copy will answer them once loaded, the writes made meanwhile taken into
  // account; waits for that while the load reads the rows into memory. None at any other time.
  std::optional<std::vector<VectorHit>> nearest_while_loading(std::string_view packed, int64_t k);

  // Brings the copy in step with a committed write stamped `stamp` (or keeps the changes for the copy being
  // loaded). A change that fails (its files refusing a write) drops the copy, which comes back once the files
  // can be written again; a copy grown past the ceiling of its form is loaded again in the form that fits,
  // or none. The caller holds the store's writes.
  void apply(std::vector<Change> changes, const std::string& stamp);
  // A read of `live` found a row its files no longer hold as written (CopyDamaged, `why`): the copy goes,
  // says so once, and is loaded again from the table. The caller may still hold `live` shared.
  void damaged(const std::shared_ptr<Live>& live, const std::string& why);
  // The memory table changed (a migration or rollback switched it, or the store closed): the copy goes and,
  // when one was kept or asked for, is loaded again for the new table when `reload`. The caller holds the
  // store's writes and searches.
  void forget(bool reload);
  // Stops the keeper's thread (a load it is making waits for the store's writes, so the caller holds none).
  void stop();
  // Lets another store take the copy's files; the copy is forgotten first.
  void release_files();

  // For benchmarks: a search of the copy splits over threads only when each part would hold at least this
  // many floats (VectorCopy::PARALLEL_MIN_FLOATS unless set).
  void set_scan_split_floats(size_t floats);
  // Tests only: called on the loading thread once a load has read the copy, before it takes the writes made
  // meanwhile.
  void set_load_hook_for_testing(std::function<void()> hook) { load_hook_ = std::move(hook); }
  // A table of at most this many floats loads from itself in about 0.3 s (768 wide: about 21,000 vectors):
  // searches wait for that rather than go to the table.
  static constexpr uint64_t QUICK_TABLE_FLOATS = uint64_t{1} << 24;
  // Tests only: the load of a larger table from itself is not waited for.
  void set_quick_load_floats_for_testing(uint64_t floats) { quick_floats_ = floats; }

 private:
  // idle: none, none being loaded (not asked for yet, or dropped to be loaded again); loading: the keeper
  // loads it, and writes meanwhile are kept to be replayed on it; waiting: a load or a change failed to write
  // the copy's files (a full disk), tried again once there is room; ready; refused: over the memory ceiling
  // or a table of another width, searches stay on the table until it changes.
  enum class State { idle, loading, waiting, ready, refused };
  // The form in which `count` vectors of `width` stay within the memory ceiling: full float32, 8 bits a
  // value, or none (the vectors stay in the table); says why in the log when not the full one.
  enum class Form { full, compact, none };
  Form form_for(int64_t count, size_t width) const;
  // Starts the keeper's thread if it is not running and asks it for a load; mutex_ held.
  void request_load_locked();
  // The keeper: loads the copy when asked, tries again after a failure once there is room, and syncs the
  // copy's files once writes have paused.
  void keep(std::stop_token stop);
  void load(std::stop_token stop);
  void sync_files();
  // Whether the page cache now holds the copy's exact rows (or there is nothing to read).
  bool warm_files(std::stop_token stop);
  // Whether the data folder has room for the copy's files again (needed_bytes_ and some to spare).
  bool room_for_files() const;
  // Notes the room the files of `rows` rows would need; mutex_ held.
  void wait_for_room_locked(uint64_t rows, size_t width, bool compact);
  // Clears `live` under its lock and makes the state `next`.
  void drop(const std::shared_ptr<Live>& live, State next);

  const std::filesystem::path db_path_;
  const int64_t memory_mb_;
  const uint64_t ceiling_;
  const Source source_;

  // After every lock of the store's; a copy's own lock after the store's state.
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  State state_ = State::idle;
  bool quick_ = false;        // the load under way is one that searches wait for
  bool load_wanted_ = false;  // asked of the keeper
  uint64_t kicks_ = 0;        // changes the keeper must look at
  int failures_ = 0;          // loads failed in a row
  uint64_t generation_ = 0;   // changes when the table does: a load begun before is thrown away
  std::shared_ptr<Live> live_;
  // Committed while the copy loads; changed under mutex_ and pending_lock_ held exclusively, read by the
  // searches of the interim copy under pending_lock_ shared.
  std::vector<Change> pending_;
  bool pending_overflow_ = false;  // too many to keep: the load starts again
  mutable std::shared_mutex pending_lock_;
  // The copy being loaded once its rows are all in memory, before its files are written and the changes
  // made meanwhile replayed on it: searches are answered from it and those changes.
  std::shared_ptr<Live> interim_;
  // The load under way will have one: searches wait for it rather than read the table beside the load.
  bool interim_coming_ = false;
  std::chrono::steady_clock::time_point changed_at_{}, retry_at_{}, warm_at_{};
  bool unsynced_ = false;     // the files changed since they were last synced
  uint64_t changes_ = 0;      // writes the copy took in
  bool warm_wanted_ = false;  // its exact rows are to be read into the page cache
  int warm_checks_ = 0;       // times they were found not all there yet
  size_t scan_split_floats_ = VectorCopy::PARALLEL_MIN_FLOATS;
  std::unique_ptr<CopyFiles> files_;  // only the keeper's thread and a copy use them
  bool files_tried_ = false;
  uint64_t needed_bytes_ = 0;      // what the files need, for a copy that waits for room
  bool distrust_files_ = false;    // the next load reads the table, whatever the files say
  std::shared_ptr<Live> damaged_;  // a copy found damaged, for the keeper to drop
  std::function<void()> load_hook_;
  uint64_t quick_floats_ = QUICK_TABLE_FLOATS;
  std::jthread thread_;  // last: it stops before anything it uses goes
};

}  // namespace mnemix::litevectors

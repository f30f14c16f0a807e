// The SQLite vector store's in-memory copy of the memory vectors: loaded in the background from the copy's
// files beside the database (or from the table when they do not hold it), kept in step with every write,
// and back after a failure once the files can be written again.
#include "services/litevectors/store_internal.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <system_error>

#include "common/logging.hpp"
#include "common/sqlite_pool.hpp"

namespace mnemix {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A table of at most this many floats loads from itself in about 0.3 s (768 wide: about 21,000 vectors):
// searches wait for that rather than go to sqlite-vec.
constexpr uint64_t QUICK_TABLE_FLOATS = uint64_t{1} << 24;
// Writes kept for a copy being loaded: beyond them the load starts again (the table then holds them).
constexpr size_t MAX_PENDING_CHANGES = 100000;
// The copy's files are synced to the disk once writes have paused this long (until then they count only
// within the same boot of the machine).
constexpr auto SYNC_AFTER = 30s;
// After a failure, the keeper looks for room this often, and tries again once the data folder has this much.
constexpr auto RETRY_EVERY = 2s;
// How many times the exact rows read back at a start are looked at for being in the page cache.
constexpr int WARM_CHECKS = 15;
constexpr uint64_t ROOM_TO_RETRY = uint64_t{16} << 20;

auto copy_log() {
  return module_logger("litevectors");
}

}  // namespace

std::string SqliteVectorStore::stamp_change(Database& db) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static const char* const HEX = "0123456789abcdef";
  std::string stamp(32, '0');
  for (int half = 0; half < 2; ++half) {
    uint64_t bits = random();
    for (int i = 0; i < 16; ++i, bits >>= 4) stamp[static_cast<size_t>(half * 16 + i)] = HEX[bits & 15];
  }
  db.execute(std::string("INSERT OR REPLACE INTO ") + META_TABLE + "(key, value) VALUES ('copy_stamp', ?)",
             stamp);
  return stamp;
}

SqliteVectorStore::CopyForm SqliteVectorStore::copy_form(int64_t count) const {
  const uint64_t ceiling = static_cast<uint64_t>(std::max<int64_t>(settings_->vector_memory_mb, 0)) << 20;
  const uint64_t full = litevectors::VectorCopy::bytes_for(count, embedding_dimensions_);
  if (full <= ceiling) return CopyForm::full;
  const uint64_t compact = litevectors::VectorCopy::compact_bytes_for(count, embedding_dimensions_);
  auto mib = [](uint64_t bytes) { return (bytes + (1 << 20) - 1) >> 20; };
  if (compact <= ceiling) {
    copy_log()->info(
        "memory vectors kept at 8 bits a value: {} vectors of width {} need {} MiB at full width, "
        "over MNEMIX_VECTOR_MEMORY_MB={}; {} MiB so",
        count, embedding_dimensions_, mib(full), settings_->vector_memory_mb, mib(compact));
    return CopyForm::compact;
  }
  copy_log()->info(
      "memory vectors stay in sqlite-vec: {} vectors of width {} need {} MiB, "
      "over MNEMIX_VECTOR_MEMORY_MB={}",
      count, embedding_dimensions_, mib(compact), settings_->vector_memory_mb);
  return CopyForm::none;
}

void SqliteVectorStore::request_copy_load_locked() {
  copy_load_wanted_ = true;
  if (copy_state_ == CopyState::idle) {
    // Searches wait until the keeper knows whether the load is a quick one.
    copy_state_ = CopyState::loading;
    copy_quick_ = true;
  }
  if (!copy_keeper_.joinable())
    copy_keeper_ = std::jthread([this](std::stop_token stop) { keep_copy(stop); });
  ++copy_kicks_;
  copy_changed_.notify_all();
}

void SqliteVectorStore::start_memory_copy() {
  {
    std::lock_guard lock(mutex_);
    open_locked();
  }
  std::lock_guard copy(copy_mutex_);
  if (copy_state_ == CopyState::idle) request_copy_load_locked();
}

bool SqliteVectorStore::wait_for_memory_copy() {
  std::unique_lock copy(copy_mutex_);
  if (copy_state_ == CopyState::idle) request_copy_load_locked();
  copy_changed_.wait(copy, [&] { return copy_state_ != CopyState::loading; });
  return copy_state_ == CopyState::ready;
}

std::shared_ptr<SqliteVectorStore::LiveCopy> SqliteVectorStore::usable_copy(bool wait) {
  std::unique_lock copy(copy_mutex_);
  if (copy_state_ == CopyState::idle) request_copy_load_locked();
  if (wait) copy_changed_.wait(copy, [&] { return !(copy_state_ == CopyState::loading && copy_quick_); });
  return copy_state_ == CopyState::ready ? live_copy_ : nullptr;
}

SqliteVectorStore::CopyRead SqliteVectorStore::read_copy(std::shared_ptr<LiveCopy> live) {
  CopyRead read{std::move(live), {}};
  if (read.live) read.hold = std::shared_lock(read.live->lock);
  return read;
}

void SqliteVectorStore::set_scan_split_floats(size_t floats) {
  std::shared_ptr<LiveCopy> live;
  {
    std::lock_guard copy(copy_mutex_);
    scan_split_floats_ = floats;
    live = live_copy_;
  }
  if (live) {
    std::unique_lock exclusive(live->lock);
    live->index.set_parallel_min_floats(floats);
  }
}

void SqliteVectorStore::drop_copy_locked(const std::shared_ptr<LiveCopy>& live, CopyState next) {
  if (live) {
    std::unique_lock exclusive(live->lock);
    live->index.clear();
  }
  std::lock_guard copy(copy_mutex_);
  if (live && live_copy_ != live) return;  // dropped already, by a change of the index
  live_copy_.reset();
  copy_state_ = next;
  if (next == CopyState::waiting) copy_retry_at_ = SteadyClock::now() + RETRY_EVERY / 2;
  ++copy_kicks_;
  copy_changed_.notify_all();
}

void SqliteVectorStore::forget_index_locked() {
  std::shared_ptr<LiveCopy> live;
  bool wanted;
  {
    std::lock_guard copy(copy_mutex_);
    ++copy_generation_;
    live = std::move(live_copy_);
    pending_changes_.clear();
    // A copy that was kept or being loaded comes back for the new index; one never asked for waits for the
    // first search.
    wanted = copy_state_ != CopyState::idle || copy_load_wanted_;
    copy_state_ = CopyState::idle;
    copy_load_wanted_ = false;
  }
  if (live) {
    std::unique_lock exclusive(live->lock);
    live->index.clear();
  }
  {
    std::lock_guard copy(copy_mutex_);
    if (wanted && open_) request_copy_load_locked();
    copy_changed_.notify_all();
  }
  std::lock_guard confirmed(confirmed_mutex_);
  confirmed_model_.clear();
}

void SqliteVectorStore::apply_to_copy_locked(std::vector<CopyChange> changes, const std::string& stamp) {
  std::shared_ptr<LiveCopy> live;
  {
    std::lock_guard copy(copy_mutex_);
    if (copy_state_ == CopyState::loading) {
      if (pending_changes_.size() + changes.size() > MAX_PENDING_CHANGES) {
        pending_overflow_ = true;
        pending_changes_.clear();
      } else if (!pending_overflow_) {
        for (auto& change : changes) pending_changes_.push_back(std::move(change));
      }
      return;
    }
    if (copy_state_ != CopyState::ready || !live_copy_) return;
    live = live_copy_;
  }
  uint64_t count = 0;
  bool compact = false;
  {
    std::unique_lock exclusive(live->lock);
    try {
      for (const auto& change : changes) {
        if (change.packed.empty())
          live->index.remove(change.id);
        else
          live->index.upsert(change.id, change.packed);
      }
      live->index.commit(stamp);
    } catch (const std::exception& e) {
      // The table holds the change; the copy, no longer its mirror, comes back once its files can be
      // written.
      copy_log()->warn("memory vectors dropped from memory until their copy can be written again: {}",
                       e.what());
      exclusive.unlock();
      drop_copy_locked(live, CopyState::waiting);
      return;
    }
    count = live->index.size();
    compact = live->index.compact();
  }
  {
    std::lock_guard copy(copy_mutex_);
    copy_changed_at_ = SteadyClock::now();
    ++copy_changes_;
    if (!copy_unsynced_) {
      copy_unsynced_ = true;
      ++copy_kicks_;
      copy_changed_.notify_all();
    }
  }
  const uint64_t ceiling = static_cast<uint64_t>(std::max<int64_t>(settings_->vector_memory_mb, 0)) << 20;
  const auto rows = static_cast<int64_t>(count);
  const uint64_t needed = compact ? litevectors::VectorCopy::compact_bytes_for(rows, embedding_dimensions_)
                                  : litevectors::VectorCopy::bytes_for(rows, embedding_dimensions_);
  if (needed <= ceiling) return;
  // Grown past the ceiling of its form: loaded again in the form that fits, or the vectors stay in sqlite-vec
  // for good (until the index changes).
  const CopyForm form = copy_form(rows);
  drop_copy_locked(live, form == CopyForm::none ? CopyState::refused : CopyState::idle);
  if (form != CopyForm::none) {
    std::lock_guard copy(copy_mutex_);
    if (copy_state_ == CopyState::idle) request_copy_load_locked();
  }
}

bool SqliteVectorStore::room_for_copy() const {
  struct statvfs fs_stats {};
  const fs::path dir = db_path_.parent_path().empty() ? fs::path(".") : db_path_.parent_path();
  if (::statvfs(dir.c_str(), &fs_stats) != 0) return true;
  // The files keep their size when they are written again; what a load adds is what the table grew by.
  return static_cast<uint64_t>(fs_stats.f_bavail) * fs_stats.f_frsize >= ROOM_TO_RETRY;
}

void SqliteVectorStore::keep_copy(std::stop_token stop) {
  std::unique_lock copy(copy_mutex_);
  while (!stop.stop_requested()) {
    const auto now = SteadyClock::now();
    if (copy_load_wanted_) {
      copy_load_wanted_ = false;
      copy.unlock();
      load_copy(stop);
      copy.lock();
      continue;
    }
    if (copy_state_ == CopyState::waiting && now >= copy_retry_at_) {
      copy_retry_at_ = now + RETRY_EVERY;
      copy.unlock();
      const bool room = room_for_copy();
      copy.lock();
      if (room && copy_state_ == CopyState::waiting) {
        copy_state_ = CopyState::loading;
        copy_quick_ = false;
        copy_load_wanted_ = true;
      }
      continue;
    }
    if (copy_state_ == CopyState::ready && copy_warm_wanted_ && now >= copy_warm_at_) {
      copy_warm_wanted_ = false;
      copy.unlock();
      const bool warm = warm_copy_files(stop);
      copy.lock();
      // The kernel reads ahead on its own time: looked at again a little later, a few times (a machine
      // whose page cache cannot hold the file keeps asking for rows as searches read them).
      if (!warm && copy_warm_checks_ < WARM_CHECKS) {
        ++copy_warm_checks_;
        copy_warm_wanted_ = true;
        copy_warm_at_ = SteadyClock::now() + RETRY_EVERY;
      }
      continue;
    }
    if (copy_state_ == CopyState::ready && copy_unsynced_ && now >= copy_changed_at_ + SYNC_AFTER) {
      copy.unlock();
      sync_copy_files();
      copy.lock();
      continue;
    }
    auto until = now + 1h;
    if (copy_state_ == CopyState::waiting) until = std::min(until, copy_retry_at_);
    if (copy_state_ == CopyState::ready && copy_warm_wanted_) until = std::min(until, copy_warm_at_);
    if (copy_state_ == CopyState::ready && copy_unsynced_)
      until = std::min(until, copy_changed_at_ + SYNC_AFTER);
    const uint64_t kicks = copy_kicks_;
    copy_changed_.wait_until(copy, stop, until, [&] { return copy_kicks_ != kicks; });
  }
}

bool SqliteVectorStore::warm_copy_files(std::stop_token stop) {
  // The exact rows of an 8-bit copy read back from its files are read only where searches rank rows again:
  // from a file the page cache does not hold (after a reboot), each of those reads waits for the disk (25 us
  // a row here, 12 ms of a recall). The kernel is asked to read the file ahead, a piece at a time; where it
  // holds the pages already this costs nothing (a read through by this process would cost a pass over
  // 3 GB at a million, slowing the searches beside it).
  std::shared_ptr<LiveCopy> live;
  {
    std::lock_guard copy(copy_mutex_);
    live = live_copy_;
  }
  if (!live || !copy_files_) return true;
  const size_t width = live->index.width();
  if (width == 0) return true;
  litevectors::ExactRows& exact = copy_files_->exact(width);
  const size_t rows = live->index.size();
  const size_t batch = std::max<size_t>(1, (size_t{64} << 20) / exact.row_bytes());
  for (size_t first = 0; first < rows && !stop.stop_requested(); first += batch) {
    {
      std::lock_guard copy(copy_mutex_);
      if (copy_load_wanted_ || live_copy_ != live) return true;
    }
    exact.read_ahead(first, std::min(batch, rows - first));
  }
  return stop.stop_requested() || exact.settle_if_resident(rows);
}

void SqliteVectorStore::sync_copy_files() {
  std::shared_ptr<LiveCopy> live;
  uint64_t changes = 0;
  {
    std::lock_guard copy(copy_mutex_);
    live = live_copy_;
    changes = copy_changes_;
    copy_unsynced_ = false;
  }
  if (!live || !copy_files_) return;
  try {
    // The rows reach the disk first with nothing held (after a load from the table that is gigabytes, which
    // writes must not wait for); then, unless a write came meanwhile, the header that says so, briefly under
    // the write connection's lock.
    copy_files_->sync();
    std::lock_guard write(mutex_);
    {
      std::lock_guard copy(copy_mutex_);
      if (copy_changes_ != changes) {
        copy_unsynced_ = true;  // again once writes pause
        return;
      }
    }
    std::unique_lock exclusive(live->lock);
    if (live->index.loaded()) live->index.sync_files();
  } catch (const std::exception& e) {
    copy_log()->warn("could not sync the copy of the memory vectors: {}", e.what());
  }
}

void SqliteVectorStore::load_copy(std::stop_token stop) {
  const auto started = SteadyClock::now();
  uint64_t generation = 0;
  std::string table;
  size_t width = 0;
  int64_t rows = 0;
  bool compact = false;
  std::optional<litevectors::CopyFiles::Header> header;
  {
    std::lock_guard copy(copy_mutex_);
    generation = copy_generation_;
  }
  auto settle = [&](CopyState state) {
    std::lock_guard copy(copy_mutex_);
    if (generation != copy_generation_) return;
    copy_state_ = state;
    if (state == CopyState::waiting) {
      // Each failed load waits twice as long before the next, up to a minute: a load reads the whole table.
      copy_retry_at_ = SteadyClock::now() +
                       std::min<std::chrono::seconds>(60s, RETRY_EVERY * (1 << std::min(copy_failures_, 5)));
      ++copy_failures_;
    }
    ++copy_kicks_;
    copy_changed_.notify_all();
  };
  try {
    // Under the write connection's lock: no write lands between what is read here and the first change
    // kept for the copy.
    std::lock_guard write(mutex_);
    Database& db = open_locked();
    {
      std::lock_guard copy(copy_mutex_);
      if (generation != copy_generation_) return;  // the index changed: its own load follows
      copy_state_ = CopyState::loading;
      copy_quick_ = true;
      pending_changes_.clear();
      pending_overflow_ = false;
    }
    table = memory_table_;
    width = static_cast<size_t>(std::max<int64_t>(embedding_dimensions_, 0));
    // A table created at another width than the recorded one holds rows the copy would read at the wrong
    // stride: searches and reads stay on the table itself.
    const std::optional<int64_t> declared = declared_width(db, table);
    if (width == 0 || (declared && *declared != static_cast<int64_t>(width))) {
      if (declared && width > 0)
        copy_log()->warn(
            "memory vectors stay in sqlite-vec: the table {} holds vectors of width {}, "
            "the recorded width is {}",
            table, *declared, width);
      settle(CopyState::refused);
      return;
    }
    if (!copy_files_tried_) {
      copy_files_tried_ = true;
      copy_files_ = litevectors::CopyFiles::open(db_path_);
    }
    std::string stamp = read_meta(db, "copy_stamp").value_or("");
    if (stamp.empty()) {
      // A table no write of this store has stamped yet (written by an earlier version): stamped now, so that
      // the copy built from it can be told from a later change.
      sql::WriteScope scope(db, "BEGIN IMMEDIATE");
      stamp = stamp_change(db);
      scope.commit();
    }
    if (copy_files_) header = copy_files_->header();
    const bool same = header && !stamp.empty() && header->stamp == stamp && header->table == table &&
                      header->width == width &&
                      (header->synced || header->boot == litevectors::CopyFiles::current_boot());
    if (!same) header.reset();
    rows = header ? static_cast<int64_t>(header->rows) : count_rows(db, table);
    const CopyForm form = copy_form(rows);
    if (form == CopyForm::none) {
      settle(CopyState::refused);
      return;
    }
    compact = form == CopyForm::compact;
    if (header &&
        header->form != (compact ? litevectors::CopyFiles::Form::bytes : litevectors::CopyFiles::Form::full))
      header.reset();
    std::lock_guard copy(copy_mutex_);
    copy_quick_ = header || static_cast<uint64_t>(rows) * width <= QUICK_TABLE_FLOATS;
    copy_changed_.notify_all();
  } catch (const std::exception& e) {
    copy_log()->warn("memory vectors stay in sqlite-vec for now: {}", e.what());
    settle(CopyState::waiting);
    return;
  }

  auto live = std::make_shared<LiveCopy>();
  bool from_files = false;
  try {
    if (header) from_files = live->index.restore(*copy_files_, *header);
    if (!from_files) {
      // Read on a connection of its own, in one read transaction begun after the first change kept for the
      // copy: every change is in the table read or among those kept, and replaying one twice changes nothing.
      Database db(db_path_.string(), false);
      db.set_busy_timeout(5000ms);
      db.load_extension(sql::sqlite_vec_path(settings_->sqlite_vec_path));
      sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
      sql::WriteScope snapshot(db, "BEGIN");
      const fs::path exact_dir = db_path_.parent_path().empty() ? fs::path(".") : db_path_.parent_path();
      live->index.start(width, compact, copy_files_.get(), &exact_dir, table);
      live->index.fill(db, table, static_cast<size_t>(std::max<int64_t>(rows, 0)), stop);
    }
  } catch (const litevectors::LoadStopped&) {
    settle(CopyState::idle);
    return;
  } catch (const std::exception& e) {
    live->index.clear();
    copy_log()->warn("memory vectors stay in sqlite-vec until their copy can be written: {}", e.what());
    settle(CopyState::waiting);
    return;
  }

  if (copy_load_hook_) copy_load_hook_();
  // In step with the writes made meanwhile, then in use.
  try {
    std::lock_guard write(mutex_);
    Database& db = open_locked();
    std::vector<CopyChange> changes;
    {
      std::lock_guard copy(copy_mutex_);
      if (generation != copy_generation_ || stop.stop_requested()) return;
      if (pending_overflow_) {
        copy_load_wanted_ = true;
        return;
      }
      changes = std::move(pending_changes_);
      pending_changes_.clear();
    }
    for (const auto& change : changes) {
      if (change.packed.empty())
        live->index.remove(change.id);
      else
        live->index.upsert(change.id, change.packed);
    }
    live->index.commit(read_meta(db, "copy_stamp").value_or(""));
    const auto ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
    // An empty index (a new database) has nothing worth a line.
    if (live->index.size() > 0)
      copy_log()->info("memory vectors loaded: {} of width {} in {:.1f} ms{}{}", live->index.size(), width,
                       ms, live->index.compact() ? ", 8 bits a value" : "",
                       from_files ? ", read back from their copy beside the database" : "");
    std::lock_guard copy(copy_mutex_);
    if (generation != copy_generation_) return;
    live->index.set_parallel_min_floats(scan_split_floats_);
    live_copy_ = live;
    copy_state_ = CopyState::ready;
    copy_failures_ = 0;
    copy_changed_at_ = SteadyClock::now();
    copy_unsynced_ = !from_files || !changes.empty() || !header->synced;
    copy_warm_wanted_ = from_files && live->index.compact();
    copy_warm_at_ = copy_changed_at_;
    copy_warm_checks_ = 0;
    ++copy_kicks_;
    copy_changed_.notify_all();
  } catch (const std::exception& e) {
    live->index.clear();
    copy_log()->warn("memory vectors stay in sqlite-vec until their copy can be written: {}", e.what());
    settle(CopyState::waiting);
    return;
  }
}

}  // namespace mnemix

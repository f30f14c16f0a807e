// The keeper of the vector store's copy of its memory vectors: its state, its thread, and the changes it
// takes in. The load itself is in copy_load.cpp.
#include "services/litevectors/copy_keeper.hpp"

#include <algorithm>
#include <random>

#include "services/litevectors/copy_keeper_internal.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"

namespace mnemix::litevectors {

using namespace copy_keeper_detail;

namespace {

// Writes kept for a copy being loaded: beyond them the load starts again (the table then holds them).
constexpr size_t MAX_PENDING_CHANGES = 100000;
// The copy's files are synced to the disk once writes have paused this long (until then they count only
// within the same boot of the machine).
constexpr auto SYNC_AFTER = 30s;
// After a failure, the keeper tries again once the data folder has room for the copy's files and this much
// beside them, for the database's own writes (or a sixteenth of a smaller file system).
constexpr uint64_t ROOM_TO_SPARE = uint64_t{16} << 20;
// How many times the exact rows read back at a start are looked at for being in the page cache.
constexpr int WARM_CHECKS = 15;

}  // namespace

namespace copy_keeper_detail {

std::optional<std::string> read_stamp(sql::Database& db) {
  auto st = db.prepare(std::string("SELECT value FROM ") + META_TABLE + " WHERE key = 'copy_stamp'");
  if (!st.step()) return std::nullopt;
  return st.get_text(0);
}

}  // namespace copy_keeper_detail

std::string CopyKeeper::stamp_change(sql::Database& db) {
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

CopyKeeper::CopyKeeper(std::filesystem::path db_path, int64_t memory_mb, Source source)
    : db_path_(std::move(db_path)),
      memory_mb_(std::max<int64_t>(memory_mb, 0)),
      ceiling_(static_cast<uint64_t>(memory_mb_) << 20),
      source_(std::move(source)) {}

CopyKeeper::~CopyKeeper() {
  stop();
}

CopyKeeper::Form CopyKeeper::form_for(int64_t count, size_t width) const {
  const auto wide = static_cast<int64_t>(width);
  const uint64_t full = VectorCopy::bytes_for(count, wide);
  if (full <= ceiling_) return Form::full;
  const uint64_t compact = VectorCopy::compact_bytes_for(count, wide);
  auto mib = [](uint64_t bytes) { return (bytes + (1 << 20) - 1) >> 20; };
  if (compact <= ceiling_) {
    copy_log()->info(
        "memory vectors kept at 8 bits a value: {} vectors of width {} need {} MiB at full width, "
        "over MNEMIX_VECTOR_MEMORY_MB={}; {} MiB so",
        count, width, mib(full), memory_mb_, mib(compact));
    return Form::compact;
  }
  copy_log()->info(
      "memory vectors stay in sqlite-vec: {} vectors of width {} need {} MiB, "
      "over MNEMIX_VECTOR_MEMORY_MB={}",
      count, width, mib(compact), memory_mb_);
  return Form::none;
}

void CopyKeeper::request_load_locked() {
  load_wanted_ = true;
  if (state_ == State::idle) {
    // Searches wait until the keeper knows whether the load is a quick one.
    state_ = State::loading;
    quick_ = true;
  }
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { keep(stop); });
  ++kicks_;
  changed_.notify_all();
}

void CopyKeeper::request_load() {
  std::lock_guard copy(mutex_);
  if (state_ == State::idle) request_load_locked();
}

bool CopyKeeper::wait_until_loaded() {
  std::unique_lock copy(mutex_);
  if (state_ == State::idle) request_load_locked();
  changed_.wait(copy, [&] { return state_ != State::loading; });
  return state_ == State::ready;
}

std::shared_ptr<CopyKeeper::Live> CopyKeeper::usable(bool wait) {
  std::unique_lock copy(mutex_);
  if (state_ == State::idle) request_load_locked();
  if (wait) changed_.wait(copy, [&] { return !(state_ == State::loading && quick_); });
  return state_ == State::ready ? live_ : nullptr;
}

CopyKeeper::Read CopyKeeper::read(std::shared_ptr<Live> live) {
  Read read{std::move(live), {}};
  if (read.live) read.hold = std::shared_lock(read.live->lock);
  return read;
}

std::shared_ptr<CopyKeeper::Live> CopyKeeper::in_use() {
  std::lock_guard copy(mutex_);
  return state_ == State::ready ? live_ : nullptr;
}

bool CopyKeeper::answered_from_table() const {
  std::lock_guard copy(mutex_);
  return state_ == State::loading || state_ == State::waiting;
}

std::optional<std::vector<VectorHit>> CopyKeeper::nearest_while_loading(std::string_view packed, int64_t k) {
  std::shared_ptr<Live> live;
  {
    std::unique_lock copy(mutex_);
    // Reading the rows into memory, the load reads the whole table faster than a search beside it would.
    changed_.wait(copy, [&] { return interim_ || !interim_coming_ || state_ != State::loading; });
    if (!interim_) return std::nullopt;
    live = interim_;
  }
  // The load takes the copy exclusively to replay the changes on it and empty them: under this hold the copy
  // and the changes kept agree, as they did before the load ended (or a copy cleared says it is gone).
  std::shared_lock hold(live->lock);
  if (!live->copy.loaded()) return std::nullopt;
  std::shared_lock pending(pending_lock_);
  if (pending_overflow_) return std::nullopt;
  return live->copy.nearest_after(packed, k, pending_);
}

void CopyKeeper::set_scan_split_floats(size_t floats) {
  std::shared_ptr<Live> live;
  {
    std::lock_guard copy(mutex_);
    scan_split_floats_ = floats;
    live = live_;
  }
  if (live) {
    std::unique_lock exclusive(live->lock);
    live->copy.set_parallel_min_floats(floats);
  }
}

void CopyKeeper::drop(const std::shared_ptr<Live>& live, State next) {
  if (live) {
    std::unique_lock exclusive(live->lock);
    live->copy.clear();
  }
  std::lock_guard copy(mutex_);
  if (live && live_ != live) return;  // dropped already, by a change of the index
  live_.reset();
  state_ = next;
  if (next == State::waiting) retry_at_ = SteadyClock::now() + RETRY_EVERY / 2;
  ++kicks_;
  changed_.notify_all();
}

void CopyKeeper::damaged(const std::shared_ptr<Live>& live, const std::string& why) {
  std::lock_guard copy(mutex_);
  if (!live || live_ != live || damaged_ == live) return;  // gone already, or told
  damaged_ = live;
  distrust_files_ = true;
  copy_log()->warn("memory vectors read from the table again: {}", why);
  ++kicks_;
  changed_.notify_all();
}

void CopyKeeper::forget(bool reload) {
  std::shared_ptr<Live> live;
  bool wanted;
  {
    std::lock_guard copy(mutex_);
    ++generation_;
    live = std::move(live_);
    damaged_.reset();
    interim_.reset();
    interim_coming_ = false;
    {
      std::unique_lock pending(pending_lock_);
      pending_.clear();
    }
    // A copy that was kept or being loaded comes back for the new index; one never asked for waits for the
    // first search.
    wanted = state_ != State::idle || load_wanted_;
    state_ = State::idle;
    load_wanted_ = false;
  }
  if (live) {
    std::unique_lock exclusive(live->lock);
    live->copy.clear();
  }
  {
    std::lock_guard copy(mutex_);
    if (wanted && reload) request_load_locked();
    changed_.notify_all();
  }
}

void CopyKeeper::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void CopyKeeper::release_files() {
  files_.reset();
  files_tried_ = false;
}

void CopyKeeper::apply(std::vector<Change> changes, const std::string& stamp) {
  std::shared_ptr<Live> live;
  {
    std::lock_guard copy(mutex_);
    if (state_ == State::loading) {
      std::unique_lock pending(pending_lock_);
      if (pending_.size() + changes.size() > MAX_PENDING_CHANGES) {
        // Searches go back to the table until the load that follows.
        pending_overflow_ = true;
        pending_.clear();
        interim_.reset();
      } else if (!pending_overflow_) {
        for (auto& change : changes) pending_.push_back(std::move(change));
      }
      return;
    }
    if (state_ != State::ready || !live_) return;
    live = live_;
  }
  uint64_t count = 0;
  size_t width = 0;
  bool compact = false;
  {
    std::unique_lock exclusive(live->lock);
    try {
      for (const auto& change : changes) {
        if (change.packed.empty())
          live->copy.remove(change.id);
        else
          live->copy.upsert(change.id, change.packed);
      }
      live->copy.commit(stamp);
    } catch (const std::exception& e) {
      // The table holds the change; the copy, no longer its mirror, comes back once its files can be
      // written.
      copy_log()->warn("memory vectors dropped from memory until their copy can be written again: {}",
                       e.what());
      {
        std::lock_guard copy(mutex_);
        wait_for_room_locked(live->copy.size() + changes.size(), live->copy.width(), live->copy.compact());
      }
      exclusive.unlock();
      drop(live, State::waiting);
      return;
    }
    count = live->copy.size();
    width = live->copy.width();
    compact = live->copy.compact();
  }
  {
    std::lock_guard copy(mutex_);
    changed_at_ = SteadyClock::now();
    ++changes_;
    if (!unsynced_) {
      unsynced_ = true;
      ++kicks_;
      changed_.notify_all();
    }
  }
  const auto rows = static_cast<int64_t>(count);
  const auto wide = static_cast<int64_t>(width);
  const uint64_t needed =
      compact ? VectorCopy::compact_bytes_for(rows, wide) : VectorCopy::bytes_for(rows, wide);
  if (needed <= ceiling_) return;
  // Grown past the ceiling of its form: loaded again in the form that fits, or the vectors stay in sqlite-vec
  // for good (until the index changes).
  const Form form = form_for(rows, width);
  drop(live, form == Form::none ? State::refused : State::idle);
  if (form != Form::none) {
    std::lock_guard copy(mutex_);
    if (state_ == State::idle) request_load_locked();
  }
}

bool CopyKeeper::room_for_files() const {
  // The files are written again from the start: what they hold now is theirs to reuse.
  const auto room = files_ ? files_->room() : CopyFiles::room_at(data_folder(db_path_));
  const uint64_t held = files_ ? files_->bytes() : 0;
  return !room || room->free + held >= needed_bytes_ + std::min(ROOM_TO_SPARE, room->total / 16);
}

void CopyKeeper::wait_for_room_locked(uint64_t rows, size_t width, bool compact) {
  needed_bytes_ = VectorCopy::file_bytes_for(rows, width, compact);
}

void CopyKeeper::keep(std::stop_token stop) {
  std::unique_lock copy(mutex_);
  while (!stop.stop_requested()) {
    const auto now = SteadyClock::now();
    if (damaged_) {
      const std::shared_ptr<Live> live = std::move(damaged_);
      copy.unlock();
      drop(live, State::idle);
      copy.lock();
      if (state_ == State::idle) request_load_locked();
      continue;
    }
    if (load_wanted_) {
      load_wanted_ = false;
      copy.unlock();
      load(stop);
      copy.lock();
      continue;
    }
    if (state_ == State::waiting && now >= retry_at_) {
      retry_at_ = now + RETRY_EVERY;
      copy.unlock();
      const bool room = room_for_files();
      copy.lock();
      if (room && state_ == State::waiting) {
        state_ = State::loading;
        quick_ = false;
        load_wanted_ = true;
      }
      continue;
    }
    if (state_ == State::ready && warm_wanted_ && now >= warm_at_) {
      warm_wanted_ = false;
      copy.unlock();
      const bool warm = warm_files(stop);
      copy.lock();
      // The kernel reads ahead on its own time: looked at again a little later, a few times (a machine
      // whose page cache cannot hold the file keeps asking for rows as searches read them).
      if (!warm && warm_checks_ < WARM_CHECKS) {
        ++warm_checks_;
        warm_wanted_ = true;
        warm_at_ = SteadyClock::now() + RETRY_EVERY;
      }
      continue;
    }
    if (state_ == State::ready && unsynced_ && now >= changed_at_ + SYNC_AFTER) {
      copy.unlock();
      sync_files();
      copy.lock();
      continue;
    }
    auto until = now + 1h;
    if (state_ == State::waiting) until = std::min(until, retry_at_);
    if (state_ == State::ready && warm_wanted_) until = std::min(until, warm_at_);
    if (state_ == State::ready && unsynced_) until = std::min(until, changed_at_ + SYNC_AFTER);
    const uint64_t kicks = kicks_;
    changed_.wait_until(copy, stop, until, [&] { return kicks_ != kicks; });
  }
}

bool CopyKeeper::warm_files(std::stop_token stop) {
  // The exact rows of an 8-bit copy read back from its files are read only where searches rank rows again:
  // from a file the page cache does not hold (after a reboot), each of those reads waits for the disk (25 us
  // a row here, 12 ms of a recall). The kernel is asked to read the file ahead, a piece at a time; where it
  // holds the pages already this costs nothing (a read through by this process would cost a pass over
  // 3 GB at a million, slowing the searches beside it).
  std::shared_ptr<Live> live;
  {
    std::lock_guard copy(mutex_);
    live = live_;
  }
  if (!live || !files_) return true;
  const size_t width = live->copy.width();
  if (width == 0) return true;
  ExactRows& exact = files_->exact(width);
  const size_t rows = live->copy.size();
  const size_t batch = std::max<size_t>(1, (size_t{64} << 20) / exact.row_bytes());
  for (size_t first = 0; first < rows && !stop.stop_requested(); first += batch) {
    {
      std::lock_guard copy(mutex_);
      if (load_wanted_ || live_ != live) return true;
    }
    exact.read_ahead(first, std::min(batch, rows - first));
  }
  return stop.stop_requested() || exact.settle_if_resident(rows);
}

void CopyKeeper::sync_files() {
  std::shared_ptr<Live> live;
  uint64_t changes = 0;
  {
    std::lock_guard copy(mutex_);
    live = live_;
    changes = changes_;
    unsynced_ = false;
  }
  if (!live || !files_) return;
  try {
    // The rows reach the disk first with nothing held (after a load from the table that is gigabytes, which
    // writes must not wait for); then, unless a write came meanwhile, the header that says so, briefly under
    // the write connection's lock.
    files_->sync();
    source_.with_writes_held([&](sql::Database&, const std::string&, size_t) {
      {
        std::lock_guard copy(mutex_);
        if (changes_ != changes) {
          unsynced_ = true;  // again once writes pause
          return;
        }
      }
      std::unique_lock exclusive(live->lock);
      if (live->copy.loaded()) live->copy.sync_files();
    });
  } catch (const std::exception& e) {
    copy_log()->warn("could not sync the copy of the memory vectors: {}", e.what());
  }
}

}  // namespace mnemix::litevectors

// The copy's load: read back from its files when they hold the memory table as it stands, else from the
// table, then brought in step with the writes made meanwhile.
#include <algorithm>
#include <future>

#include "services/litevectors/copy_keeper.hpp"
#include "services/litevectors/copy_keeper_internal.hpp"
#include "services/litevectors/parts.hpp"
#include "services/litevectors/store_internal.hpp"

namespace mnemix::litevectors {

using namespace copy_keeper_detail;

void CopyKeeper::load(std::stop_token stop) {
  const auto started = SteadyClock::now();
  uint64_t generation = 0;
  std::string table;
  size_t width = 0;
  int64_t rows = 0;
  bool compact = false;
  std::optional<CopyFiles::Header> header;
  std::unique_ptr<sql::Database> snapshot;
  // More connections on the same state, for a load from the table in the full form.
  std::vector<std::unique_ptr<sql::Database>> helpers;
  std::string refused;  // why the files are not read back
  {
    std::lock_guard copy(mutex_);
    generation = generation_;
  }
  auto settle = [&](State state) {
    std::lock_guard copy(mutex_);
    interim_.reset();
    interim_coming_ = false;
    if (generation != generation_) return;
    state_ = state;
    if (state == State::waiting) {
      // Each failed load waits twice as long before the next, up to a minute: a load reads the whole table.
      retry_at_ = SteadyClock::now() +
                  std::min<std::chrono::seconds>(60s, RETRY_EVERY * (1 << std::min(failures_, 5)));
      ++failures_;
    }
    ++kicks_;
    changed_.notify_all();
  };
  enum class Next { read, settled, dropped };
  try {
    // With the writes held: no write lands between what is read here and the first change kept for the copy.
    Next next = Next::read;
    source_.with_writes_held([&](sql::Database& db, const std::string& active, size_t recorded_width) {
      {
        std::lock_guard copy(mutex_);
        if (generation != generation_) {  // the table changed: its own load follows
          next = Next::dropped;
          return;
        }
        state_ = State::loading;
        quick_ = true;
        interim_.reset();
        std::unique_lock pending(pending_lock_);
        pending_.clear();
        pending_overflow_ = false;
      }
      table = active;
      width = recorded_width;
      // A table created at another width than the recorded one holds rows the copy would read at the wrong
      // stride: searches and reads stay on the table itself.
      const std::optional<int64_t> declared = litevectors_detail::declared_width(db, table);
      if (width == 0 || (declared && *declared != static_cast<int64_t>(width))) {
        if (declared && width > 0)
          copy_log()->warn(
              "memory vectors stay in sqlite-vec: the table {} holds vectors of width {}, "
              "the recorded width is {}",
              table, *declared, width);
        settle(State::refused);
        next = Next::settled;
        return;
      }
      if (!files_tried_) {
        files_tried_ = true;
        std::string why;
        files_ = CopyFiles::open(db_path_, &why);
        if (!files_ && !why.empty())
          copy_log()->warn(
              "the copy of the memory vectors is not kept beside the database ({}): every start reads it "
              "from the table",
              why);
      }
      std::string stamp = read_stamp(db).value_or("");
      if (stamp.empty()) {
        // A table no write of this store has stamped yet (written by an earlier version): stamped now, so
        // that the copy built from it can be told from a later change.
        sql::WriteScope scope(db, "BEGIN IMMEDIATE");
        stamp = stamp_change(db);
        scope.commit();
      }
      if (files_) {
        header = files_->header();
        if (distrust_files_)
          header.reset();
        else if (!header && files_->records(1) > 0)
          refused = "holds no whole copy";
        else if (header && header->stamp != stamp)
          refused = "misses changes of the table since it was written";
        else if (header && (header->table != table || header->width != width))
          refused = "holds another index";
        else if (header && !header->synced && header->boot != CopyFiles::current_boot())
          refused = "was not on the disk whole when the machine restarted";
        if (!refused.empty()) header.reset();
        distrust_files_ = false;
      }
      // Every read of the load sees the table as it is now, before the first change kept for the copy:
      // every change is in what it reads or among those kept, and replaying one twice changes nothing.
      snapshot = source_.open_reader();
      snapshot->exec("BEGIN");
      snapshot->query_int("SELECT count(*) FROM sqlite_master");
      rows = header ? static_cast<int64_t>(header->rows) : litevectors_detail::count_rows(db, table);
      const Form form = form_for(rows, width);
      if (form == Form::none) {
        settle(State::refused);
        next = Next::settled;
        return;
      }
      compact = form == Form::compact;
      if (header && header->form != (compact ? CopyFiles::Form::bytes : CopyFiles::Form::full))
        header.reset();
      if (!header && !compact) {
        // Begun here, with the writes held, they read the state the first connection reads.
        const size_t readers = std::clamp<size_t>(usable_cores(), 1, VectorCopy::MAX_SCAN_THREADS);
        for (size_t i = 1; i < readers; ++i) {
          auto reader = source_.open_reader();
          reader->exec("BEGIN");
          reader->query_int("SELECT count(*) FROM sqlite_master");
          helpers.push_back(std::move(reader));
        }
      }
      std::lock_guard copy(mutex_);
      quick_ = header || static_cast<uint64_t>(rows) * width <= quick_floats_;
      interim_coming_ = !quick_ && !header && !compact;
      changed_.notify_all();
    });
    if (next != Next::read) return;
  } catch (const std::exception& e) {
    copy_log()->warn("memory vectors stay in sqlite-vec for now: {}", e.what());
    settle(State::waiting);
    return;
  }

  auto live = std::make_shared<Live>();
  bool from_files = false;
  // A full-form copy from the table is filled in memory first and then answers searches, with the writes
  // made meanwhile, while its files are written from it: a search no longer reads the whole table for
  // itself through the rest of the load.
  std::optional<VectorCopy::FilesWritten> written;
  try {
    if (header) {
      // The table's ids are read beside the records: they must be the ones the copy holds.
      auto table_ids = std::async(std::launch::async, [&] { return id_digest_of(*snapshot, table); });
      from_files = live->copy.restore(*files_, *header, refused);
      const IdDigest ids = table_ids.get();
      if (from_files && ids.count != live->copy.size()) {
        refused =
            "holds " + std::to_string(live->copy.size()) + " vectors, the table " + std::to_string(ids.count);
        from_files = false;
      } else if (from_files && ids.sum != live->copy.id_digest()) {
        refused = "holds other ids than the table";
        from_files = false;
      }
      if (!from_files) live->copy.clear();
    }
    if (!refused.empty())
      copy_log()->warn("memory vectors read from the table: their copy beside the database {}", refused);
    if (!from_files) {
      const std::filesystem::path exact_dir = data_folder(db_path_);
      const bool files_after = files_ && !compact;
      // What the files held goes before the fill, as start() with them would have it.
      if (files_after) files_->forget();
      live->copy.start(width, compact, files_after ? nullptr : files_.get(), &exact_dir, table);
      std::vector<sql::Database*> readers{snapshot.get()};
      for (const auto& helper : helpers) readers.push_back(helper.get());
      if (compact || !live->copy.fill_in_parts(readers, table, stop)) {
        {
          // A table it cannot fill in parts (laid out otherwise) is read slowly: not waited for.
          std::lock_guard copy(mutex_);
          interim_coming_ = false;
          changed_.notify_all();
        }
        live->copy.fill(*snapshot, table, static_cast<size_t>(std::max<int64_t>(rows, 0)), stop);
      }
      helpers.clear();
      snapshot.reset();
      if (!compact) {
        {
          std::lock_guard copy(mutex_);
          if (generation == generation_ && state_ == State::loading && !pending_overflow_) interim_ = live;
          interim_coming_ = false;
          changed_.notify_all();
        }
        if (files_after) written = live->copy.write_files(*files_);
      }
    }
    snapshot.reset();
  } catch (const LoadStopped&) {
    settle(State::idle);
    return;
  } catch (const std::exception& e) {
    {
      // Cleared before the searches of the interim copy let go of it: they go to the table.
      std::unique_lock exclusive(live->lock);
      live->copy.clear();
    }
    copy_log()->warn("memory vectors stay in sqlite-vec until their copy can be written: {}", e.what());
    {
      std::lock_guard copy(mutex_);
      wait_for_room_locked(static_cast<uint64_t>(std::max<int64_t>(rows, 0)), width, compact);
    }
    settle(State::waiting);
    return;
  }

  if (load_hook_) load_hook_();
  // In step with the writes made meanwhile, then in use.
  try {
    source_.with_writes_held([&](sql::Database& db, const std::string&, size_t) {
      // Searches of the interim copy wait until it holds the changes they would have read beside it.
      std::unique_lock exclusive(live->lock);
      std::vector<Change> changes;
      {
        std::lock_guard copy(mutex_);
        if (generation != generation_ || stop.stop_requested()) {
          interim_.reset();
          return;
        }
        if (pending_overflow_) {
          interim_.reset();
          load_wanted_ = true;
          return;
        }
        std::unique_lock pending(pending_lock_);
        changes = std::move(pending_);
        pending_.clear();
      }
      try {
        if (written) live->copy.adopt_files(std::move(*written));
        for (const auto& change : changes) {
          if (change.packed.empty())
            live->copy.remove(change.id);
          else
            live->copy.upsert(change.id, change.packed);
        }
        live->copy.commit(read_stamp(db).value_or(""));
      } catch (...) {
        // Half replayed, it must answer nothing: the searches waiting go to the table.
        live->copy.clear();
        throw;
      }
      if (source_.mark_archived) source_.mark_archived(db, live->copy);
      const auto ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
      // An empty table (a new database) has nothing worth a line.
      if (live->copy.size() > 0)
        copy_log()->info("memory vectors loaded: {} of width {} in {:.1f} ms{}{}", live->copy.size(), width,
                         ms, live->copy.compact() ? ", 8 bits a value" : "",
                         from_files ? ", read back from their copy beside the database" : "");
      std::lock_guard copy(mutex_);
      if (generation != generation_) return;
      live->copy.set_parallel_min_floats(scan_split_floats_);
      live_ = live;
      state_ = State::ready;
      interim_.reset();
      failures_ = 0;
      changed_at_ = SteadyClock::now();
      unsynced_ = !from_files || !changes.empty() || !header->synced;
      warm_wanted_ = from_files && live->copy.compact();
      warm_at_ = changed_at_;
      warm_checks_ = 0;
      ++kicks_;
      changed_.notify_all();
    });
  } catch (const std::exception& e) {
    {
      std::unique_lock exclusive(live->lock);
      live->copy.clear();
    }
    copy_log()->warn("memory vectors stay in sqlite-vec until their copy can be written: {}", e.what());
    settle(State::waiting);
    return;
  }
}

}  // namespace mnemix::litevectors

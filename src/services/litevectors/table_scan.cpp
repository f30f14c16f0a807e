#include "services/litevectors/table_scan.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <unordered_set>

#include "services/litevectors/chunk_layout.hpp"
#include "services/litevectors/row_scan.hpp"

namespace mnemix::litevectors {

struct TableScan::Search {
  Search(std::vector<float> values, float norm, size_t k_)
      : query(std::move(values)), k(k_), closest(k_, k_) {
    prepared.values = query.data();
    prepared.norm = norm;
  }
  std::vector<float> query;
  ScanQuery prepared;
  size_t k;
  std::unordered_set<int64_t> scored;  // chunks read for it, or being read
  size_t remaining = 0;                // chunks of the listing not yet taken for it
  size_t pending = 0;                  // chunks taken for it and still being read
  Closest closest;                     // the nearest so far, by rowid
  bool malformed = false;              // a chunk not laid out as expected
  bool ending = false;                 // needs no more chunks: answered once none is being read for it
  std::exception_ptr error;
  std::vector<VectorHit> hits;
  bool done = false;
};

namespace {

// At most as many connections as a scan's threads are kept between scans.
constexpr size_t KEPT_CONNECTIONS = 8;

// The order of a slot among the table's vectors: chunk by chunk, slot by slot, as a copy loads them.
uint64_t order_of(int64_t chunk_id, size_t slot) {
  return (static_cast<uint64_t>(chunk_id) << 32) | slot;
}

}  // namespace

TableScan::~TableScan() {
  std::list<Worker> ending;
  {
    std::unique_lock lock(mutex_);
    // No search is registered while the store goes: every worker ends after its round.
    changed_.wait(lock, [&] { return running_ == 0; });
    ending.swap(workers_);
  }
  for (auto& worker : ending) worker.thread.join();
}

std::optional<std::vector<VectorHit>> TableScan::nearest(sql::Database& db,
                                                         const std::filesystem::path& db_path,
                                                         const std::string& table, size_t width,
                                                         std::string_view packed_query, int64_t k,
                                                         size_t threads) {
  if (width == 0 || packed_query.size() != width * sizeof(float) || !chunk_layout::chunked(db, table))
    return std::nullopt;
  std::vector<float> query(width);
  std::memcpy(query.data(), packed_query.data(), packed_query.size());
  const float query_norm = norm(query.data(), width);
  if (k < 1 || !(query_norm > 0.0f) || !std::isfinite(query_norm)) return std::vector<VectorHit>{};
  Search mine(std::move(query), query_norm, static_cast<size_t>(k));
  std::list<Worker> ended;
  {
    std::unique_lock lock(mutex_);
    // The searches of another table (after a change of index) wait until those of the one read are answered.
    // (No worker reads these while no search is registered: a round ends with its searches.)
    changed_.wait(lock, [&] {
      return searches_.empty() || (table_ == table && db_path_ == db_path && width_ == width);
    });
    if (searches_.empty()) {
      if (table_ != table || db_path_ != db_path || width_ != width) {
        idle_.clear();
        table_ = table;
        db_path_ = db_path;
        width_ = width;
        ++generation_;
      }
      listed_ = false;  // the table may have grown chunks since it was last listed
    }
    mine.remaining = listed_ ? listing_.size() : 0;
    searches_.push_back(&mine);
    start_workers_locked(std::max<size_t>(threads, 1), ended);
  }
  for (auto& worker : ended) worker.thread.join();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return mine.done; });
  lock.unlock();
  if (mine.error) std::rethrow_exception(mine.error);
  if (mine.malformed) return std::nullopt;
  return std::move(mine.hits);
}

void TableScan::release() {
  std::vector<std::unique_ptr<sql::Database>> closing;
  std::lock_guard lock(mutex_);
  closing.swap(idle_);
  // A worker still ending keeps its connection no more.
  ++generation_;
}

void TableScan::start_workers_locked(size_t threads, std::list<Worker>& ended) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->ended) ended.splice(ended.end(), workers_, it);
    it = next;
  }
  // Workers of an earlier table end at their next claim: they are not counted.
  size_t current = 0;
  for (const auto& worker : workers_)
    if (worker.running && worker.generation == generation_) ++current;
  for (; current < threads; ++current) {
    Worker& worker = workers_.emplace_back();
    worker.generation = generation_;
    try {
      worker.thread = std::thread([this, &worker] { work(worker); });
      ++running_;
    } catch (...) {
      workers_.pop_back();
      if (current == 0) fail_all_locked(std::current_exception());
      return;
    }
  }
}

void TableScan::fail_all_locked(std::exception_ptr error) {
  for (Search* s : searches_) {
    s->error = error;
    s->ending = true;
    if (s->pending == 0) s->done = true;
  }
  searches_.clear();
  changed_.notify_all();
}

std::optional<TableScan::Claim> TableScan::claim_locked(const Worker& self, sql::Database& conn,
                                                        std::vector<Search*>& finished) {
  bool relisted = false;
  for (;;) {
    if (searches_.empty() || self.generation != generation_) return std::nullopt;
    if (!listed_ || cursor_ >= listing_.size()) {
      // A round ends. One that found nothing wanted leaves the chunks still being read to answer the rest.
      if (relisted) return std::nullopt;
      relisted = true;
      listing_.clear();
      auto st = conn.prepare("SELECT chunk_id FROM \"" + table_ + "_chunks\" ORDER BY chunk_id");
      while (st.step()) listing_.push_back(st.get_int(0));
      cursor_ = 0;
      listed_ = true;
      for (auto it = searches_.begin(); it != searches_.end();) {
        Search* s = *it;
        s->remaining = static_cast<size_t>(
            std::count_if(listing_.begin(), listing_.end(), [&](int64_t c) { return !s->scored.count(c); }));
        if (s->remaining > 0) {
          ++it;
          continue;
        }
        s->ending = true;
        if (s->pending == 0) finished.push_back(s);
        it = searches_.erase(it);
      }
      continue;
    }
    Claim claim{listing_[cursor_++], {}};
    for (Search* s : searches_) {
      if (!s->scored.insert(claim.chunk_id).second) continue;
      if (s->remaining > 0) --s->remaining;
      ++s->pending;
      claim.targets.push_back(s);
    }
    if (!claim.targets.empty()) return claim;
  }
}

void TableScan::finish(Search& search, sql::Database& conn) {
  if (!search.error && !search.malformed) {
    try {
      auto id_of = conn.prepare("SELECT id FROM \"" + table_ + "_rowids\" WHERE rowid = ?");
      for (const auto& c : search.closest.take_sorted()) {
        id_of.reset();
        id_of.bind(1, static_cast<int64_t>(c.slot));
        // A vector removed since it was read is left out.
        if (id_of.step()) search.hits.push_back({id_of.get_text(0), 1.0 - static_cast<double>(c.distance)});
      }
    } catch (...) {
      search.error = std::current_exception();
    }
  }
  std::lock_guard lock(mutex_);
  search.done = true;
  changed_.notify_all();
}

void TableScan::read_claim(sql::Database& conn, sql::Statement& meta, sql::Statement& of_chunk,
                           Claim& claim) {
  const size_t width = width_;
  const size_t row_bytes = width * sizeof(float);
  std::exception_ptr error;
  bool malformed = false;
  std::vector<std::vector<Candidate>> picked;  // each search's nearest of the chunk, by rowid
  try {
    // One read transaction: the chunk's slots, their rowids and its vectors agree.
    sql::WriteScope snapshot(conn, "BEGIN");
    meta.reset();
    meta.bind(1, claim.chunk_id);
    of_chunk.reset();
    of_chunk.bind(1, claim.chunk_id);
    // A chunk removed since it was listed holds nothing.
    if (meta.step() && of_chunk.step()) {
      const auto chunk = chunk_layout::chunk_on(meta, of_chunk, row_bytes);
      if (!chunk) {
        malformed = true;
      } else {
        const size_t slots = chunk->slots;
        const float* rows = reinterpret_cast<const float*>(chunk->vectors);
        std::vector<float> aligned;
        if (reinterpret_cast<uintptr_t>(chunk->vectors) % alignof(float) != 0) {
          aligned.resize(slots * width);
          std::memcpy(aligned.data(), chunk->vectors, slots * row_bytes);
          rows = aligned.data();
        }
        std::vector<float> norms(slots, 0.0f);
        std::vector<uint64_t> orders(slots);
        std::vector<uint8_t> in_use(slots, 0);
        for (size_t i = 0; i < slots; ++i) {
          orders[i] = order_of(claim.chunk_id, i);
          if (!chunk->in_use(i)) continue;
          in_use[i] = 1;
          norms[i] = norm(rows + i * width, width);
        }
        std::vector<ScanQuery> queries;
        std::vector<Shortlist> lists;
        for (const Search* s : claim.targets) {
          queries.push_back(s->prepared);
          lists.emplace_back(s->k, false, slots);
        }
        scan_float_rows(rows, width, RowsInfo{norms.data(), orders.data(), in_use.data()}, 0, slots,
                        queries.data(), queries.size(), lists.data());
        // The rowids stand in for the slots from here on: the chunk's blobs go with the transaction.
        for (auto& list : lists) {
          picked.push_back(list.take_closest());
          for (auto& c : picked.back()) c.slot = static_cast<size_t>(chunk->rowid(c.slot));
        }
      }
    }
    snapshot.commit();
  } catch (...) {
    error = std::current_exception();
  }
  std::vector<Search*> finished;
  {
    std::lock_guard lock(mutex_);
    for (size_t t = 0; t < claim.targets.size(); ++t) {
      Search* s = claim.targets[t];
      if (error && !s->error) s->error = error;
      if (malformed) s->malformed = true;
      if (t < picked.size())
        for (const auto& c : picked[t]) s->closest.offer(c.distance, c.order, c.slot);
      --s->pending;
      // An error or a table laid out otherwise ends a search at once (no chunk is taken for it from then
      // on); else every chunk must have been read. It is answered once no chunk is being read for it.
      if (!s->ending && (s->error || s->malformed || s->remaining == 0)) {
        s->ending = true;
        searches_.erase(std::find(searches_.begin(), searches_.end(), s));
      }
      if (s->ending && s->pending == 0) finished.push_back(s);
    }
  }
  for (Search* s : finished) finish(*s, conn);
}

void TableScan::work(Worker& self) {
  std::unique_ptr<sql::Database> kept;
  try {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        kept = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!kept) {
      kept = std::make_unique<sql::Database>(db_path_.string(), false);
      kept->set_busy_timeout(std::chrono::milliseconds(5000));
      // Read from the file's pages as they lie in the system's cache, without a copy through read calls.
      kept->exec("PRAGMA mmap_size=2147483647");
    }
    sql::Database& conn = *kept;
    auto meta = conn.prepare("SELECT chunk_id, size, validity, rowids FROM \"" + table_ +
                             "_chunks\" WHERE chunk_id = ?");
    auto of_chunk = conn.prepare("SELECT vectors FROM \"" + table_ + "_vector_chunks00\" WHERE rowid = ?");
    for (;;) {
      std::optional<Claim> claim;
      std::vector<Search*> finished;
      {
        std::lock_guard lock(mutex_);
        claim = claim_locked(self, conn, finished);
        // The decision to end is taken with the claim: a search registered after it starts a worker.
        if (!claim) {
          self.running = false;
          --running_;
        }
      }
      for (Search* s : finished) finish(*s, conn);
      if (!claim) break;
      read_claim(conn, meta, of_chunk, *claim);
    }
  } catch (...) {
    // No connection to read on, or no listing of the chunks: the searches waiting are answered with it.
    std::lock_guard lock(mutex_);
    if (self.running) {
      self.running = false;
      --running_;
    }
    if (self.generation == generation_) fail_all_locked(std::current_exception());
  }
  std::lock_guard lock(mutex_);
  if (kept && self.generation == generation_ && idle_.size() < KEPT_CONNECTIONS)
    idle_.push_back(std::move(kept));
  self.ended = true;
  changed_.notify_all();
}

}  // namespace mnemix::litevectors

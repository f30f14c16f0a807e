#include "services/litevectors/vector_copy.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

#include "services/litevectors/parts.hpp"
#include "services/litevectors/row_scan.hpp"

namespace mnemix::litevectors {
namespace {

// Scans in flight in this process: a scan splits only into the cores the others leave free.
std::atomic<unsigned> index_scans_running{0};

// Records read back at once when a copy is read from its files.
constexpr size_t RESTORE_BATCH = 4096;

}  // namespace

// One search waiting for, or answered by, a pass.
struct VectorCopy::Search : SharedPasses::Ticket {
  std::vector<float> query;
  std::vector<int16_t> codes;  // the query as the form scores it, when it has codes of its own
  ScanQuery prepared;
  const std::vector<uint8_t>* among = nullptr;  // per slot: 1 where the row may be answered
  size_t k = 0;
  // Exact form: the k closest. Otherwise the rows that may be among them, by the lower ends of their
  // distances.
  std::vector<Candidate> best;
};

VectorCopy::~VectorCopy() {
  clear();
}

void VectorCopy::clear() {
  loaded_ = false;
  // Given back, not kept for later: a copy dropped over the memory ceiling must not go on holding its block.
  ids_.clear();
  std::vector<float>().swap(norms_);
  std::vector<uint64_t>().swap(orders_);
  next_order_ = 0;
  form_.reset();
  nameless_.reset();
  exact_ = nullptr;
  files_ = nullptr;
  keep_records_ = false;
  synced_ = false;
  table_.clear();
  stamp_.clear();
}

void VectorCopy::start(size_t width, bool compact, CopyFiles* files, const std::filesystem::path* exact_dir,
                       std::string table) {
  clear();
  width_ = width;
  table_ = std::move(table);
  if (files) {
    // Forgotten first: from here until the next commit the files hold no copy a start could read back.
    files->forget();
    files_ = files;
    keep_records_ = true;
    exact_ = &files->exact(width);
  } else if (compact) {
    if (!exact_dir) throw std::invalid_argument("a compact copy needs a folder for its exact rows");
    nameless_ = ExactRows::nameless(*exact_dir, width);
    exact_ = nameless_.get();
  }
  form_ = compact ? make_byte_rows(width, exact_) : make_full_rows(width);
  record_bytes_ = CopyFiles::record_bytes_for(form_->payload_bytes());
  if (files_) files_->keep(0, record_bytes_);
  loaded_ = true;
}

void VectorCopy::load(sql::Database& db, const std::string& table, size_t width, size_t expected,
                      const std::filesystem::path* exact_dir) {
  start(width, exact_dir != nullptr, nullptr, exact_dir, table);
  loaded_ = false;
  fill(db, table, expected);
  loaded_ = true;
}

void VectorCopy::fill(sql::Database& db, const std::string& table, size_t expected, std::stop_token stop) {
  ids_.reserve(ids_.size() + expected);
  norms_.reserve(norms_.size() + expected);
  orders_.reserve(orders_.size() + expected);
  form_->reserve(form_->size() + expected);
  size_t seen = 0;
  auto add = [&](const std::string& id, std::string_view packed) {
    if (++seen % 4096 == 0 && stop.stop_requested()) throw LoadStopped();
    upsert(id, packed);
  };
  if (visit_chunks(db, table, width_, add, expected)) return;
  // Not laid out as the chunk reader reads it: what it added goes, and the table's own scan reads it all
  // (at 768 wide, 2.2 s instead of 0.15 s for 10,000 vectors).
  ids_.clear();
  norms_.clear();
  orders_.clear();
  next_order_ = 0;
  form_->clear();
  if (files_) files_->keep(0, record_bytes_);
  if (nameless_) nameless_->keep(0);
  ChunkCache cache(db, width_);
  auto st = db.prepare("SELECT id, embedding FROM " + table);
  while (st.step()) add(st.get_text(0), st.get_blob(1));
}

bool VectorCopy::restore(CopyFiles& files, const CopyFiles::Header& header) {
  clear();
  try {
    width_ = static_cast<size_t>(header.width);
    table_ = header.table;
    stamp_ = header.stamp;
    files_ = &files;
    keep_records_ = true;
    synced_ = header.synced;
    exact_ = &files.exact(width_);
    form_ = header.form == CopyFiles::Form::bytes ? make_byte_rows(width_, exact_) : make_full_rows(width_);
    record_bytes_ = CopyFiles::record_bytes_for(form_->payload_bytes());
    if (header.record_bytes != record_bytes_ || width_ == 0) {
      clear();
      return false;
    }
    const auto rows = static_cast<size_t>(header.rows);
    // The exact rows must all be there: a compact copy reads them only when it ranks a row again.
    if (exact_->rows() < rows) {
      clear();
      return false;
    }
    if (!form_->exact()) exact_->mark_cold();
    norms_.resize(rows);
    orders_.resize(rows);
    form_->resize(rows);
    // The records on several threads, block by block (copying them in is bound by the memory's faults and
    // bandwidth, not one core's); the ids' table then on one.
    std::vector<char> fields(rows * IdSlots::FIELD);
    const bool from_values = form_->payload_bytes() == 0;
    const size_t blocks = (rows + RowForm::BLOCK_ROWS - 1) / RowForm::BLOCK_ROWS;
    const size_t threads = std::max<size_t>(
        1, std::min({blocks, MAX_SCAN_THREADS, size_t{std::max(1u, std::thread::hardware_concurrency())}}));
    std::atomic<size_t> next_block{0};
    std::atomic<bool> malformed{false};
    run_in_parts(threads, [&](size_t) {
      std::vector<char> records(RowForm::BLOCK_ROWS * record_bytes_);
      std::vector<float> values(from_values ? RowForm::BLOCK_ROWS * width_ : 0);
      for (size_t block; (block = next_block.fetch_add(1)) < blocks;) {
        const size_t first = block * RowForm::BLOCK_ROWS;
        const size_t count = std::min(RowForm::BLOCK_ROWS, rows - first);
        files.read_records(first, count, record_bytes_, records.data());
        if (from_values) exact_->read_rows(first, count, reinterpret_cast<char*>(values.data()));
        for (size_t r = 0; r < count; ++r) {
          const char* record = records.data() + r * record_bytes_;
          const size_t slot = first + r;
          std::memcpy(fields.data() + slot * IdSlots::FIELD, record, IdSlots::FIELD);
          std::memcpy(&orders_[slot], record + 48, sizeof(uint64_t));
          std::memcpy(&norms_[slot], record + 56, sizeof(float));
          if (orders_[slot] >= header.next_order) malformed = true;
          if (from_values)
            form_->set(slot, values.data() + r * width_, norms_[slot]);
          else
            form_->restore(slot, record + CopyFiles::RECORD_HEAD);
        }
      }
    });
    if (malformed || !ids_.assign(std::move(fields), rows)) {
      clear();
      return false;
    }
    next_order_ = header.next_order;
    loaded_ = true;
    return true;
  } catch (const std::exception&) {
    // A file shorter than its header says, or one that cannot be read.
    clear();
    return false;
  }
}

void VectorCopy::record_of(size_t slot, char* out) const {
  std::memset(out, 0, record_bytes_);
  ids_.field(slot, out);
  std::memcpy(out + 48, &orders_[slot], sizeof(uint64_t));
  std::memcpy(out + 56, &norms_[slot], sizeof(float));
  form_->payload(slot, out + CopyFiles::RECORD_HEAD);
}

void VectorCopy::write_record(size_t slot) {
  if (!files_ || !keep_records_) return;
  if (ids_.id(slot).size() > CopyFiles::MAX_ID_BYTES) {
    // Not kept in the files from now on: the next start reads the copy from the table.
    keep_records_ = false;
    files_->forget();
    return;
  }
  std::vector<char> record(record_bytes_);
  record_of(slot, record.data());
  files_->write_record(slot, record.data(), record_bytes_);
}

void VectorCopy::write_header(bool synced) {
  files_->write_header({.form = compact() ? CopyFiles::Form::bytes : CopyFiles::Form::full,
                        .width = width_,
                        .rows = ids_.size(),
                        .next_order = next_order_,
                        .record_bytes = static_cast<uint32_t>(record_bytes_),
                        .synced = synced,
                        .table = table_,
                        .stamp = stamp_,
                        .boot = CopyFiles::current_boot()});
}

void VectorCopy::unsync_files() {
  if (!synced_ || !files_ || !keep_records_) return;
  // On disk before any row changes: after a power loss, rows written since might have reached the disk
  // without the header that names them, or the other way round.
  write_header(false);
  files_->sync();
  synced_ = false;
}

void VectorCopy::commit(const std::string& stamp) {
  stamp_ = stamp;
  if (nameless_) nameless_->keep(ids_.size());
  if (!files_ || !keep_records_) return;
  files_->keep(ids_.size(), record_bytes_);
  write_header(false);
  synced_ = false;
}

void VectorCopy::sync_files() {
  if (!files_ || !keep_records_ || synced_) return;
  files_->sync();
  write_header(true);
  files_->sync();
  synced_ = true;
}

void VectorCopy::upsert(const std::string& id, std::string_view packed) {
  if (packed.size() != width_ * sizeof(float))
    throw std::invalid_argument("vector of " + std::to_string(packed.size() / sizeof(float)) +
                                " values in an index of width " + std::to_string(width_));
  scratch_.resize(width_);
  std::memcpy(scratch_.data(), packed.data(), packed.size());
  const float n = norm(scratch_.data(), width_);
  const auto found = ids_.find(id);
  const bool fresh = !found;
  const size_t at = fresh ? ids_.size() : *found;
  unsync_files();
  // The exact row first: a failed write leaves the copy as it was.
  if (exact_) exact_->write(at, packed.data());
  form_->set(at, scratch_.data(), n);
  if (fresh) {
    ids_.push_back(id);
    norms_.push_back(n);
    orders_.push_back(next_order_++);
  } else {
    norms_[at] = n;
  }
  write_record(at);
}

std::optional<Embedding> VectorCopy::vector_of(const std::string& id) const {
  const auto found = ids_.find(id);
  if (!found) return std::nullopt;
  std::vector<float> row(width_);
  form_->values(*found, row.data());
  return Embedding(row.begin(), row.end());
}

std::optional<std::string> VectorCopy::packed_of(const std::string& id) const {
  const auto found = ids_.find(id);
  if (!found) return std::nullopt;
  std::string out(width_ * sizeof(float), '\0');
  form_->values(*found, reinterpret_cast<float*>(out.data()));
  return out;
}

void VectorCopy::remove(const std::string& id) {
  const auto found = ids_.find(id);
  if (!found) return;
  const size_t at = *found;
  const size_t last = ids_.size() - 1;
  unsync_files();
  if (at != last && exact_) {
    // The exact row first: a failed read or write leaves the copy as it was.
    std::string moved(width_ * sizeof(float), '\0');
    exact_->read(last, moved.data());
    exact_->write(at, moved.data());
  }
  // The last row takes the freed slot; it keeps its place in the order of entry, which alone breaks ties,
  // so the answers are those of a copy that kept every row where it was.
  form_->remove(at);
  ids_.remove(at);
  if (at != last) {
    norms_[at] = norms_[last];
    orders_[at] = orders_[last];
  }
  norms_.pop_back();
  orders_.pop_back();
  if (at != last) write_record(at);
}

std::vector<VectorHit> VectorCopy::nearest(std::string_view packed_query, int64_t k,
                                           const std::vector<std::string>* among) const {
  if (k < 1 || !form_ || packed_query.size() != width_ * sizeof(float)) return {};
  Search mine;
  mine.query.resize(width_);
  std::memcpy(mine.query.data(), packed_query.data(), packed_query.size());
  mine.prepared.values = mine.query.data();
  mine.prepared.norm = norm(mine.query.data(), width_);
  if (!(mine.prepared.norm > 0.0f) || !std::isfinite(mine.prepared.norm)) return {};
  mine.k = std::min(ids_.size(), static_cast<size_t>(k));
  if (mine.k == 0) return {};
  form_->prepare(mine.prepared, mine.codes);

  if (among) {
    std::vector<uint8_t> rows(ids_.size(), 0);
    size_t marked = 0;
    for (const auto& id : *among) {
      const auto found = ids_.find(id);
      if (found && !rows[*found]) {
        rows[*found] = 1;
        ++marked;
      }
    }
    mine.k = std::min(mine.k, marked);
    if (mine.k == 0) return {};
    mine.among = &rows;
    Search* alone = &mine;
    scan({&alone, 1});
    return answer(mine);
  }
  if (max_batch_ == 1 || split_parts() < shared_min_parts_) {
    // Each search runs a pass of its own, beside any others.
    Search* alone = &mine;
    scan({&alone, 1});
    return answer(mine);
  }
  passes_.take_part(mine, max_batch_, [this](std::span<SharedPasses::Ticket* const> tickets) {
    std::vector<Search*> batch;
    batch.reserve(tickets.size());
    for (auto* ticket : tickets) batch.push_back(static_cast<Search*>(ticket));
    scan(batch);
  });
  return answer(mine);
}

size_t VectorCopy::split_parts() const {
  return ids_.size() * width_ / std::max<size_t>(parallel_min_floats_, 1);
}

std::vector<VectorHit> VectorCopy::answer(const Search& search) const {
  std::vector<VectorHit> out;
  if (form_->exact()) {
    out.reserve(search.best.size());
    for (const auto& c : search.best)
      out.push_back({std::string(ids_.id(c.slot)), 1.0 - static_cast<double>(c.distance)});
    return out;
  }
  // What may be among the k nearest, ranked again from the exact rows by the full form's own scan (so the
  // similarities are the ones it gives), lowest possible distance first: once the k-th nearest so far is
  // nearer than the lowest the rest could be, none of them can enter.
  std::vector<Candidate> maybe = search.best;
  std::sort(maybe.begin(), maybe.end(), closer);
  Shortlist exact(search.k, false, search.k);
  const RowsInfo info{norms_.data(), orders_.data(), nullptr};
  std::vector<float> row(width_);
  // Exact rows the page cache may not hold (read back at a start, before they are read through) are asked
  // for a window ahead: one at a time, each is a wait for the disk, and a query among 2,000 near-copies
  // ranks them all again (seconds where the window reads them side by side in tens of milliseconds).
  constexpr size_t AHEAD = 256;
  const bool cold = exact_ && exact_->cold();
  size_t asked = 0;
  for (size_t i = 0; i < maybe.size(); ++i) {
    const Candidate& c = maybe[i];
    if (exact.full() && c.distance > exact.farthest()) break;
    for (; cold && asked < std::min(maybe.size(), i + AHEAD); ++asked)
      exact_->read_ahead(maybe[asked].slot, 1);
    form_->values(c.slot, row.data());
    scan_float_rows(row.data(), width_, info, c.slot, c.slot + 1, &search.prepared, 1, &exact);
  }
  const auto ranked = exact.take_closest();
  out.reserve(ranked.size());
  for (const auto& c : ranked)
    out.push_back({std::string(ids_.id(c.slot)), 1.0 - static_cast<double>(c.distance)});
  return out;
}

void VectorCopy::scan(std::span<Search* const> batch) const {
  const size_t count = ids_.size();
  // A search among some rows only has a pass of its own.
  const uint8_t* among = batch.size() == 1 && batch[0]->among ? batch[0]->among->data() : nullptr;
  struct Running {
    unsigned now = index_scans_running.fetch_add(1) + 1;
    ~Running() { index_scans_running.fetch_sub(1); }
  } running;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t free_cores = std::max<size_t>(1, cores / running.now);
  const size_t parts = std::max<size_t>(1, std::min({free_cores, MAX_SCAN_THREADS, split_parts()}));
  const bool bounded = !form_->exact();

  std::vector<ScanQuery> queries;
  queries.reserve(batch.size());
  for (const Search* s : batch) queries.push_back(s->prepared);
  const RowsInfo info{norms_.data(), orders_.data(), among};

  // partial[part][q]: what query q keeps of the rows that part scanned.
  std::vector<std::vector<Shortlist>> partial(parts);
  // The threads take blocks of rows one at a time as they come free, so one that the machine holds back
  // (its other work, on a shared host) delays the pass by a block, not by its share of the whole copy.
  const size_t blocks = (count + RowForm::BLOCK_ROWS - 1) / RowForm::BLOCK_ROWS;
  std::atomic<size_t> next_block{0};
  auto scan_part = [&](size_t part) {
    auto& lists = partial[part];
    lists.reserve(batch.size());
    for (const Search* s : batch) lists.emplace_back(s->k, bounded, count / parts);
    for (size_t block; (block = next_block.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
      const size_t from = block * RowForm::BLOCK_ROWS;
      form_->scan(info, from, std::min(count, from + RowForm::BLOCK_ROWS), queries.data(), queries.size(),
                  lists.data());
    }
  };
  run_in_parts(parts, scan_part);

  // Each part kept its own; the order over all slots is total, so the merge gives what one scan would.
  for (size_t q = 0; q < batch.size(); ++q) {
    std::vector<Candidate> best;
    for (size_t part = 0; part < parts; ++part) {
      auto kept = partial[part][q].take_closest();
      best.insert(best.end(), kept.begin(), kept.end());
    }
    keep_closest(best, batch[q]->k);
    if (!bounded) {
      batch[q]->best = std::move(best);
      continue;
    }
    // The k smallest upper ends over all parts bound the k-th nearest; what each part kept beyond that
    // reach cannot be among them.
    const float reach =
        best.size() == batch[q]->k ? best.back().distance : std::numeric_limits<float>::infinity();
    std::vector<Candidate> maybe;
    for (size_t part = 0; part < parts; ++part)
      for (const auto& c : partial[part][q].take_maybe())
        if (!(c.distance > reach)) maybe.push_back(c);
    batch[q]->best = std::move(maybe);
  }
}

}  // namespace mnemix::litevectors

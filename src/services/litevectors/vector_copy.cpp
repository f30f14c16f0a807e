#include "services/litevectors/vector_copy.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <sqlite3.h>

#include "services/litevectors/chunk_layout.hpp"
#include "services/litevectors/parts.hpp"
#include "services/litevectors/row_scan.hpp"
#include "services/litevectors/scan_pool.hpp"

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
  bool active_only = false;                     // rows of memories known to be archived are passed over
  size_t k = 0;
  // Exact form: the k closest. Otherwise the rows that may be among them, by the lower ends of their
  // distances.
  std::vector<Candidate> best;
};

uint64_t VectorCopy::file_bytes_for(uint64_t count, size_t width, bool compact) {
  const size_t payload = compact ? make_byte_rows(width, nullptr)->payload_bytes() : 0;
  return CopyFiles::ROWS_AT + CopyFiles::RECORDS_AT +
         count * (width * sizeof(float) + CopyFiles::record_bytes_for(payload));
}

VectorCopy::~VectorCopy() {
  clear();
}

void VectorCopy::clear() {
  loaded_ = false;
  // Given back, not kept for later: a copy dropped over the memory ceiling must not go on holding its block.
  ids_.clear();
  std::vector<float>().swap(norms_);
  std::vector<uint64_t>().swap(orders_);
  std::vector<uint8_t>().swap(active_);
  archive_seen_ = 0;
  archive_marked_ = false;
  next_order_ = 0;
  form_.reset();
  nameless_.reset();
  exact_ = nullptr;
  files_ = nullptr;
  synced_ = false;
  table_.clear();
  stamp_.clear();
  pair_.clear();
  std::vector<uint64_t>().swap(row_hashes_);
  rows_sum_ = records_sum_ = 0;
  long_dirty_ = false;
  written_rows_ = 0;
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
    pair_ = CopyFiles::new_pair();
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
  active_.reserve(active_.size() + expected);
  form_->reserve(form_->size() + expected);
  size_t seen = 0;
  auto add = [&](const std::string& id, std::string_view packed) {
    if (++seen % 4096 == 0 && stop.stop_requested()) throw LoadStopped();
    upsert(id, packed);
  };
  if (visit_chunks(db, table, width_, add, expected)) return;
  // Not laid out as the chunk reader reads it: what it added goes, and the table's own scan reads it all
  // (at 768 wide, 2.2 s instead of 0.15 s for 10,000 vectors).
  forget_rows();
  ChunkCache cache(db, width_);
  auto st = db.prepare("SELECT id, embedding FROM " + table);
  while (st.step()) add(st.get_text(0), st.get_blob(1));
}

void VectorCopy::forget_rows() {
  ids_.clear();
  norms_.clear();
  orders_.clear();
  row_hashes_.clear();
  rows_sum_ = records_sum_ = 0;
  active_.clear();
  next_order_ = 0;
  form_->clear();
  if (files_) files_->keep(0, record_bytes_);
  if (nameless_) nameless_->keep(0);
}

bool VectorCopy::fill_in_parts(const std::vector<sql::Database*>& readers, const std::string& table,
                               std::stop_token stop) {
  if (readers.empty() || ids_.size() != 0 || files_ || !form_ || !form_->exact() ||
      !chunk_layout::chunked(*readers.front(), table))
    return false;
  sql::Database& db = *readers.front();
  // The ids, slots and order of entry first, from the chunks' own rows on one connection: the order is the
  // one fill() gives, chunk by chunk, slot by slot.
  std::unordered_map<int64_t, std::string> id_of;
  {
    auto st = db.prepare("SELECT rowid, id FROM \"" + table + "_rowids\" WHERE chunk_id IS NOT NULL");
    while (st.step()) id_of.emplace(st.get_int(0), st.get_text(1));
  }
  ids_.reserve(id_of.size());
  struct Part {
    int64_t chunk_id;
    size_t size;
    size_t first;                // the copy's slot of its first row in use
    std::vector<uint32_t> used;  // its slots in use
  };
  std::vector<Part> parts;
  size_t rows = 0;
  {
    auto st =
        db.prepare("SELECT chunk_id, size, validity, rowids FROM \"" + table + "_chunks\" ORDER BY chunk_id");
    while (st.step()) {
      const int64_t size = st.get_int(1);
      const auto* validity = static_cast<const unsigned char*>(sqlite3_column_blob(st.raw(), 2));
      const auto validity_bytes = static_cast<size_t>(sqlite3_column_bytes(st.raw(), 2));
      const auto* rowids = static_cast<const unsigned char*>(sqlite3_column_blob(st.raw(), 3));
      const auto rowid_bytes = static_cast<size_t>(sqlite3_column_bytes(st.raw(), 3));
      if (size < 0 || validity_bytes * 8 < static_cast<size_t>(size) ||
          rowid_bytes < static_cast<size_t>(size) * 8) {
        forget_rows();
        return false;
      }
      Part part{st.get_int(0), static_cast<size_t>(size), rows, {}};
      for (size_t i = 0; i < part.size; ++i) {
        if (!(validity[i / 8] & (1u << (i % 8)))) continue;
        int64_t rowid;
        std::memcpy(&rowid, rowids + i * 8, sizeof rowid);
        const auto id = id_of.find(rowid);
        if (id == id_of.end() || !ids_.push_back(id->second)) {
          forget_rows();
          return false;
        }
        id_of.erase(id);
        part.used.push_back(static_cast<uint32_t>(i));
      }
      rows += part.used.size();
      parts.push_back(std::move(part));
    }
  }
  // Every placed rowid was in a slot in use.
  if (!id_of.empty()) {
    forget_rows();
    return false;
  }
  form_->resize(rows);
  norms_.assign(rows, 0.0f);
  orders_.resize(rows);
  for (size_t slot = 0; slot < rows; ++slot) orders_[slot] = slot;
  next_order_ = rows;
  active_.assign(rows, 1);
  // Then the chunks' vectors, a chunk at a time on each connection: the fresh memory they go into is
  // faulted in on every thread at once, as the reads are made.
  const size_t row_bytes = width_ * sizeof(float);
  std::atomic<size_t> next{0};
  std::atomic<bool> malformed{false};
  const std::string vector_chunks = table + "_vector_chunks00";
  run_in_parts(readers.size(), [&](size_t reader) {
    // Each chunk's vectors read into the same buffer through one handle moved from chunk to chunk: a query
    // of the blob would have SQLite take fresh memory for each one (3 MB at 768 wide), faulted in anew.
    sqlite3_blob* blob = nullptr;
    struct Close {
      sqlite3_blob*& blob;
      ~Close() {
        if (blob) sqlite3_blob_close(blob);
      }
    } close{blob};
    std::vector<char> buffer;
    std::vector<float> row(width_);
    for (size_t c; !malformed && (c = next.fetch_add(1)) < parts.size();) {
      if (stop.stop_requested()) throw LoadStopped();
      const Part& part = parts[c];
      const int opened = blob ? sqlite3_blob_reopen(blob, part.chunk_id)
                              : sqlite3_blob_open(readers[reader]->raw(), "main", vector_chunks.c_str(),
                                                  "vectors", part.chunk_id, 0, &blob);
      const size_t bytes = opened == SQLITE_OK ? static_cast<size_t>(sqlite3_blob_bytes(blob)) : 0;
      if (opened != SQLITE_OK || bytes != part.size * row_bytes) {
        malformed = true;
        return;
      }
      buffer.resize(bytes);
      if (bytes > 0 && sqlite3_blob_read(blob, buffer.data(), static_cast<int>(bytes), 0) != SQLITE_OK) {
        malformed = true;
        return;
      }
      const char* vectors = buffer.data();
      for (size_t j = 0; j < part.used.size(); ++j) {
        std::memcpy(row.data(), vectors + part.used[j] * row_bytes, row_bytes);
        const float n = norm(row.data(), width_);
        form_->set(part.first + j, row.data(), n);
        norms_[part.first + j] = n;
      }
    }
  });
  if (malformed) {
    forget_rows();
    return false;
  }
  return true;
}

bool VectorCopy::restore(CopyFiles& files, const CopyFiles::Header& header, std::string& why) {
  clear();
  auto refuse = [&](std::string reason) {
    clear();
    why = std::move(reason);
    return false;
  };
  try {
    width_ = static_cast<size_t>(header.width);
    table_ = header.table;
    stamp_ = header.stamp;
    pair_ = header.pair;
    files_ = &files;
    synced_ = header.synced;
    exact_ = &files.exact(width_);
    form_ = header.form == CopyFiles::Form::bytes ? make_byte_rows(width_, exact_) : make_full_rows(width_);
    record_bytes_ = CopyFiles::record_bytes_for(form_->payload_bytes());
    if (header.record_bytes != record_bytes_ || width_ == 0) return refuse("its index is of another layout");
    const auto rows = static_cast<size_t>(header.rows);
    const auto rows_header = files.rows_header();
    if (!rows_header) return refuse("its rows file has no header");
    if (rows_header->pair != header.pair) return refuse("its rows file belongs to another copy");
    if (rows_header->stamp != header.stamp) return refuse("its rows file holds another moment of the table");
    if (rows_header->rows != header.rows || rows_header->width != header.width ||
        rows_header->rows_sum != header.rows_sum)
      return refuse("its rows file does not match its index");
    // The exact rows must all be there: a compact copy reads them only when it ranks a row again.
    if (exact_->rows() < rows) return refuse("its rows file is cut short");
    if (files.records(record_bytes_) < rows) return refuse("its index is cut short");
    std::unordered_map<size_t, std::string> long_ids;
    if (header.long_bytes > 0) {
      const std::string kept = files.read_after_records(rows, record_bytes_, header.long_bytes);
      if (CopyFiles::row_hash(kept.data(), kept.size()) != header.long_sum || !read_long_ids(kept, long_ids))
        return refuse("the long ids of its index are damaged");
    }
    if (!form_->exact()) exact_->mark_cold();
    norms_.resize(rows);
    orders_.resize(rows);
    row_hashes_.resize(rows);
    active_.assign(rows, 1);
    form_->resize(rows);
    // The records on several threads, block by block (copying them in is bound by the memory's faults and
    // bandwidth, not one core's), each hashed as it passes; the ids' table then on one.
    std::vector<char> fields(rows * IdSlots::FIELD);
    const bool from_values = form_->payload_bytes() == 0;
    const size_t blocks = (rows + RowForm::BLOCK_ROWS - 1) / RowForm::BLOCK_ROWS;
    const size_t threads = std::max<size_t>(
        1, std::min({blocks, MAX_SCAN_THREADS, size_t{std::max(1u, std::thread::hardware_concurrency())}}));
    std::atomic<size_t> next_block{0};
    std::atomic<bool> disordered{false}, damaged_row{false};
    std::vector<uint64_t> records_sums(threads, 0), rows_sums(threads, 0);
    run_in_parts(threads, [&](size_t part) {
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
          records_sums[part] += CopyFiles::record_hash(slot, record, record_bytes_);
          std::memcpy(fields.data() + slot * IdSlots::FIELD, record + CopyFiles::ID_AT, IdSlots::FIELD);
          std::memcpy(&orders_[slot], record + CopyFiles::ORDER_AT, sizeof(uint64_t));
          std::memcpy(&norms_[slot], record + CopyFiles::NORM_AT, sizeof(float));
          std::memcpy(&row_hashes_[slot], record + CopyFiles::ROW_HASH_AT, sizeof(uint64_t));
          rows_sums[part] += row_hashes_[slot];
          if (orders_[slot] >= header.next_order) disordered = true;
          if (from_values) {
            const float* row = values.data() + r * width_;
            if (CopyFiles::row_hash(reinterpret_cast<const char*>(row), width_ * sizeof(float)) !=
                row_hashes_[slot])
              damaged_row = true;
            form_->set(slot, row, norms_[slot]);
          } else {
            form_->restore(slot, record + CopyFiles::RECORD_HEAD);
          }
        }
      }
    });
    uint64_t records_sum = 0, rows_sum = 0;
    for (size_t part = 0; part < threads; ++part) {
      records_sum += records_sums[part];
      rows_sum += rows_sums[part];
    }
    if (records_sum != header.records_sum) return refuse("its index is damaged");
    if (rows_sum != header.rows_sum) return refuse("its index does not match its rows file");
    if (damaged_row) return refuse("its rows file is damaged");
    if (disordered) return refuse("its index places a row past the order of entry");
    if (!ids_.assign(std::move(fields), rows, std::move(long_ids)))
      return refuse("its index holds an id twice or a malformed one");
    next_order_ = header.next_order;
    rows_sum_ = rows_sum;
    records_sum_ = records_sum;
    written_rows_ = rows;
    loaded_ = true;
    return true;
  } catch (const std::exception& e) {
    // A file shorter than its header says, or one that cannot be read.
    return refuse(std::string("its files cannot be read: ") + e.what());
  }
}

uint64_t VectorCopy::id_digest() const {
  uint64_t digest = 0;
  for (size_t slot = 0; slot < ids_.size(); ++slot) digest += CopyFiles::id_hash(ids_.id(slot));
  return digest;
}

std::string VectorCopy::long_ids_bytes() const {
  // By slot: the slot (8 bytes), the id's length (4) and bytes.
  std::string out;
  for (const auto& [slot, id] : ids_.long_ids()) {
    const uint64_t at = slot;
    const auto length = static_cast<uint32_t>(id.size());
    out.append(reinterpret_cast<const char*>(&at), sizeof at);
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    out.append(id);
  }
  return out;
}

bool VectorCopy::read_long_ids(const std::string& bytes, std::unordered_map<size_t, std::string>& out) {
  for (size_t at = 0; at < bytes.size();) {
    uint64_t slot;
    uint32_t length;
    if (bytes.size() - at < sizeof slot + sizeof length) return false;
    std::memcpy(&slot, bytes.data() + at, sizeof slot);
    std::memcpy(&length, bytes.data() + at + sizeof slot, sizeof length);
    at += sizeof slot + sizeof length;
    if (bytes.size() - at < length) return false;
    if (!out.emplace(static_cast<size_t>(slot), bytes.substr(at, length)).second) return false;
    at += length;
  }
  return true;
}

void VectorCopy::record_of(size_t slot, char* out, uint64_t row_hash) const {
  std::memset(out, 0, record_bytes_);
  ids_.field(slot, out + CopyFiles::ID_AT);
  std::memcpy(out + CopyFiles::ORDER_AT, &orders_[slot], sizeof(uint64_t));
  std::memcpy(out + CopyFiles::NORM_AT, &norms_[slot], sizeof(float));
  std::memcpy(out + CopyFiles::ROW_HASH_AT, &row_hash, sizeof(uint64_t));
  form_->payload(slot, out + CopyFiles::RECORD_HEAD);
}

uint64_t VectorCopy::record_hash_of(size_t slot) const {
  std::vector<char> record(record_bytes_);
  record_of(slot, record.data());
  return CopyFiles::record_hash(slot, record.data(), record_bytes_);
}

void VectorCopy::write_record(size_t slot) {
  if (!files_) return;
  std::vector<char> record(record_bytes_);
  record_of(slot, record.data());
  records_sum_ += CopyFiles::record_hash(slot, record.data(), record_bytes_);
  if (ids_.id(slot).size() > IdSlots::MAX_SHORT) long_dirty_ = true;
  files_->write_record(slot, record.data(), record_bytes_);
}

void VectorCopy::write_header(bool synced) {
  std::string kept = long_ids_bytes();
  files_->write_header({.form = compact() ? CopyFiles::Form::bytes : CopyFiles::Form::full,
                        .width = width_,
                        .rows = ids_.size(),
                        .next_order = next_order_,
                        .record_bytes = static_cast<uint32_t>(record_bytes_),
                        .synced = synced,
                        .table = table_,
                        .stamp = stamp_,
                        .boot = CopyFiles::current_boot(),
                        .pair = pair_,
                        .rows_sum = rows_sum_,
                        .records_sum = records_sum_,
                        .long_bytes = kept.size(),
                        .long_sum = kept.empty() ? 0 : CopyFiles::row_hash(kept.data(), kept.size())});
}

void VectorCopy::unsync_files() {
  if (!synced_ || !files_) return;
  // On disk before any row changes: after a power loss, rows written since might have reached the disk
  // without the header that names them, or the other way round.
  write_header(false);
  files_->sync();
  synced_ = false;
}

void VectorCopy::commit(const std::string& stamp) {
  stamp_ = stamp;
  if (nameless_) nameless_->keep(ids_.size());
  if (!files_) return;
  // The ids kept aside follow the records: written again when they or the records' end moved.
  const bool moved = written_rows_ != ids_.size();
  if (moved) files_->keep(ids_.size(), record_bytes_);
  if ((moved || long_dirty_) && !ids_.long_ids().empty())
    files_->write_after_records(ids_.size(), record_bytes_, long_ids_bytes());
  written_rows_ = ids_.size();
  long_dirty_ = false;
  write_header(false);
  synced_ = false;
}

VectorCopy::FilesWritten VectorCopy::write_files(CopyFiles& files) const {
  if (!loaded_ || files_ || nameless_ || !form_ || !form_->exact())
    throw std::logic_error("only a full-form copy without files has them written afterwards");
  FilesWritten out{.files = &files, .pair = CopyFiles::new_pair(), .rows = ids_.size()};
  // Forgotten first: until the commit that follows adopt_files() they hold no copy a start could read back.
  files.forget();
  ExactRows& exact = files.exact(width_);
  files.keep(0, record_bytes_);
  out.row_hashes.resize(out.rows);
  const size_t row_bytes = width_ * sizeof(float);
  // A block of rows and of records at a time: one write each.
  std::vector<char> values(RowForm::BLOCK_ROWS * row_bytes), records(RowForm::BLOCK_ROWS * record_bytes_);
  for (size_t first = 0; first < out.rows; first += RowForm::BLOCK_ROWS) {
    const size_t count = std::min(RowForm::BLOCK_ROWS, out.rows - first);
    for (size_t r = 0; r < count; ++r) {
      char* row = values.data() + r * row_bytes;
      form_->values(first + r, reinterpret_cast<float*>(row));
      const uint64_t hash = CopyFiles::row_hash(row, row_bytes);
      out.row_hashes[first + r] = hash;
      out.rows_sum += hash;
      char* record = records.data() + r * record_bytes_;
      record_of(first + r, record, hash);
      out.records_sum += CopyFiles::record_hash(first + r, record, record_bytes_);
    }
    exact.write_rows(first, count, values.data());
    files.write_records(first, count, record_bytes_, records.data());
  }
  return out;
}

void VectorCopy::adopt_files(FilesWritten written) {
  if (!written.files || written.rows != ids_.size() || files_)
    throw std::logic_error("the files written are not of the copy as it stands");
  files_ = written.files;
  exact_ = &files_->exact(width_);
  pair_ = std::move(written.pair);
  row_hashes_ = std::move(written.row_hashes);
  rows_sum_ = written.rows_sum;
  records_sum_ = written.records_sum;
  written_rows_ = written.rows;
  long_dirty_ = !ids_.long_ids().empty();
  synced_ = false;
}

std::vector<VectorHit> VectorCopy::nearest_after(std::string_view packed_query, int64_t k,
                                                 std::span<const RowChange> later) const {
  if (later.empty()) return nearest(packed_query, k);
  if (k < 1 || !form_ || packed_query.size() != width_ * sizeof(float)) return {};
  std::vector<float> query(width_);
  std::memcpy(query.data(), packed_query.data(), packed_query.size());
  const float query_norm = norm(query.data(), width_);
  if (!(query_norm > 0.0f) || !std::isfinite(query_norm)) return {};
  // What the changes leave of each id they touch, as upsert() and remove() would: its row (none: removed)
  // and its place in the order of entry, kept by a row stored again, new for a row stored after its removal.
  struct Latest {
    const std::string* packed;
    uint64_t order;
  };
  std::unordered_map<std::string_view, Latest> latest;
  uint64_t next_order = next_order_;
  for (const auto& change : later) {
    const std::string* packed = change.packed.empty() ? nullptr : &change.packed;
    auto it = latest.find(change.id);
    if (it == latest.end()) {
      const auto found = ids_.find(change.id);
      latest.emplace(change.id, Latest{packed, !packed ? 0 : found ? orders_[*found] : next_order++});
    } else {
      if (packed && !it->second.packed) it->second.order = next_order++;
      it->second.packed = packed;
    }
  }
  struct Hit {
    double similarity;
    uint64_t order;
    std::string id;
  };
  std::vector<Hit> hits;
  // The copy's nearest beyond the changed ids, which are counted as they are now.
  for (auto& hit : nearest(packed_query, k + static_cast<int64_t>(latest.size()))) {
    if (latest.count(hit.id)) continue;
    const uint64_t order = orders_[*ids_.find(hit.id)];
    hits.push_back({hit.similarity, order, std::move(hit.id)});
  }
  // The rows stored by the changes, scored as the full form scores its own.
  std::vector<const std::pair<const std::string_view, Latest>*> stored;
  for (const auto& entry : latest)
    if (entry.second.packed && entry.second.packed->size() == width_ * sizeof(float))
      stored.push_back(&entry);
  const ScanQuery prepared{.values = query.data(), .norm = query_norm};
  for (size_t first = 0; first < stored.size(); first += RowForm::BLOCK_ROWS) {
    const size_t count = std::min(RowForm::BLOCK_ROWS, stored.size() - first);
    std::vector<float> rows(count * width_), norms(count);
    std::vector<uint64_t> orders(count);
    for (size_t r = 0; r < count; ++r) {
      std::memcpy(rows.data() + r * width_, stored[first + r]->second.packed->data(), width_ * sizeof(float));
      norms[r] = norm(rows.data() + r * width_, width_);
      orders[r] = stored[first + r]->second.order;
    }
    Shortlist list(static_cast<size_t>(k), false, count);
    scan_float_rows(rows.data(), width_, RowsInfo{norms.data(), orders.data(), nullptr}, 0, count, &prepared,
                    1, &list);
    for (const auto& c : list.take_closest())
      hits.push_back(
          {1.0 - static_cast<double>(c.distance), c.order, std::string(stored[first + c.slot]->first)});
  }
  // Nearest first, ties in the order of entry: the copy's own order.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.similarity > b.similarity || (a.similarity == b.similarity && a.order < b.order);
  });
  if (hits.size() > static_cast<size_t>(k)) hits.resize(static_cast<size_t>(k));
  std::vector<VectorHit> out;
  out.reserve(hits.size());
  for (auto& hit : hits) out.push_back({std::move(hit.id), hit.similarity});
  return out;
}

void VectorCopy::sync_files() {
  if (!files_ || synced_) return;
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
  if (files_ && !fresh) {
    records_sum_ -= record_hash_of(at);
    rows_sum_ -= row_hashes_[at];
  }
  form_->set(at, scratch_.data(), n);
  if (fresh) {
    ids_.push_back(id);
    norms_.push_back(n);
    orders_.push_back(next_order_++);
    if (files_) row_hashes_.push_back(0);
    active_.push_back(1);
  } else {
    norms_[at] = n;
  }
  if (files_) {
    row_hashes_[at] = CopyFiles::row_hash(packed.data(), packed.size());
    rows_sum_ += row_hashes_[at];
  }
  write_record(at);
}

void VectorCopy::set_archived(std::string_view id, bool archived) {
  if (const auto found = ids_.find(id)) active_[*found] = archived ? 0 : 1;
}

void VectorCopy::checked_values(size_t slot, float* out) const {
  form_->values(slot, out);
  // Rows a compact copy reads back from its file are checked as they are read (at a start the file is not
  // read through): a row that is not the one its record names is never answered.
  if (files_ && !form_->exact() &&
      CopyFiles::row_hash(reinterpret_cast<const char*>(out), width_ * sizeof(float)) != row_hashes_[slot])
    throw CopyDamaged("the row of " + std::string(ids_.id(slot)) + " in " + files_->rows_path().string() +
                      " is not the vector its index names");
}

std::optional<Embedding> VectorCopy::vector_of(const std::string& id) const {
  const auto found = ids_.find(id);
  if (!found) return std::nullopt;
  std::vector<float> row(width_);
  checked_values(*found, row.data());
  return Embedding(row.begin(), row.end());
}

std::optional<std::string> VectorCopy::packed_of(const std::string& id) const {
  const auto found = ids_.find(id);
  if (!found) return std::nullopt;
  std::string out(width_ * sizeof(float), '\0');
  checked_values(*found, reinterpret_cast<float*>(out.data()));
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
  if (files_) {
    // The removed row's record and row go from the sums, and the last one's record, which moves.
    records_sum_ -= record_hash_of(at);
    rows_sum_ -= row_hashes_[at];
    if (at != last) records_sum_ -= record_hash_of(last);
    if (ids_.id(at).size() > IdSlots::MAX_SHORT || ids_.id(last).size() > IdSlots::MAX_SHORT)
      long_dirty_ = true;
  }
  // The last row takes the freed slot; it keeps its place in the order of entry, which alone breaks ties,
  // so the answers are those of a copy that kept every row where it was.
  form_->remove(at);
  ids_.remove(at);
  if (at != last) {
    norms_[at] = norms_[last];
    orders_[at] = orders_[last];
    if (files_) row_hashes_[at] = row_hashes_[last];
    active_[at] = active_[last];
  }
  norms_.pop_back();
  orders_.pop_back();
  if (files_) row_hashes_.pop_back();
  active_.pop_back();
  if (at != last) write_record(at);
}

std::vector<VectorHit> VectorCopy::nearest(std::string_view packed_query, int64_t k,
                                           const std::vector<std::string>* among, bool active_only) const {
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
      if (found && !rows[*found] && (!active_only || active_[*found])) {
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
  mine.active_only = active_only;
  if (max_batch_ == 1 || split_parts() < shared_min_parts_) {
    // Each search runs a pass of its own, beside any others.
    Search* alone = &mine;
    scan({&alone, 1});
    return answer(mine);
  }
  // A pass answers searches that pass over the same rows.
  passes_[active_only ? 1 : 0].take_part(mine, max_batch_,
                                         [this](std::span<SharedPasses::Ticket* const> tickets) {
                                           std::vector<Search*> batch;
                                           batch.reserve(tickets.size());
                                           for (auto* ticket : tickets)
                                             batch.push_back(static_cast<Search*>(ticket));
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
    checked_values(c.slot, row.data());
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
  // A search among some rows only has a pass of its own; the searches of one pass agree on active_only.
  const uint8_t* among = batch.size() == 1 && batch[0]->among ? batch[0]->among->data()
                         : batch[0]->active_only              ? active_.data()
                                                              : nullptr;
  struct Running {
    unsigned now = index_scans_running.fetch_add(1) + 1;
    ~Running() { index_scans_running.fetch_sub(1); }
  } running;
  // Asked once: the C library reads the count from a file of the kernel's at every call (11 us here).
  static const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t free_cores = std::max<size_t>(1, cores / running.now);
  const size_t parts = std::max<size_t>(1, std::min({free_cores, MAX_SCAN_THREADS, split_parts()}));
  const bool bounded = !form_->exact();

  std::vector<ScanQuery> queries;
  queries.reserve(batch.size());
  for (const Search* s : batch) queries.push_back(s->prepared);
  const RowsInfo info{norms_.data(), orders_.data(), among};

  // partial[part][q]: what query q keeps of the rows that part scanned.
  std::vector<std::vector<Shortlist>> partial(parts);
  // The threads take a quarter of a block of rows at a time as they come free, so one that the machine holds
  // back (its other work, on a shared host) delays the pass by that much, not by its share of the whole copy,
  // and a copy of a few blocks still keeps every thread busy to its end.
  constexpr size_t TAKEN_ROWS = RowForm::BLOCK_ROWS / 4;
  const size_t pieces = (count + TAKEN_ROWS - 1) / TAKEN_ROWS;
  std::atomic<size_t> next_piece{0};
  auto scan_part = [&](size_t part) {
    auto& lists = partial[part];
    lists.reserve(batch.size());
    for (const Search* s : batch) lists.emplace_back(s->k, bounded, count / parts);
    for (size_t piece; (piece = next_piece.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
      const size_t from = piece * TAKEN_ROWS;
      form_->scan(info, from, std::min(count, from + TAKEN_ROWS), queries.data(), queries.size(),
                  lists.data());
    }
  };
  ScanPool::shared().run(parts, scan_part);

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

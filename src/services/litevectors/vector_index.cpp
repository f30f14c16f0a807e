#include "services/litevectors/vector_index.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace mnemix::litevectors {
namespace {

// Lanes running sums, so the compiler can keep them in vector registers without reordering a single sum
// (which it may not do for floats): 8 fill two SSE registers, 16 two AVX registers. The rounding differs from
// one running sum by far less than 1e-6.
template <size_t Lanes>
[[gnu::always_inline]] inline float dot_inline(const float* a, const float* b, size_t n) {
  float acc[Lanes] = {};
  size_t i = 0;
  for (; i + Lanes <= n; i += Lanes)
    for (size_t j = 0; j < Lanes; ++j) acc[j] += a[i + j] * b[i + j];
  for (size_t half = Lanes / 2; half > 0; half /= 2)
    for (size_t j = 0; j < half; ++j) acc[j] += acc[j + half];
  float s = acc[0];
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

float dot(const float* a, const float* b, size_t n) {
  return dot_inline<8>(a, b, n);
}

float norm(const float* a, size_t n) {
  return std::sqrt(dot(a, a, n));
}

// `order` is the row's place in the order the vectors entered (unique), which breaks ties of distance.
struct Candidate {
  float distance;
  uint64_t order;
  size_t slot;
};

bool closer(const Candidate& a, const Candidate& b) {
  return a.distance < b.distance || (a.distance == b.distance && a.order < b.order);
}

// The k closest candidates offered so far, kept as a heap with the farthest on top. The order is total, so
// which k are kept does not depend on the order they are offered in.
class Closest {
 public:
  Closest(size_t k, size_t expected) : k_(k) { heap_.reserve(std::min(k, expected)); }
  void offer(float distance, uint64_t order, size_t slot) {
    const Candidate c{distance, order, slot};
    if (heap_.size() < k_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), closer);
    } else if (k_ > 0 && closer(c, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), closer);
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end(), closer);
    }
  }
  // Closest first.
  std::vector<Candidate> take_sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), closer);
    return std::move(heap_);
  }

 private:
  size_t k_;
  std::vector<Candidate> heap_;
};

struct Query {
  const float* values;
  float norm;
};

// Two vector registers' worth of running sums per query: `Lanes` floats, 8 on the baseline (SSE), 16 with
// AVX2. Each query keeps its sums lane by lane in the same order whether it is scored alone or with others,
// so its answer does not depend on the company it is in.
typedef float Floats4 __attribute__((vector_size(16)));
typedef float Floats8 __attribute__((vector_size(32)));
template <size_t Lanes>
struct HalfOf;
template <>
struct HalfOf<8> {
  using type = Floats4;
};
template <>
struct HalfOf<16> {
  using type = Floats8;
};

// 8-bit codes of one half of a step, as many as the floats they become.
typedef int8_t Codes4 __attribute__((vector_size(4)));
typedef int8_t Codes8 __attribute__((vector_size(8)));
template <typename V>
struct CodesOf;
template <>
struct CodesOf<Floats4> {
  using type = Codes4;
};
template <>
struct CodesOf<Floats8> {
  using type = Codes8;
};

// An unaligned load (taken by reference: a vector passed by value would change the calling convention);
// 8-bit codes are widened to floats.
template <typename V>
[[gnu::always_inline]] inline void load(V& v, const float* p) {
  __builtin_memcpy(&v, p, sizeof(V));
}
template <typename V>
[[gnu::always_inline]] inline void load(V& v, const int8_t* p) {
  typename CodesOf<V>::type c;
  __builtin_memcpy(&c, p, sizeof(c));
  v = __builtin_convertvector(c, V);
}

// The dot products of `Group` queries with one row (float32 or 8-bit codes), read once for all of them.
template <size_t Lanes, size_t Group, typename Row>
[[gnu::always_inline]] inline void dot_group(const Query* queries, const Row* row, size_t n, float* out) {
  using V = typename HalfOf<Lanes>::type;
  constexpr size_t W = Lanes / 2;
  const float* q[Group];
  for (size_t g = 0; g < Group; ++g) q[g] = queries[g].values;
  V acc[Group][2] = {};
  size_t i = 0;
  for (; i + Lanes <= n; i += Lanes) {
    V r0, r1;
    load(r0, row + i);
    load(r1, row + i + W);
#pragma GCC unroll 4
    for (size_t g = 0; g < Group; ++g) {
      V a0, a1;
      load(a0, q[g] + i);
      load(a1, q[g] + i + W);
      acc[g][0] += a0 * r0;
      acc[g][1] += a1 * r1;
    }
  }
  for (size_t g = 0; g < Group; ++g) {
    V sum = acc[g][0] + acc[g][1];
    for (size_t half = W / 2; half > 0; half /= 2)
      for (size_t j = 0; j < half; ++j) sum[j] += sum[j + half];
    float s = sum[0];
    for (size_t k = i; k < n; ++k) s += q[g][k] * static_cast<float>(row[k]);
    out[g] = s;
  }
}

// What a scan reads of the copy: the rows from slot `begin` on (float32, or 8-bit codes that `scales` turn
// back into the vector's values), and per slot the norm, the place in the order of entry and, when set,
// whether the row may be answered.
struct Rows {
  const void* data;
  const float* scales;
  const float* norms;
  const uint64_t* orders;
  const uint8_t* among;
  size_t width;
};

// Cosine distances of the rows [begin, end) to each query, skipping rows without a direction; `closest[q]`
// keeps the nearest of query q. Each row is read from memory once for all the queries, four at a time.
// Written once and compiled for each form of row, twice: for the baseline and, picked at run time, for AVX2
// with FMA.
template <size_t Lanes, typename Row>
[[gnu::always_inline]] inline void scan_inline(const Rows& rows, size_t begin, size_t end,
                                               const Query* queries, size_t count, Closest* closest) {
  const Row* data = static_cast<const Row*>(rows.data);
  const size_t width = rows.width;
  for (size_t i = begin; i < end; ++i) {
    if (rows.among && !rows.among[i]) continue;
    const float n = rows.norms[i];
    if (!(n > 0.0f) || !std::isfinite(n)) continue;
    const Row* row = data + (i - begin) * width;
    float dots[4];
    auto offer = [&](size_t first, size_t many) {
      for (size_t g = 0; g < many; ++g) {
        float dot = dots[g];
        if constexpr (std::is_same_v<Row, int8_t>) dot *= rows.scales[i];
        const float distance = 1.0f - dot / (queries[first + g].norm * n);
        if (!std::isnan(distance)) closest[first + g].offer(distance, rows.orders[i], i);
      }
    };
    size_t q = 0;
    for (; q + 4 <= count; q += 4) {
      dot_group<Lanes, 4>(queries + q, row, width, dots);
      offer(q, 4);
    }
    if (q + 2 <= count) {
      dot_group<Lanes, 2>(queries + q, row, width, dots);
      offer(q, 2);
      q += 2;
    }
    if (q < count) {
      dot_group<Lanes, 1>(queries + q, row, width, dots);
      offer(q, 1);
    }
  }
}

template <typename Row>
void scan_baseline(const Rows& rows, size_t begin, size_t end, const Query* queries, size_t count,
                   Closest* closest) {
  scan_inline<8, Row>(rows, begin, end, queries, count, closest);
}

template <typename Row>
[[gnu::target("avx2,fma")]] void scan_avx2(const Rows& rows, size_t begin, size_t end, const Query* queries,
                                           size_t count, Closest* closest) {
  scan_inline<16, Row>(rows, begin, end, queries, count, closest);
}

using ScanFn = void (*)(const Rows&, size_t, size_t, const Query*, size_t, Closest*);

template <typename Row>
ScanFn pick_scan() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return scan_avx2<Row>;
  return scan_baseline<Row>;
}

const ScanFn scan_rows = pick_scan<float>();
const ScanFn scan_codes = pick_scan<int8_t>();

// Keeps the k closest of `all`, closest first.
void keep_closest(std::vector<Candidate>& all, size_t k) {
  if (all.size() > k) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(), closer);
    all.resize(k);
  }
  std::sort(all.begin(), all.end(), closer);
}

// Scans in flight in this process: a scan splits only into the cores the others leave free.
std::atomic<unsigned> scans_running{0};

}  // namespace

ChunkCache::ChunkCache(sql::Database& db, size_t width)
    : db_(db), previous_(db.query_int("PRAGMA cache_size").value_or(-2000)) {
  const int64_t chunk_kib = static_cast<int64_t>(1024 * width * sizeof(float) / 1024);
  db.exec("PRAGMA cache_size=" + std::to_string(-std::max<int64_t>(2 * chunk_kib, 2000)));
}

ChunkCache::~ChunkCache() {
  try {
    db_.exec("PRAGMA cache_size=" + std::to_string(previous_));
  } catch (...) {
  }
}

void MemoryVectorIndex::load(sql::Database& db, const std::string& table, size_t width, size_t expected,
                             const std::filesystem::path* exact_dir) {
  auto start = [&] {
    load_empty(width, exact_dir);
    loaded_ = false;
    ids_.reserve(expected);
    norms_.reserve(expected);
    orders_.reserve(expected);
    slot_.reserve(expected);
    if (compact()) {
      scales_.reserve(expected);
      code_blocks_.reserve((expected + BLOCK_ROWS - 1) / BLOCK_ROWS);
    } else {
      blocks_.reserve((expected + BLOCK_ROWS - 1) / BLOCK_ROWS);
    }
  };
  start();
  if (load_chunks(db, table)) {
    loaded_ = true;
    return;
  }
  start();
  // At 768 wide, 2.2 s instead of 0.15 s for 10,000 vectors.
  ChunkCache cache(db, width);
  auto st = db.prepare("SELECT id, embedding FROM " + table);
  while (st.step()) upsert(st.get_text(0), st.get_blob(1));
  loaded_ = true;
}

// sqlite-vec 0.1 keeps a table's vectors in shadow tables: <table>_chunks holds each chunk's size, the bitmap
// of its slots in use (lowest bit first) and the rowid of each slot; <table>_vector_chunks00 the chunk's
// vectors as one blob, slot after slot; <table>_rowids the id of each rowid. Its own scan reads every vector
// on its own from the start of its chunk's blob, which at 768 wide takes about 25 us a vector; this reads
// each blob once. The order is the scan's: chunk by chunk, slot by slot. False, with any part of the table
// already visited, for a table laid out otherwise; the caller then reads it through the scan.
bool MemoryVectorIndex::load_chunks(sql::Database& db, const std::string& table) {
  return visit_chunks(
      db, table, width_, [this](const std::string& id, std::string_view packed) { upsert(id, packed); },
      ids_.capacity());
}

bool visit_chunks(sql::Database& db, const std::string& table, size_t width, const VectorVisitor& visit,
                  size_t expected) {
  auto version = db.prepare("SELECT vec_version()");
  if (!version.step() || version.get_text(0).rfind("v0.1.", 0) != 0) return false;
  const std::string chunks = table + "_chunks", vectors = table + "_vector_chunks00",
                    rowids = table + "_rowids";
  if (db.query_int("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN (?, ?, ?)", chunks,
                   vectors, rowids) != 3)
    return false;

  std::unordered_map<int64_t, std::string> id_of;
  id_of.reserve(expected);
  auto ids = db.prepare("SELECT rowid, id FROM \"" + rowids + "\" WHERE chunk_id IS NOT NULL");
  while (ids.step()) id_of.emplace(ids.get_int(0), ids.get_text(1));

  const size_t row_bytes = width * sizeof(float);
  // Chunk by chunk in the order of their key, each chunk's vectors looked up by it (a join would have SQLite
  // sort the blobs).
  auto st = db.prepare("SELECT chunk_id, size, validity, rowids FROM \"" + chunks + "\" ORDER BY chunk_id");
  auto of_chunk = db.prepare("SELECT vectors FROM \"" + vectors + "\" WHERE rowid = ?");
  sqlite3_stmt* raw = st.raw();
  while (st.step()) {
    of_chunk.reset();
    of_chunk.bind(1, st.get_int(0));
    if (!of_chunk.step()) return false;
    const int64_t size = st.get_int(1);
    const auto* validity = static_cast<const unsigned char*>(sqlite3_column_blob(raw, 2));
    const size_t validity_bytes = static_cast<size_t>(sqlite3_column_bytes(raw, 2));
    const auto* slot_rowids = static_cast<const unsigned char*>(sqlite3_column_blob(raw, 3));
    const size_t rowid_bytes = static_cast<size_t>(sqlite3_column_bytes(raw, 3));
    const auto* block = static_cast<const char*>(sqlite3_column_blob(of_chunk.raw(), 0));
    const size_t block_bytes = static_cast<size_t>(sqlite3_column_bytes(of_chunk.raw(), 0));
    if (size < 0) return false;
    const auto slots = static_cast<size_t>(size);
    if (validity_bytes * 8 < slots || rowid_bytes < slots * 8 || block_bytes < slots * row_bytes)
      return false;
    for (size_t i = 0; i < slots; ++i) {
      if (!(validity[i / 8] & (1u << (i % 8)))) continue;
      int64_t rowid;
      std::memcpy(&rowid, slot_rowids + i * 8, sizeof rowid);  // little-endian, as the machine's
      auto id = id_of.find(rowid);
      if (id == id_of.end()) return false;
      visit(id->second, std::string_view(block + i * row_bytes, row_bytes));
      id_of.erase(id);
    }
  }
  // Every placed rowid was in a slot in use.
  return id_of.empty();
}

std::vector<VectorHit> nearest_in_table(sql::Database& db, const std::string& table, size_t width,
                                        std::string_view packed_query, int64_t k,
                                        const std::unordered_set<std::string>& among) {
  if (k < 1 || among.empty() || packed_query.size() != width * sizeof(float)) return {};
  std::vector<float> query(width);
  std::memcpy(query.data(), packed_query.data(), packed_query.size());
  const float query_norm = norm(query.data(), width);
  if (!(query_norm > 0.0f) || !std::isfinite(query_norm)) return {};
  const size_t wanted = std::min(static_cast<size_t>(k), among.size());
  std::vector<std::string> ids;
  std::optional<Closest> closest;
  uint64_t order = 0;
  std::vector<float> row(width);
  auto visit = [&](const std::string& id, std::string_view packed) {
    if (!among.count(id)) return;
    std::memcpy(row.data(), packed.data(), packed.size());
    const float n = norm(row.data(), width);
    const uint64_t at = order++;
    if (!(n > 0.0f) || !std::isfinite(n)) return;
    const float distance = 1.0f - dot(query.data(), row.data(), width) / (query_norm * n);
    if (std::isnan(distance)) return;
    ids.push_back(id);
    closest->offer(distance, at, ids.size() - 1);
  };
  closest.emplace(wanted, among.size());
  if (!visit_chunks(db, table, width, visit, among.size())) {
    ids.clear();
    order = 0;
    closest.emplace(wanted, among.size());
    ChunkCache cache(db, width);
    auto st = db.prepare("SELECT id, embedding FROM " + table);
    while (st.step()) {
      const std::string packed = st.get_blob(1);
      if (packed.size() == width * sizeof(float)) visit(st.get_text(0), packed);
    }
  }
  std::vector<VectorHit> out;
  for (const auto& c : closest->take_sorted())
    out.push_back({ids[c.slot], 1.0 - static_cast<double>(c.distance)});
  return out;
}

void MemoryVectorIndex::load_empty(size_t width, const std::filesystem::path* exact_dir) {
  clear();
  width_ = width;
  if (exact_dir) open_exact_file(*exact_dir);
  loaded_ = true;
}

MemoryVectorIndex::~MemoryVectorIndex() {
  clear();
}

void MemoryVectorIndex::clear() {
  loaded_ = false;
  // Given back, not kept for later: a copy dropped over the memory ceiling must not go on holding its block.
  std::vector<std::string>().swap(ids_);
  std::vector<std::unique_ptr<float[]>>().swap(blocks_);
  std::vector<std::unique_ptr<int8_t[]>>().swap(code_blocks_);
  std::vector<float>().swap(scales_);
  std::vector<float>().swap(norms_);
  std::vector<uint64_t>().swap(orders_);
  next_order_ = 0;
  std::unordered_map<std::string, size_t>().swap(slot_);
  if (exact_fd_ >= 0) ::close(exact_fd_);
  exact_fd_ = -1;
}

void MemoryVectorIndex::open_exact_file(const std::filesystem::path& dir) {
  // A file of no name, gone with its descriptor; where the file system has no such files, a named one
  // unlinked at once.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = (dir / ".mnemix-vectors-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
      throw std::system_error(errno, std::generic_category(),
                              "cannot create the file of exact vectors in " + dir.string());
    ::unlink(name.c_str());
  }
  exact_fd_ = fd;
}

namespace {

// One whole row at `at` through pread or pwrite, however many calls it takes.
template <typename Bytes, typename Io>
void whole_row(Io io, int fd, Bytes bytes, size_t size, off_t at, const char* what) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = io(fd, bytes + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), what);
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void MemoryVectorIndex::write_exact(size_t slot, const char* bytes) {
  const size_t row_bytes = width_ * sizeof(float);
  whole_row(::pwrite, exact_fd_, bytes, row_bytes, static_cast<off_t>(slot * row_bytes),
            "cannot write an exact vector");
}

void MemoryVectorIndex::read_exact(size_t slot, char* bytes) const {
  const size_t row_bytes = width_ * sizeof(float);
  whole_row(::pread, exact_fd_, bytes, row_bytes, static_cast<off_t>(slot * row_bytes),
            "cannot read an exact vector");
}

void MemoryVectorIndex::upsert(const std::string& id, std::string_view packed) {
  if (packed.size() != width_ * sizeof(float))
    throw std::invalid_argument("vector of " + std::to_string(packed.size() / sizeof(float)) +
                                " values in an index of width " + std::to_string(width_));
  auto found = slot_.find(id);
  const bool fresh = found == slot_.end();
  const size_t at = fresh ? ids_.size() : found->second;
  // The exact row first: a failed write leaves the copy as it was.
  if (compact()) write_exact(at, packed.data());
  if (fresh) {
    if (compact() && at / BLOCK_ROWS == code_blocks_.size())
      code_blocks_.push_back(std::make_unique_for_overwrite<int8_t[]>(BLOCK_ROWS * width_));
    if (!compact() && at / BLOCK_ROWS == blocks_.size())
      blocks_.push_back(std::make_unique_for_overwrite<float[]>(BLOCK_ROWS * width_));
    ids_.push_back(id);
    norms_.push_back(0.0f);
    orders_.push_back(next_order_++);
    if (compact()) scales_.push_back(0.0f);
    slot_.emplace(id, at);
  }
  if (!compact()) {
    float* row = row_at(at);
    std::memcpy(row, packed.data(), packed.size());
    norms_[at] = norm(row, width_);
    return;
  }
  // Each value to the nearest of 255 steps over the row's largest magnitude; a row without a finite
  // largest one has no direction (its norm says so) and keeps zeros.
  scratch_.resize(width_);
  std::memcpy(scratch_.data(), packed.data(), packed.size());
  norms_[at] = norm(scratch_.data(), width_);
  float largest = 0.0f;
  for (float x : scratch_) largest = std::max(largest, std::fabs(x));
  int8_t* codes = codes_at(at);
  if (!(largest > 0.0f) || !std::isfinite(largest)) {
    std::memset(codes, 0, width_);
    scales_[at] = 0.0f;
    return;
  }
  const float steps = 127.0f / largest;
  for (size_t i = 0; i < width_; ++i) {
    const float x = scratch_[i] * steps;
    codes[i] = std::isfinite(x) ? static_cast<int8_t>(std::clamp(std::lrint(x), -127L, 127L)) : 0;
  }
  scales_[at] = largest / 127.0f;
}

std::optional<Embedding> MemoryVectorIndex::vector_of(const std::string& id) const {
  auto packed = packed_of(id);
  if (!packed) return std::nullopt;
  std::vector<float> row(width_);
  std::memcpy(row.data(), packed->data(), packed->size());
  return Embedding(row.begin(), row.end());
}

std::optional<std::string> MemoryVectorIndex::packed_of(const std::string& id) const {
  auto found = slot_.find(id);
  if (found == slot_.end()) return std::nullopt;
  std::string out(width_ * sizeof(float), '\0');
  if (compact())
    read_exact(found->second, out.data());
  else
    std::memcpy(out.data(), row_at(found->second), out.size());
  return out;
}

void MemoryVectorIndex::remove(const std::string& id) {
  auto found = slot_.find(id);
  if (found == slot_.end()) return;
  const size_t at = found->second;
  const size_t last = ids_.size() - 1;
  if (at != last && compact()) {
    // The exact row first: a failed read or write leaves the copy as it was.
    std::string moved(width_ * sizeof(float), '\0');
    read_exact(last, moved.data());
    write_exact(at, moved.data());
  }
  slot_.erase(found);
  if (at != last) {
    // The last row takes the freed slot; it keeps its place in the order of entry, which alone breaks ties,
    // so the answers are those of a copy that kept every row where it was.
    if (compact()) {
      std::memcpy(codes_at(at), codes_at(last), width_);
      scales_[at] = scales_[last];
    } else {
      std::memcpy(row_at(at), row_at(last), width_ * sizeof(float));
    }
    ids_[at] = std::move(ids_[last]);
    norms_[at] = norms_[last];
    orders_[at] = orders_[last];
    slot_[ids_[at]] = at;
  }
  ids_.pop_back();
  norms_.pop_back();
  orders_.pop_back();
  if (compact()) scales_.pop_back();
  if (last % BLOCK_ROWS == 0) {  // the last row had a block of its own
    if (compact())
      code_blocks_.pop_back();
    else
      blocks_.pop_back();
  }
}

// One search waiting for, or answered by, a pass.
struct MemoryVectorIndex::Search {
  std::vector<float> query;
  const std::vector<uint8_t>* among = nullptr;  // per slot: 1 where the row may be answered
  float norm = 0;
  size_t k = 0;
  // Candidates the scan keeps: k, or in the compact form more, which their exact rows then rank.
  size_t keep = 0;
  std::vector<Candidate> best;
  std::exception_ptr error;
  bool done = false;
};

std::vector<VectorHit> MemoryVectorIndex::nearest(std::string_view packed_query, int64_t k,
                                                  const std::vector<std::string>* among) const {
  if (k < 1 || packed_query.size() != width_ * sizeof(float)) return {};
  Search mine;
  mine.query.resize(width_);
  std::memcpy(mine.query.data(), packed_query.data(), packed_query.size());
  mine.norm = norm(mine.query.data(), width_);
  if (!(mine.norm > 0.0f) || !std::isfinite(mine.norm)) return {};
  mine.k = std::min(ids_.size(), static_cast<size_t>(k));
  if (mine.k == 0) return {};
  mine.keep = compact() ? std::min(ids_.size(), mine.k + RERANK_EXTRA) : mine.k;

  if (among) {
    std::vector<uint8_t> rows(ids_.size(), 0);
    size_t marked = 0;
    for (const auto& id : *among) {
      auto found = slot_.find(id);
      if (found != slot_.end() && !rows[found->second]) {
        rows[found->second] = 1;
        ++marked;
      }
    }
    mine.k = std::min(mine.k, marked);
    if (mine.k == 0) return {};
    mine.keep = compact() ? std::min(marked, mine.k + RERANK_EXTRA) : mine.k;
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
  // The first search to find no pass under way runs one for every search then waiting (its own among them,
  // unless more are queued than a pass takes); the others wait for theirs to be answered.
  std::unique_lock lock(queue_mutex_);
  waiting_.push_back(&mine);
  while (!mine.done) {
    if (scanning_) {
      pass_done_.wait(lock);
      continue;
    }
    // Nothing from here to the end of the pass may throw past it: a pass left marked as under way would
    // keep every later search waiting.
    std::array<Search*, MAX_BATCH> batch;
    const size_t taken = std::min({waiting_.size(), max_batch_, MAX_BATCH});
    std::copy_n(waiting_.begin(), taken, batch.begin());
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(taken));
    scanning_ = true;
    lock.unlock();
    try {
      scan({batch.data(), taken});
    } catch (...) {
      for (size_t i = 0; i < taken; ++i) batch[i]->error = std::current_exception();
    }
    lock.lock();
    for (size_t i = 0; i < taken; ++i) batch[i]->done = true;
    scanning_ = false;
    pass_done_.notify_all();
  }
  lock.unlock();
  if (mine.error) std::rethrow_exception(mine.error);
  return answer(mine);
}

size_t MemoryVectorIndex::split_parts() const {
  return ids_.size() * width_ / std::max<size_t>(parallel_min_floats_, 1);
}

std::vector<VectorHit> MemoryVectorIndex::answer(const Search& search) const {
  std::vector<VectorHit> out;
  if (!compact()) {
    out.reserve(search.best.size());
    for (const auto& c : search.best) out.push_back({ids_[c.slot], 1.0 - static_cast<double>(c.distance)});
    return out;
  }
  // The candidates of the 8-bit scan ranked again from their exact rows, each scored by the full form's own
  // scan, so that the similarities are the ones it gives.
  Closest exact(search.k, search.best.size());
  const Query query{search.query.data(), search.norm};
  std::vector<float> row(width_);
  for (const auto& c : search.best) {
    read_exact(c.slot, reinterpret_cast<char*>(row.data()));
    const Rows one{row.data(), nullptr, norms_.data(), orders_.data(), nullptr, width_};
    scan_rows(one, c.slot, c.slot + 1, &query, 1, &exact);
  }
  const auto ranked = exact.take_sorted();
  out.reserve(ranked.size());
  for (const auto& c : ranked) out.push_back({ids_[c.slot], 1.0 - static_cast<double>(c.distance)});
  return out;
}

void MemoryVectorIndex::scan(std::span<Search* const> batch) const {
  const size_t count = ids_.size();
  // A search among some rows only has a pass of its own.
  const uint8_t* among = batch.size() == 1 && batch[0]->among ? batch[0]->among->data() : nullptr;
  struct Running {
    unsigned now = scans_running.fetch_add(1) + 1;
    ~Running() { scans_running.fetch_sub(1); }
  } running;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t free_cores = std::max<size_t>(1, cores / running.now);
  const size_t parts = std::max<size_t>(1, std::min({free_cores, MAX_SCAN_THREADS, split_parts()}));

  std::vector<Query> queries;
  queries.reserve(batch.size());
  for (const Search* s : batch) queries.push_back({s->query.data(), s->norm});

  // partial[part][q]: the k closest of query q among that part's rows.
  std::vector<std::vector<std::vector<Candidate>>> partial(parts);
  auto scan_part = [&](size_t part) {
    const size_t begin = count * part / parts;
    const size_t end = count * (part + 1) / parts;
    std::vector<Closest> closest;
    closest.reserve(batch.size());
    for (const Search* s : batch) closest.emplace_back(s->keep, end - begin);
    for (size_t from = begin; from < end;) {
      const size_t to = std::min(end, (from / BLOCK_ROWS + 1) * BLOCK_ROWS);
      const Rows rows{compact() ? static_cast<const void*>(codes_at(from)) : row_at(from),
                      scales_.data(),
                      norms_.data(),
                      orders_.data(),
                      among,
                      width_};
      (compact() ? scan_codes : scan_rows)(rows, from, to, queries.data(), queries.size(), closest.data());
      from = to;
    }
    partial[part].reserve(batch.size());
    for (auto& c : closest) partial[part].push_back(c.take_sorted());
  };
  std::vector<std::thread> helpers;
  helpers.reserve(parts - 1);
  std::vector<std::exception_ptr> failed(parts);
  auto guarded = [&](size_t part) {
    try {
      scan_part(part);
    } catch (...) {
      failed[part] = std::current_exception();
    }
  };
  for (size_t part = 1; part < parts; ++part) {
    try {
      helpers.emplace_back(guarded, part);
    } catch (...) {
      guarded(part);  // no thread to be had: this one does the part
    }
  }
  guarded(0);
  for (auto& helper : helpers) helper.join();
  for (const auto& error : failed)
    if (error) std::rethrow_exception(error);

  // Each part kept its own k closest; the order over all slots is total, so the merge gives what one scan
  // would.
  for (size_t q = 0; q < batch.size(); ++q) {
    std::vector<Candidate> best = std::move(partial[0][q]);
    for (size_t part = 1; part < parts; ++part)
      best.insert(best.end(), partial[part][q].begin(), partial[part][q].end());
    if (parts > 1) keep_closest(best, batch[q]->keep);
    batch[q]->best = std::move(best);
  }
}

}  // namespace mnemix::litevectors

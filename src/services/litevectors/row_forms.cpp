#include "services/litevectors/row_forms.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <sys/mman.h>

#include "services/litevectors/copy_files.hpp"

namespace mnemix::litevectors {
namespace {

// Blocks of one size, taken from runs of memory mapped at 2 MiB boundaries and offered to the kernel for
// huge pages: a copy faults its memory in with one fault per 2 MiB rather than one per 4 KiB (at a million
// rows of 768, a load spent 1.0 s of 2.1 s on 196,000 faults on the virtual machine here). Blocks never move.
template <typename T>
class Blocks {
 public:
  explicit Blocks(size_t block_elements)
      : block_bytes_(block_elements * sizeof(T)), per_run_(std::max<size_t>(1, RUN_BYTES / block_bytes_)) {}
  ~Blocks() { clear(); }
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;

  size_t size() const { return blocks_.size(); }
  T* operator[](size_t i) const { return blocks_[i]; }
  void reserve(size_t blocks) { blocks_.reserve(blocks); }
  void push_back() {
    if (runs_.empty() || runs_.back().used == per_run_) map_run();
    Run& run = runs_.back();
    blocks_.push_back(reinterpret_cast<T*>(run.base + run.used * block_bytes_));
    ++run.used;
  }
  void pop_back() {
    blocks_.pop_back();
    if (--runs_.back().used == 0) {
      ::munmap(runs_.back().base, runs_.back().bytes);
      runs_.pop_back();
    }
  }
  void clear() {
    blocks_.clear();
    std::vector<T*>().swap(blocks_);
    for (const Run& run : runs_) ::munmap(run.base, run.bytes);
    runs_.clear();
  }

 private:
  static constexpr size_t HUGE_PAGE = size_t{2} << 20;
  static constexpr size_t RUN_BYTES = size_t{32} << 20;
  struct Run {
    char* base;
    size_t bytes;
    size_t used;
  };
  void map_run() {
    const size_t bytes = (per_run_ * block_bytes_ + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    // Mapped with room to spare, then cut to the 2 MiB boundary.
    void* mapped =
        ::mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    char* raw = static_cast<char*>(mapped);
    char* base =
        reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE);
    if (base > raw) ::munmap(raw, static_cast<size_t>(base - raw));
    if (char* end = raw + bytes + HUGE_PAGE; end > base + bytes)
      ::munmap(base + bytes, static_cast<size_t>(end - base - bytes));
#ifdef MADV_HUGEPAGE
    ::madvise(base, bytes, MADV_HUGEPAGE);
#endif
    runs_.push_back({base, bytes, 0});
  }

  size_t block_bytes_;
  size_t per_run_;
  std::vector<T*> blocks_;
  std::vector<Run> runs_;
};

class FullRows final : public RowForm {
 public:
  explicit FullRows(size_t width) : RowForm(width), blocks_(BLOCK_ROWS * width) {}

  bool exact() const override { return true; }
  void reserve(size_t rows) override { blocks_.reserve((rows + BLOCK_ROWS - 1) / BLOCK_ROWS); }
  void resize(size_t rows) override {
    while (blocks_.size() * BLOCK_ROWS < rows) blocks_.push_back();
    rows_ = std::max(rows_, rows);
  }

  void set(size_t slot, const float* values, float) override {
    if (slot == rows_) {
      if (slot / BLOCK_ROWS == blocks_.size()) blocks_.push_back();
      ++rows_;
    }
    std::memcpy(row_at(slot), values, width_ * sizeof(float));
  }
  void remove(size_t at) override {
    const size_t last = rows_ - 1;
    if (at != last) std::memcpy(row_at(at), row_at(last), width_ * sizeof(float));
    --rows_;
    if (last % BLOCK_ROWS == 0) blocks_.pop_back();  // the last row had a block of its own
  }
  void clear() override {
    // Given back, not kept for later: a copy dropped over the memory ceiling must not go on holding it.
    blocks_.clear();
    rows_ = 0;
  }
  void values(size_t slot, float* out) const override {
    std::memcpy(out, row_at(slot), width_ * sizeof(float));
  }

  size_t payload_bytes() const override { return 0; }
  void payload(size_t, char*) const override {}
  void restore(size_t, const char*) override {}

  void prepare(ScanQuery&, std::vector<int16_t>&) const override {}
  void scan(const RowsInfo& info, size_t begin, size_t end, const ScanQuery* queries, size_t count,
            Shortlist* lists) const override {
    scan_float_rows(row_at(begin), width_, info, begin, end, queries, count, lists);
  }

 private:
  float* row_at(size_t slot) const { return blocks_[slot / BLOCK_ROWS] + (slot % BLOCK_ROWS) * width_; }
  Blocks<float> blocks_;
};

// A double rounded up to a float and a hair more, for bounds that must never come out short.
float at_least(double x) {
  if (!(x < static_cast<double>(std::numeric_limits<float>::max())))
    return std::numeric_limits<float>::infinity();
  return std::nextafter(static_cast<float>(x * (1.0 + 1e-6)), std::numeric_limits<float>::infinity());
}

// A row of 8-bit codes c with its step s, so that s * c is the row within half a step per value; its
// payload in a file: the step over the row's norm, the bound below, then the codes.
class ByteRows final : public RowForm {
 public:
  ByteRows(size_t width, const ExactRows* exact)
      : RowForm(width),
        exact_(exact),
        // What rounding may add to the distance a scan gives beyond the bound of the codes: the full form's
        // own float32 sums (at most one rounding a value over the lanes) and the few roundings of the scan's
        // distance, with room to spare.
        slack_(static_cast<float>((4.0 * static_cast<double>(width) + 64.0) * std::ldexp(1.0, -24))),
        blocks_(BLOCK_ROWS * width) {}

  bool exact() const override { return false; }
  void reserve(size_t rows) override {
    blocks_.reserve((rows + BLOCK_ROWS - 1) / BLOCK_ROWS);
    step_over_norm_.reserve(rows);
    spread_.reserve(rows);
  }
  void resize(size_t rows) override {
    while (blocks_.size() * BLOCK_ROWS < rows) blocks_.push_back();
    if (rows > rows_) {
      step_over_norm_.resize(rows);
      spread_.resize(rows);
      rows_ = rows;
    }
  }

  void set(size_t slot, const float* values, float norm) override {
    if (slot == rows_) add_row();
    int8_t* codes = codes_at(slot);
    // Each value to the nearest of 255 steps over the row's largest magnitude; a row without a finite
    // direction (its norm says so) is never scored and keeps zeros.
    float largest = 0.0f;
    for (size_t i = 0; i < width_; ++i) largest = std::max(largest, std::fabs(values[i]));
    if (!(norm > 0.0f) || !std::isfinite(norm) || !(largest > 0.0f) || !std::isfinite(largest)) {
      std::memset(codes, 0, width_);
      step_over_norm_[slot] = 0.0f;
      spread_[slot] = std::numeric_limits<float>::infinity();
      return;
    }
    const float steps = 127.0f / largest;
    const float step = largest / 127.0f;
    double left = 0, length = 0;
    for (size_t i = 0; i < width_; ++i) {
      const float x = values[i] * steps;
      codes[i] = std::isfinite(x) ? static_cast<int8_t>(std::clamp(std::lrint(x), -127L, 127L)) : 0;
      const double off = static_cast<double>(values[i]) - static_cast<double>(step) * codes[i];
      left += off * off;
      length += static_cast<double>(values[i]) * values[i];
    }
    step_over_norm_[slot] = step / norm;
    // The length of what the rounding left, over the row's: what a row's codes can be off by, per unit of
    // the query, in cosine.
    spread_[slot] =
        length > 0 ? at_least(std::sqrt(left) / std::sqrt(length)) : std::numeric_limits<float>::infinity();
  }
  void remove(size_t at) override {
    const size_t last = rows_ - 1;
    if (at != last) {
      std::memcpy(codes_at(at), codes_at(last), width_);
      step_over_norm_[at] = step_over_norm_[last];
      spread_[at] = spread_[last];
    }
    step_over_norm_.pop_back();
    spread_.pop_back();
    --rows_;
    if (last % BLOCK_ROWS == 0) blocks_.pop_back();
  }
  void clear() override {
    blocks_.clear();
    std::vector<float>().swap(step_over_norm_);
    std::vector<float>().swap(spread_);
    rows_ = 0;
  }
  void values(size_t slot, float* out) const override { exact_->read(slot, reinterpret_cast<char*>(out)); }

  size_t payload_bytes() const override { return 2 * sizeof(float) + width_; }
  void payload(size_t slot, char* out) const override {
    std::memcpy(out, &step_over_norm_[slot], sizeof(float));
    std::memcpy(out + sizeof(float), &spread_[slot], sizeof(float));
    std::memcpy(out + 2 * sizeof(float), codes_at(slot), width_);
  }
  void restore(size_t slot, const char* payload) override {
    if (slot == rows_) add_row();
    std::memcpy(&step_over_norm_[slot], payload, sizeof(float));
    std::memcpy(&spread_[slot], payload + sizeof(float), sizeof(float));
    std::memcpy(codes_at(slot), payload + 2 * sizeof(float), width_);
  }

  void prepare(ScanQuery& query, std::vector<int16_t>& codes) const override {
    // As many 16-bit steps as keep every sum of a row's products within 32 bits.
    const double most = std::min(32767.0, std::floor(2147483647.0 / (127.0 * static_cast<double>(width_))));
    double largest = 0, length = 0;
    for (size_t i = 0; i < width_; ++i) {
      largest = std::max(largest, std::fabs(static_cast<double>(query.values[i])));
      length += static_cast<double>(query.values[i]) * query.values[i];
    }
    codes.assign(width_, 0);
    query.codes = codes.data();
    const double step = largest / most;
    double left = 0;
    for (size_t i = 0; i < width_; ++i) {
      const double x = query.values[i];
      codes[i] = static_cast<int16_t>(
          std::clamp(std::lrint(x / step), -static_cast<long>(most), static_cast<long>(most)));
      const double off = x - step * codes[i];
      left += off * off;
    }
    query.code_step_over_norm = static_cast<float>(step / static_cast<double>(query.norm));
    // |exact - codes| <= |q| |x - s c| + |q - t k| |s c|, and |s c| <= |x| + |x - s c|: over |q| |x|, with
    // the row's spread r = |x - s c| / |x| and the query's error e = |q - t k| / |q|, r + e (1 + r); and
    // beyond it what the float32 sums of either side round off (the slack, in proportion). As
    // r * scale + base, both rounded up.
    const double error = static_cast<double>(at_least(std::sqrt(left) / std::sqrt(length)));
    const double slack = static_cast<double>(slack_);
    query.code_bound_scale = at_least((1.0 + error) * (1.0 + 1e-6) + slack);
    query.code_bound_base = at_least(error * (1.0 + 1e-6) + slack * (1.0 + error));
  }

  void scan(const RowsInfo& info, size_t begin, size_t end, const ScanQuery* queries, size_t count,
            Shortlist* lists) const override {
    constexpr size_t CHUNK = 64;
    const int16_t* codes[MAX_QUERIES];
    int32_t sums[MAX_QUERIES * CHUNK];
    float lower[CHUNK], upper[CHUNK];
    // The ends of each row's distance for one query, `rows` rows from `from` whose sums lie `stride` apart
    // from `at`: the exact distance is within spread * scale + base of what the codes give (see prepare()).
    // Written without branches, so that it runs on whole vectors of rows.
    auto ends = [&](const ScanQuery& query, size_t from, size_t rows, const int32_t* at, size_t stride) {
      const float* step = step_over_norm_.data() + from;
      const float* spread = spread_.data() + from;
      for (size_t r = 0; r < rows; ++r) {
        const float distance =
            1.0f - static_cast<float>(at[r * stride]) * query.code_step_over_norm * step[r];
        const float bound = spread[r] * query.code_bound_scale + query.code_bound_base;
        lower[r] = distance - bound;
        upper[r] = distance + bound;
      }
    };
    // Only the rows that can still reach the shortlist (a row without a direction has an endless bound and
    // is passed over here; one whose numbers overflowed keeps its place among those ranked again).
    auto offer = [&](size_t from, size_t rows, Shortlist& list) {
      const float reach = list.reach();
      for (size_t r = 0; r < rows; ++r) {
        if (lower[r] > reach) continue;
        const size_t slot = from + r;
        const float n = info.norms[slot];
        if (!(n > 0.0f) || !std::isfinite(n)) continue;
        if (std::isnan(lower[r]) || std::isnan(upper[r]))
          list.offer(-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                     info.orders[slot], slot);
        else
          list.offer(lower[r], upper[r], info.orders[slot], slot);
      }
    };
    for (size_t first = 0; first < count; first += MAX_QUERIES) {
      const size_t many = std::min(MAX_QUERIES, count - first);
      for (size_t g = 0; g < many; ++g) codes[g] = queries[first + g].codes;
      if (info.among) {
        // A scope: only its rows, each on its own.
        for (size_t i = begin; i < end; ++i) {
          if (!info.among[i]) continue;
          dot_code_rows(codes_at(i), width_, 1, codes, many, sums);
          for (size_t g = 0; g < many; ++g) {
            ends(queries[first + g], i, 1, sums + g, 1);
            offer(i, 1, lists[first + g]);
          }
        }
        continue;
      }
      for (size_t from = begin; from < end; from += CHUNK) {
        const size_t rows = std::min(CHUNK, end - from);
        dot_code_rows(codes_at(from), width_, rows, codes, many, sums);
        for (size_t g = 0; g < many; ++g) {
          ends(queries[first + g], from, rows, sums + g * rows, 1);
          offer(from, rows, lists[first + g]);
        }
      }
    }
  }

  static constexpr size_t MAX_QUERIES = 16;

 private:
  int8_t* codes_at(size_t slot) const { return blocks_[slot / BLOCK_ROWS] + (slot % BLOCK_ROWS) * width_; }
  void add_row() {
    if (rows_ / BLOCK_ROWS == blocks_.size()) blocks_.push_back();
    step_over_norm_.push_back(0.0f);
    spread_.push_back(0.0f);
    ++rows_;
  }

  const ExactRows* exact_;
  const float slack_;
  Blocks<int8_t> blocks_;
  std::vector<float> step_over_norm_;
  std::vector<float> spread_;
};

}  // namespace

std::unique_ptr<RowForm> make_full_rows(size_t width) {
  return std::make_unique<FullRows>(width);
}

std::unique_ptr<RowForm> make_byte_rows(size_t width, const ExactRows* exact) {
  return std::make_unique<ByteRows>(width, exact);
}

}  // namespace mnemix::litevectors

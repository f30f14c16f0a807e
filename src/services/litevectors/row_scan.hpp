#pragma once
// What every form of the copy's rows scores with: cosine distances, the nearest kept in a total order
// (distance, then place in the order of entry), and the shortlist of a scan whose distances are known only
// within a bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace mnemix::litevectors {

// Eight running sums, added pairwise at the end: the float32 dot product of the full form.
float dot(const float* a, const float* b, size_t n);
float norm(const float* a, size_t n);

// `order` is the row's place in the order the vectors entered (unique), which breaks ties of distance.
struct Candidate {
  float distance;
  uint64_t order;
  size_t slot;
};

inline bool closer(const Candidate& a, const Candidate& b) {
  return a.distance < b.distance || (a.distance == b.distance && a.order < b.order);
}

// Keeps the k closest of `all`, closest first.
void keep_closest(std::vector<Candidate>& all, size_t k);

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
  bool full() const { return k_ > 0 && heap_.size() == k_; }
  // The farthest kept; only when something is kept.
  const Candidate& farthest() const { return heap_.front(); }
  // Closest first.
  std::vector<Candidate> take_sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), closer);
    return std::move(heap_);
  }

 private:
  size_t k_;
  std::vector<Candidate> heap_;
};

// One query as the scans take it. A form that scores rows of its own codes readies the query for them
// (RowForm::prepare) in `codes` and the numbers after it.
struct ScanQuery {
  const float* values = nullptr;
  float norm = 0;
  const int16_t* codes = nullptr;
  // The query is about `code_step` times `codes`: the step over the norm, and how the bound on a row's
  // distance grows with the row's own spread.
  float code_step_over_norm = 0;
  float code_bound_scale = 0;
  float code_bound_base = 0;
};

// What a scan keeps of one query. Rows scored exactly: the k closest. Rows scored within a bound (the exact
// distance lies in [lower, upper]): every row that may still be among the k closest, that is whose lower
// end does not pass the k-th smallest upper end (the reach) of the rows scored so far.
class Shortlist {
 public:
  Shortlist(size_t k, bool bounded, size_t expected)
      : bounded_(bounded), closest_(k, expected), prune_at_(4 * k + 1024) {}
  bool bounded() const { return bounded_; }

  void offer(float distance, uint64_t order, size_t slot) { closest_.offer(distance, order, slot); }
  void offer(float lower, float upper, uint64_t order, size_t slot) {
    if (lower > reach_) return;
    closest_.offer(upper, order, slot);
    if (closest_.full()) reach_ = closest_.farthest().distance;
    maybe_.push_back({lower, order, slot});
    if (maybe_.size() >= prune_at_) prune();
  }
  float reach() const { return reach_; }
  // Exact: whether k are kept, and the distance of the farthest of them (only when any is kept).
  bool full() const { return closest_.full(); }
  float farthest() const { return closest_.farthest().distance; }

  // Exact: the k closest, closest first. Bounded: the k smallest upper ends, smallest first.
  std::vector<Candidate> take_closest() { return closest_.take_sorted(); }
  // Bounded: the rows that may be among the k closest, in no order (lower ends as their distances).
  std::vector<Candidate> take_maybe() {
    prune();
    return std::move(maybe_);
  }

 private:
  void prune() {
    const float reach = reach_;
    std::erase_if(maybe_, [reach](const Candidate& c) { return c.distance > reach; });
    prune_at_ = std::max(prune_at_, 2 * maybe_.size());
  }

  bool bounded_;
  Closest closest_;
  float reach_ = std::numeric_limits<float>::infinity();
  std::vector<Candidate> maybe_;
  size_t prune_at_;
};

// What a scan reads of the copy besides the form's own rows: per slot the norm (rows without a direction
// are never answered), the place in the order of entry and, when set, whether the row may be answered.
struct RowsInfo {
  const float* norms;
  const uint64_t* orders;
  const uint8_t* among;
};

// Exact cosine distances of the float32 rows [begin, end) (`rows` holds row `begin` first) to each query,
// offered to `lists[q]`; each row is read once for all the queries, four at a time. Picked at start for the
// machine: AVX2 with FMA where it has them.
void scan_float_rows(const float* rows, size_t width, const RowsInfo& info, size_t begin, size_t end,
                     const ScanQuery* queries, size_t count, Shortlist* lists);

// Exact dot products of 8-bit rows with queries at 16 bits: `out[g * rows + r]` for query g and row r of
// `count_rows` rows `width` apart from `codes`. Integer arithmetic, so the same on every machine; AVX2
// where the machine has it.
void dot_code_rows(const int8_t* codes, size_t width, size_t count_rows, const int16_t* const* queries,
                   size_t count_queries, int32_t* out);

}  // namespace mnemix::litevectors

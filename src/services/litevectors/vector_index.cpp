#include "services/litevectors/vector_index.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>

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

struct Candidate {
  float distance;
  size_t slot;
};

bool closer(const Candidate& a, const Candidate& b) {
  return a.distance < b.distance || (a.distance == b.distance && a.slot < b.slot);
}

// Cosine distances of the rows [begin, end) to the query, skipping rows without a direction. Written once
// and compiled twice: for the baseline and, picked at run time, for AVX2 with FMA.
template <size_t Lanes>
[[gnu::always_inline]] inline void distances_inline(const float* data, const float* norms, size_t width,
                                                    size_t begin, size_t end, const float* query,
                                                    float query_norm, std::vector<Candidate>& out) {
  for (size_t i = begin; i < end; ++i) {
    const float n = norms[i];
    if (!(n > 0.0f) || !std::isfinite(n)) continue;
    float distance = 1.0f - dot_inline<Lanes>(query, data + i * width, width) / (query_norm * n);
    if (std::isnan(distance)) continue;
    out.push_back({distance, i});
  }
}

void distances_baseline(const float* data, const float* norms, size_t width, size_t begin, size_t end,
                        const float* query, float query_norm, std::vector<Candidate>& out) {
  distances_inline<8>(data, norms, width, begin, end, query, query_norm, out);
}

[[gnu::target("avx2,fma")]] void distances_avx2(const float* data, const float* norms, size_t width,
                                                size_t begin, size_t end, const float* query,
                                                float query_norm, std::vector<Candidate>& out) {
  distances_inline<16>(data, norms, width, begin, end, query, query_norm, out);
}

using DistancesFn = void (*)(const float*, const float*, size_t, size_t, size_t, const float*, float,
                             std::vector<Candidate>&);

DistancesFn pick_distances() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return distances_avx2;
  return distances_baseline;
}

const DistancesFn distances = pick_distances();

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

void MemoryVectorIndex::load(sql::Database& db, const std::string& table, size_t width) {
  clear();
  width_ = width;
  // sqlite-vec hands out each vector on its own from a chunk of 1,024; with a page cache smaller than a
  // chunk every vector's read goes back to the file (at 768 wide, 2.2 s instead of 0.15 s for 10,000
  // vectors). Two chunks' worth of cache while loading, then the setting as it was.
  const int64_t previous = db.query_int("PRAGMA cache_size").value_or(-2000);
  const int64_t chunk_kib = static_cast<int64_t>(1024 * width * sizeof(float) / 1024);
  db.exec("PRAGMA cache_size=" + std::to_string(-std::max<int64_t>(2 * chunk_kib, 2000)));
  struct Restore {
    sql::Database& db;
    int64_t previous;
    ~Restore() {
      try {
        db.exec("PRAGMA cache_size=" + std::to_string(previous));
      } catch (...) {
      }
    }
  } restore{db, previous};
  auto st = db.prepare("SELECT id, embedding FROM " + table);
  while (st.step()) upsert(st.get_text(0), st.get_blob(1));
  loaded_ = true;
}

void MemoryVectorIndex::load_empty(size_t width) {
  clear();
  width_ = width;
  loaded_ = true;
}

void MemoryVectorIndex::clear() {
  loaded_ = false;
  ids_.clear();
  data_.clear();
  norms_.clear();
  slot_.clear();
}

void MemoryVectorIndex::upsert(const std::string& id, std::string_view packed) {
  if (packed.size() != width_ * sizeof(float))
    throw std::invalid_argument("vector of " + std::to_string(packed.size() / sizeof(float)) +
                                " values in an index of width " + std::to_string(width_));
  auto found = slot_.find(id);
  size_t at;
  if (found != slot_.end()) {
    at = found->second;
  } else {
    at = ids_.size();
    ids_.push_back(id);
    data_.resize(data_.size() + width_);
    norms_.push_back(0.0f);
    slot_.emplace(id, at);
  }
  float* row = data_.data() + at * width_;
  std::memcpy(row, packed.data(), packed.size());
  norms_[at] = norm(row, width_);
}

void MemoryVectorIndex::remove(const std::string& id) {
  auto found = slot_.find(id);
  if (found == slot_.end()) return;
  size_t at = found->second;
  size_t last = ids_.size() - 1;
  slot_.erase(found);
  if (at != last) {
    // Keep the order of the others: shift the tail down by one.
    ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(at));
    data_.erase(data_.begin() + static_cast<std::ptrdiff_t>(at * width_),
                data_.begin() + static_cast<std::ptrdiff_t>((at + 1) * width_));
    norms_.erase(norms_.begin() + static_cast<std::ptrdiff_t>(at));
    for (size_t i = at; i < ids_.size(); ++i) slot_[ids_[i]] = i;
  } else {
    ids_.pop_back();
    data_.resize(data_.size() - width_);
    norms_.pop_back();
  }
}

std::vector<VectorHit> MemoryVectorIndex::nearest(std::string_view packed_query, int64_t k) const {
  if (k < 1 || packed_query.size() != width_ * sizeof(float)) return {};
  std::vector<float> query(width_);
  std::memcpy(query.data(), packed_query.data(), packed_query.size());
  const float query_norm = norm(query.data(), width_);
  if (!(query_norm > 0.0f) || !std::isfinite(query_norm)) return {};

  const size_t count = ids_.size();
  const size_t want = std::min(count, static_cast<size_t>(k));
  struct Running {
    unsigned now = scans_running.fetch_add(1) + 1;
    ~Running() { scans_running.fetch_sub(1); }
  } running;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t free_cores = std::max<size_t>(1, cores / running.now);
  const size_t floats = count * width_;
  const size_t parts = std::max<size_t>(
      1, std::min({free_cores, MAX_SCAN_THREADS, floats / std::max<size_t>(parallel_min_floats_, 1)}));

  std::vector<std::vector<Candidate>> partial(parts);
  auto scan = [&](size_t part) {
    const size_t begin = count * part / parts;
    const size_t end = count * (part + 1) / parts;
    partial[part].reserve(end - begin);
    distances(data_.data(), norms_.data(), width_, begin, end, query.data(), query_norm, partial[part]);
    keep_closest(partial[part], want);
  };
  std::vector<std::thread> helpers;
  for (size_t part = 1; part < parts; ++part) {
    try {
      helpers.emplace_back(scan, part);
    } catch (const std::system_error&) {
      scan(part);  // no thread to be had: this one does the part
    }
  }
  scan(0);
  for (auto& helper : helpers) helper.join();

  // Each part kept its own k closest; the order over all slots is total, so the merge gives what one scan
  // would.
  std::vector<Candidate> best = std::move(partial[0]);
  for (size_t part = 1; part < parts; ++part)
    best.insert(best.end(), partial[part].begin(), partial[part].end());
  if (parts > 1) keep_closest(best, want);
  std::vector<VectorHit> out;
  out.reserve(best.size());
  for (const auto& c : best) out.push_back({ids_[c.slot], 1.0 - static_cast<double>(c.distance)});
  return out;
}

}  // namespace mnemix::litevectors

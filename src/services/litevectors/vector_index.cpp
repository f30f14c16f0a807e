#include "services/litevectors/vector_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace mnemix::litevectors {
namespace {

// Eight running sums, so the compiler can keep them in vector registers without reordering a single sum
// (which it may not do for floats); the rounding differs from one running sum by far less than 1e-6.
float dot(const float* a, const float* b, size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

float norm(const float* a, size_t n) {
  return std::sqrt(dot(a, a, n));
}

}  // namespace

void MemoryVectorIndex::load(sql::Database& db, const std::string& table, size_t width) {
  clear();
  width_ = width;
  auto st = db.prepare("SELECT id, embedding FROM " + table);
  while (st.step()) upsert(st.get_text(0), st.get_blob(1));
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

  struct Candidate {
    float distance;
    size_t slot;
  };
  std::vector<Candidate> all;
  all.reserve(ids_.size());
  for (size_t i = 0; i < ids_.size(); ++i) {
    const float n = norms_[i];
    if (!(n > 0.0f) || !std::isfinite(n)) continue;
    float distance = 1.0f - dot(query.data(), data_.data() + i * width_, width_) / (query_norm * n);
    if (std::isnan(distance)) continue;
    all.push_back({distance, i});
  }
  auto closer = [](const Candidate& a, const Candidate& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.slot < b.slot);
  };
  size_t take = std::min(all.size(), static_cast<size_t>(k));
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(take), all.end(), closer);
  std::vector<VectorHit> out;
  out.reserve(take);
  for (size_t i = 0; i < take; ++i)
    out.push_back({ids_[all[i].slot], 1.0 - static_cast<double>(all[i].distance)});
  return out;
}

}  // namespace mnemix::litevectors

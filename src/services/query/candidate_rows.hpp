#pragma once
// Recall's reads of its candidates' rows: each candidate read once, with the fields ranking needs only, and
// whole rows for the memories recall answers with.
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "contracts/memory_store.hpp"
#include "contracts/types.hpp"
#include "contracts/vector_store.hpp"
#include "host/records.hpp"

namespace mnemix {

class CandidateRows {
 public:
  // `store` must outlive this; `filter` is the search's.
  CandidateRows(QueryMemoryStore& store, std::optional<VectorFilter> filter);

  // The vector store's check of its candidates (MemorySearchOptions::check_candidates): reads those that pass
  // and keeps their rows; none when the memory store cannot apply the filter.
  std::optional<std::vector<bool>> check(const std::vector<std::string>& ids);
  // The rows of these hits in their order, those the check did not see (a vector store that filters as it
  // searches) read now; hits without a readable row are left out.
  std::vector<StoredMemoryRecord> of(const std::vector<VectorHit>& hits);
  // Gives the first `count` of `ranked` their whole rows. One whose row is gone or cannot be read now, or
  // that is archived now while archived memories do not count, leaves `ranked` and its place goes to the
  // next.
  void complete(std::vector<ScoredMemoryRecord>& ranked, size_t count, bool include_archived);

 private:
  void keep(CandidateRead read);

  QueryMemoryStore& store_;
  std::optional<VectorFilter> filter_;
  std::unordered_map<std::string, StoredMemoryRecord> read_;
  std::unordered_set<std::string> whole_;  // ids whose whole row is held
};

}  // namespace mnemix

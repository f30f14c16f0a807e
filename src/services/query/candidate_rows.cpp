/*
 * Collects the memory-store rows for one recall's candidates so that each is read once. The vector
 * store calls check during its search, and check caches the rows that pass the filter; of then
 * reads rows for any hits check never saw; complete last swaps the partial rows of the top ranked
 * memories for whole ones. The read_ map and the whole_ set carry these reads from one call to the
 * next, so the calls belong in that order.
 */
#include "services/query/candidate_rows.hpp"

#include <algorithm>
#include <utility>

namespace mnemix {

CandidateRows::CandidateRows(QueryMemoryStore& store, std::optional<VectorFilter> filter)
    : store_(store), filter_(std::move(filter)) {}

void CandidateRows::keep(CandidateRead read) {
  for (auto& m : read.memories) {
    // A whole row is marked so that complete does not read it again.
    if (read.whole) whole_.insert(m.id);
    std::string id = m.id;
    // A later read of the same id replaces the earlier row.
    read_.insert_or_assign(std::move(id), std::move(m));
  }
}

std::optional<std::vector<bool>> CandidateRows::check(const std::vector<std::string>& ids) {
  auto read = store_.read_candidates(ids, filter_);
  if (!read) return std::nullopt;
  std::unordered_set<std::string> passing;
  // The passing ids are taken before keep moves the rows out of the read.
  for (const auto& m : read->memories) passing.insert(m.id);
  keep(std::move(*read));
  std::vector<bool> passes(ids.size());
  // For example, ids {a, b, c} with rows read for a and c give {true, false, true}.
  for (size_t i = 0; i < ids.size(); ++i) passes[i] = passing.count(ids[i]) > 0;
  return passes;
}

std::vector<StoredMemoryRecord> CandidateRows::of(const std::vector<VectorHit>& hits) {
  std::vector<std::string> unseen;
  for (const auto& hit : hits)
    if (!read_.count(hit.id)) unseen.push_back(hit.id);
  if (!unseen.empty()) {
    // The vector store kept them under the filter already.
    auto read = store_.read_candidates(unseen, std::nullopt);
    // A store that answers with no read gets a plain read by id, and those rows count as whole.
    keep(read ? std::move(*read)
              : CandidateRead{.memories = store_.get_memories_by_ids(unseen), .whole = true});
  }
  std::vector<StoredMemoryRecord> rows;
  rows.reserve(hits.size());
  for (const auto& hit : hits)
    if (const auto found = read_.find(hit.id); found != read_.end()) rows.push_back(found->second);
  return rows;
}

void CandidateRows::complete(std::vector<ScoredMemoryRecord>& ranked, size_t count, bool include_archived) {
  // Dropping a memory pulls a later one into the first count, and that one may not be whole yet,
  // so the loop runs again until every memory in the window is whole. For example, with count 2
  // and ranked {a, b, c}, a gone b leaves {a, c}, and the next pass reads c.
  for (;;) {
    const size_t end = std::min(count, ranked.size());
    std::vector<std::string> ids;
    for (size_t i = 0; i < end; ++i)
      if (!whole_.count(ranked[i].id)) ids.push_back(ranked[i].id);
    if (ids.empty()) return;
    std::unordered_map<std::string, StoredMemoryRecord> rows;
    for (auto& m : store_.get_memories_by_ids(ids)) {
      std::string id = m.id;
      rows.insert_or_assign(std::move(id), std::move(m));
    }
    std::vector<ScoredMemoryRecord> next;
    next.reserve(ranked.size());
    for (size_t i = 0; i < ranked.size(); ++i) {
      ScoredMemoryRecord& m = ranked[i];
      if (i < end && !whole_.count(m.id)) {
        const auto found = rows.find(m.id);
        // A dropped memory is not copied into next, which moves every later one up a place.
        if (found == rows.end() || (!include_archived && found->second.is_archived)) continue;
        // Only the stored-record part is replaced, so the similarity and score from ranking are
        // kept.
        static_cast<StoredMemoryRecord&>(m) = std::move(found->second);
        whole_.insert(m.id);
      }
      next.push_back(std::move(m));
    }
    ranked = std::move(next);
  }
}

}  // namespace mnemix

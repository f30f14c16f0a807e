// Memory vectors in the SQLite vector store: writes, reads, deletes, the in-memory copy and searches.
#include "services/litevectors/store_internal.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "common/sqlite_pool.hpp"
#include "services/litevectors/chunk_reader.hpp"
#include "services/litevectors/parts.hpp"

namespace mnemix {

void SqliteVectorStore::upsert_memory_embedding(const MemoryEmbeddingUpsert& upsert) {
  std::lock_guard lock(mutex_);
  upsert_locked(memory_table_, upsert.memory_id, upsert.vector);
}

int64_t SqliteVectorStore::memory_embedding_width() {
  auto read = reader();
  return embedding_dimensions_;
}

void SqliteVectorStore::upsert_memory_embeddings(const std::vector<MemoryEmbeddingUpsert>& upserts) {
  if (upserts.empty()) return;
  std::lock_guard lock(mutex_);
  Database& db = open_locked();
  require_same_model();
  std::vector<std::string> packed;
  packed.reserve(upserts.size());
  for (const auto& u : upserts) packed.push_back(pack_vector(u.vector));
  // A batch writes into the same few chunks vector after vector (at 768 wide, 10,000 vectors in 256s took
  // 13 s with the default cache).
  litevectors::ChunkCache cache(db, static_cast<size_t>(std::max<int64_t>(embedding_dimensions_, 1)));
  sql::WriteScope scope(db, "BEGIN IMMEDIATE");
  auto del = db.prepare("DELETE FROM " + memory_table_ + " WHERE id = ?");
  auto ins = db.prepare("INSERT INTO " + memory_table_ + "(id, embedding) VALUES (?, ?)");
  // A copy in use, kept in step with the table under this lock, tells which ids have a vector to replace
  // (an import of new memories has none); without it every id is deleted first, as is an id met again in
  // the batch.
  const std::shared_ptr<litevectors::CopyKeeper::Live> live = copy_.in_use();
  std::shared_lock<WriterFirstSharedMutex> hold;
  if (live) hold = std::shared_lock(live->lock);
  const bool known = live && live->copy.loaded();
  std::unordered_set<std::string> inserted;
  try {
    for (size_t i = 0; i < upserts.size(); ++i) {
      const std::string& id = upserts[i].memory_id;
      if (!known || live->copy.contains(id) || !inserted.insert(id).second) {
        del.reset();
        del.bind(1, id);
        del.run();
      }
      ins.reset();
      ins.bind(1, upserts[i].memory_id).bind(2, sql::Blob{packed[i]});
      ins.run();
    }
  } catch (const sql::SqliteError&) {
    rethrow_vector_write_failure(db, embedding_dimensions_);
  }
  if (hold) hold.unlock();
  std::vector<std::string> ids;
  ids.reserve(upserts.size());
  for (const auto& u : upserts) ids.push_back(u.memory_id);
  note_unpaired_locked(db, ids, false);
  const std::string stamp = litevectors::CopyKeeper::stamp_change(db);
  scope.commit();
  std::vector<CopyChange> changes;
  changes.reserve(upserts.size());
  for (size_t i = 0; i < upserts.size(); ++i) changes.push_back({upserts[i].memory_id, std::move(packed[i])});
  copy_.apply(std::move(changes), stamp);
}

std::optional<std::string> SqliteVectorStore::stored_memory_vector(const Reader& read, const CopyRead& copy,
                                                                   const std::string& memory_id) {
  // sqlite-vec reads one vector by walking its chunk's blob from the start, page by page (up to 3 MB at
  // 768 wide); the copy, kept in step with the table, has it at hand.
  if (const auto* held = copy.copy()) {
    try {
      return held->packed_of(memory_id);
    } catch (const litevectors::CopyDamaged& e) {
      copy_.damaged(copy.live, e.what());
    }
  }
  auto st = read.db().prepare("SELECT embedding FROM " + memory_table_ + " WHERE id = ?");
  st.bind(1, memory_id);
  if (!st.step()) return std::nullopt;
  return st.get_blob(0);
}

std::optional<Embedding> SqliteVectorStore::get_memory_embedding(const std::string& memory_id) {
  auto live = copy_.usable(true);
  auto read = reader();
  const CopyRead copy = litevectors::CopyKeeper::read(std::move(live));
  auto stored = stored_memory_vector(read, copy, memory_id);
  if (!stored) return std::nullopt;
  return unpack_vector(*stored);
}

std::vector<std::optional<Embedding>> SqliteVectorStore::get_memory_embeddings(
    const std::vector<std::string>& memory_ids) {
  // sqlite-vec answers a lookup by id from a chunk of 1,024 vectors: looked up one by one in the memories'
  // order, the chunks are read again and again.
  {
    const CopyRead copy = litevectors::CopyKeeper::read(copy_.usable(true));
    if (const auto* held = copy.copy()) {
      try {
        std::vector<std::optional<Embedding>> out;
        out.reserve(memory_ids.size());
        for (const auto& id : memory_ids) out.push_back(held->vector_of(id));
        return out;
      } catch (const litevectors::CopyDamaged& e) {
        copy_.damaged(copy.live, e.what());
      }
    }
  }
  return VectorBackupStore::get_memory_embeddings(memory_ids);
}

void SqliteVectorStore::prepare_memory_reads() {
  try {
    // The reads that follow are many: worth waiting for the copy, however it loads.
    {
      std::lock_guard lock(mutex_);
      open_locked();
    }
    wait_for_memory_copy();
  } catch (const std::exception&) {
    // The reads that follow meet the same failure and report it.
  }
}

bool SqliteVectorStore::has_memory_embedding(const std::string& memory_id) {
  auto live = copy_.usable(false);
  auto read = reader();
  const CopyRead copy = litevectors::CopyKeeper::read(std::move(live));
  if (const auto* held = copy.copy()) return held->contains(memory_id);
  auto st = read.db().prepare("SELECT 1 FROM " + memory_table_ + " WHERE id = ?");
  st.bind(1, memory_id);
  return st.step();
}

std::vector<std::string> SqliteVectorStore::memories_without_embedding(const std::string& after,
                                                                       int64_t limit) {
  auto read = reader();
  return litestore::active_memories_missing_from(read.db(), memory_table_, after, limit);
}

std::vector<std::string> SqliteVectorStore::embeddings_without_memory() {
  auto read = reader();
  return litestore::ids_without_memory(read.db(), memory_table_);
}

void SqliteVectorStore::delete_memory_embeddings(const std::vector<std::string>& memory_ids) {
  if (memory_ids.empty()) return;
  std::lock_guard lock(mutex_);
  Database& db = open_locked();
  sql::WriteScope scope(db, "BEGIN IMMEDIATE");
  auto st =
      db.prepare("DELETE FROM " + memory_table_ + " WHERE id IN (" + placeholders(memory_ids.size()) + ")");
  for (size_t i = 0; i < memory_ids.size(); ++i) st.bind(static_cast<int>(i + 1), memory_ids[i]);
  st.run();
  note_unpaired_locked(db, memory_ids, true);
  const std::string stamp = litevectors::CopyKeeper::stamp_change(db);
  scope.commit();
  std::vector<CopyChange> changes;
  changes.reserve(memory_ids.size());
  for (const auto& id : memory_ids) changes.push_back({id, {}});
  copy_.apply(std::move(changes), stamp);
}

std::vector<VectorHit> SqliteVectorStore::nearest_memories(const Reader& read, const CopyRead& copy,
                                                           const std::string& packed, int64_t k,
                                                           bool active_only) {
  const size_t width = static_cast<size_t>(std::max<int64_t>(embedding_dimensions_, 0));
  // A query of another width is refused by sqlite-vec with its own error, as before; without a usable
  // copy (it is being read from the table, or the index changed since) sqlite-vec answers.
  const auto* held = copy.copy();
  bool damaged = false;
  if (held && packed.size() == width * sizeof(float) && held->width() == width) {
    try {
      return held->nearest(packed, k, nullptr, active_only);
    } catch (const litevectors::CopyDamaged& e) {
      copy_.damaged(copy.live, e.what());
      damaged = true;
    }
  }
  // While the copy loads from the table, or waits for room for its files, the table's chunks are scanned
  // instead: the same answer as the copy's at a fraction of sqlite-vec's time. Searches side by side share
  // one scan, on half the cores: the load reads the same table, and a second scan reads no faster. A load at
  // full width answers once it has every row in memory (it is waited for until then): no search reads the
  // whole table for itself through the rest of the load.
  if ((damaged || copy_.answered_from_table()) && packed.size() == width * sizeof(float)) {
    if (!damaged)
      if (auto hits = copy_.nearest_while_loading(packed, k)) return std::move(*hits);
    try {
      const size_t threads =
          std::clamp<size_t>(litevectors::usable_cores() / 2, 1, litevectors::VectorCopy::MAX_SCAN_THREADS);
      if (auto hits = table_scan_.nearest(read.db(), db_path_, memory_table_, width, packed, k, threads))
        return std::move(*hits);
    } catch (const std::exception& e) {
      module_logger("litevectors")->warn("memory vectors searched through sqlite-vec: {}", e.what());
    }
  }
  return knn(read.db(), memory_table_, packed, k);
}

std::vector<VectorHit> SqliteVectorStore::search_memory_embeddings(const MemorySearchOptions& options) {
  auto live = copy_.usable(true);
  auto read = reader();
  const ParsedFilter conditions = litestore::memory_conditions(options.query_filter);
  // For active memories only, the copy passes over those it knows to be archived: nearest to a topic that
  // corrections superseded again and again lie archived memories, which would fill the pool.
  const bool active_only = excludes_archived(conditions) && catch_up_archived(read.db(), live);
  const CopyRead copy = litevectors::CopyKeeper::read(std::move(live));
  require_same_model();
  if (options.limit < 1) return {};
  int64_t limit = std::min<int64_t>(options.limit, CANDIDATE_CAP);
  int64_t pool = std::min(std::max(limit * CANDIDATE_MULTIPLIER, CANDIDATE_FLOOR), CANDIDATE_CAP);
  const std::string packed = pack_vector(options.vector);
  // From the copy the nearest `first` are the start of the pool in its order, and seldom fewer than `limit`
  // of them fail to pass: the rest of the pool is ranked only then (a search's cost grows with how many it
  // ranks: at a million, 29 ms for the 256 of recall's pool, 25 ms for the first 116).
  const int64_t first = copy.copy() ? std::min(pool, 2 * limit + 16) : pool;
  auto candidates = nearest_memories(read, copy, packed, first, active_only);
  if (candidates.empty()) return {};
  // Every check of this search reads one state: with more candidates than wanted there may be several.
  std::optional<sql::WriteScope> snapshot;
  if (static_cast<int64_t>(candidates.size()) > limit || static_cast<int64_t>(candidates.size()) == first)
    snapshot.emplace(read.db(), "BEGIN");
  // Which of these candidates pass: the caller's check when it answers, else a read of the memory table.
  bool caller_checks = static_cast<bool>(options.check_candidates);
  auto passing = [&](const std::vector<std::string>& ids) {
    if (caller_checks) {
      if (auto answer = options.check_candidates(ids)) {
        if (answer->size() != ids.size())
          throw std::logic_error("a candidate check answered for another number of candidates");
        return std::move(*answer);
      }
      caller_checks = false;
    }
    const auto allowed = litestore::memory_ids_passing(read.db(), ids, conditions);
    std::vector<bool> passes(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) passes[i] = allowed.count(ids[i]) > 0;
    return passes;
  };
  // The nearest `limit` candidates are checked against the filter first, and the rest only when some of
  // them fail it: usually all pass, and each candidate checked is a lookup in the memory table.
  std::vector<VectorHit> out;
  size_t next = 0;
  for (;;) {
    while (static_cast<int64_t>(out.size()) < limit && next < candidates.size()) {
      const size_t take =
          next == 0 ? std::min(candidates.size(), static_cast<size_t>(limit)) : candidates.size() - next;
      std::vector<std::string> ids;
      ids.reserve(take);
      for (size_t i = next; i < next + take; ++i) ids.push_back(candidates[i].id);
      const std::vector<bool> passes = passing(ids);
      for (size_t i = next; i < next + take && static_cast<int64_t>(out.size()) < limit; ++i)
        if (passes[i - next]) out.push_back(std::move(candidates[i]));
      next += take;
    }
    if (static_cast<int64_t>(out.size()) >= limit || static_cast<int64_t>(candidates.size()) != first ||
        first == pool)
      break;
    candidates = nearest_memories(read, copy, packed, pool, active_only);
    if (static_cast<int64_t>(candidates.size()) <= first) break;  // the store holds no more
  }
  // A pool that fell short while vectors lie beyond it (a narrow project, type or date, or vectors of
  // removed memories crowding it): the nearest are then sought among the memories that pass the filter
  // only, so a scope that holds matches finds its best ones, however far the rest of the store is nearer.
  if (static_cast<int64_t>(out.size()) < limit && static_cast<int64_t>(candidates.size()) == pool)
    out = nearest_passing(read, copy, packed, limit, conditions);
  if (snapshot) snapshot->commit();
  return out;
}

std::vector<VectorHit> SqliteVectorStore::nearest_passing(const Reader& read, const CopyRead& copy,
                                                          const std::string& packed, int64_t limit,
                                                          const ParsedFilter& conditions) {
  const std::vector<std::string> passing = litestore::all_memory_ids_passing(read.db(), conditions);
  if (passing.empty()) return {};
  const size_t width = static_cast<size_t>(std::max<int64_t>(embedding_dimensions_, 0));
  const auto* held = copy.copy();
  if (held && packed.size() == width * sizeof(float) && held->width() == width) {
    try {
      return held->nearest(packed, limit, &passing);
    } catch (const litevectors::CopyDamaged& e) {
      copy_.damaged(copy.live, e.what());
    }
  }
  // Without the copy every vector of the table is read once; sqlite-vec's own search would read as much
  // for each wider pool it were asked for.
  return litevectors::nearest_in_table(read.db(), memory_table_, width, packed, limit,
                                       std::unordered_set<std::string>(passing.begin(), passing.end()));
}

std::vector<VectorHit> SqliteVectorStore::find_similar(const FindSimilarOptions& options) {
  auto live = copy_.usable(true);
  auto read = reader();
  const CopyRead copy = litevectors::CopyKeeper::read(std::move(live));
  const auto stored = stored_memory_vector(read, copy, options.memory_id);
  if (!stored) return {};
  if (options.limit < 1) return {};
  int64_t k = std::min<int64_t>(options.limit, KNN_K_LIMIT - 1) + 1;
  std::vector<VectorHit> out;
  for (auto& hit : nearest_memories(read, copy, *stored, k)) {
    if (hit.id == options.memory_id || hit.similarity < options.threshold) continue;
    out.push_back(std::move(hit));
    if (static_cast<int64_t>(out.size()) >= options.limit) break;
  }
  return out;
}

int64_t SqliteVectorStore::count_vectors() {
  auto read = reader();
  return count_rows(read.db(), memory_table_);
}

}  // namespace mnemix

// Memory vectors in the SQLite vector store: writes, reads, deletes, the in-memory copy and searches.
#include "services/litevectors/store_internal.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "common/sqlite_pool.hpp"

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
  // The copy, kept in step with the table under this lock, tells which ids have a vector to replace (an
  // import of new memories has none); without it every id is deleted first, as is an id met again in the
  // batch.
  const bool copy = memory_index_.loaded();
  std::unordered_set<std::string> inserted;
  try {
    for (size_t i = 0; i < upserts.size(); ++i) {
      const std::string& id = upserts[i].memory_id;
      if (!copy || memory_index_.contains(id) || !inserted.insert(id).second) {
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
  scope.commit();
  std::unique_lock exclusive(state_);
  mirror_locked([&] {
    for (size_t i = 0; i < upserts.size(); ++i) memory_index_.upsert(upserts[i].memory_id, packed[i]);
  });
  keep_under_ceiling_locked();
}

std::optional<std::string> SqliteVectorStore::stored_memory_vector(const Reader& read,
                                                                   const std::string& memory_id) const {
  // sqlite-vec reads one vector by walking its chunk's blob from the start, page by page (up to 3 MB at
  // 768 wide); the copy, kept in step with the table, has it at hand.
  if (memory_index_.loaded()) return memory_index_.packed_of(memory_id);
  auto st = read.db().prepare("SELECT embedding FROM " + memory_table_ + " WHERE id = ?");
  st.bind(1, memory_id);
  if (!st.step()) return std::nullopt;
  return st.get_blob(0);
}

std::optional<Embedding> SqliteVectorStore::get_memory_embedding(const std::string& memory_id) {
  ensure_memory_index();
  auto read = reader();
  auto stored = stored_memory_vector(read, memory_id);
  if (!stored) return std::nullopt;
  return unpack_vector(*stored);
}

std::vector<std::optional<Embedding>> SqliteVectorStore::get_memory_embeddings(
    const std::vector<std::string>& memory_ids) {
  // sqlite-vec answers a lookup by id from a chunk of 1,024 vectors: looked up one by one in the memories'
  // order, the chunks are read again and again.
  ensure_memory_index();
  {
    std::shared_lock hold(state_);
    if (memory_index_.loaded()) {
      std::vector<std::optional<Embedding>> out;
      out.reserve(memory_ids.size());
      for (const auto& id : memory_ids) out.push_back(memory_index_.vector_of(id));
      return out;
    }
  }
  return VectorBackupStore::get_memory_embeddings(memory_ids);
}

void SqliteVectorStore::prepare_memory_reads() {
  try {
    ensure_memory_index();
  } catch (const std::exception&) {
    // The reads that follow meet the same failure and report it.
  }
}

bool SqliteVectorStore::has_memory_embedding(const std::string& memory_id) {
  auto read = reader();
  auto st = read.db().prepare("SELECT 1 FROM " + memory_table_ + " WHERE id = ?");
  st.bind(1, memory_id);
  return st.step();
}

std::vector<std::string> SqliteVectorStore::memories_without_embedding(const std::string& after,
                                                                       int64_t limit) {
  auto read = reader();
  // The vector table's ids are listed once for the whole statement: a lookup per memory makes sqlite-vec read
  // the vector chunk of each one (3 s of reads at 10,000 memories, right when the engine starts).
  auto st = read.db().prepare(
      "SELECT m.id FROM memories AS m WHERE m.is_archived = 0 AND m.id > ? AND m.id NOT IN "
      "(SELECT v.id FROM " +
      memory_table_ + " AS v WHERE v.id IS NOT NULL) ORDER BY m.id LIMIT ?");
  st.bind(1, after).bind(2, limit);
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.get_text(0));
  return ids;
}

std::vector<std::string> SqliteVectorStore::embeddings_without_memory() {
  auto read = reader();
  // One pass over the vector table's ids, each looked up in the memories' primary key.
  auto st =
      read.db().prepare("SELECT v.id FROM " + memory_table_ +
                        " AS v WHERE v.id IS NOT NULL AND v.id NOT IN (SELECT m.id FROM memories AS m)");
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.get_text(0));
  return ids;
}

void SqliteVectorStore::delete_memory_embeddings(const std::vector<std::string>& memory_ids) {
  if (memory_ids.empty()) return;
  std::lock_guard lock(mutex_);
  Database& db = open_locked();
  auto st =
      db.prepare("DELETE FROM " + memory_table_ + " WHERE id IN (" + placeholders(memory_ids.size()) + ")");
  for (size_t i = 0; i < memory_ids.size(); ++i) st.bind(static_cast<int>(i + 1), memory_ids[i]);
  st.run();  // one statement in autocommit mode: committed when it returns
  std::unique_lock exclusive(state_);
  mirror_locked([&] {
    for (const auto& id : memory_ids) memory_index_.remove(id);
  });
}

void SqliteVectorStore::set_scan_split_floats(size_t floats) {
  std::unique_lock exclusive(state_);
  memory_index_.set_parallel_min_floats(floats);
}

void SqliteVectorStore::forget_index_locked() {
  memory_index_.clear();
  memory_index_refused_ = false;
  std::lock_guard confirmed(confirmed_mutex_);
  confirmed_model_.clear();
}

SqliteVectorStore::CopyForm SqliteVectorStore::copy_form(int64_t count) const {
  const uint64_t ceiling = static_cast<uint64_t>(std::max<int64_t>(settings_->vector_memory_mb, 0)) << 20;
  const uint64_t full = litevectors::MemoryVectorIndex::bytes_for(count, embedding_dimensions_);
  if (full <= ceiling) return CopyForm::full;
  const uint64_t compact = litevectors::MemoryVectorIndex::compact_bytes_for(count, embedding_dimensions_);
  auto mib = [](uint64_t bytes) { return (bytes + (1 << 20) - 1) >> 20; };
  if (compact <= ceiling) {
    module_logger("litevectors")
        ->info(
            "memory vectors kept at 8 bits a value: {} vectors of width {} need {} MiB at full width, over "
            "MNEMIX_VECTOR_MEMORY_MB={}; {} MiB so",
            count, embedding_dimensions_, mib(full), settings_->vector_memory_mb, mib(compact));
    return CopyForm::compact;
  }
  module_logger("litevectors")
      ->info(
          "memory vectors stay in sqlite-vec: {} vectors of width {} need {} MiB, over "
          "MNEMIX_VECTOR_MEMORY_MB={}",
          count, embedding_dimensions_, mib(compact), settings_->vector_memory_mb);
  return CopyForm::none;
}

void SqliteVectorStore::keep_under_ceiling_locked() {
  if (!memory_index_.loaded()) return;
  const int64_t count = static_cast<int64_t>(memory_index_.size());
  const uint64_t ceiling = static_cast<uint64_t>(std::max<int64_t>(settings_->vector_memory_mb, 0)) << 20;
  const uint64_t needed =
      memory_index_.compact()
          ? litevectors::MemoryVectorIndex::compact_bytes_for(count, embedding_dimensions_)
          : litevectors::MemoryVectorIndex::bytes_for(count, embedding_dimensions_);
  if (needed <= ceiling) return;
  // Grown past the ceiling of its form: the next search loads it again in the form that fits, or leaves
  // the vectors to sqlite-vec for good (until the index changes).
  const CopyForm form = copy_form(count);
  memory_index_.clear();
  memory_index_refused_ = form == CopyForm::none;
}

void SqliteVectorStore::mirror_locked(const std::function<void()>& change) {
  if (!memory_index_.loaded()) return;
  try {
    change();
  } catch (const std::exception& e) {
    // The table holds the change: the copy, no longer its mirror, is loaded again by the next search.
    module_logger("litevectors")->warn("memory vectors dropped from memory, to be read again: {}", e.what());
    memory_index_.clear();
  }
}

void SqliteVectorStore::ensure_memory_index() {
  {
    std::shared_lock hold(state_);
    if (db_ && (memory_index_.loaded() || memory_index_refused_)) return;
  }
  // Loaded on the write connection with writes held off, so no write lands between the read and the copy.
  std::lock_guard lock(mutex_);
  Database& db = open_locked();
  std::unique_lock exclusive(state_);
  const size_t width = static_cast<size_t>(std::max<int64_t>(embedding_dimensions_, 0));
  if (!memory_index_.loaded() && !memory_index_refused_ && width > 0) {
    const int64_t rows = count_rows(db, memory_table_);
    const CopyForm form = copy_form(rows);
    // A table created at another width than the recorded one holds rows the copy would read at the wrong
    // stride: searches and reads stay on the table itself.
    const std::optional<int64_t> declared = declared_width(db, memory_table_);
    if (declared && *declared != static_cast<int64_t>(width)) {
      memory_index_refused_ = true;
      module_logger("litevectors")
          ->warn(
              "memory vectors stay in sqlite-vec: the table {} holds vectors of width {}, the recorded "
              "width is {}",
              memory_table_, *declared, width);
      return;
    }
    if (form == CopyForm::none) {
      memory_index_refused_ = true;
    } else {
      auto started = std::chrono::steady_clock::now();
      const fs::path exact_dir = db_path_.parent_path().empty() ? fs::path(".") : db_path_.parent_path();
      try {
        memory_index_.load(db, memory_table_, width, static_cast<size_t>(std::max<int64_t>(rows, 0)),
                           form == CopyForm::compact ? &exact_dir : nullptr);
      } catch (const std::system_error& e) {
        // The file of exact vectors could not be made or written (a full disk): searches stay on
        // sqlite-vec until the index changes.
        memory_index_.clear();
        memory_index_refused_ = true;
        module_logger("litevectors")->warn("memory vectors stay in sqlite-vec: {}", e.what());
        return;
      }
      auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      // An empty index (a new database) has nothing worth a line.
      if (memory_index_.size() > 0)
        module_logger("litevectors")
            ->info("memory vectors loaded: {} of width {} in {:.1f} ms{}", memory_index_.size(), width, ms,
                   memory_index_.compact() ? ", 8 bits a value" : "");
    }
  }
}

std::vector<VectorHit> SqliteVectorStore::nearest_memories(const Reader& read, const std::string& packed,
                                                           int64_t k) const {
  const size_t width = static_cast<size_t>(std::max<int64_t>(embedding_dimensions_, 0));
  // A query of another width is refused by sqlite-vec with its own error, as before; a copy dropped by a
  // migration since ensure_memory_index is answered by sqlite-vec until the next search loads it.
  if (memory_index_.loaded() && packed.size() == width * sizeof(float))
    return memory_index_.nearest(packed, k);
  return knn(read.db(), memory_table_, packed, k);
}

namespace {

// Whether the JSON tags of a memory row (column `column` of `st`) share one with `wanted`; empty or null
// tags share none.
bool carries_a_tag(const sql::Statement& st, int column, const std::unordered_set<std::string>& wanted) {
  if (st.is_null(column)) return false;
  const std::string raw = st.get_text(column);
  if (raw.empty()) return false;
  const Json tags = parse_json(raw);
  if (!tags.is_array()) return false;
  for (const auto& t : tags)
    if (t.is_string() && wanted.count(t.get<std::string>())) return true;
  return false;
}

// Binds the filter's values from parameter `first` on, steps `st` (ids in column 0, tags in column 1) and
// hands on each id whose row carries one of the filter's tags, or every id when it names none.
void each_passing(sql::Statement& st, int first, const ParsedFilter& parsed,
                  const std::function<void(std::string)>& keep) {
  for (const auto& p : parsed.params) st.bind(first++, p);
  const std::unordered_set<std::string> wanted(parsed.tags.begin(), parsed.tags.end());
  while (st.step())
    if (wanted.empty() || carries_a_tag(st, 1, wanted)) keep(st.get_text(0));
}

}  // namespace

std::unordered_set<std::string> SqliteVectorStore::filter_memory_ids(
    Database& db, const std::vector<std::string>& ids, const std::optional<VectorFilter>& filter) {
  ParsedFilter parsed = parse_filter(filter);
  std::string text = "SELECT id, tags FROM memories WHERE id IN (" + placeholders(ids.size()) + ")";
  // The unary plus keeps SQLite from answering through the column's own index (is_archived, project_id, ...):
  // without statistics it prefers that index to the primary key and then walks every memory of, say, the
  // non-archived ones, where the primary key needs one lookup per candidate.
  for (const auto& clause : parsed.clauses) text += " AND +" + clause;
  // Recall checks about as many candidates under the same filter every time: the statement is kept.
  auto kept = db.prepare_kept(text);
  auto& st = *kept;
  int i = 1;
  for (const auto& id : ids) st.bind(i++, id);
  std::unordered_set<std::string> allowed;
  each_passing(st, i, parsed, [&](std::string id) { allowed.insert(std::move(id)); });
  return allowed;
}

std::vector<std::string> SqliteVectorStore::memories_passing(Database& db,
                                                             const std::optional<VectorFilter>& filter) {
  ParsedFilter parsed = parse_filter(filter);
  std::string text = "SELECT id, tags FROM memories";
  for (size_t c = 0; c < parsed.clauses.size(); ++c) text += (c ? " AND " : " WHERE ") + parsed.clauses[c];
  auto st = db.prepare(text);
  std::vector<std::string> ids;
  each_passing(st, 1, parsed, [&](std::string id) { ids.push_back(std::move(id)); });
  return ids;
}

std::vector<VectorHit> SqliteVectorStore::search_memory_embeddings(const MemorySearchOptions& options) {
  ensure_memory_index();
  auto read = reader();
  require_same_model();
  if (options.limit < 1) return {};
  int64_t limit = std::min<int64_t>(options.limit, CANDIDATE_CAP);
  int64_t pool = std::min(std::max(limit * CANDIDATE_MULTIPLIER, CANDIDATE_FLOOR), CANDIDATE_CAP);
  const std::string packed = pack_vector(options.vector);
  auto candidates = nearest_memories(read, packed, pool);
  if (candidates.empty()) return {};
  // Every check of this search reads one state: with more candidates than wanted there may be several.
  std::optional<sql::WriteScope> snapshot;
  if (static_cast<int64_t>(candidates.size()) > limit || static_cast<int64_t>(candidates.size()) == pool)
    snapshot.emplace(read.db(), "BEGIN");
  // The nearest `limit` candidates are checked against the filter first, and the rest of the pool only when
  // some of them fail it: usually all pass, and each candidate checked is a lookup in the memory table.
  std::vector<VectorHit> out;
  size_t next = 0;
  while (static_cast<int64_t>(out.size()) < limit && next < candidates.size()) {
    const size_t take =
        next == 0 ? std::min(candidates.size(), static_cast<size_t>(limit)) : candidates.size() - next;
    std::vector<std::string> ids;
    ids.reserve(take);
    for (size_t i = next; i < next + take; ++i) ids.push_back(candidates[i].id);
    const auto allowed = filter_memory_ids(read.db(), ids, options.query_filter);
    for (size_t i = next; i < next + take && static_cast<int64_t>(out.size()) < limit; ++i)
      if (allowed.count(candidates[i].id)) out.push_back(std::move(candidates[i]));
    next += take;
  }
  // A pool that fell short while vectors lie beyond it (a narrow project, type or date, or vectors of
  // removed memories crowding it): the nearest are then sought among the memories that pass the filter
  // only, so a scope that holds matches finds its best ones, however far the rest of the store is nearer.
  if (static_cast<int64_t>(out.size()) < limit && static_cast<int64_t>(candidates.size()) == pool)
    out = nearest_passing(read, packed, limit, options.query_filter);
  if (snapshot) snapshot->commit();
  return out;
}

std::vector<VectorHit> SqliteVectorStore::nearest_passing(const Reader& read, const std::string& packed,
                                                          int64_t limit,
                                                          const std::optional<VectorFilter>& filter) const {
  const std::vector<std::string> passing = memories_passing(read.db(), filter);
  if (passing.empty()) return {};
  const size_t width = static_cast<size_t>(std::max<int64_t>(embedding_dimensions_, 0));
  if (memory_index_.loaded() && packed.size() == width * sizeof(float))
    return memory_index_.nearest(packed, limit, &passing);
  // Without the copy every vector of the table is read once; sqlite-vec's own search would read as much
  // for each wider pool it were asked for.
  return litevectors::nearest_in_table(read.db(), memory_table_, width, packed, limit,
                                       std::unordered_set<std::string>(passing.begin(), passing.end()));
}

std::vector<VectorHit> SqliteVectorStore::find_similar(const FindSimilarOptions& options) {
  ensure_memory_index();
  auto read = reader();
  const auto stored = stored_memory_vector(read, options.memory_id);
  if (!stored) return {};
  if (options.limit < 1) return {};
  int64_t k = std::min<int64_t>(options.limit, KNN_K_LIMIT - 1) + 1;
  std::vector<VectorHit> out;
  for (auto& hit : nearest_memories(read, *stored, k)) {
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

void SqliteVectorStore::mark_memory_archived(const std::string&) {}

void SqliteVectorStore::mark_memory_restored(const std::string&) {}

}  // namespace mnemix

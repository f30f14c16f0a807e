// The reader of sqlite-vec's own tables: every vector of a table, each chunk read once.
#include "services/litevectors/chunk_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <sqlite3.h>

#include "services/litevectors/chunk_layout.hpp"
#include "services/litevectors/copy_files.hpp"
#include "services/litevectors/row_scan.hpp"

namespace mnemix::litevectors {

namespace {

// The cache_size (negative: KiB) that holds two chunks of this width, and never less than SQLite's default.
int64_t two_chunks(size_t width) {
  const int64_t chunk_kib = static_cast<int64_t>(1024 * width * sizeof(float) / 1024);
  return -std::max<int64_t>(2 * chunk_kib, 2000);
}

}  // namespace

ChunkCache::ChunkCache(sql::Database& db, size_t width)
    : db_(db), previous_(db.query_int("PRAGMA cache_size").value_or(-2000)) {
  db.exec("PRAGMA cache_size=" + std::to_string(two_chunks(width)));
}

void keep_chunks_cached(sql::Database& db, size_t width) {
  const int64_t wanted_kib = -two_chunks(width);
  int64_t kib = 0;
  {
    auto size = db.prepare_kept("PRAGMA cache_size");
    kib = size->step() ? size->get_int(0) : 0;
  }
  // A positive setting counts pages.
  if (kib > 0)
    kib = kib * db.query_int("PRAGMA page_size").value_or(4096) / 1024;
  else
    kib = -kib;
  if (kib < wanted_kib) db.exec("PRAGMA cache_size=" + std::to_string(-wanted_kib));
}

ChunkCache::~ChunkCache() {
  try {
    db_.exec("PRAGMA cache_size=" + std::to_string(previous_));
  } catch (...) {
  }
}

namespace chunk_layout {

bool chunked(sql::Database& db, const std::string& table) {
  auto version = db.prepare("SELECT vec_version()");
  if (!version.step() || version.get_text(0).rfind("v0.1.", 0) != 0) return false;
  return db.query_int("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN (?, ?, ?)",
                      table + "_chunks", table + "_vector_chunks00", table + "_rowids") == 3;
}

std::optional<Chunk> chunk_on(const sql::Statement& meta, const sql::Statement& of_chunk, size_t row_bytes) {
  const int64_t size = meta.get_int(1);
  const auto* validity = static_cast<const unsigned char*>(sqlite3_column_blob(meta.raw(), 2));
  const auto validity_bytes = static_cast<size_t>(sqlite3_column_bytes(meta.raw(), 2));
  const auto* rowids = static_cast<const unsigned char*>(sqlite3_column_blob(meta.raw(), 3));
  const auto rowid_bytes = static_cast<size_t>(sqlite3_column_bytes(meta.raw(), 3));
  const auto* vectors = static_cast<const char*>(sqlite3_column_blob(of_chunk.raw(), 0));
  const auto vector_bytes = static_cast<size_t>(sqlite3_column_bytes(of_chunk.raw(), 0));
  if (size < 0) return std::nullopt;
  const auto slots = static_cast<size_t>(size);
  if (validity_bytes * 8 < slots || rowid_bytes < slots * 8 || vector_bytes != slots * row_bytes)
    return std::nullopt;
  return Chunk{slots, validity, rowids, vectors};
}

}  // namespace chunk_layout

using chunk_layout::chunk_on;
using chunk_layout::chunked;

// sqlite-vec 0.1 keeps a table's vectors in shadow tables: <table>_chunks holds each chunk's size, the bitmap
// of its slots in use (lowest bit first) and the rowid of each slot; <table>_vector_chunks00 the chunk's
// vectors as one blob, slot after slot; <table>_rowids the id of each rowid. Its own scan reads every vector
// on its own from the start of its chunk's blob, which at 768 wide takes about 25 us a vector; this reads
// each blob once. The order is the scan's: chunk by chunk, slot by slot. False, with any part of the table
// already visited, for a table laid out otherwise; the caller then reads it through the scan.
bool visit_chunks(sql::Database& db, const std::string& table, size_t width, const VectorVisitor& visit,
                  size_t expected) {
  if (!chunked(db, table)) return false;
  const std::string chunks = table + "_chunks", vectors = table + "_vector_chunks00",
                    rowids = table + "_rowids";

  std::unordered_map<int64_t, std::string> id_of;
  id_of.reserve(expected);
  auto ids = db.prepare("SELECT rowid, id FROM \"" + rowids + "\" WHERE chunk_id IS NOT NULL");
  while (ids.step()) id_of.emplace(ids.get_int(0), ids.get_text(1));

  const size_t row_bytes = width * sizeof(float);
  // Chunk by chunk in the order of their key, each chunk's vectors looked up by it (a join would have SQLite
  // sort the blobs).
  auto st = db.prepare("SELECT chunk_id, size, validity, rowids FROM \"" + chunks + "\" ORDER BY chunk_id");
  auto of_chunk = db.prepare("SELECT vectors FROM \"" + vectors + "\" WHERE rowid = ?");
  while (st.step()) {
    of_chunk.reset();
    of_chunk.bind(1, st.get_int(0));
    if (!of_chunk.step()) return false;
    const auto chunk = chunk_on(st, of_chunk, row_bytes);
    if (!chunk) return false;
    for (size_t i = 0; i < chunk->slots; ++i) {
      if (!chunk->in_use(i)) continue;
      auto id = id_of.find(chunk->rowid(i));
      if (id == id_of.end()) return false;
      visit(id->second, std::string_view(chunk->vectors + i * row_bytes, row_bytes));
      id_of.erase(id);
    }
  }
  // Every placed rowid was in a slot in use.
  return id_of.empty();
}

IdDigest id_digest_of(sql::Database& db, const std::string& table) {
  IdDigest digest;
  auto st = chunked(db, table)
                ? db.prepare("SELECT id FROM \"" + table + "_rowids\" WHERE chunk_id IS NOT NULL")
                : db.prepare("SELECT id FROM " + table);
  while (st.step()) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), 0));
    const auto bytes = static_cast<size_t>(sqlite3_column_bytes(st.raw(), 0));
    ++digest.count;
    digest.sum += CopyFiles::id_hash(std::string_view(text ? text : "", bytes));
  }
  return digest;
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

}  // namespace mnemix::litevectors

// Semantic-cache rows of the SQLite store.
#include "services/litestore/store_internal.hpp"

#include <stdexcept>

namespace mnemix {

using namespace litestore_detail;

std::optional<CacheEntryRow> SqliteMemoryStore::fetch_cache_entry(std::string_view entry_id) {
  auto read = reader();
  auto& db = *read;
  auto st = db.prepare(
      "SELECT id, query_hash, query_text, response_text, embedding_id, model, context_depth, hit_count, "
      "created_at, expires_at FROM semantic_cache WHERE id = ? LIMIT 1");
  st.bind_all(entry_id);
  // No row with that id gives nullopt; both times are converted by _iso.
  if (!st.step()) return std::nullopt;
  CacheEntryRow e;
  e.id = st.get_text("id");
  e.query_hash = st.get_text("query_hash");
  e.query_text = st.get_text("query_text");
  e.response_text = st.get_text("response_text");
  e.embedding_id = st.get_optional_text("embedding_id");
  e.model = st.get_text("model");
  e.context_depth = st.get_int("context_depth");
  e.hit_count = st.get_int("hit_count");
  e.created_at = _iso(st.get_text("created_at"));
  e.expires_at = _iso(st.get_text("expires_at"));
  return e;
}

void SqliteMemoryStore::increment_cache_hit_count(std::string_view entry_id) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // An unknown id updates nothing and raises no error.
  db.execute("UPDATE semantic_cache SET hit_count = hit_count + 1 WHERE id = ?", entry_id);
  tx.commit();
}

std::string SqliteMemoryStore::upsert_cache_entry(const CacheEntryRow& e) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  std::string created = _fmt(e.created_at);
  std::string expires = _fmt(e.expires_at);
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // The conflict key is query_hash, not id: an existing row keeps its id, hit_count and
  // created_at, and takes every other value from the new entry.
  db.execute(
      "INSERT INTO semantic_cache (id, query_hash, query_text, response_text, embedding_id, model, "
      "context_depth, hit_count, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(query_hash) DO UPDATE SET query_text = excluded.query_text, "
      "response_text = excluded.response_text, embedding_id = excluded.embedding_id, model = excluded.model, "
      "context_depth = excluded.context_depth, expires_at = excluded.expires_at",
      e.id, e.query_hash, e.query_text, e.response_text, e.embedding_id, e.model, e.context_depth,
      e.hit_count, created, expires);
  // The id is read back inside the transaction because after a conflict it is the stored id, which
  // can differ from e.id.
  auto st = db.prepare("SELECT id FROM semantic_cache WHERE query_hash = ? LIMIT 1");
  st.bind(1, e.query_hash);
  if (!st.step()) throw std::runtime_error("the cache row of query hash " + e.query_hash + " is gone");
  std::string id = st.get_text(0);
  tx.commit();
  return id;
}

void SqliteMemoryStore::invalidate_recall_cache(std::string_view /*project_id*/) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // The project id is ignored: every cache row whose model starts with "recall:" is deleted,
  // across all projects.
  db.exec("DELETE FROM semantic_cache WHERE model LIKE 'recall:%'");
  tx.commit();
}

}  // namespace mnemix

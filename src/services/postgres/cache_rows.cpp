// Semantic-cache rows of the PostgreSQL store.
#include "services/postgres/store_internal.hpp"

namespace mnemix {

using namespace pgstore;

// Yields nothing when no entry has this id. The created and expiry times come back in the
// Z-suffixed form.
std::optional<CacheEntryRow> PostgresMemoryStore::fetch_cache_entry(std::string_view entry_id) {
  std::optional<CacheEntryRow> out;
  run([&](Connection& c) {
    auto r = c.exec(
        "SELECT id, query_hash, query_text, response_text, embedding_id, model, context_depth, hit_count, "
        "created_at, expires_at FROM semantic_cache WHERE id = $1::uuid LIMIT 1",
        {text(entry_id)});
    if (r.rows() == 0) return;
    CacheEntryRow e;
    e.id = r.text(0, "id");
    e.query_hash = r.text(0, "query_hash");
    e.query_text = r.text(0, "query_text");
    e.response_text = r.text(0, "response_text");
    e.embedding_id = r.optional_text(0, "embedding_id");
    e.model = r.text(0, "model");
    e.context_depth = r.integer(0, "context_depth");
    e.hit_count = r.integer(0, "hit_count");
    e.created_at = iso_z(r, 0, "created_at");
    e.expires_at = iso_z(r, 0, "expires_at");
    out = std::move(e);
  });
  return out;
}

// The increment happens inside the UPDATE, so concurrent hits are not lost to a read-then-write.
// An unknown id changes nothing.
void PostgresMemoryStore::increment_cache_hit_count(std::string_view entry_id) {
  run([&](Connection& c) {
    c.exec("UPDATE semantic_cache SET hit_count = hit_count + 1 WHERE id = $1::uuid", {text(entry_id)});
  });
}

// Keyed on `query_hash`. On a conflict, the stored row keeps its id, hit count and creation time.
// The returned id is then the stored one, which can differ from `e.id`. Times are sent as
// time-zone-less timestamps.
std::string PostgresMemoryStore::upsert_cache_entry(const CacheEntryRow& e) {
  Param created = naive(e.created_at);
  Param expires = naive(e.expires_at);
  std::string id;
  run([&](Connection& c) {
    auto r = c.exec(
        "INSERT INTO semantic_cache (id, query_hash, query_text, response_text, embedding_id, model, "
        "context_depth, hit_count, created_at, expires_at) "
        "VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9::timestamp, $10::timestamp) "
        "ON CONFLICT (query_hash) DO UPDATE SET query_text = EXCLUDED.query_text, "
        "response_text = EXCLUDED.response_text, embedding_id = EXCLUDED.embedding_id, "
        "model = EXCLUDED.model, context_depth = EXCLUDED.context_depth, expires_at = EXCLUDED.expires_at "
        "RETURNING id",
        {text(e.id), text(e.query_hash), text(e.query_text), text(e.response_text), opt(e.embedding_id),
         text(e.model), integer(e.context_depth), integer(e.hit_count), created, expires});
    if (r.rows() == 0) throw AssertionError();
    id = r.text(0, "id");
  });
  return id;
}

// The project id is not used: every entry whose model starts with "recall:" is deleted, whatever
// project it came from.
void PostgresMemoryStore::invalidate_recall_cache(std::string_view /*project_id*/) {
  run([&](Connection& c) { c.exec("DELETE FROM semantic_cache WHERE model LIKE 'recall:%'"); });
}

}  // namespace mnemix

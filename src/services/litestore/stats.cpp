// Statistics and cache and expansion metrics of the SQLite store.
#include "services/litestore/store_internal.hpp"

#include <chrono>

namespace mnemix {

using namespace litestore_detail;

// reader(true) opens a transaction on the leased connection, so every count below reads the same
// database state. The transaction is rolled back when the lease returns to the pool.
MnemixStatsModel SqliteMemoryStore::get_mnemix_stats() {
  auto read = reader(true);
  auto& db = *read;
  const auto clock = now_utc();
  const std::string now = _fmt_dt(clock);
  // Only agents whose last_seen falls within the last 15 minutes count as active.
  const std::string agent_cutoff = _fmt_dt(clock - std::chrono::minutes(15));
  MnemixStatsModel s;
  s.memory_count = scalar(db, "SELECT count(*) FROM memories WHERE is_archived = 0");
  s.archived_memory_count = scalar(db, "SELECT count(*) FROM memories WHERE is_archived = 1");
  // Only unexpired entries count: expires_at is compared as text with a time formatted the same
  // way by _fmt_dt.
  s.cache_entry_count = scalar(db, "SELECT count(*) FROM semantic_cache WHERE expires_at > ?", {now});
  int64_t hits = scalar(db, "SELECT COALESCE(hit_count, 0) FROM cache_metrics WHERE scope = 'global'");
  int64_t misses = scalar(db, "SELECT COALESCE(miss_count, 0) FROM cache_metrics WHERE scope = 'global'");
  int64_t entry_hits =
      scalar(db, "SELECT COALESCE(sum(hit_count), 0) FROM semantic_cache WHERE expires_at > ?", {now});
  s.project_count = scalar(db, "SELECT count(*) FROM projects");
  s.agent_count = scalar(db, "SELECT count(*) FROM agents WHERE last_seen > ?", {agent_cutoff});
  // These requests are the lookups that record_cache_lookup has added to the global row.
  int64_t requests = hits + misses;
  if (requests > 0) {
    s.cache_hit_rate = static_cast<double>(hits) / static_cast<double>(requests);
  } else {
    // With no recorded lookups, the rate is estimated from the live entries' own hit counts
    // against entries plus hits. For example, 3 live entries with 6 hits total give 6 / (3 + 6) ≈
    // 0.667.
    int64_t fallback = s.cache_entry_count + entry_hits;
    s.cache_hit_rate = fallback > 0 ? static_cast<double>(entry_hits) / static_cast<double>(fallback) : 0.0;
  }
  // Always 0 from this store.
  s.qdrant_vector_count = 0;
  return s;
}

// Reads through a one-state reader too, but the hit rate uses only the global counters and falls
// back to 0.0, with no estimate from entry hit counts as in get_mnemix_stats.
CacheStatsResponse SqliteMemoryStore::get_cache_stats() {
  auto read = reader(true);
  auto& db = *read;
  const std::string now = _now();
  CacheStatsResponse s;
  s.total_entries = scalar(db, "SELECT count(*) FROM semantic_cache WHERE expires_at > ?", {now});
  s.hit_count = scalar(db, "SELECT COALESCE(hit_count, 0) FROM cache_metrics WHERE scope = 'global'");
  s.miss_count = scalar(db, "SELECT COALESCE(miss_count, 0) FROM cache_metrics WHERE scope = 'global'");
  {
    // An aggregate with no matching rows still yields one row of NULLs, so step succeeds with an
    // empty cache and both times stay unset through the optional checks.
    auto st = db.prepare("SELECT min(created_at), max(created_at) FROM semantic_cache WHERE expires_at > ?");
    st.bind(1, now);
    if (st.step()) {
      auto oldest = st.get_optional_text(0);
      auto newest = st.get_optional_text(1);
      if (oldest && !oldest->empty()) s.oldest_entry_at = _iso(*oldest);
      if (newest && !newest->empty()) s.newest_entry_at = _iso(*newest);
    }
  }
  // For example, 3 hits and 1 miss give 3 / 4 = 0.75.
  int64_t requests = s.hit_count + s.miss_count;
  s.hit_rate = requests > 0 ? static_cast<double>(s.hit_count) / static_cast<double>(requests) : 0.0;
  return s;
}

// Adds one to either the hit or the miss counter of the single 'global' row, and creates that row
// on the first lookup. write_lock writes any queued access marks before this write.
void SqliteMemoryStore::record_cache_lookup(const CacheLookupOptions& o) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  const int64_t hits = o.hit ? 1 : 0;
  const int64_t misses = o.hit ? 0 : 1;
  // BEGIN IMMEDIATE takes SQLite's write lock before the upsert runs.
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  db.execute(
      "INSERT INTO cache_metrics (scope, hit_count, miss_count, updated_at) VALUES ('global', ?, ?, ?) "
      "ON CONFLICT(scope) DO UPDATE SET hit_count = cache_metrics.hit_count + excluded.hit_count, "
      "miss_count = cache_metrics.miss_count + excluded.miss_count, updated_at = excluded.updated_at",
      hits, misses, _fmt_dt(o.happened_at));
  tx.commit();
}

// Each call counts one expansion and adds its latency and returned tokens to the global totals.
// updated_at is the current time, not a time taken from the options.
void SqliteMemoryStore::record_expansion_metrics(const ExpansionMetricsOptions& o) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  db.execute(
      "INSERT INTO expansion_metrics (scope, expansion_count, total_latency_ms, total_returned_tokens, "
      "updated_at) VALUES ('global', 1, ?, ?, ?) ON CONFLICT(scope) DO UPDATE SET expansion_count = "
      "expansion_metrics.expansion_count + 1, total_latency_ms = expansion_metrics.total_latency_ms + "
      "excluded.total_latency_ms, total_returned_tokens = expansion_metrics.total_returned_tokens + "
      "excluded.total_returned_tokens, updated_at = excluded.updated_at",
      o.latency_ms, o.returned_tokens, _now());
  tx.commit();
}

// A single statement, so the reader needs no one-state transaction. With no 'global' row the
// response keeps its default fields before the averages are set.
ExpansionStatsResponse SqliteMemoryStore::get_expansion_stats() {
  auto read = reader();
  auto& db = *read;
  ExpansionStatsResponse s;
  auto st = db.prepare(
      "SELECT expansion_count, total_latency_ms, total_returned_tokens, updated_at FROM expansion_metrics "
      "WHERE scope = 'global'");
  if (st.step()) {
    s.expansion_count = st.get_int(0);
    s.total_latency_ms = st.get_int(1);
    s.total_returned_tokens = st.get_int(2);
    auto updated = st.get_optional_text(3);
    if (updated && !updated->empty()) s.updated_at = _iso(*updated);
  }
  s.set_averages();
  return s;
}

}  // namespace mnemix

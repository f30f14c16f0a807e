// Statistics and cache and expansion metrics of the PostgreSQL store.
#include "services/postgres/store_internal.hpp"

namespace mnemix {

using namespace pgstore;

// One statement of scalar subqueries, so every count comes from a single view of the data.
// COALESCE turns a missing 'global' metrics row or an empty sum into 0. Only agents seen in the
// last 15 minutes are counted.
MnemixStatsModel PostgresMemoryStore::get_mnemix_stats() {
  MnemixStatsModel s;
  run([&](Connection& c) {
    auto r = c.exec(
        "SELECT "
        "(SELECT count(*)::int FROM memories WHERE is_archived = false) AS memory_count, "
        "(SELECT count(*)::int FROM memories WHERE is_archived = true) AS archived_memory_count, "
        "(SELECT count(*)::int FROM semantic_cache WHERE expires_at > now()) AS cache_entry_count, "
        "COALESCE((SELECT hit_count FROM cache_metrics WHERE scope = 'global'), 0) "
        "AS cache_metric_hit_count, "
        "COALESCE((SELECT miss_count FROM cache_metrics WHERE scope = 'global'), 0) "
        "AS cache_metric_miss_count, "
        "COALESCE((SELECT sum(hit_count)::int FROM semantic_cache WHERE expires_at > now()), 0) "
        "AS cache_entry_hit_count, "
        "(SELECT count(*)::int FROM projects) AS project_count, "
        "(SELECT count(*)::int FROM agents WHERE last_seen > now() - interval '15 minutes') AS agent_count");
    s.memory_count = r.integer(0, "memory_count");
    s.archived_memory_count = r.integer(0, "archived_memory_count");
    s.cache_entry_count = r.integer(0, "cache_entry_count");
    const int64_t hits = r.integer(0, "cache_metric_hit_count");
    const int64_t misses = r.integer(0, "cache_metric_miss_count");
    const int64_t entry_hits = r.integer(0, "cache_entry_hit_count");
    s.project_count = r.integer(0, "project_count");
    s.agent_count = r.integer(0, "agent_count");
    // The hit rate comes from the recorded lookups when there are any: 3 hits and 1 miss give
    // 0.75.
    const int64_t requests = hits + misses;
    if (requests > 0) {
      s.cache_hit_rate = static_cast<double>(hits) / static_cast<double>(requests);
    } else {
      // With no lookups recorded, live entries and their hits stand in for the requests: 3 live
      // entries holding 6 hits give 6 / (3 + 6) ≈ 0.667. With neither, the rate is 0.0.
      const int64_t fallback = s.cache_entry_count + entry_hits;
      s.cache_hit_rate = fallback > 0 ? static_cast<double>(entry_hits) / static_cast<double>(fallback) : 0.0;
    }
    // This store always reports a vector count of 0.
    s.qdrant_vector_count = 0;
  });
  return s;
}

// Counts, metrics and entry ages come from one statement. min and max are NULL when no entry is
// live, and read back as absent.
CacheStatsResponse PostgresMemoryStore::get_cache_stats() {
  CacheStatsResponse s;
  run([&](Connection& c) {
    auto r = c.exec(
        "SELECT "
        "(SELECT count(*)::int FROM semantic_cache WHERE expires_at > now()) AS total_entries, "
        "COALESCE((SELECT hit_count FROM cache_metrics WHERE scope = 'global'), 0) AS hit_count, "
        "COALESCE((SELECT miss_count FROM cache_metrics WHERE scope = 'global'), 0) AS miss_count, "
        "(SELECT min(created_at) FROM semantic_cache WHERE expires_at > now()) AS oldest_entry_at, "
        "(SELECT max(created_at) FROM semantic_cache WHERE expires_at > now()) AS newest_entry_at");
    s.total_entries = r.integer(0, "total_entries");
    s.hit_count = r.integer(0, "hit_count");
    s.miss_count = r.integer(0, "miss_count");
    s.oldest_entry_at = optional_iso_z(r, 0, "oldest_entry_at");
    s.newest_entry_at = optional_iso_z(r, 0, "newest_entry_at");
  });
  // 0 hits and 0 misses give a rate of 0.0 rather than a division by zero.
  const int64_t requests = s.hit_count + s.miss_count;
  s.hit_rate = requests > 0 ? static_cast<double>(s.hit_count) / static_cast<double>(requests) : 0.0;
  return s;
}

// The first call creates the 'global' row, and later calls add to it. A hit adds (1, 0) and a miss
// (0, 1). updated_at takes the caller's happened_at, not the server's clock.
void PostgresMemoryStore::record_cache_lookup(const CacheLookupOptions& o) {
  run([&](Connection& c) {
    c.exec(
        "INSERT INTO cache_metrics (scope, hit_count, miss_count, updated_at) VALUES ('global', $1, $2, "
        "$3::timestamp) ON CONFLICT (scope) DO UPDATE SET hit_count = cache_metrics.hit_count + "
        "EXCLUDED.hit_count, miss_count = cache_metrics.miss_count + EXCLUDED.miss_count, "
        "updated_at = EXCLUDED.updated_at",
        {integer(o.hit ? 1 : 0), integer(o.hit ? 0 : 1), postgres::naive_param(o.happened_at)});
  });
}

// Each call counts exactly one expansion and adds its latency and tokens. Unlike
// record_cache_lookup, updated_at is the server's now().
void PostgresMemoryStore::record_expansion_metrics(const ExpansionMetricsOptions& o) {
  run([&](Connection& c) {
    c.exec(
        "INSERT INTO expansion_metrics (scope, expansion_count, total_latency_ms, total_returned_tokens, "
        "updated_at) VALUES ('global', 1, $1, $2, now()) ON CONFLICT (scope) DO UPDATE SET expansion_count = "
        "expansion_metrics.expansion_count + 1, total_latency_ms = expansion_metrics.total_latency_ms + "
        "EXCLUDED.total_latency_ms, total_returned_tokens = expansion_metrics.total_returned_tokens + "
        "EXCLUDED.total_returned_tokens, updated_at = EXCLUDED.updated_at",
        {integer(o.latency_ms), integer(o.returned_tokens)});
  });
}

ExpansionStatsResponse PostgresMemoryStore::get_expansion_stats() {
  ExpansionStatsResponse s;
  run([&](Connection& c) {
    auto r = c.exec(
        "SELECT expansion_count, total_latency_ms, total_returned_tokens, updated_at FROM expansion_metrics "
        "WHERE scope = 'global'");
    // Without a 'global' row the response keeps its default values, and set_averages still runs on
    // them.
    if (r.rows() == 0) return;
    s.expansion_count = r.integer(0, "expansion_count");
    s.total_latency_ms = r.integer(0, "total_latency_ms");
    s.total_returned_tokens = r.integer(0, "total_returned_tokens");
    s.updated_at = optional_iso_z(r, 0, "updated_at");
  });
  s.set_averages();
  return s;
}

}  // namespace mnemix

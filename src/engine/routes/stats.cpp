// Store statistics.
#include "consumers/ingest/memory_ingest.hpp"
#include "contracts/memory_store.hpp"
#include "contracts/vector_store.hpp"
#include "engine/engine.hpp"
#include "engine/routes/routes.hpp"

namespace mnemix::engine {

void stats_routes(http::RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  routes.get("/api/v1/stats", [e](const http::HttpRequest&) {
    MnemixStatsModel stats = e->memory_store->get_mnemix_stats();
    // The PostgreSQL store cannot see Qdrant's points; the vector store counts them.
    if (e->container_mode()) stats.qdrant_vector_count = e->vector_store->count_vectors();
    Json answer = stats.to_json();
    // agent_count counts the agents that checked in lately; the ones that wrote the memories are these.
    answer["source_agent_count"] = e->memory_store->count_source_agents();
    // Memories stored whose recent-cache entry failed (a cache down or slow).
    answer["recent_cache_failures"] = e->ingest->recent_cache_failures();
    // Stored rows that cannot be read as memories (tags that are not a list of texts, an infinite
    // importance, a time outside the years 1 to 9999): no listing, search or export can give them.
    answer["unreadable_memories"] = e->memory_store->count_unreadable_memories();
    return http::json_answer(200, answer);
  });
}

}  // namespace mnemix::engine

// Store statistics.
#include "engine/engine.hpp"
#include "engine/routes/routes.hpp"
#include "services/litestore/litestore.hpp"

namespace mnemix::engine {

void stats_routes(http::RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  routes.get("/api/v1/stats", [e](const http::HttpRequest&) {
    return http::json_answer(200, e->memory_store->get_mnemix_stats().to_json());
  });
}

}  // namespace mnemix::engine

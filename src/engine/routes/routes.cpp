// The engine's routes, one file per resource, in the order of the README's route table.
//
// To add a resource: write routes/<resource>.cpp with one `void <resource>_routes(http::RouteList&, Engine&)`
// that adds its routes (method, pattern with {name} segments, body kind, handler), declare it in routes.hpp
// and add one line to the list below. Handlers see only http::HttpRequest and answer an http::HttpResponse;
// they throw http::BadRequestError, http::NotFoundError (or any error of the table in http/dispatcher.cpp)
// instead of writing error answers, and read `project` through the helpers in http/args.hpp.
#include "engine/routes/routes.hpp"

namespace mnemix::engine {

namespace {

using RouteFile = void (*)(http::RouteList&, Engine&);

const RouteFile kRouteFiles[] = {
    health_routes,   // GET /health
    memory_routes,   // /api/v1/memories, .../recall, .../search, .../{id}
    event_routes,    // POST /api/v1/events
    stats_routes,    // GET /api/v1/stats
    project_routes,  // GET /api/v1/projects, .../resolve
    peer_routes,     // /api/v1/peers, .../{connection_id}, .../discover, .../prune
    lease_routes,    // /api/v1/leases, .../heartbeat, .../end
    backup_routes,   // POST /api/v1/backup/export, /api/v1/backup/import
    // GET /api/v1/workspaces, POST /api/v1/imports, GET /api/v1/projects/canonical
    workspace_routes,
    embedding_routes,    // /api/v1/embedding/status, .../migrate, .../rollback
    maintenance_routes,  // POST /api/v1/maintenance/checkpoint
    prune_routes,        // POST /api/v1/memories/prune/auto
    diagnostics_routes,  // GET, PUT /api/v1/diagnostics/preference
    reasoning_routes,    // POST /api/v1/reasoning/synthesize, .../patterns, .../contradictions
    audit_routes,        // /api/v1/audit/runs, .../{run_id}, .../{run_id}/apply; POST /api/v1/memories/merge
    service_routes,      // GET /api/v1/services
};

}  // namespace

http::RouteList all_routes(Engine& engine) {
  http::RouteList routes;
  for (RouteFile add : kRouteFiles) add(routes, engine);
  return routes;
}

}  // namespace mnemix::engine

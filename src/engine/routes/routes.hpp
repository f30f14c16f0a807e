#pragma once
// One registration function per resource; routes.cpp lists them all.
#include "engine/http/http.hpp"

namespace mnemix::engine {

class Engine;

void health_routes(http::RouteList& routes, Engine& engine);
void memory_routes(http::RouteList& routes, Engine& engine);
void event_routes(http::RouteList& routes, Engine& engine);
void stats_routes(http::RouteList& routes, Engine& engine);
void project_routes(http::RouteList& routes, Engine& engine);
void peer_routes(http::RouteList& routes, Engine& engine);
void lease_routes(http::RouteList& routes, Engine& engine);
void backup_routes(http::RouteList& routes, Engine& engine);
void workspace_routes(http::RouteList& routes, Engine& engine);
void embedding_routes(http::RouteList& routes, Engine& engine);
void maintenance_routes(http::RouteList& routes, Engine& engine);
void prune_routes(http::RouteList& routes, Engine& engine);
void diagnostics_routes(http::RouteList& routes, Engine& engine);
void reasoning_routes(http::RouteList& routes, Engine& engine);
void audit_routes(http::RouteList& routes, Engine& engine);
void service_routes(http::RouteList& routes, Engine& engine);

// Every route of the engine, registered in the order of the list in routes.cpp.
http::RouteList all_routes(Engine& engine);

}  // namespace mnemix::engine

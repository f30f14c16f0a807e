// Maintenance: a checkpoint of the database's write-ahead log, which the desktop asks for when it exits.
#include "engine/engine.hpp"
#include "engine/housekeeping.hpp"
#include "engine/routes/routes.hpp"

namespace mnemix::engine {

void maintenance_routes(http::RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  // No body is read; the mode is always TRUNCATE. A SQLite failure is a 500.
  routes.post("/api/v1/maintenance/checkpoint", http::BodyKind::None, [e](const http::HttpRequest&) {
    return http::json_answer(200, e->housekeeping->checkpoint_now().as_dict());
  });
}

}  // namespace mnemix::engine

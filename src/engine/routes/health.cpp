// Liveness: open without a token, answered without touching a store or the model service.
#include "engine/engine.hpp"
#include "engine/routes/routes.hpp"

#ifndef MNEMIX_VERSION
// The version reported when the build defines none.
#define MNEMIX_VERSION "0.0.0"
#endif

namespace mnemix::engine {

void health_routes(http::RouteList& routes, Engine& engine) {
  // The backend name is copied once at registration, so the handler keeps no reference to the
  // engine and touches nothing at request time.
  const std::string backend = engine.settings->backend;
  routes.add({.method = "GET",
              .pattern = "/health",
              .handler =
                  [backend](const http::HttpRequest&) {
                    return http::json_answer(200, Json{{"status", "ok"},
                                                       {"service", "mnemix-engine"},
                                                       {"version", MNEMIX_VERSION},
                                                       {"backend", backend}});
                  },
              .quick = true});
}

}  // namespace mnemix::engine

// The backing services of the mode and whether each answers now: 200 when all do, 503 otherwise. Reasons
// never carry a URL or a credential.
#include "engine/engine.hpp"
#include "engine/routes/routes.hpp"

namespace mnemix::engine {

void service_routes(http::RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  routes.get("/api/v1/services", [e](const http::HttpRequest&) {
    Json services = Json::object();
    bool all_ok = true;
    for (const ServiceState& s : e->check_services()) {
      // Every entry has both keys; "error" is null for a service that answers.
      services[s.name] = Json{{"ok", s.ok}, {"error", s.ok ? Json(nullptr) : Json(s.error)}};
      all_ok = all_ok && s.ok;
    }
    return http::json_answer(all_ok ? 200 : 503,
                             Json{{"backend", e->settings->backend}, {"services", std::move(services)}});
  });
}

}  // namespace mnemix::engine

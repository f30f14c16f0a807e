// Projects: the id of a name, created on first sight.
#include "common/text.hpp"
#include "contracts/memory_store.hpp"
#include "engine/engine.hpp"
#include "engine/http/args.hpp"
#include "engine/routes/routes.hpp"

namespace mnemix::engine {

void project_routes(http::RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  routes.get("/api/v1/projects/resolve", [e](const http::HttpRequest& req) {
    std::optional<std::string> name;
    // Names are trimmed where they enter, so " webshop " is "webshop".
    if (auto v = req.query_value("name"); v && !strip_whitespace(*v).empty())
      name = std::string(strip_whitespace(*v));
    return http::json_answer(200, e->memory_store->resolve_project_id(name).to_json());
  });
}

}  // namespace mnemix::engine

// Projects: the id of a name, created on first sight.
#include "engine/engine.hpp"
#include "engine/http/args.hpp"
#include "engine/routes/routes.hpp"
#include "services/litestore/litestore.hpp"

namespace mnemix::engine {

void project_routes(http::RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  routes.get("/api/v1/projects/resolve", [e](const http::HttpRequest& req) {
    std::optional<std::string> name;
    if (auto v = req.query_value("name")) {
      // Names are trimmed where they enter, so " webshop " is "webshop".
      size_t b = v->find_first_not_of(" \t\r\n\v\f");
      if (b != std::string::npos) name = v->substr(b, v->find_last_not_of(" \t\r\n\v\f") - b + 1);
    }
    return http::json_answer(200, e->memory_store->resolve_project_id(name).to_json());
  });
}

}  // namespace mnemix::engine

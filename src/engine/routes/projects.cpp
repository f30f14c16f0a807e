// Projects: every project's id and name, and the id of a name, created on first sight.
#include <algorithm>

#include "common/text.hpp"
#include "contracts/memory_store.hpp"
#include "engine/engine.hpp"
#include "engine/http/args.hpp"
#include "engine/routes/routes.hpp"
#include "redact/redact.hpp"

namespace mnemix::engine {
namespace {

// The most recent first. The default project has no row of its own (memories written without a project
// land there), so it closes the list as the oldest one unless a row holds its id.
Json project_list(MemoryStoreContract& store) {
  std::vector<ProjectRecord> projects;
  auto rows = store.iter_projects(ExportScope{});
  while (auto p = rows->next()) projects.push_back(std::move(*p));
  std::reverse(projects.begin(), projects.end());
  const bool default_held = std::any_of(projects.begin(), projects.end(),
                                        [](const ProjectRecord& p) { return p.id == DEFAULT_PROJECT_ID; });
  if (!default_held)
    projects.push_back(ProjectRecord{.id = DEFAULT_PROJECT_ID, .name = DEFAULT_PROJECT_NAME});
  Json list = Json::array();
  for (const auto& p : projects) list.push_back(Json{{"id", p.id}, {"name", p.name}});
  return Json{{"projects", std::move(list)}};
}

}  // namespace

void project_routes(http::RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  routes.get("/api/v1/projects", [e](const http::HttpRequest&) {
    return http::json_answer(200, project_list(*e->memory_store));
  });
  routes.get("/api/v1/projects/resolve", [e](const http::HttpRequest& req) {
    std::optional<std::string> name;
    // Names are trimmed where they enter, so " webshop " is "webshop".
    if (auto v = req.query_value("name"); v && !strip_whitespace(*v).empty())
      name = redacted_project_name(strip_whitespace(*v));
    return http::json_answer(200, e->memory_store->resolve_project_id(name).to_json());
  });
}

}  // namespace mnemix::engine

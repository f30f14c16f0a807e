// Reasoning: an insight, the execution patterns and the contradicting pairs of the recent memories of one
// project, or of every project. Without the model service each answers its empty result with 200.
#include "common/errors.hpp"
#include "contracts/memory_store.hpp"
#include "engine/engine.hpp"
#include "engine/http/args.hpp"
#include "engine/routes/routes.hpp"
#include "services/reasoning/reasoning_service.hpp"

namespace mnemix::engine {

namespace {

constexpr int64_t MAX_LIMIT = 200;

struct ReasoningArgs {
  std::optional<std::string> project_id;  // none: every project
  int64_t limit;
};

// `project` names an existing project by id or name (never created; the default project always exists);
// `limit` is an integer in 1 to 200.
ReasoningArgs reasoning_args(Engine& engine, const http::HttpRequest& req, int64_t default_limit) {
  ReasoningArgs args{std::nullopt, http::int_field(req.json, "limit", default_limit, 1, MAX_LIMIT)};
  if (std::optional<std::string> project = http::project_arg(req)) {
    if (*project == DEFAULT_PROJECT_ID || *project == DEFAULT_PROJECT_NAME)
      args.project_id = DEFAULT_PROJECT_ID;
    else
      args.project_id = http::require_project(*engine.memory_store, *project);
  }
  return args;
}

// An answer the model gave in a shape that cannot be used is the model service's fault: 502.
template <typename Fn>
http::HttpResponse answered(Fn&& fn) {
  try {
    return http::json_answer(200, fn().to_json());
  } catch (const ReasoningAnswerError& e) {
    throw http::HttpError(502, e.what());
  }
}

}  // namespace

void reasoning_routes(http::RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  routes.post(
      "/api/v1/reasoning/synthesize", http::BodyKind::OptionalJson, [e](const http::HttpRequest& req) {
        ReasoningArgs args = reasoning_args(*e, req, 40);
        return answered(
            [&] { return e->reasoning->synthesize({.project_id = args.project_id, .limit = args.limit}); });
      });
  routes.post("/api/v1/reasoning/patterns", http::BodyKind::OptionalJson, [e](const http::HttpRequest& req) {
    ReasoningArgs args = reasoning_args(*e, req, 60);
    return answered(
        [&] { return e->reasoning->extract_patterns({.project_id = args.project_id, .limit = args.limit}); });
  });
  routes.post(
      "/api/v1/reasoning/contradictions", http::BodyKind::OptionalJson, [e](const http::HttpRequest& req) {
        ReasoningArgs args = reasoning_args(*e, req, 80);
        return answered([&] {
          return e->reasoning->detect_contradictions({.project_id = args.project_id, .limit = args.limit});
        });
      });
}

}  // namespace mnemix::engine

// Pruning: archives stale and near-duplicate memories, or reports them in a dry run.
#include <cstdint>
#include <limits>

#include "contracts/memory_store.hpp"
#include "engine/engine.hpp"
#include "engine/housekeeping.hpp"
#include "engine/http/args.hpp"
#include "engine/routes/routes.hpp"

namespace mnemix::engine {
namespace {

// Far beyond any memory's age, and small enough that the cutoff stays a representable time.
constexpr int64_t MAX_AGE_DAYS = 1000000;

// Every option starts from the PruneOptions default and is replaced only when the body gives it,
// so a request without a body prunes with every default.
pruner::PruneOptions prune_options(const http::HttpRequest& req, MemoryStoreContract& store) {
  const Json& body = req.json;
  pruner::PruneOptions o;
  // The upper bound of MAX_AGE_DAYS keeps the age cutoff a representable time.
  o.min_age_days = http::int_field(body, "min_age_days", o.min_age_days, 0, MAX_AGE_DAYS);
  o.max_access_count =
      http::int_field(body, "max_access_count", o.max_access_count, 0, std::numeric_limits<int64_t>::max());
  o.min_importance = http::number_field(body, "min_importance", 0.0, 1.0).value_or(o.min_importance);
  o.max_importance = http::number_field(body, "max_importance", 0.0, 1.0).value_or(o.max_importance);
  // Equal bounds are allowed: 0.5 and 0.5 select memories of importance 0.5 only.
  if (o.min_importance > o.max_importance)
    throw http::BadRequestError("'min_importance' must not be greater than 'max_importance'");
  o.dedup_threshold = http::number_field(body, "dedup_threshold", 0.0, 1.0).value_or(o.dedup_threshold);
  // number_field admits 0.0, and this check narrows the accepted range to greater than 0 and at
  // most 1.
  if (!(o.dedup_threshold > 0.0))
    throw http::BadRequestError("'dedup_threshold' must be greater than 0 and at most 1");
  o.dry_run = http::bool_field(body, "dry_run").value_or(false);
  o.include_tags = http::text_list_field(body, "include_tags");
  // A project that is named is resolved to an existing id through require_project; without one,
  // o.project_id is left unset.
  if (auto project = http::project_arg(req)) o.project_id = http::require_project(store, *project);
  return o;
}

}  // namespace

void prune_routes(http::RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  routes.post("/api/v1/memories/prune/auto", http::BodyKind::OptionalJson, [e](const http::HttpRequest& req) {
    pruner::PruneResult result = e->housekeeping->prune(prune_options(req, *e->memory_store));
    Json answer = result.to_json();
    // embedding_failures is written into the answer explicitly, after the fields that to_json
    // produces.
    answer["embedding_failures"] = result.embedding_failures;
    return http::json_answer(200, answer);
  });
}

}  // namespace mnemix::engine

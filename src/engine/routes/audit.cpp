// The corpus audit: runs (made, listed, read), applying a run's findings, and merging memories. Every request
// gets an audit service of its own, so each has the full model budget.
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "consumers/ingest/memory_ingest.hpp"
#include "contracts/memory_store.hpp"
#include "contracts/vector_store.hpp"
#include "engine/engine.hpp"
#include "engine/http/args.hpp"
#include "engine/routes/routes.hpp"
#include "services/audit/audit_service.hpp"
#include "services/embedder/loomwright_client.hpp"

namespace mnemix::engine {

namespace {

constexpr size_t MAX_ENTRIES = 100;
constexpr size_t MAX_MERGE_IDS = 50;

AuditService audit_service(Engine& e) {
  return AuditService(
      e.memory_store, e.vector_store, e.model_client,
      AuditOptions{
          .task = TASK_CONTEXT_SUMMARY,
          .apply_lock = e.audit_apply_lock,
          .stop_token = e.stop_source.get_token(),
          .on_archived = [ingest = e.ingest](const StoredMemoryRecord& m) { ingest->forget_recent(m); },
          .note_missing_vector = e.note_missing_vector()});
}

// The id of the project a request names: the default project by id or "default", else an existing project by
// id or name; NotFoundError otherwise.
std::string named_project(Engine& e, const std::string& project) {
  if (project == DEFAULT_PROJECT_ID || project == DEFAULT_PROJECT_NAME) return DEFAULT_PROJECT_ID;
  return http::require_project(*e.memory_store, project);
}

// A list of at most MAX_ENTRIES objects with text "name" and "content".
template <typename Entry>
std::optional<std::vector<Entry>> entries_field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  const std::string problem = std::string("'") + key + "' must be a list of at most " +
                              std::to_string(MAX_ENTRIES) + " objects with text 'name' and 'content'";
  if (!it->is_array() || it->size() > MAX_ENTRIES) throw http::BadRequestError(problem);
  std::vector<Entry> out;
  for (const auto& item : *it) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string() ||
        !item.contains("content") || !item["content"].is_string())
      throw http::BadRequestError(problem);
    out.push_back(Entry{item["name"].get<std::string>(), item["content"].get<std::string>()});
  }
  return out;
}

// Errors of the audit as answers: a stop is 503, refused input 400 (a missing run 404 where a run is named).
template <typename Fn>
http::HttpResponse audited(Fn&& fn, bool missing_run_is_404 = false) {
  try {
    return fn();
  } catch (const AuditStopped& e) {
    throw http::UnavailableError(e.what());
  } catch (const AuditInputError& e) {
    if (missing_run_is_404) throw http::NotFoundError(e.what());
    throw http::BadRequestError(e.what());
  }
}

// PostgreSQL keeps run ids as UUIDs: other text names no run there (and would be refused as a data error).
void check_run_id(const Engine& e, const std::string& run_id) {
  if (e.container_mode() && !is_uuid_text(run_id))
    throw http::NotFoundError("Audit run '" + run_id + "' not found");
}

}  // namespace

void audit_routes(http::RouteList& routes, Engine& engine) {
  Engine* e = &engine;

  routes.post("/api/v1/audit/runs", http::BodyKind::OptionalJson, [e](const http::HttpRequest& req) {
    AuditRunOptions options;
    options.scope = http::require_text(req.json, "scope");
    if (options.scope != "project" && options.scope != "global" && options.scope != "cross")
      throw http::BadRequestError("'scope' must be one of project, global, cross");
    std::optional<std::string> project = http::optional_text(req.json, "project");
    if (project && project->empty()) project.reset();
    if (!project && options.scope != "global")
      throw http::BadRequestError("'project' is required for the " + options.scope + " scope");
    options.skills = entries_field<SkillEntry>(req.json, "skills");
    options.config_files = entries_field<ConfigEntry>(req.json, "config_files");
    if (project) options.project_id = named_project(*e, *project);
    if (options.scope == "cross" && options.project_id == DEFAULT_PROJECT_ID)
      throw http::BadRequestError(
          "'project' names the default project, whose memories are the global ones: use the global scope");
    return audited([&] { return http::json_answer(201, audit_service(*e).run(options).to_json()); });
  });

  routes.get("/api/v1/audit/runs", [e](const http::HttpRequest& req) {
    AuditHistoryOptions options;
    options.limit = http::query_int(req, "limit", 20, 1, 100);
    if (auto scope = req.query_value("scope"); scope && !scope->empty()) options.scope = *scope;
    Json runs = Json::array();
    if (std::optional<std::string> project = http::project_arg(req)) {
      if (*project == DEFAULT_PROJECT_ID || *project == DEFAULT_PROJECT_NAME)
        options.project_id = DEFAULT_PROJECT_ID;
      else if (auto id = http::project_for_read(*e->memory_store, *project))
        options.project_id = *id;
      else
        return http::json_answer(200, Json{{"runs", runs}});
    }
    for (const auto& run : e->memory_store->get_audit_history(options)) runs.push_back(run.to_json());
    return http::json_answer(200, Json{{"runs", runs}});
  });

  routes.get("/api/v1/audit/runs/{run_id}", [e](const http::HttpRequest& req) {
    const std::string& run_id = req.param("run_id");
    check_run_id(*e, run_id);
    auto run = e->memory_store->get_audit_run(run_id);
    if (!run) throw http::NotFoundError("Audit run '" + run_id + "' not found");
    return http::json_answer(200, run->to_json());
  });

  routes.post("/api/v1/audit/runs/{run_id}/apply", http::BodyKind::Json, [e](const http::HttpRequest& req) {
    const std::string& run_id = req.param("run_id");
    std::optional<std::vector<std::string>> ids = http::text_list_field(req.json, "finding_ids");
    if (!ids) throw http::BadRequestError("'finding_ids' is required");
    check_run_id(*e, run_id);
    return audited(
        [&] {
          Json results = Json::array();
          for (auto& entry : audit_service(*e).apply_findings(run_id, *ids))
            results.push_back(std::move(entry));
          return http::json_answer(200, Json{{"run_id", run_id}, {"results", results}});
        },
        true);
  });

  routes.post("/api/v1/memories/merge", http::BodyKind::Json, [e](const http::HttpRequest& req) {
    std::optional<std::vector<std::string>> ids = http::text_list_field(req.json, "memory_ids");
    if (!ids) throw http::BadRequestError("'memory_ids' is required");
    if (ids->size() > MAX_MERGE_IDS)
      throw http::BadRequestError("'memory_ids' must hold at most " + std::to_string(MAX_MERGE_IDS) + " ids");
    return audited([&] {
      MergeOutcome merged = audit_service(*e).merge_memories(*ids);
      Json answer{{"memory_id", merged.memory_id}, {"archived_ids", merged.archived_ids}};
      // The merged memory waits for its vector (the model service away): recall finds it by keyword till
      // then.
      if (merged.vector_pending) answer["vector_pending"] = true;
      return http::json_answer(200, answer);
    });
  });
}

}  // namespace mnemix::engine

// Workspace sources: the watchers, imports of agent files, and canonical project names.
#include <filesystem>
#include <system_error>

#include "common/crypto.hpp"
#include "common/isotime.hpp"
#include "contracts/bus.hpp"
#include "contracts/memory_store.hpp"
#include "engine/engine.hpp"
#include "engine/http/args.hpp"
#include "engine/routes/routes.hpp"
#include "engine/workspaces.hpp"
#include "redact/redact.hpp"
#include "services/projnamer/projnamer.hpp"

namespace mnemix::engine {
namespace {

using namespace http;
namespace fs = std::filesystem;

// One request imports at most this many drafts; a larger file is refused before anything is written.
constexpr size_t MAX_IMPORT_DRAFTS = 1000;

// Lists the watchers that started, each with its path, its project and whether its service runs at
// the moment of the request.
HttpResponse list_workspaces(Engine& engine) {
  Json watchers = Json::array();
  for (const auto& w : engine.workspaces->watchers())
    watchers.push_back(
        {{"path", w.path}, {"project_id", w.project_id}, {"project", w.project}, {"running", w.running}});
  return json_answer(200, Json{{"watchers", watchers}});
}

// Builds the memory_write event that the engine's write takes for one imported draft; the hash and
// token estimate come from the draft's content as the file gave it.
MnemixEventModel write_event(const MemoryDraft& draft, const std::string& project_id) {
  MnemixEventModel event;
  // Each event gets a fresh id, so importing the same file twice builds different events; repeats
  // are found by the write, as the duplicate count below shows.
  event.id = uuid4();
  event.source = draft.source_agent;
  event.event_type = "memory_write";
  event.content = draft.content;
  event.content_hash = sha256_hex(event.content);
  event.token_count = estimate_tokens(event.content);
  event.timestamp = now_iso(IsoSuffix::PlusZero);
  event.metadata = Json{{"memory_type", draft.memory_type},
                        {"importance", draft.importance},
                        {"tags", draft.tags},
                        {"project", project_id}};
  return event;
}

HttpResponse post_import(Engine& engine, const HttpRequest& req) {
  const Json& body = req.json;
  const std::string path = require_text(body, "path");
  // An empty path is refused first, so front() is never read on an empty string.
  if (path.empty() || path.front() != '/') throw BadRequestError("'path' must be an absolute file path");
  const std::optional<std::string> project = optional_text(body, "project");
  const bool dry_run = bool_field(body, "dry_run").value_or(false);

  const Importer* importer = nullptr;
  // The first importer whose detect accepts the path wins, so the list order decides between two
  // that accept the same name.
  for (const auto& candidate : engine.workspaces->importers())
    if (candidate->detect(path)) {
      importer = candidate.get();
      break;
    }
  if (!importer) throw BadRequestError("no importer reads files named " + fs::path(path).filename().string());
  std::error_code ec;
  // A path with an embedded NUL is answered as missing before it reaches the filesystem; an error
  // from exists also yields false, so an unreachable location reads as not found.
  if (path.find('\0') != std::string::npos || !fs::exists(path, ec))
    throw NotFoundError("no file at " + path);

  // The whole file first: a failed parse writes nothing.
  std::vector<MemoryDraft> drafts;
  try {
    auto reader = importer->parse(path);
    while (auto draft = reader->next()) {
      // The check comes before the push: 1000 drafts pass, and the 1001st fails the request with
      // nothing written.
      if (drafts.size() == MAX_IMPORT_DRAFTS)
        throw BadRequestError(path + " holds more than " + std::to_string(MAX_IMPORT_DRAFTS) + " memories");
      drafts.push_back(std::move(*draft));
    }
  } catch (const ImportError& e) {
    // A parse failure becomes a bad-request answer carrying the importer's message; other
    // exceptions pass through unchanged.
    throw BadRequestError(e.what());
  }

  if (dry_run) {
    Json listed = Json::array();
    // Each draft is copied, so the redacted forms exist only in the answer.
    for (MemoryDraft d : drafts) {
      // As the write would store them.
      d.content = redact_sensitive_content(d.content).text;
      d.source_agent = redact_sensitive_content(d.source_agent).text;
      for (std::string& tag : d.tags) tag = redact_sensitive_content(tag).text;
      listed.push_back(d.to_json());
    }
    return json_answer(200, Json{{"importer", importer->source_format()}, {"drafts", listed}});
  }

  // A given project goes through project_for_write; otherwise the project is the one the file's
  // path resolves to, the same way a watched folder's is found.
  std::string project_id = project ? project_for_write(*engine.memory_store, project)
                                   : engine.workspaces->project_of_path(path).first;
  int64_t written = 0, duplicates = 0, secrets = 0;
  Json ids = Json::array();
  for (const MemoryDraft& draft : drafts) {
    IngestResult result = engine.write_memory(write_event(draft, project_id));
    (result.duplicate ? duplicates : written) += 1;
    if (result.secrets_stripped) ++secrets;
    ids.push_back(result.memory_id);
  }
  return json_answer(200, Json{{"importer", importer->source_format()},
                               {"project_id", project_id},
                               {"drafts", drafts.size()},
                               {"written", written},
                               {"duplicates", duplicates},
                               {"secrets_stripped", secrets},
                               {"memory_ids", ids}});
}

HttpResponse canonical_project(const HttpRequest& req) {
  std::optional<std::string> raw = req.query_value("raw");
  CanonicalProjectName name =
      canonical_project_name(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  return json_answer(200, Json{{"name", redacted_project_name(name.name)}, {"kind", name.kind}});
}

}  // namespace

void workspace_routes(RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  routes.get("/api/v1/workspaces", [e](const HttpRequest&) { return list_workspaces(*e); });
  routes.post("/api/v1/imports", BodyKind::Json, [e](const HttpRequest& r) { return post_import(*e, r); });
  // Canonical naming needs no engine state, so this route captures nothing.
  routes.get("/api/v1/projects/canonical", [](const HttpRequest& r) { return canonical_project(r); });
}

}  // namespace mnemix::engine

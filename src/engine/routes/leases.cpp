// Session leases: agents announce that a session is live on a project, renew it, end it, and see who is
// active there or has left recently.
#include <limits>

#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/http/args.hpp"
#include "engine/routes/routes.hpp"
#include "services/leasebook/leasebook.hpp"

namespace mnemix::engine {
namespace {

using namespace http;

// Limits are counted in code points by code_point_count, not in bytes, so a 4096-character project
// path may take more than 4096 bytes.
constexpr size_t MAX_PROJECT = 4096;
constexpr size_t MAX_SESSION_ID = 256;
constexpr size_t MAX_AGENT_TYPE = 64;

// A project path the caller means: absolute or starting with "~" (an empty or relative path would name the
// engine's own working folder).
std::string project_text(const std::optional<std::string>& value) {
  // An absent field and an empty string are both refused here, which also makes the front() checks
  // below safe.
  if (!value || value->empty()) throw BadRequestError("'project' is required");
  if (code_point_count(*value) > MAX_PROJECT)
    throw BadRequestError("'project' is longer than 4096 characters");
  if (value->front() != '/' && value->front() != '~')
    throw BadRequestError("'project' must be an absolute path or start with \"~\"");
  // A NUL is refused even inside an otherwise valid path, so a path like "/a\0b" is rejected.
  if (value->find('\0') != std::string::npos) throw BadRequestError("'project' must not contain NUL");
  return *value;
}

std::string session_id_arg(const Json& body) {
  std::string id = require_text(body, "session_id");
  size_t n = code_point_count(id);
  // The length is in code points: 256 multi-byte characters pass, and 257 ASCII characters are
  // refused.
  if (n == 0 || n > MAX_SESSION_ID) throw BadRequestError("'session_id' must be 1 to 256 characters");
  if (id.find('\0') != std::string::npos) throw BadRequestError("'session_id' must not contain NUL");
  return id;
}

// The lease is rendered against the store's clock, not the system clock.
Json lease_json(const SessionLease& lease, const SessionLeaseStore& store) {
  return lease.to_json(store.now());
}

Json leases_json(const std::vector<SessionLease>& leases, const SessionLeaseStore& store) {
  Json out = Json::array();
  // All leases share one reading of the clock, so every entry in the list is rendered against the
  // same instant.
  const TimePoint now = store.now();
  for (const auto& l : leases) out.push_back(l.to_json(now));
  return out;
}

// Runs a store call; its argument errors (a time beyond the year 9999, a "~user" that is not known) are the
// caller's.
template <typename F>
auto store_call(F&& call) {
  // Only out_of_range and invalid_argument become 400 answers; any other exception from the store
  // propagates unchanged.
  try {
    return call();
  } catch (const std::out_of_range& e) {
    throw BadRequestError(e.what());
  } catch (const std::invalid_argument& e) {
    throw BadRequestError(e.what());
  }
}

HttpResponse take_lease(Engine* e, const HttpRequest& req) {
  // The project is checked before session_id, so a request that is wrong in both fields reports
  // the project first.
  SessionLeaseStore::UpsertArgs args{.project = project_text(optional_text(req.json, "project")),
                                     .session_id = session_id_arg(req.json)};
  // An absent agent_type leaves the field unset in the upsert arguments.
  if (auto type = optional_text(req.json, "agent_type")) {
    if (code_point_count(*type) > MAX_AGENT_TYPE)
      throw BadRequestError("'agent_type' is longer than 64 characters");
    if (type->find('\0') != std::string::npos) throw BadRequestError("'agent_type' must not contain NUL");
    args.agent_type = *type;
  }
  // An absent or null ttl_seconds keeps the default in UpsertArgs. The full int64 range only
  // checks that the value is an integer; a value the store cannot turn into a time comes back as a
  // 400 through store_call.
  if (auto it = req.json.find("ttl_seconds"); it != req.json.end() && !it->is_null())
    args.ttl_seconds = int_field(req.json, "ttl_seconds", 0, std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max());
  auto lease = store_call([&] { return e->leases->upsert(args); });
  return json_answer(200, lease_json(lease, *e->leases));
}

}  // namespace

void lease_routes(RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  // Taking and renewing a lease are the same upsert, so both paths share one handler.
  routes.post("/api/v1/leases", BodyKind::Json, [e](const HttpRequest& req) { return take_lease(e, req); });
  routes.post("/api/v1/leases/heartbeat", BodyKind::Json,
              [e](const HttpRequest& req) { return take_lease(e, req); });

  routes.post("/api/v1/leases/end", BodyKind::Json, [e](const HttpRequest& req) {
    std::string project = project_text(optional_text(req.json, "project"));
    std::string session = session_id_arg(req.json);
    auto lease = store_call([&] { return e->leases->end(project, session); });
    // An empty result from end() means the store had no lease for that session on that project.
    if (!lease) throw NotFoundError("no lease of session '" + session + "' on that project");
    return json_answer(200, lease_json(*lease, *e->leases));
  });

  routes.get("/api/v1/leases", [e](const HttpRequest& req) {
    std::string project = project_text(req.query_value("project"));
    // ended_within_seconds defaults to 0 when the query leaves it out.
    int64_t within = query_int(req, "ended_within_seconds", 0, std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<int64_t>::max());
    return store_call([&] {
      // Normalizing inside store_call turns its errors into 400s as well. The answer echoes this
      // normalized key, not the text the caller sent.
      std::string key = leasebook::_normalize_project(project);
      auto active = e->leases->active_for_project(project);
      auto ended = e->leases->recently_ended_for_project(project, within);
      return json_answer(200, {{"project", key},
                               {"active", leases_json(active, *e->leases)},
                               {"recently_ended", leases_json(ended, *e->leases)}});
    });
  });
}

}  // namespace mnemix::engine

// Peers of the suite: the registry in connections.db, entries pinned or registered by hand, discovery runs
// and pruning of old probe entries. No route takes a URL, host or port to probe: discovery only ever asks the
// well-known peers.
#include <limits>

#include "common/http_deadline.hpp"
#include "common/isotime.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/http/args.hpp"
#include "engine/routes/routes.hpp"
#include "services/linkroll/discovery.hpp"
#include "services/linkroll/linkroll.hpp"

namespace mnemix::engine {
namespace {

using namespace http;

constexpr size_t MAX_BASE_URL = 2048;
// This cap is in bytes of the re-serialized manifest, not code points.
constexpr size_t MAX_MANIFEST_BYTES = 1024 * 1024;

Json entries_json(const std::vector<LinkrollEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

std::string connection_id_arg(const HttpRequest& req) {
  const std::string& id = req.param("connection_id");
  if (!linkroll::valid_connection_id(id))
    throw BadRequestError("the connection id must be 1 to 256 characters without control characters");
  return id;
}

// An absolute http or https URL with a host, without user info or white space.
std::string base_url_arg(const Json& body) {
  // Length is checked before the scan, which bounds the per-code-point loop at 2048 steps.
  std::string url = require_text(body, "base_url");
  if (code_point_count(url) > MAX_BASE_URL)
    throw BadRequestError("'base_url' is longer than 2048 characters");
  bool clean = true;
  // The loop stops at the first refused code point. It refuses Unicode white space, C0 control
  // characters (below 0x20) and DEL (0x7f).
  for (size_t pos = 0; pos < url.size() && clean;) {
    auto cp = decode_code_point(url, pos);
    clean = !is_unicode_whitespace(cp.value) && cp.value >= 0x20 && cp.value != 0x7f;
    pos += cp.length;
  }
  // Even a URL made only of permitted characters must still parse as an http or https URL.
  if (!clean || !mnemix::http::parse_http_url(url))
    throw BadRequestError(
        "'base_url' must be an absolute http or https URL with a host, without user info or white space");
  return url;
}

std::string source_arg(const Json& body) {
  // An absent source is taken as "manual"; only the two hand-made kinds are accepted on this
  // route.
  auto source = optional_text(body, "source").value_or("manual");
  if (source != "manual" && source != "pinned")
    throw BadRequestError("'source' must be \"manual\" or \"pinned\"");
  return source;
}

std::optional<Json> manifest_arg(const Json& body) {
  auto it = body.find("manifest");
  // An absent or null manifest both leave the entry without one.
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) throw BadRequestError("'manifest' must be a JSON object");
  // The size is measured on the JSON as dumped again, so it can differ from the bytes the request
  // carried.
  if (dump_json(*it).size() > MAX_MANIFEST_BYTES) throw BadRequestError("'manifest' is larger than 1 MiB");
  return *it;
}

}  // namespace

void peer_routes(RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  routes.get("/api/v1/peers", [e](const HttpRequest&) {
    return json_answer(200, {{"peers", entries_json(e->peer_registry->list())}});
  });

  routes.get("/api/v1/peers/{connection_id}", [e](const HttpRequest& req) {
    const std::string& id = req.param("connection_id");
    auto entry = e->peer_registry->get(id);
    if (!entry) throw NotFoundError("no peer with connection id '" + id + "'");
    return json_answer(200, entry->to_json());
  });

  routes.add({.method = "PUT",
              .pattern = "/api/v1/peers/{connection_id}",
              .body = BodyKind::Json,
              .handler =
                  [e](const HttpRequest& req) {
                    // An entry written here has no last_seen_at; updated_at is stamped with the
                    // current time.
                    LinkrollEntry entry{.connection_id = connection_id_arg(req),
                                        .base_url = base_url_arg(req.json),
                                        .source = source_arg(req.json),
                                        .last_seen_at = std::nullopt,
                                        .updated_at = now_iso(IsoSuffix::PlusZero),
                                        .manifest = manifest_arg(req.json)};
                    e->peer_registry->upsert(entry);
                    // Reading the entry back makes the answer show what the registry holds after
                    // the upsert; the entry as built is the fallback when get finds nothing.
                    auto stored = e->peer_registry->get(entry.connection_id);
                    return json_answer(200, stored ? stored->to_json() : entry.to_json());
                  },
              .body_limit = 2 * MAX_MANIFEST_BYTES});

  routes.post("/api/v1/peers/discover", BodyKind::None, [e](const HttpRequest&) {
    return json_answer(200, {{"found", entries_json(e->peer_discovery->run())}});
  });

  routes.post("/api/v1/peers/prune", BodyKind::Json, [e](const HttpRequest& req) {
    // number_field treats the field as optional, so its absence is refused separately below.
    auto max_age = number_field(req.json, "max_age_seconds", 0, std::numeric_limits<double>::max());
    if (!max_age) throw BadRequestError("'max_age_seconds' is required");
    e->peer_registry->prune_stale_probes(*max_age);
    // The answer is the full list as it stands after pruning.
    return json_answer(200, {{"peers", entries_json(e->peer_registry->list())}});
  });
}

}  // namespace mnemix::engine

// Events: a conversation or a memory write handed to the bus.
#include "common/crypto.hpp"
#include "common/isotime.hpp"
#include "contracts/bus.hpp"
#include "engine/engine.hpp"
#include "engine/http/args.hpp"
#include "engine/routes/routes.hpp"
#include "services/litestore/litestore.hpp"

namespace mnemix::engine {
namespace {

using namespace http;

HttpResponse post_event(Engine& engine, const HttpRequest& req) {
  const Json& body = req.json;
  MnemixEventModel event;
  event.id = uuid4();
  event.source = require_text(body, "source");
  event.event_type = optional_text(body, "event_type").value_or("ingest");
  event.content = require_text(body, "content");
  event.content_hash = sha256_hex(event.content);
  event.token_count = estimate_tokens(event.content);
  event.timestamp = now_iso(IsoSuffix::PlusZero);
  if (auto it = body.find("metadata"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) throw BadRequestError("'metadata' must be an object");
    event.metadata = *it;
  }
  if (auto project = optional_text(event.metadata, "project"))
    event.metadata["project"] = project_for_write(*engine.memory_store, project);
  std::string subject = optional_text(body, "subject").value_or(SUBJECT_INGEST_FILEWATCHER);
  if (subject != SUBJECT_INGEST_FILEWATCHER && subject != SUBJECT_MEMORY_WRITE)
    throw BadRequestError("'subject' must be mnemix.ingest.filewatcher or mnemix.memory.write");
  engine.publish(subject, event);
  return json_answer(202, Json{{"event_id", event.id}});
}

}  // namespace

void event_routes(RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  routes.post("/api/v1/events", BodyKind::Json, [e](const HttpRequest& r) { return post_event(*e, r); });
}

}  // namespace mnemix::engine

// Events: a conversation or a memory write handed to the bus.
#include "common/crypto.hpp"
#include "common/disk_full.hpp"
#include "common/isotime.hpp"
#include "contracts/bus.hpp"
#include "contracts/memory_store.hpp"
#include "engine/engine.hpp"
#include "engine/http/args.hpp"
#include "engine/routes/routes.hpp"
#include "host/ingest_records.hpp"
#include "redact/redact.hpp"
#include "services/embedder/loomwright_client.hpp"

namespace mnemix::engine {
namespace {

using namespace http;

// Whether a NUL character stands in any text of `value`, however deep.
bool holds_nul(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (value.is_structured())
    for (const Json& item : value)
      if (holds_nul(item)) return true;
  return false;
}

// The container mode's store takes no NUL in a text, so its consumer could only drop such an event after
// the 202; it is refused here instead. The texts checked are those a memory write stores.
void refuse_unstorable_texts(const Json& body) {
  for (const char* key : {"source", "content", "metadata"})
    if (auto it = body.find(key); it != body.end() && holds_nul(*it))
      throw BadRequestError(std::string("'") + key + "' must not contain a NUL character");
}

HttpResponse post_event(Engine& engine, const HttpRequest& req) {
  const Json& body = req.json;
  if (engine.container_mode()) refuse_unstorable_texts(body);
  MnemixEventModel event;
  event.id = uuid4();
  // Conversations go to the model service for extraction, with their source and session beside them: no
  // secret leaves the engine that way.
  event.source = redact_sensitive_content(require_text(body, "source")).text;
  event.event_type = optional_text(body, "event_type").value_or("ingest");
  event.content = redact_sensitive_content(require_text(body, "content")).text;
  event.content_hash = sha256_hex(event.content);
  event.token_count = estimate_tokens(event.content);
  event.timestamp = now_iso(IsoSuffix::PlusZero);
  if (auto it = body.find("metadata"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) throw BadRequestError("'metadata' must be an object");
    event.metadata = *it;
    // The session enters the prompt in its text form whatever its kind, and the container mode's bus keeps
    // every event: texts nested anywhere in the metadata lose their secrets before it goes out, and a value
    // under a secret's name ({"api_key": ...}) goes whole, as it would in a configuration file.
    redact_json_texts(event.metadata);
  }
  std::string subject = optional_text(body, "subject").value_or(SUBJECT_INGEST_FILEWATCHER);
  if (subject != SUBJECT_INGEST_FILEWATCHER && subject != SUBJECT_MEMORY_WRITE)
    throw BadRequestError("'subject' must be mnemix.ingest.filewatcher or mnemix.memory.write");
  // The memory write would drop a write whose metadata it cannot take after the 202: it is refused now.
  if (subject == SUBJECT_MEMORY_WRITE) MemoryWriteMetadata::from_json(event.metadata);
  if (auto project = optional_text(event.metadata, "project"))
    event.metadata["project"] = project_for_write(*engine.memory_store, project);
  // An event taken now would be dropped when its memory cannot be written (the container mode's bus keeps
  // it).
  if (!engine.container_mode() && writes_failing()) throw HttpError(507, DISK_FULL_ANSWER);
  if (!engine.container_mode() && writes_read_only()) throw HttpError(503, READ_ONLY_ANSWER);
  // Both roads need the model service; its client knows without a request whether it is there.
  engine.model_client->require_base_url();
  // The in-process bus delivers at most once and keeps nothing across a restart: an accepted event is
  // processed while the engine runs. The route refuses what it could not process now, by count and by bytes,
  // instead of dropping it later or holding without bound what extraction makes of it. (The container mode's
  // bus stores its events, so nothing waits in the process there.)
  if (engine.event_queue_full(event)) throw UnavailableError("event queue is full");
  engine.publish(subject, event);
  return json_answer(202, Json{{"event_id", event.id}});
}

}  // namespace

void event_routes(RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  routes.post("/api/v1/events", BodyKind::Json, [e](const HttpRequest& r) { return post_event(*e, r); });
}

}  // namespace mnemix::engine

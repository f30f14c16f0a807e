/*
 * Turns one conversation event into memory-write events. The extractor proposes candidates, and
 * process_event publishes one event per candidate, each with a fresh id, a sha256_hex of the
 * candidate's text, an estimated token count and the source event's timestamp, source and id.
 */
#include "consumers/extract/extract_consumer.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "contracts/bus.hpp"

namespace mnemix {

int64_t estimate_token_count(std::string_view content) {
  // Three words give ceil(3.9) = 4; empty or all-white-space text gives 0, which is raised to 1.
  auto estimate = static_cast<int64_t>(std::ceil(static_cast<double>(count_words(content)) * 1.3));
  return estimate < 1 ? 1 : estimate;
}

ExtractConsumer::ExtractConsumer(ExtractConsumerOptions options)
    : extractor(std::move(options.extractor)),
      publish(std::move(options.publish)),
      generate_id(options.generate_id ? std::move(options.generate_id)
                                      : GenerateIdFn([] { return uuid4(); })) {
  if (!extractor) throw std::invalid_argument("ExtractConsumer: extractor is required");
  if (!publish) throw std::invalid_argument("ExtractConsumer: publish is required");
}

int64_t ExtractConsumer::process_event(const MnemixEventModel& event) {
  const auto candidates = extractor->extract_memories(event);
  const Json& incoming = event.metadata;
  // project and source_session are read only from an object metadata and are copied with whatever
  // JSON type they have; otherwise project falls back to DEFAULT_PROJECT_NAME and source_session
  // to null.
  const bool has_metadata = incoming.is_object();
  for (const auto& candidate : candidates) {
    MnemixEventModel write;
    write.id = generate_id();
    write.source = event.source;
    write.event_type = "memory_write";
    write.content = candidate.content;
    write.content_hash = sha256_hex(candidate.content);
    write.token_count = estimate_token_count(candidate.content);
    write.timestamp = event.timestamp;
    write.metadata = Json::object();
    write.metadata["memory_type"] = candidate.memory_type;
    write.metadata["importance"] = candidate.importance;
    write.metadata["tags"] = candidate.tags;
    write.metadata["project"] =
        has_metadata && incoming.contains("project") ? incoming["project"] : Json(DEFAULT_PROJECT_NAME);
    write.metadata["source_session"] =
        has_metadata && incoming.contains("source_session") ? incoming["source_session"] : Json(nullptr);
    write.metadata["source_event_id"] = event.id;
    publish(SUBJECT_MEMORY_WRITE, write);
  }
  // The count is of candidates, and it is reached only when every publish has returned.
  return static_cast<int64_t>(candidates.size());
}

}  // namespace mnemix

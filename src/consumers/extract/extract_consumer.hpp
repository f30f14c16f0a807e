#pragma once
// The extraction consumer: one conversation event in, one "mnemix.memory.write" event out per memory that the
// language model finds in it.
#include <cstdint>
#include <memory>
#include <string_view>

#include "contracts/types.hpp"
#include "host/records.hpp"
#include "services/extractor/conversation_extractor.hpp"

namespace mnemix {

// The words of `content` (runs without Unicode white space) times 1.3, rounded up, at least 1.
int64_t estimate_token_count(std::string_view content);

struct ExtractConsumerOptions {
  std::shared_ptr<ConversationExtractor> extractor;  // required
  PublishFn publish;                                 // required
  GenerateIdFn generate_id;                          // null: random version-4 UUIDs
};

// Keeps no state between events; safe to call from several threads at once.
class ExtractConsumer {
 public:
  // Throws std::invalid_argument without an extractor or a publish function.
  explicit ExtractConsumer(ExtractConsumerOptions options);

  // Publishes one memory-write event per candidate, in the model's order, each linked to `event` by
  // "source_event_id"; returns how many. Errors of the extractor and of publishing pass through; events
  // published before a failure stay published.
  int64_t process_event(const MnemixEventModel& event);

  const std::shared_ptr<ConversationExtractor> extractor;
  const PublishFn publish;
  const GenerateIdFn generate_id;
};

}  // namespace mnemix

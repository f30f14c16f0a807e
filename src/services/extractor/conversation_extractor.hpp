#pragma once
// Asks the language model which durable engineering memories one conversation event holds.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/model_client.hpp"
#include "host/ingest_records.hpp"
#include "host/records.hpp"
#include "host/settings.hpp"

namespace mnemix {

// The extractor calls only generate(task, prompt, system_prompt, output_format) on its client.
using OllamaGenerateClient = ModelClient;

// The system prompt of every extraction request.
extern const std::string EXTRACTION_SYSTEM_PROMPT;

struct ConversationExtractorOptions {
  std::shared_ptr<OllamaGenerateClient> ollama_client;  // required
  SettingsPtr settings;                                 // null: default settings
};

// Stateless and thread-safe.
class ConversationExtractor {
 public:
  // Throws std::invalid_argument without a client.
  explicit ConversationExtractor(ConversationExtractorOptions options);

  // The candidates of the model's answer in its order, those with blank content left out (the others
  // unchanged). Blank conversation content asks nothing and gives none; an answer that is not JSON gives
  // none. Model-client errors pass through; JSON that is not a valid ExtractionResponse throws RecordError.
  std::vector<ExtractedMemoryCandidate> extract_memories(const MnemixEventModel& event) const;

  // The user prompt: project, source session, source agent and the trimmed conversation.
  std::string build_prompt(const MnemixEventModel& event) const;

  const std::shared_ptr<OllamaGenerateClient> ollama_client;
  const SettingsPtr settings;
};

}  // namespace mnemix

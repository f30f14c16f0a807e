#pragma once
// The records of the ingestion pipeline: the metadata of a memory-write event, and the memories that the
// language model finds in a conversation. Building one from JSON ignores keys that are not its fields and
// throws RecordError for a missing required field or a value of the wrong kind.
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "host/records.hpp"

namespace mnemix {

// The metadata of a "mnemix.memory.write" event. A key present with the value null takes no default:
// importance, project and tags refuse it; source_session and supersedes accept it.
struct MemoryWriteMetadata {
  std::string memory_type;  // required; its name is not checked here
  double importance = DEFAULT_IMPORTANCE;
  std::string project = DEFAULT_PROJECT_NAME;
  std::optional<std::string> source_session;
  std::vector<std::string> tags;
  std::optional<std::string> supersedes;

  Json to_json() const;
  static MemoryWriteMetadata from_json(const Json& j);
};

// One memory that the model found. `memory_type` must be one of the seven memory types, `importance` a number
// from 0 to 1 (0.5 when absent or null), `tags` a list of text (empty when absent or null).
struct ExtractedMemoryCandidate {
  std::string content;
  std::string memory_type;
  double importance = DEFAULT_IMPORTANCE;
  std::vector<std::string> tags;

  Json to_json() const;
  static ExtractedMemoryCandidate from_json(const Json& j);
};

// The model's answer: an object whose "memories" list holds the candidates in the model's order.
struct ExtractionResponse {
  std::vector<ExtractedMemoryCandidate> memories;

  Json to_json() const;
  static ExtractionResponse from_json(const Json& j);
};

}  // namespace mnemix

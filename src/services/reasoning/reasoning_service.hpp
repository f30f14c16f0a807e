#pragma once
// ReasoningService: asks the language model about the most important recent memories of a project (or of
// every project) for one insight, stored as a fact memory with its vector; for the recurring patterns of the
// execution memories, stored as one pattern memory; and for the pairs of memories that contradict each
// other, which are only returned. When the model is missing, slow or fails, each operation gives its empty
// result. The service keeps no state and writes no log, so one object serves every thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "contracts/memory_store.hpp"
#include "contracts/memory_write.hpp"
#include "contracts/model_client.hpp"
#include "contracts/types.hpp"
#include "contracts/vector_store.hpp"

namespace mnemix {

// A model answer whose shape the operation cannot use; the message says what was wrong with it.
class ReasoningAnswerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* REASONING_SOURCE_AGENT = "mnemix-reasoning";
inline constexpr const char* EXECUTION_TAG = "loomwright-execution";

extern const std::string SYNTHESIS_SYSTEM;
extern const std::string PATTERNS_SYSTEM;
extern const std::string CONTRADICTION_SYSTEM;

inline constexpr const char* NO_PATTERN_MEMORIES = "No memories available for pattern extraction.";
inline constexpr const char* PATTERNS_UNAVAILABLE = "Pattern extraction unavailable right now.";
// A pattern answer without a "summary" (prose, say) is its own summary up to this many code points.
inline constexpr size_t MAX_TEXT_SUMMARY_CODE_POINTS = 8192;

struct SynthesisResult {
  std::optional<std::string> insight;  // none when nothing was synthesised
  int64_t source_count = 0;            // memories given to the model
  std::optional<std::string> memory_id;
  // The memory was stored without its vector, which the repair of missing vectors writes later.
  bool vector_pending = false;
  // {"insight", "source_count", "memory_id"}, and "vector_pending": true when it is
  Json to_json() const;
  bool operator==(const SynthesisResult&) const = default;
};

struct PatternResult {
  std::vector<std::string> patterns;
  std::string summary;
  std::optional<std::string> memory_id;
  bool vector_pending = false;  // as in SynthesisResult
  // {"patterns", "summary", "memory_id"}, and "vector_pending": true when it is
  Json to_json() const;
  bool operator==(const PatternResult&) const = default;
};

struct ContradictionItem {
  Json memory_ids = Json::array();  // two entries, exactly as the model gave them
  std::string conflict;
  double confidence = 0.5;
  // {"memory_ids", "conflict", "confidence"}
  Json to_json() const;
  bool operator==(const ContradictionItem&) const = default;
};

struct ContradictionResult {
  std::vector<ContradictionItem> contradictions;
  int64_t memories_analyzed = 0;
  // {"contradictions": [item objects], "memories_analyzed"}
  Json to_json() const;
  bool operator==(const ContradictionResult&) const = default;
};

struct ReasoningOptions {
  // The limit on each model request, in seconds; anything not above 0.1 (NaN included) becomes 0.1.
  double llm_timeout_seconds = 8.0;
  // Called with a memory stored without its vector (the model service away); null: nothing.
  std::function<void(const StoredMemoryRecord&)> note_missing_vector = nullptr;
};

// Arguments of the three operations. A none or empty project means every project; a negative limit is
// refused with std::invalid_argument.
struct SynthesizeOptions {
  std::optional<std::string> project_id = std::nullopt;
  int64_t limit = 40;
};
struct PatternOptions {
  std::optional<std::string> project_id = std::nullopt;
  int64_t limit = 60;
};
struct ContradictionOptions {
  std::optional<std::string> project_id = std::nullopt;
  int64_t limit = 80;
};

class ReasoningService {
 public:
  // Throws std::invalid_argument for a null collaborator. `generate_id` is held but not called: new memory
  // ids are random version-4 UUIDs.
  ReasoningService(std::shared_ptr<ReasoningMemoryStore> memory_store,
                   std::shared_ptr<VectorStore> vector_store, std::shared_ptr<ModelClient> model_client,
                   std::string task, EmbedFn embed_query, GenerateIdFn generate_id,
                   ReasoningOptions options = {});

  // One insight from the recent memories, stored as a "fact" memory with its vector through the write road
  // (a failed embedding or vector write stores it without one, which the answer says). Store errors pass
  // through.
  SynthesisResult synthesize(const SynthesizeOptions& options = {}) const;
  // The patterns of the recent execution memories (else of any recent memories), stored as one "pattern"
  // memory as a synthesis is. Store errors pass through; an answer of the wrong shape throws
  // ReasoningAnswerError before anything is stored.
  PatternResult extract_patterns(const PatternOptions& options = {}) const;
  // The contradicting pairs the model names; nothing is written. An item of the wrong shape throws
  // ReasoningAnswerError.
  ContradictionResult detect_contradictions(const ContradictionOptions& options = {}) const;

  // The user prompts, from memories in their order.
  static std::string synthesis_prompt(const std::vector<StoredMemoryRecord>& memories);
  static std::string patterns_prompt(const std::vector<StoredMemoryRecord>& memories);
  static std::string contradiction_prompt(const std::vector<StoredMemoryRecord>& memories);

  // How the answers are read; ReasoningAnswerError for a shape the operations refuse, and for a pattern
  // answer that the JSON reader refuses (nested too deep, a number beyond a double).
  struct PatternAnswer {
    std::vector<std::string> patterns;
    std::string summary;
  };
  static PatternAnswer read_pattern_answer(const std::string& answer);
  static std::vector<ContradictionItem> read_contradiction_answer(const std::string& answer);
  // A confidence value as a double: numbers as they are, true and false as 1 and 0, a decimal text with
  // white space around it. ReasoningAnswerError for anything else, and for texts that spell no finite number.
  static double read_confidence(const Json& value);

  double llm_timeout_seconds() const { return llm_timeout_seconds_; }
  const std::string& task() const { return task_; }

 private:
  std::vector<StoredMemoryRecord> fetch(const std::optional<std::string>& project_id, int64_t limit) const;
  std::string generate(const std::string& prompt, const std::string& system_prompt,
                       const std::optional<std::string>& output_format) const;
  // Stores a new memory through the write road unless one holds its text already; the record is cleaned in
  // place (the caller answers what is stored).
  MemoryWriteOutcome store(StoredMemoryRecord& record) const;

  const std::shared_ptr<ReasoningMemoryStore> memory_store_;
  const std::shared_ptr<VectorStore> vector_store_;
  const std::shared_ptr<ModelClient> model_client_;
  const std::string task_;
  const EmbedFn embed_;
  const GenerateIdFn generate_id_;
  const double llm_timeout_seconds_;
  const std::function<void(const StoredMemoryRecord&)> note_missing_vector_;
};

}  // namespace mnemix

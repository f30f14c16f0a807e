/*
 * Each operation checks its limit, reads recent unarchived memories from the memory store, builds
 * a user prompt from them and asks the model client with a fixed system prompt and the clamped
 * timeout. A model failure gives the operation's empty result. Otherwise the answer is read into a
 * result. For synthesis and patterns it is also stored as a new memory through the write road,
 * which may clean the record in place before the result quotes it. Contradictions are only parsed
 * and returned, and the records' to_json methods give each result's JSON form.
 */
#include "services/reasoning/reasoning_service.hpp"

#include <exception>
#include <utility>

#include "common/crypto.hpp"
#include "common/isotime.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "redact/redact.hpp"

namespace mnemix {

const std::string SYNTHESIS_SYSTEM =
    "You are a memory synthesis agent. Given a list of related memories, produce a concise, "
    "high-level insight that captures the most important pattern or lesson. Output a single "
    "paragraph of plain text, no markdown.";

const std::string PATTERNS_SYSTEM =
    "You are a pattern-extraction agent. Given a list of execution memories, identify the most significant "
    "recurring patterns: what workflows succeed, what fails repeatedly, and what could be improved. Return a "
    "JSON object with keys 'patterns' (list of strings) and 'summary' (string).";

const std::string CONTRADICTION_SYSTEM =
    "You are a contradiction-detection agent. Given a list of memories, identify pairs that contain "
    "logically inconsistent claims. Return a JSON array of objects with keys 'memory_ids' (list of 2 ids), "
    "'conflict' (string describing the contradiction), 'confidence' (0.0-1.0).";

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// Lower bound used by the constructor: a timeout not above it becomes this value, and NaN does too
// because the comparison is false.
constexpr double MIN_LLM_TIMEOUT_SECONDS = 0.1;

// Constructor helper that refuses a null collaborator, naming the parameter in the message, and
// hands the pointer back so it can sit in the member initialiser list.
template <typename T>
std::shared_ptr<T> required(std::shared_ptr<T> value, const char* name) {
  if (!value) throw std::invalid_argument(std::string("ReasoningService: ") + name + " is required");
  return value;
}

// The same check for a callable, which tests false when empty.
template <typename F>
F required_fn(F value, const char* name) {
  if (!value) throw std::invalid_argument(std::string("ReasoningService: ") + name + " is required");
  return value;
}

// Zero is allowed; it makes each operation return its empty result without asking the store or the
// model.
void check_limit(int64_t limit) {
  if (limit < 0) throw std::invalid_argument("limit must not be negative, got " + std::to_string(limit));
}

// The parsed answer, or none when it is no JSON document. A leading byte-order mark is not JSON, although
// the reader would skip it; a number too large for a double is a syntax error like any other.
// The answer as JSON, or nullopt for a text that is not JSON. JSON that the reader refuses (nested too deep,
// a number beyond a double) is nullopt as well, unless `what` names the answer: then it is refused.
std::optional<Json> parse_answer(const std::string& answer, const char* what = nullptr) {
  // An answer that starts with a byte-order mark counts as not JSON, even though the reader would
  // accept it.
  if (std::string_view(answer).starts_with(UTF8_BOM)) return std::nullopt;
  try {
    return parse_json(answer);
  } catch (const Json::parse_error& e) {
    // A syntax error becomes a ReasoningAnswerError only when it is about nesting depth and the
    // caller named the answer; every other syntax error is the no-JSON case.
    if (what && json_nested_too_deep(e))
      throw ReasoningAnswerError(std::string(what) + " is nested deeper than " +
                                 std::to_string(MAX_JSON_DEPTH) + " levels");
    return std::nullopt;
  } catch (const Json::out_of_range& e) {
    // Every other out_of_range error passes through unchanged; the one handled here follows the
    // same named-or-nullopt rule as the nesting case.
    if (e.id != 406) throw;
    if (what) throw ReasoningAnswerError(std::string(what) + " holds a number beyond the range of a double");
    return std::nullopt;
  }
}

// "a list", "a text", ... for messages about answers.
std::string kind_of(const Json& value) {
  // Booleans are named by their value, so a message reads "is true, not a text"; every remaining
  // type falls to "a number".
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::string:
      return "a text";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    default:
      return "a number";
  }
}

// Lines are joined with no trailing newline; an empty list gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Tags are joined by bare commas, so {"a", "b"} gives "a,b" and no tags give an empty string.
std::string joined_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ',';
    out += tags[i];
  }
  return out;
}

// A missing text becomes JSON null, so the key is still present in the result objects.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// ---------------------------------------------------------------- records

Json SynthesisResult::to_json() const {
  // insight and memory_id always appear, null when absent, while vector_pending is added only when
  // true; a fully stored synthesis has three keys.
  Json j = Json::object();
  j["insight"] = optional_text(insight);
  j["source_count"] = source_count;
  j["memory_id"] = optional_text(memory_id);
  if (vector_pending) j["vector_pending"] = true;
  return j;
}

Json PatternResult::to_json() const {
  Json j = Json::object();
  j["patterns"] = patterns;
  j["summary"] = summary;
  j["memory_id"] = optional_text(memory_id);
  if (vector_pending) j["vector_pending"] = true;
  return j;
}

Json ContradictionItem::to_json() const {
  Json j = Json::object();
  j["memory_ids"] = memory_ids;
  j["conflict"] = conflict;
  j["confidence"] = confidence;
  return j;
}

Json ContradictionResult::to_json() const {
  Json items = Json::array();
  for (const auto& item : contradictions) items.push_back(item.to_json());
  Json j = Json::object();
  j["contradictions"] = std::move(items);
  j["memories_analyzed"] = memories_analyzed;
  return j;
}

// ---------------------------------------------------------------- service

ReasoningService::ReasoningService(std::shared_ptr<ReasoningMemoryStore> memory_store,
                                   std::shared_ptr<VectorStore> vector_store,
                                   std::shared_ptr<ModelClient> model_client, std::string task,
                                   EmbedFn embed_query, GenerateIdFn generate_id, ReasoningOptions options)
    : memory_store_(required(std::move(memory_store), "memory_store")),
      vector_store_(required(std::move(vector_store), "vector_store")),
      model_client_(required(std::move(model_client), "model_client")),
      task_(std::move(task)),
      embed_(required_fn(std::move(embed_query), "embed_query")),
      generate_id_(required_fn(std::move(generate_id), "generate_id")),
      llm_timeout_seconds_(options.llm_timeout_seconds > MIN_LLM_TIMEOUT_SECONDS ? options.llm_timeout_seconds
                                                                                 : MIN_LLM_TIMEOUT_SECONDS),
      note_missing_vector_(std::move(options.note_missing_vector)) {}

// A limit of zero returns at once so the store is never asked for zero rows; the project id goes
// into the filter unchanged, none included.
std::vector<StoredMemoryRecord> ReasoningService::fetch(const std::optional<std::string>& project_id,
                                                        int64_t limit) const {
  if (limit == 0) return {};
  MemoryFilterModel filter;
  filter.project_id = project_id;
  return memory_store_->list_recent_memories(
      ListRecentOptions{.limit = limit, .filter_model = filter, .include_archived = false});
}

// Every request carries the service's task name and the clamped timeout; output_format is "json"
// for patterns and contradictions and none for synthesis.
std::string ReasoningService::generate(const std::string& prompt, const std::string& system_prompt,
                                       const std::optional<std::string>& output_format) const {
  return model_client_->generate(task_, prompt,
                                 GenerateOptions{.system_prompt = system_prompt,
                                                 .output_format = output_format,
                                                 .timeout_seconds = llm_timeout_seconds_});
}

// A new write road is built on each call over the shared stores; VectorNeed::MAY_FOLLOW lets the
// memory be kept without its vector, which the callers report through vector_pending.
MemoryWriteOutcome ReasoningService::store(StoredMemoryRecord& record) const {
  MemoryWriteRoad road(*memory_store_, *vector_store_, {.note_missing_vector = note_missing_vector_});
  return road.write(record, embed_, VectorNeed::MAY_FOLLOW);
}

namespace {

// A new memory of reasoning. Without a project it belongs to the default project, the home of global
// memories.
StoredMemoryRecord new_memory(std::string content, const char* memory_type, double importance,
                              const std::optional<std::string>& project_id, std::vector<std::string> tags) {
  // created_at and updated_at come from two clock reads, so they can differ by the time between
  // them.
  StoredMemoryRecord r;
  r.id = uuid4();
  // The model's answer enters the store like any written text, through the write road: without the secrets
  // it may quote, under the hash of what remains.
  r.content = std::move(content);
  r.memory_type = memory_type;
  r.importance = importance;
  r.source_agent = REASONING_SOURCE_AGENT;
  // An empty project id is treated like none and maps to DEFAULT_PROJECT_ID.
  r.project_id = project_id && !project_id->empty() ? *project_id : std::string(DEFAULT_PROJECT_ID);
  r.tags = std::move(tags);
  r.created_at = now_iso(IsoSuffix::PlusZero);
  r.updated_at = now_iso(IsoSuffix::PlusZero);
  r.access_count = 0;
  r.is_archived = false;
  return r;
}

}  // namespace

// ---------------------------------------------------------------- prompts

std::string ReasoningService::synthesis_prompt(const std::vector<StoredMemoryRecord>& memories) {
  std::vector<std::string> lines;
  lines.reserve(memories.size());
  // Each memory becomes "- [type] content"; a content holding newlines spreads over several prompt
  // lines, unlike in the contradiction prompt.
  for (const auto& m : memories) lines.push_back("- [" + m.memory_type + "] " + m.content);
  return "Memories:\n" + join_lines(lines) + "\n\nSynthesize an insight:";
}

std::string ReasoningService::patterns_prompt(const std::vector<StoredMemoryRecord>& memories) {
  std::vector<std::string> lines;
  lines.reserve(memories.size());
  for (const auto& m : memories)
    lines.push_back("- [" + m.memory_type + "] " + joined_tags(m.tags) + " | " + m.content);
  return "Execution memories:\n" + join_lines(lines) + "\n\nExtract patterns (JSON):";
}

std::string ReasoningService::contradiction_prompt(const std::vector<StoredMemoryRecord>& memories) {
  std::vector<std::string> lines;
  lines.reserve(memories.size());
  // The compact writer escapes every control character and everything outside ASCII, so each memory is one
  // line; invalid UTF-8 goes out as U+FFFD.
  for (const auto& m : memories)
    lines.push_back("{\"id\":\"" + m.id + "\",\"content\":" + dump_json_compact(Json(m.content)) + "}");
  return "Memory list:\n" + join_lines(lines) + "\n\nFind contradictions (JSON array):";
}

// ---------------------------------------------------------------- synthesis

SynthesisResult ReasoningService::synthesize(const SynthesizeOptions& options) const {
  // The limit is checked before any store call, so a negative limit touches nothing.
  check_limit(options.limit);
  std::vector<StoredMemoryRecord> memories = fetch(options.project_id, options.limit);
  // Without memories the model is not asked and source_count is 0.
  if (memories.empty()) return SynthesisResult{std::nullopt, 0, std::nullopt};
  const auto source_count = static_cast<int64_t>(memories.size());
  // Returned for a model failure or a blank answer: no insight and no memory, but source_count
  // still tells how many memories were sent.
  const SynthesisResult unavailable{std::nullopt, source_count, std::nullopt};

  std::string answer;
  try {
    answer = generate(synthesis_prompt(memories), SYNTHESIS_SYSTEM, std::nullopt);
  } catch (const std::exception&) {
    return unavailable;
  }
  // An answer of only white space strips to empty and stores nothing.
  std::string content(strip_whitespace(answer));
  if (content.empty()) return unavailable;

  StoredMemoryRecord record =
      new_memory(content, "fact", 0.75, options.project_id, {"agent-stack", "auto-synthesis", "reasoning"});
  // The memory is kept even when its vector cannot be had; recall finds it by keyword until the repair of
  // missing vectors gives it one, and the answer says so.
  MemoryWriteOutcome written = store(record);
  // The caller reads what was stored, the memory its id names: the model's answer without its secrets.
  SynthesisResult result{record.content, source_count, written.memory_id};
  // vector_pending is set only when stored() is true; when the write stored nothing the flag stays
  // false.
  result.vector_pending = written.stored() && !written.vector_stored;
  return result;
}

// ---------------------------------------------------------------- patterns

ReasoningService::PatternAnswer ReasoningService::read_pattern_answer(const std::string& answer) {
  // An empty answer reads as an empty object and gives an empty summary with no patterns; a
  // non-JSON text also becomes an empty object, which sends the raw answer into the summary below.
  Json parsed = Json::object();
  if (!answer.empty()) parsed = parse_answer(answer, "The pattern answer").value_or(Json::object());
  // JSON that parses but is not an object, a list for example, is refused with its kind in the
  // message.
  if (!parsed.is_object())
    throw ReasoningAnswerError("The pattern answer is " + kind_of(parsed) + ", not a JSON object");

  PatternAnswer out;
  auto summary = parsed.find("summary");
  // For example the prose answer "Builds fail on Mondays." becomes the summary, cut to
  // MAX_TEXT_SUMMARY_CODE_POINTS code points.
  if (summary == parsed.end()) {
    // The answer's own text, as long as a summary may be.
    out.summary = std::string(cut_code_points(answer, MAX_TEXT_SUMMARY_CODE_POINTS));
  } else if (summary->is_string()) {
    out.summary = summary->get<std::string>();
  } else {
    throw ReasoningAnswerError("The pattern answer's \"summary\" is " + kind_of(*summary) + ", not a text");
  }

  auto patterns = parsed.find("patterns");
  // A missing "patterns" key is allowed and gives the summary alone.
  if (patterns == parsed.end()) return out;
  if (!patterns->is_array())
    throw ReasoningAnswerError("The pattern answer's \"patterns\" is " + kind_of(*patterns) + ", not a list");
  for (size_t i = 0; i < patterns->size(); ++i) {
    const Json& entry = (*patterns)[i];
    if (entry.is_null()) continue;  // an empty slot names no pattern
    // The 1-based position counts null slots too, so in [null, 3] the 3 is reported as pattern 2.
    if (!entry.is_string())
      throw ReasoningAnswerError("Pattern " + std::to_string(i + 1) + " of the answer is " + kind_of(entry) +
                                 ", not a text");
    out.patterns.push_back(entry.get<std::string>());
  }
  return out;
}

PatternResult ReasoningService::extract_patterns(const PatternOptions& options) const {
  check_limit(options.limit);
  std::vector<StoredMemoryRecord> memories;
  // Execution-tagged memories are tried first; only when there are none does it fall back to any
  // recent memories of the project.
  if (options.limit > 0) {
    MemoryFilterModel filter;
    filter.project_id = options.project_id;
    filter.tags = {EXECUTION_TAG};
    memories = memory_store_->list_recent_memories(
        ListRecentOptions{.limit = options.limit, .filter_model = filter, .include_archived = false});
    if (memories.empty()) memories = fetch(options.project_id, options.limit);
  }
  // The no-memory and model-failure cases both return a fixed summary text with no patterns; the
  // two texts tell them apart.
  if (memories.empty()) return PatternResult{{}, NO_PATTERN_MEMORIES, std::nullopt};

  std::string answer;
  try {
    answer = generate(patterns_prompt(memories), PATTERNS_SYSTEM, "json");
  } catch (const std::exception&) {
    return PatternResult{{}, PATTERNS_UNAVAILABLE, std::nullopt};
  }
  // The whole shape is checked before anything is stored.
  PatternAnswer read = read_pattern_answer(answer);
  // The patterns and the summary are answered as the memory holds them: without the secrets they may quote.
  read.summary = redact_sensitive_content(read.summary).text;
  for (std::string& p : read.patterns) p = redact_sensitive_content(p).text;
  std::optional<std::string> memory_id;
  bool vector_pending = false;
  // An empty summary stores nothing: the patterns are still returned, with no memory_id and
  // vector_pending false.
  if (!read.summary.empty()) {
    // For example summary S with patterns p1 and p2 gives "Execution patterns: S\n- p1\n- p2".
    std::string content = "Execution patterns: " + read.summary;
    for (const auto& p : read.patterns) content += "\n- " + p;
    StoredMemoryRecord record = new_memory(std::move(content), "pattern", 0.8, options.project_id,
                                           {"agent-stack", "auto-patterns", "reasoning", EXECUTION_TAG});
    // Recall finds the patterns by meaning, as every memory stored through the road.
    MemoryWriteOutcome written = store(record);
    memory_id = written.memory_id;
    vector_pending = written.stored() && !written.vector_stored;
  }
  // The returned patterns and summary are the redacted texts, whether or not a memory was stored.
  PatternResult result{std::move(read.patterns), std::move(read.summary), std::move(memory_id)};
  result.vector_pending = vector_pending;
  return result;
}

// ---------------------------------------------------------------- contradictions

double ReasoningService::read_confidence(const Json& value) {
  // Numbers pass through without a range check, so a confidence of 7 or -1 is kept as given.
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    // A decimal too large for a double would read as infinity, which no JSON answer can carry.
    if (auto v = parse_finite_decimal(value.get_ref<const std::string&>())) return *v;
    throw ReasoningAnswerError("The confidence " + dump_json_compact(value) + " is not a number");
  }
  throw ReasoningAnswerError("A confidence is " + kind_of(value) + ", not a number");
}

std::vector<ContradictionItem> ReasoningService::read_contradiction_answer(const std::string& answer) {
  std::vector<ContradictionItem> items;
  // Unlike the pattern reader, an empty or non-JSON answer, or JSON that is not a list, gives no
  // items instead of an error; parse_answer gets no name here, so it never throws on the answer as
  // a whole.
  if (answer.empty()) return items;
  std::optional<Json> parsed = parse_answer(answer);
  if (!parsed || !parsed->is_array()) return items;
  for (size_t i = 0; i < parsed->size(); ++i) {
    const Json& item = (*parsed)[i];
    // Entries that are not objects are skipped; only object items can raise errors.
    if (!item.is_object()) continue;
    const std::string where = "item " + std::to_string(i + 1) + " of the contradiction answer";
    // A missing memory_ids acts as an empty list of length 0, so the item is dropped.
    Json ids = item.contains("memory_ids") ? item["memory_ids"] : Json::array();
    size_t length = 0;
    // Length is the element count for lists and objects and the code-point count for texts. So the
    // text "ab" passes the length test and is then refused as not a list, while "abc" is simply
    // skipped.
    if (ids.is_array() || ids.is_object()) {
      length = ids.size();
    } else if (ids.is_string()) {
      length = code_point_count(ids.get_ref<const std::string&>());
    } else {
      // Numbers, booleans and null have no length and raise an error.
      throw ReasoningAnswerError("The \"memory_ids\" of " + where + " is " + kind_of(ids) +
                                 ", which has no length");
    }
    if (length != 2) continue;
    if (!ids.is_array())
      throw ReasoningAnswerError("The \"memory_ids\" of " + where + " is " + kind_of(ids) + ", not a list");

    ContradictionItem out;
    // The two ids are copied as the model gave them, of any JSON type, without being matched
    // against the analysed memories.
    out.memory_ids = ids;
    // A conflict that is not a text is written as compact JSON before redaction; a missing one
    // leaves the empty string.
    if (auto conflict = item.find("conflict"); conflict != item.end())
      out.conflict = redact_sensitive_content(conflict->is_string() ? conflict->get<std::string>()
                                                                    : dump_json_compact(*conflict))
                         .text;
    // A missing confidence keeps the default 0.5; a bad one is rethrown with the item's position
    // added to the message.
    if (auto confidence = item.find("confidence"); confidence != item.end()) {
      try {
        out.confidence = read_confidence(*confidence);
      } catch (const ReasoningAnswerError& e) {
        throw ReasoningAnswerError(std::string(e.what()) + " in " + where);
      }
    }
    items.push_back(std::move(out));
  }
  return items;
}

ContradictionResult ReasoningService::detect_contradictions(const ContradictionOptions& options) const {
  check_limit(options.limit);
  std::vector<StoredMemoryRecord> memories = fetch(options.project_id, options.limit);
  // Without memories the model is not asked and memories_analyzed is 0; after a model failure the
  // count of memories sent is still reported.
  if (memories.empty()) return ContradictionResult{{}, 0};
  const auto analyzed = static_cast<int64_t>(memories.size());

  std::string answer;
  try {
    answer = generate(contradiction_prompt(memories), CONTRADICTION_SYSTEM, "json");
  } catch (const std::exception&) {
    return ContradictionResult{{}, analyzed};
  }
  return ContradictionResult{read_contradiction_answer(answer), analyzed};
}

}  // namespace mnemix

#include "services/extractor/conversation_extractor.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "host/tasks.hpp"

namespace mnemix {

const std::string EXTRACTION_SYSTEM_PROMPT =
    "You extract durable engineering memories from coding-agent conversations.\n"
    "Return strict JSON with this shape:\n"
    "{\"memories\":[{\"content\":\"...\","
    "\"memory_type\":\"decision|error|pattern|entity|preference|context|fact\","
    "\"importance\":0.0,\"tags\":[\"tag\"]}]}\n"
    "\n"
    "Examples:\n"
    "Input: \"We decided to switch from REST to NATS for better scalability.\"\n"
    "Output: {\"memories\":[{\"content\":\"Switched from REST to NATS for scalability.\","
    "\"memory_type\":\"decision\",\"importance\":0.9,\"tags\":[\"architecture\",\"nats\"]}]}\n"
    "\n"
    "Input: \"I noticed the tests fail on Windows because of path separators. "
    "I'll use os.path.join from now on.\"\n"
    "Output: {\"memories\":[{\"content\":\"Use os.path.join for cross-platform path compatibility.\","
    "\"memory_type\":\"pattern\",\"importance\":0.8,\"tags\":[\"python\",\"windows\"]}]}\n"
    "\n"
    "Input: \"The API key was leaked in logs. We rotated it and added a filter.\"\n"
    "Output: {\"memories\":[{\"content\":\"API key leak fixed by rotation and log filtering.\","
    "\"memory_type\":\"error\",\"importance\":1.0,\"tags\":[\"security\",\"fix\"]}]}\n"
    "\n"
    "Input: \"How are you doing today? I'm hungry.\"\n"
    "Output: {\"memories\":[]}\n"
    "\n"
    "Only return memories worth storing for future recall. Skip pleasantries and filler.\n"
    "If no durable engineering memories are found, return {\"memories\":[]}.";

namespace {

// A metadata value as plain text: text unchanged, null as "None", booleans as "True" and "False".
std::string plain_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return format_float(v.get<double>());
  return dump_json(v);
}

std::string metadata_text(const Json& metadata, const char* key, const char* fallback) {
  if (!metadata.is_object()) return fallback;
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string(fallback) : plain_text(*it);
}

}  // namespace

namespace {

// The JSON text with every number outside the range of a double (1e400, say) replaced by the text
// "number out of range"; everything else, strings included, is kept byte for byte.
std::string overflowing_numbers_as_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {  // a string, escapes included, copied whole
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i + 1;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.' ||
                                 text[j] == 'e' || text[j] == 'E' || text[j] == '+' || text[j] == '-'))
        ++j;
      const std::string number(text.substr(i, j - i));
      const double value = std::strtod(number.c_str(), nullptr);
      if (std::isfinite(value))
        out += number;
      else
        out += "\"number out of range\"";
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

ConversationExtractor::ConversationExtractor(ConversationExtractorOptions options)
    : ollama_client(std::move(options.ollama_client)),
      settings(settings_or_default(std::move(options.settings))) {
  if (!ollama_client) throw std::invalid_argument("ConversationExtractor: ollama_client is required");
}

std::string ConversationExtractor::build_prompt(const MnemixEventModel& event) const {
  std::string prompt = "Extract durable memories from this engineering conversation.\nProject: ";
  prompt += metadata_text(event.metadata, "project", "default");
  prompt += "\nSource session: ";
  prompt += metadata_text(event.metadata, "source_session", "unknown");
  prompt += "\nSource agent: ";
  prompt += event.source;
  prompt += "\nConversation:\n";
  prompt += strip_whitespace(event.content);
  prompt += "\n";
  return prompt;
}

std::vector<ExtractedMemoryCandidate> ConversationExtractor::extract_memories(
    const MnemixEventModel& event) const {
  if (strip_whitespace(event.content).empty()) return {};
  std::string answer = ollama_client->generate(TASK_EXTRACTION, build_prompt(event), EXTRACTION_SYSTEM_PROMPT,
                                               std::string("json"));
  // The JSON reader would skip a byte-order mark, which makes the answer something other than JSON.
  if (std::string_view(answer).starts_with("\xEF\xBB\xBF")) return {};
  Json parsed;
  try {
    parsed = parse_json(answer);
  } catch (const Json::parse_error&) {
    return {};
  } catch (const Json::out_of_range& e) {
    if (e.id != 406) throw;
    // A number beyond a double: read again with each such number as a text, which the candidate holding it
    // then fails on, so that only that candidate is lost.
    try {
      parsed = parse_json(overflowing_numbers_as_text(answer));
    } catch (const Json::exception&) {
      return {};
    }
  }
  // The answer's shape is checked whole; its candidates one by one, so one invalid candidate costs only
  // itself.
  const Json* list = nullptr;
  if (parsed.is_object())
    if (auto it = parsed.find("memories"); it != parsed.end()) list = &*it;
  if (!list || !list->is_array()) return ExtractionResponse::from_json(parsed).memories;
  std::vector<ExtractedMemoryCandidate> kept;
  size_t invalid = 0;
  std::string reasons;
  for (const auto& item : *list) {
    try {
      auto candidate = ExtractedMemoryCandidate::from_json(item);
      if (!strip_whitespace(candidate.content).empty()) kept.push_back(std::move(candidate));
    } catch (const RecordError& e) {
      // The reason names the field, never the candidate's content.
      ++invalid;
      if (reasons.find(e.what()) == std::string::npos)
        reasons += (reasons.empty() ? "" : "; ") + std::string(e.what());
    }
  }
  if (invalid > 0)
    module_logger("extractor")
        ->warn("extraction of event {} left out {} invalid candidate(s) of {}: {}", event.id, invalid,
               list->size(), reasons);
  return kept;
}

}  // namespace mnemix

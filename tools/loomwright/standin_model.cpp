#include "tools/loomwright/standin_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include "common/env.hpp"
#include "common/json_text.hpp"
#include "host/tasks.hpp"

namespace mnemix::loomwright {

namespace {

constexpr std::string_view JSON_INSTRUCTION =
    "\n\nRespond with strict JSON only, no prose or markdown fences.";

uint64_t fnv1a(std::string_view seed, std::string_view kind, std::string_view feature) {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::string_view part) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    h ^= 0xff;  // keeps "ab"+"c" apart from "a"+"bc"
    h *= 1099511628211ULL;
  };
  mix(seed);
  mix(kind);
  mix(feature);
  // FNV's low bits are weak; a final avalanche spreads them over the index range.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// Runs of letters, digits and non-ASCII bytes of the lower-cased text.
std::vector<std::string> words_of(std::string_view text) {
  std::string lower = to_lower_ascii(text);
  std::vector<std::string> words;
  std::string current;
  for (unsigned char c : lower) {
    if (is_word_byte(c)) {
      current.push_back(static_cast<char>(c));
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return contains(haystack, n); });
}

double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  size_t shared = 0;
  for (const auto& w : a) shared += b.count(w);
  size_t all = a.size() + b.size() - shared;
  return all == 0 ? 0.0 : static_cast<double>(shared) / static_cast<double>(all);
}

// The text between `start_marker` (its last occurrence) and `end_marker` after it, or to the end.
std::string section(std::string_view prompt, std::string_view start_marker, std::string_view end_marker) {
  size_t start = prompt.rfind(start_marker);
  if (start == std::string_view::npos) return "";
  start += start_marker.size();
  size_t end = end_marker.empty() ? std::string_view::npos : prompt.find(end_marker, start);
  return std::string(
      prompt.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string strip_json_instruction(std::string_view prompt) {
  if (prompt.size() >= JSON_INSTRUCTION.size() &&
      prompt.substr(prompt.size() - JSON_INSTRUCTION.size()) == JSON_INSTRUCTION)
    prompt.remove_suffix(JSON_INSTRUCTION.size());
  return std::string(prompt);
}

bool has_negation(const std::string& lower) {
  std::string padded = " " + lower + " ";
  return contains_any(padded, {" not ", " never ", "n't ", " no longer ", " cannot "});
}

std::string conflict_answer(std::string_view prompt) {
  std::string existing = to_lower_ascii(section(prompt, "Existing Memory: ", "\nProposed Memory: "));
  std::string proposed = to_lower_ascii(section(prompt, "Proposed Memory: ", "\nSimilarity Score: "));
  std::set<std::string> existing_words, proposed_words, existing_numbers, proposed_numbers;
  for (auto& w : words_of(existing)) {
    (std::all_of(w.begin(), w.end(), ::isdigit) ? existing_numbers : existing_words).insert(w);
  }
  for (auto& w : words_of(proposed)) {
    (std::all_of(w.begin(), w.end(), ::isdigit) ? proposed_numbers : proposed_words).insert(w);
  }
  double overlap = jaccard(existing_words, proposed_words);

  Json answer = Json::object();
  if (has_negation(existing) != has_negation(proposed) && overlap >= 0.3) {
    answer = {{"outcome", "conflict"}, {"reason", "one statement negates the other"}};
  } else if (contains_any(proposed, {"upgrade", "now ", "replaced", "switched", "moved to", "migrated",
                                     "instead", "no longer", "from now on"})) {
    answer = {{"outcome", "supersedes"}, {"reason", "newer update of the same subject"}};
  } else if (!existing_numbers.empty() && !proposed_numbers.empty() && existing_numbers != proposed_numbers &&
             overlap >= 0.5) {
    answer = {{"outcome", "conflict"}, {"reason", "contradicting values"}};
  } else {
    answer = {{"outcome", "distinct"}, {"reason", "different topics"}};
  }
  return dump_json(answer);
}

const std::set<std::string>& stop_words() {
  static const std::set<std::string> words = {
      "a",    "an",   "the",     "and",    "or",    "but",    "to",   "of",  "in",   "on",   "for",
      "with", "we",   "i",       "you",    "it",    "is",     "are",  "was", "were", "be",   "been",
      "this", "that", "from",    "by",     "at",    "as",     "our",  "my",  "so",   "use",  "used",
      "will", "i'll", "ll",      "all",    "now",   "do",     "does", "did", "not",  "no",   "have",
      "has",  "had",  "because", "then",   "than",  "them",   "they", "its", "into", "over", "also",
      "just", "some", "every",   "always", "never", "should", "must"};
  return words;
}

// The memory type of one sentence, or "" when it holds nothing worth keeping.
std::string memory_type_of(const std::string& lower) {
  if (contains_any(lower, {"error", "fail", "bug", "crash", "leak", "broke", "exception", "timeout"}))
    return "error";
  if (contains_any(lower, {"decided", "decide", "decision", "switch", "chose", "choose", "going with",
                           "migrat", "adopt"}))
    return "decision";
  if (contains_any(lower, {"prefer", "rather", "like to", "always", "never"})) return "preference";
  if (contains_any(lower, {"use ", "from now on", "should", "must", "pattern", "convention"}))
    return "pattern";
  if (contains_any(lower, {" is ", " are ", " runs ", " lives ", " uses "})) return "fact";
  return "";
}

double importance_of(const std::string& type) {
  if (type == "error") return 0.9;
  if (type == "decision") return 0.8;
  if (type == "pattern") return 0.7;
  if (type == "preference") return 0.6;
  return 0.5;
}

Json tags_of(const std::string& sentence) {
  std::vector<std::string> candidates;
  for (auto& w : words_of(sentence)) {
    if (w.size() < 3 || stop_words().count(w)) continue;
    if (std::find(candidates.begin(), candidates.end(), w) == candidates.end()) candidates.push_back(w);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (candidates.size() > 3) candidates.resize(3);
  return Json(candidates);
}

std::string extraction_answer(std::string_view prompt) {
  std::string conversation = section(strip_json_instruction(prompt), "\nConversation:\n", "");
  Json memories = Json::array();
  std::string sentence;
  auto flush = [&]() {
    std::string text = trim(sentence);
    sentence.clear();
    if (words_of(text).size() < 4 || text.back() == '?') return;  // questions and filler hold no memory
    std::string type = memory_type_of(" " + to_lower_ascii(text) + " ");
    if (type.empty()) return;
    if (text.back() != '.' && text.back() != '!' && text.back() != '?') text.push_back('.');
    memories.push_back({{"content", text},
                        {"memory_type", type},
                        {"importance", importance_of(type)},
                        {"tags", tags_of(text)}});
  };
  for (size_t i = 0; i < conversation.size(); ++i) {
    char c = conversation[i];
    sentence.push_back(c);
    bool end_of_sentence =
        c == '\n' ||
        ((c == '.' || c == '!' || c == '?') &&
         (i + 1 == conversation.size() || conversation[i + 1] == ' ' || conversation[i + 1] == '\n'));
    if (end_of_sentence) flush();
  }
  flush();
  return dump_json_compact(Json{{"memories", memories}});
}

std::string summary_answer(std::string_view prompt) {
  bool wants_json = prompt.size() >= JSON_INSTRUCTION.size() &&
                    prompt.substr(prompt.size() - JSON_INSTRUCTION.size()) == JSON_INSTRUCTION;
  if (wants_json) return "{}";
  std::string text = trim(strip_json_instruction(prompt));
  size_t line_end = text.find('\n');
  if (line_end != std::string::npos) text.resize(line_end);
  if (text.size() > 200) text.resize(200);
  text = trim(text);
  return text.empty() ? "Nothing to summarise." : "Summary: " + text;
}

}  // namespace

std::vector<double> standin_embedding(std::string_view text, std::string_view model_id, int dimensions) {
  if (dimensions <= 0) dimensions = 1;
  std::vector<double> vec(static_cast<size_t>(dimensions), 0.0);
  auto add = [&](std::string_view kind, std::string_view feature, double weight) {
    uint64_t h = fnv1a(model_id, kind, feature);
    size_t index = static_cast<size_t>(h % static_cast<uint64_t>(dimensions));
    vec[index] += (h >> 63) ? -weight : weight;
  };

  std::vector<std::string> words = words_of(text);
  for (size_t i = 0; i < words.size(); ++i) {
    add("w", words[i], 1.0);
    if (i + 1 < words.size()) add("b", words[i] + " " + words[i + 1], 0.5);
    std::string padded = "<" + words[i] + ">";
    for (size_t j = 0; j + 3 <= padded.size(); ++j) add("c", std::string_view(padded).substr(j, 3), 0.35);
  }
  if (words.empty()) add("raw", text, 1.0);  // punctuation only, or nothing at all

  double norm = 0.0;
  for (double v : vec) norm += v * v;
  if (norm == 0.0) {  // features that cancelled out exactly
    vec[fnv1a(model_id, "raw", text) % static_cast<uint64_t>(dimensions)] = 1.0;
    norm = 1.0;
  }
  norm = std::sqrt(norm);
  for (double& v : vec) v /= norm;
  return vec;
}

std::string standin_generate(std::string_view task, std::string_view prompt) {
  if (task == TASK_CONFLICT_CHECK) return conflict_answer(prompt);
  if (task == TASK_EXTRACTION) return extraction_answer(prompt);
  return summary_answer(prompt);
}

}  // namespace mnemix::loomwright

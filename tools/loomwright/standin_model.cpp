/*
 * Produces deterministic answers in place of a real model. standin_embedding turns text into a
 * unit vector by hashing words, word pairs and character trigrams into signed buckets.
 * standin_generate picks a rule-based answer by the prompt's fixed opening, then by the task name,
 * falling back on a one-line summary. Each answer builder cuts its part out of the prompt between
 * known markers, parses listed memories into small records, and decides types, conflicts and
 * findings by word overlap, negation words and keyword lists. conflict_decision serves the
 * conflict check, the contradictions listing and the audit's pair prompt, and opposes serves the
 * config and skill prompts.
 */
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

// Prompts that want JSON end with this exact suffix. Extraction and several audit builders strip
// it before cutting sections, and summary_answer answers "{}" when it is present.
constexpr std::string_view JSON_INSTRUCTION =
    "\n\nRespond with strict JSON only, no prose or markdown fences.";

// These are FNV-1a 64's offset basis and prime, applied to three parts in turn, so one feature
// hashes differently per model id and per feature kind. standin_embedding takes the bucket from
// the hash modulo the width and the sign from the top bit.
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
  // Upper case needs no test because callers pass lower-cased text; bytes of 0x80 and up count as
  // word bytes, so multi-byte characters stay inside their word. An apostrophe splits, so "don't"
  // gives "don" and "t".
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// Runs of letters, digits and non-ASCII bytes of the lower-cased text.
std::vector<std::string> words_of(std::string_view text) {
  // Example: "Hello, C++ world2" gives "hello", "c" and "world2".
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
  // The last start marker is taken, so an earlier mention of the marker does not move the cut. A
  // missing start gives "", and an empty or missing end runs to the end of the prompt.
  size_t start = prompt.rfind(start_marker);
  if (start == std::string_view::npos) return "";
  start += start_marker.size();
  size_t end = end_marker.empty() ? std::string_view::npos : prompt.find(end_marker, start);
  return std::string(
      prompt.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string strip_json_instruction(std::string_view prompt) {
  // Only an exact trailing instruction is removed; any other prompt passes through unchanged.
  if (prompt.size() >= JSON_INSTRUCTION.size() &&
      prompt.substr(prompt.size() - JSON_INSTRUCTION.size()) == JSON_INSTRUCTION)
    prompt.remove_suffix(JSON_INSTRUCTION.size());
  return std::string(prompt);
}

bool has_negation(const std::string& lower) {
  // The padding lets " not " match at the very start or end. "n't " has no leading space, so
  // "isn't" and "don't" count as negation.
  std::string padded = " " + lower + " ";
  return contains_any(padded, {" not ", " never ", "n't ", " no longer ", " cannot "});
}

// The conflict-check rule on two statements: {"outcome", "reason"}.
Json conflict_decision(std::string_view existing_text, std::string_view proposed_text) {
  // Pure-digit words go into separate number sets, so overlap is measured on the other words only.
  // The rules are tried in a fixed order, and the first that holds decides.
  std::string existing = to_lower_ascii(existing_text);
  std::string proposed = to_lower_ascii(proposed_text);
  std::set<std::string> existing_words, proposed_words, existing_numbers, proposed_numbers;
  for (auto& w : words_of(existing)) {
    (std::all_of(w.begin(), w.end(), ::isdigit) ? existing_numbers : existing_words).insert(w);
  }
  for (auto& w : words_of(proposed)) {
    (std::all_of(w.begin(), w.end(), ::isdigit) ? proposed_numbers : proposed_words).insert(w);
  }
  double overlap = jaccard(existing_words, proposed_words);

  // Negation comes first. Example: "we do not use redis" against "we use redis" shares 3 of 5
  // words, an overlap of 0.6, so the pair is a conflict.
  if (has_negation(existing) != has_negation(proposed) && overlap >= 0.3)
    return {{"outcome", "conflict"}, {"reason", "one statement negates the other"}};
  // These are substring tests on the proposed text alone; any of them makes the outcome
  // "supersedes", however little the two statements share.
  if (contains_any(proposed, {"upgrade", "now ", "replaced", "switched", "moved to", "migrated", "instead",
                              "no longer", "from now on"}))
    return {{"outcome", "supersedes"}, {"reason", "newer update of the same subject"}};
  // Example: "port is 8080" against "port is 9090" has the same words, an overlap of 1.0, and
  // different numbers, so the pair is a conflict.
  if (!existing_numbers.empty() && !proposed_numbers.empty() && existing_numbers != proposed_numbers &&
      overlap >= 0.5)
    return {{"outcome", "conflict"}, {"reason", "contradicting values"}};
  return {{"outcome", "distinct"}, {"reason", "different topics"}};
}

std::string conflict_answer(std::string_view prompt) {
  // The existing memory runs up to "\nProposed Memory: " and the proposed one up to "\nSimilarity
  // Score: ", each starting after the last occurrence of its own marker.
  return dump_json(conflict_decision(section(prompt, "Existing Memory: ", "\nProposed Memory: "),
                                     section(prompt, "Proposed Memory: ", "\nSimilarity Score: ")));
}

const std::set<std::string>& stop_words() {
  // The set is built once on first use and shared by tags_of, is_content_word and opposes.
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
  // Types are tried in the order error, decision, preference, pattern, fact, and the first match
  // wins, so "we decided to fix the crash" is an error. Needles are substrings, so "fail" also
  // matches "failed" and "migrat" covers both migrate and migration.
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

// Facts and any unlisted type get 0.5.
double importance_of(const std::string& type) {
  if (type == "error") return 0.9;
  if (type == "decision") return 0.8;
  if (type == "pattern") return 0.7;
  if (type == "preference") return 0.6;
  return 0.5;
}

Json tags_of(const std::string& sentence) {
  // Words of three or more characters outside the stop list are kept once each, in first-seen
  // order, then stable-sorted longest first and cut to three. Example: "Postgres runs the billing
  // jobs" gives postgres, billing, runs, with runs ahead of jobs because it came first.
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
  // Only the text after the last "\nConversation:\n" is read; a prompt without that marker yields
  // no memories.
  std::string conversation = section(strip_json_instruction(prompt), "\nConversation:\n", "");
  Json memories = Json::array();
  std::string sentence;
  auto flush = [&]() {
    std::string text = trim(sentence);
    sentence.clear();
    // The word count is checked first, so an empty text returns before back() is reached.
    if (words_of(text).size() < 4 || text.back() == '?') return;  // questions and filler hold no memory
    // The padding lets the fact needles such as " is " match at the edges of the sentence.
    std::string type = memory_type_of(" " + to_lower_ascii(text) + " ");
    if (type.empty()) return;
    // A missing final stop is added. Example: "we use bazel for builds" matches "use " and becomes
    // a pattern memory with importance 0.7, stored with a period.
    if (text.back() != '.' && text.back() != '!' && text.back() != '?') text.push_back('.');
    memories.push_back({{"content", text},
                        {"memory_type", type},
                        {"importance", importance_of(type)},
                        {"tags", tags_of(text)}});
  };
  for (size_t i = 0; i < conversation.size(); ++i) {
    char c = conversation[i];
    sentence.push_back(c);
    // A sentence ends at a newline, or at ".", "!" or "?" followed by a space, a newline or the
    // end, so "3.5" and "file.cpp" do not split.
    bool end_of_sentence =
        c == '\n' ||
        ((c == '.' || c == '!' || c == '?') &&
         (i + 1 == conversation.size() || conversation[i + 1] == ' ' || conversation[i + 1] == '\n'));
    if (end_of_sentence) flush();
  }
  // This catches the text after the last boundary.
  flush();
  return dump_json_compact(Json{{"memories", memories}});
}

std::string summary_answer(std::string_view prompt) {
  // A prompt ending with the JSON instruction gets "{}". Any other prompt is summarised as its
  // first line, cut to 200 bytes and prefixed "Summary: ", or as "Nothing to summarise." when that
  // line is empty.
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

// The text between the first `start_marker` and the last `end_marker` after it: the part of a prompt that
// lists memories, whose contents may hold either marker themselves.
std::string listing(std::string_view prompt, std::string_view start_marker, std::string_view end_marker) {
  // Unlike section, this takes the first start marker and the last end marker. An end marker that
  // is missing or comes before the start gives everything after the start.
  size_t start = prompt.find(start_marker);
  if (start == std::string_view::npos) return "";
  start += start_marker.size();
  size_t end = prompt.rfind(end_marker);
  if (end == std::string_view::npos || end < start) return std::string(prompt.substr(start));
  return std::string(prompt.substr(start, end - start));
}

std::vector<std::string> split_lines(std::string_view text) {
  // Empty lines are kept, so text ending in '\n' yields a trailing "" and empty text yields one
  // "".
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_content_word(const std::string& w) {
  // Content words have three or more characters, are not stop words and are not pure numbers.
  return w.size() >= 3 && !stop_words().count(w) && !std::all_of(w.begin(), w.end(), ::isdigit);
}

// The `count` most frequent content words of the texts, the earlier first among equals.
std::vector<std::string> top_words(const std::vector<std::string>& texts, size_t count) {
  // The linear search keeps words in first-appearance order, and the stable sort by count then
  // breaks ties in favour of the earlier word. Example: with counts cache 2, redis 3 and retry 2,
  // the top two are redis and cache.
  std::vector<std::pair<std::string, size_t>> counted;  // in order of first appearance
  for (const auto& text : texts) {
    for (auto& w : words_of(text)) {
      if (!is_content_word(w)) continue;
      auto it = std::find_if(counted.begin(), counted.end(), [&](const auto& c) { return c.first == w; });
      if (it == counted.end())
        counted.emplace_back(w, 1);
      else
        ++it->second;
    }
  }
  std::stable_sort(counted.begin(), counted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (size_t i = 0; i < counted.size() && i < count; ++i) out.push_back(counted[i].first);
  return out;
}

// "a", "a and b", "a, b and c".
std::string joined_list(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " and " : ", ";
    out += words[i];
  }
  return out;
}

// One listed memory of the synthesis or pattern prompt: "- [type] rest".
struct ListedMemory {
  std::string type;
  std::string text;  // after "] ", continuation lines included
};

std::vector<ListedMemory> listed_memories(const std::string& section_text) {
  std::vector<ListedMemory> memories;
  for (const auto& line : split_lines(section_text)) {
    // A line starting "- [" with a "] " opens a memory, and its type is whatever sits between
    // them. Other lines continue the previous memory's text, and lines before the first memory are
    // dropped.
    size_t close = line.find("] ");
    if (line.starts_with("- [") && close != std::string::npos) {
      memories.push_back({line.substr(3, close - 3), line.substr(close + 2)});
    } else if (!memories.empty()) {
      memories.back().text += "\n" + line;
    }
  }
  return memories;
}

std::string synthesis_answer(std::string_view prompt) {
  std::vector<std::string> texts;
  for (auto& m : listed_memories(listing(prompt, "Memories:\n", "\n\nSynthesize an insight:")))
    texts.push_back(m.text);
  // The four most frequent content words across every listed memory make up the insight, as in
  // "The memories keep returning to timeout, retry and cache."
  std::vector<std::string> words = top_words(texts, 4);
  if (words.empty()) return "The memories share no recurring theme.";
  return "The memories keep returning to " + joined_list(words) + ".";
}

std::string patterns_answer(std::string_view prompt) {
  std::vector<ListedMemory> memories = listed_memories(
      listing(strip_json_instruction(prompt), "Execution memories:\n", "\n\nExtract patterns (JSON):"));
  std::vector<std::pair<std::string, std::vector<std::string>>> by_type;  // in order of first appearance
  for (auto& m : memories) {
    // Text after the first " | " is the content; a memory without that separator is taken whole.
    size_t bar = m.text.find(" | ");
    std::string content = bar == std::string::npos ? m.text : m.text.substr(bar + 3);
    // Groups keep the order in which their type first appears.
    auto it = std::find_if(by_type.begin(), by_type.end(), [&](const auto& t) { return t.first == m.type; });
    if (it == by_type.end()) it = by_type.insert(by_type.end(), {m.type, {}});
    it->second.push_back(content);
  }
  Json patterns = Json::array();
  for (const auto& [type, contents] : by_type) {
    // Example: two error memories mentioning timeout most often give "error: 2 memories about
    // timeout and retry".
    std::string pattern =
        type + ": " + std::to_string(contents.size()) + (contents.size() == 1 ? " memory" : " memories");
    std::vector<std::string> words = top_words(contents, 2);
    if (!words.empty()) pattern += " about " + joined_list(words);
    patterns.push_back(pattern);
  }
  std::string summary = std::to_string(memories.size()) + " execution memories of " +
                        std::to_string(by_type.size()) + (by_type.size() == 1 ? " type." : " types.");
  return dump_json_compact(Json{{"patterns", patterns}, {"summary", summary}});
}

std::string contradictions_answer(std::string_view prompt) {
  std::string section_text =
      listing(strip_json_instruction(prompt), "Memory list:\n", "\n\nFind contradictions (JSON array):");
  std::vector<std::pair<std::string, std::string>> memories;  // id, content
  // Each line is parsed as JSON on its own. Lines that fail, or that lack a string id and a string
  // content, are skipped.
  for (const auto& line : split_lines(section_text)) {
    try {
      Json m = parse_json(line);
      if (m.is_object() && m.contains("id") && m["id"].is_string() && m.contains("content") &&
          m["content"].is_string())
        memories.emplace_back(m["id"].get<std::string>(), m["content"].get<std::string>());
    } catch (const Json::exception&) {
    }
  }
  Json items = Json::array();
  // Every pair is compared once with the earlier memory as the existing one. Only "conflict"
  // outcomes are listed, and "supersedes" is not.
  for (size_t i = 0; i < memories.size(); ++i) {
    for (size_t j = i + 1; j < memories.size(); ++j) {
      Json decision = conflict_decision(memories[i].second, memories[j].second);
      if (decision["outcome"] != "conflict") continue;
      items.push_back({{"memory_ids", Json::array({memories[i].first, memories[j].first})},
                       {"conflict", decision["reason"]},
                       {"confidence", 0.8}});
    }
  }
  return dump_json_compact(items);
}

// ---- the corpus audit's prompts

std::set<std::string> word_set(std::string_view text) {
  std::set<std::string> out;
  for (auto& w : words_of(text)) out.insert(w);
  return out;
}

std::string between(std::string_view text, std::string_view from, std::string_view to) {
  // Unlike section, this takes the first "from" and the first "to" after it; a missing "to" runs
  // to the end.
  size_t start = text.find(from);
  if (start == std::string_view::npos) return "";
  start += from.size();
  size_t end = text.find(to, start);
  return std::string(
      text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string after(std::string_view text, std::string_view from) {
  size_t start = text.find(from);
  return start == std::string_view::npos ? "" : std::string(text.substr(start + from.size()));
}

std::string pair_answer(std::string_view prompt) {
  // Memory A runs up to the blank line before "Memory B:", and Memory B runs up to "Respond in
  // JSON only:".
  std::string a = between(prompt, "\nMemory A:\n", "\n\nMemory B:\n");
  std::string b = between(prompt, "\n\nMemory B:\n", "\n\nRespond in JSON only:");
  std::string category = "related";
  // Redundancy is measured over all words, numbers and stop words included, and only when the pair
  // is not already a conflict.
  if (conflict_decision(a, b)["outcome"] == "conflict")
    category = "conflict";
  else if (jaccard(word_set(a), word_set(b)) >= 0.6)
    category = "redundancy";
  return dump_json_compact(Json{{"category", category},
                                {"confidence", 0.8},
                                {"finding", "The two entries are " + category + "."},
                                {"suggested_fix", "Review both entries."}});
}

// "N. id=<id> [<type>] tags=<a,b> <content>" lines of the audit's numbered prompts.
struct NumberedLine {
  std::string id, type, content;
  std::vector<std::string> tags;
};

std::vector<NumberedLine> numbered_lines(std::string_view listing_text) {
  std::vector<NumberedLine> out;
  for (const auto& line : split_lines(listing_text)) {
    // A line is an entry only when ". id=", then " [", then "] tags=" are found in that order and
    // everything before the dot is digits. Any other line continues the previous entry's content.
    size_t dot = line.find(". id=");
    size_t open = line.find(" [", dot == std::string::npos ? 0 : dot);
    size_t close = line.find("] tags=", open == std::string::npos ? 0 : open);
    if (dot == std::string::npos || open == std::string::npos || close == std::string::npos ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(dot), ::isdigit)) {
      if (!out.empty()) out.back().content += "\n" + line;
      continue;
    }
    NumberedLine n;
    n.id = line.substr(dot + 5, open - dot - 5);
    n.type = line.substr(open + 2, close - open - 2);
    // Example: "2. id=m7 [fact] tags=db,ops Postgres runs backups" gives id m7, type fact, tags db
    // and ops, and content "Postgres runs backups". Without a space after the tags the content is
    // empty.
    std::string rest = line.substr(close + 7);
    size_t space = rest.find(' ');
    std::string tags = rest.substr(0, space);
    n.content = space == std::string::npos ? "" : rest.substr(space + 1);
    for (size_t start = 0; !tags.empty() && start <= tags.size();) {
      size_t comma = tags.find(',', start);
      if (comma == std::string::npos) comma = tags.size();
      // Empty pieces, as in "a,,b", are skipped.
      if (comma > start) n.tags.push_back(tags.substr(start, comma - start));
      start = comma + 1;
    }
    out.push_back(std::move(n));
  }
  return out;
}

std::string gaps_answer(std::string_view prompt) {
  std::vector<NumberedLine> lines = numbered_lines(after(strip_json_instruction(prompt), "\nMemories:\n"));
  Json items = Json::array();
  for (size_t i = 0; i < lines.size(); ++i) {
    // These findings name entries by their 1-based position in the list, not by id.
    if (words_of(lines[i].content).size() < 5)
      items.push_back({{"category", "improvement"},
                       {"severity", "low"},
                       {"confidence", 0.7},
                       {"memory_ids", Json::array({static_cast<int64_t>(i + 1)})},
                       {"finding", "Entry is too short to act on."},
                       {"suggested_fix", "Say why and how to apply it."}});
  }
  std::vector<std::string> reported;
  for (const auto& line : lines) {
    for (const auto& tag : line.tags) {
      // Each tag is reported at most once. It needs three or more entries carrying it and none of
      // type pattern, and the finding lists the ids of all those entries.
      if (std::find(reported.begin(), reported.end(), tag) != reported.end()) continue;
      Json ids = Json::array();
      bool has_pattern = false;
      for (const auto& other : lines) {
        if (std::find(other.tags.begin(), other.tags.end(), tag) == other.tags.end()) continue;
        ids.push_back(other.id);
        has_pattern = has_pattern || other.type == "pattern";
      }
      if (ids.size() < 3 || has_pattern) continue;
      reported.push_back(tag);
      items.push_back({{"category", "gap"},
                       {"severity", "medium"},
                       {"confidence", 0.75},
                       {"memory_ids", ids},
                       {"finding", "The memories tagged '" + tag + "' imply a pattern nobody wrote down."},
                       {"suggested_fix", "Record the pattern behind '" + tag + "' as a pattern memory."}});
    }
  }
  return dump_json_compact(items);
}

// Sentences of a text, split after ".", "!" or "?" and at line feeds, trimmed, without empty ones.
std::vector<std::string> sentences_of(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    std::string t = trim(current);
    current.clear();
    if (!t.empty()) out.push_back(t);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A newline ends the sentence without being kept in it.
    if (c == '\n') {
      flush();
      continue;
    }
    current.push_back(c);
    if ((c == '.' || c == '!' || c == '?') &&
        (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n'))
      flush();
  }
  flush();
  return out;
}

// A statement at odds with a rule that shares words with it: one negates the other, or they prefer opposite
// things.
bool opposes(const std::string& statement, const std::string& rule) {
  // Only words of three or more characters outside the stop list count, and without a shared word
  // the two cannot oppose.
  std::string a = to_lower_ascii(statement), b = to_lower_ascii(rule);
  std::set<std::string> wa, wb;
  for (auto& w : words_of(a))
    if (w.size() >= 3 && !stop_words().count(w)) wa.insert(w);
  for (auto& w : words_of(b))
    if (w.size() >= 3 && !stop_words().count(w)) wb.insert(w);
  size_t shared = 0;
  for (const auto& w : wa) shared += wb.count(w);
  if (shared == 0) return false;
  if (has_negation(a) != has_negation(b)) return true;
  // Each side's choice is the first word after its first "prefer ", or failing that "use ".
  // Example: "prefer tabs over spaces" against "prefer spaces over tabs" picks tabs and spaces,
  // each side mentions the other's choice, and so they oppose.
  auto preferred = [](const std::string& text) {
    for (const char* verb : {"prefer ", "use "}) {
      size_t at = text.find(verb);
      if (at == std::string::npos) continue;
      auto words = words_of(text.substr(at + std::string(verb).size()));
      if (!words.empty()) return words.front();
    }
    return std::string();
  };
  std::string pa = preferred(a), pb = preferred(b);
  return !pa.empty() && !pb.empty() && pa != pb && wa.count(pb) && wb.count(pa);
}

std::vector<std::string> rule_sentences(std::string_view rules) {
  std::vector<std::string> out;
  for (auto& s : sentences_of(rules))
    if (!s.starts_with("# ") && s != "---") out.push_back(s);
  return out;
}

// The "- id=<id> [<type>]: <content>" lines of the configuration and skill prompts.
std::vector<std::pair<std::string, std::string>> summary_lines(std::string_view listing_text) {
  std::vector<std::pair<std::string, std::string>> out;
  // The id runs from after "- id=" up to the first " [", and the content follows the first "]: ".
  // Other lines continue the previous content.
  for (const auto& line : split_lines(listing_text)) {
    size_t open = line.find(" [");
    size_t close = line.find("]: ");
    if (line.starts_with("- id=") && open != std::string::npos && close != std::string::npos)
      out.emplace_back(line.substr(5, open - 5), line.substr(close + 3));
    else if (!out.empty())
      out.back().second += "\n" + line;
  }
  return out;
}

std::string memories_against_rules_answer(const std::string& rules, const std::string& listing_text) {
  Json items = Json::array();
  for (const auto& [id, content] : summary_lines(listing_text)) {
    for (const auto& rule : rule_sentences(rules)) {
      if (!opposes(content, rule)) continue;
      items.push_back({{"memory_id", id},
                       {"confidence", 0.8},
                       {"finding", "The memory goes against the rule '" + rule + "'."},
                       {"suggested_fix", "Align the memory with the rule."}});
      // Each memory is reported once, against the first rule it opposes.
      break;
    }
  }
  return dump_json_compact(items);
}

std::string config_answer(std::string_view prompt) {
  // The rules run up to the memory listing, and the listing runs up to "\n\nDoes any memory".
  return memories_against_rules_answer(
      between(prompt, "The user's global config rules are:\n", "\n\nThese memories overlap in topic:\n"),
      between(prompt, "\n\nThese memories overlap in topic:\n", "\n\nDoes any memory"));
}

std::string skill_answer(std::string_view prompt) {
  // The skill's instructions run up to the first blank line after the marker.
  std::string skill = between(prompt, "' has these instructions:\n", "\n\n");
  // When global memories are listed, the skill's sentences serve as the rules those memories are
  // checked against. Otherwise the skill is checked against the config rules, and only the first
  // opposing pair becomes a finding.
  if (prompt.find("\n\nThese global memories overlap in topic:\n") != std::string_view::npos)
    return memories_against_rules_answer(
        skill, between(prompt, "\n\nThese global memories overlap in topic:\n", "\n\nDoes any memory"));
  std::string rules = between(prompt, "\n\nThe user's global config rules are:\n", "\n\nDoes the skill");
  for (const auto& sentence : sentences_of(skill))
    for (const auto& rule : rule_sentences(rules))
      if (opposes(sentence, rule))
        return dump_json_compact(
            Json::array({Json{{"confidence", 0.8},
                              {"finding", "The skill goes against the rule '" + rule + "'."},
                              {"suggested_fix", "Align the skill with the rule."}}}));
  return "[]";
}

std::string escalation_answer(std::string_view prompt) {
  Json items = Json::array();
  for (const auto& line : numbered_lines(after(strip_json_instruction(prompt), "\n\nMemories:\n"))) {
    std::string lower = " " + to_lower_ascii(line.content) + " ";
    // A memory is escalated when it reads as a rule and names nothing project-bound, meaning no
    // "/", no "branch" and none of the listed file extensions.
    bool rule = contains_any(lower, {" always ", " never ", " prefer ", " use "});
    bool specific = contains_any(lower, {"/", "branch", ".cpp", ".py", ".ts", ".md"});
    if (!rule || specific) continue;
    items.push_back({{"memory_id", line.id},
                     {"confidence", 0.8},
                     {"finding", "The rule holds in every project."},
                     {"suggested_fix", "Promote to global memory and remove project-scoped version."}});
  }
  return dump_json_compact(items);
}

std::string merge_answer(std::string_view prompt) {
  std::vector<std::string> seen;
  // Everything up to and including the first blank line is skipped. Without a blank line the body
  // is empty and the answer is "Nothing to merge."
  std::string body(prompt.substr(std::min(prompt.size(), prompt.find("\n\n") == std::string_view::npos
                                                             ? prompt.size()
                                                             : prompt.find("\n\n") + 2)));
  for (const auto& sentence : sentences_of(body)) {
    // Separators and "Memory N:" headings are dropped. Repeated sentences are kept once in first
    // order and joined with single spaces.
    if (sentence == "---" || (sentence.starts_with("Memory ") && sentence.back() == ':')) continue;
    if (std::find(seen.begin(), seen.end(), sentence) == seen.end()) seen.push_back(sentence);
  }
  std::string out;
  for (const auto& s : seen) out += (out.empty() ? "" : " ") + s;
  return out.empty() ? "Nothing to merge." : out;
}

}  // namespace

std::vector<double> standin_embedding(std::string_view text, std::string_view model_id, int dimensions) {
  // A width of zero or below is treated as 1, which sends every feature into the same bucket.
  if (dimensions <= 0) dimensions = 1;
  std::vector<double> vec(static_cast<size_t>(dimensions), 0.0);
  auto add = [&](std::string_view kind, std::string_view feature, double weight) {
    uint64_t h = fnv1a(model_id, kind, feature);
    size_t index = static_cast<size_t>(h % static_cast<uint64_t>(dimensions));
    vec[index] += (h >> 63) ? -weight : weight;
  };

  std::vector<std::string> words = words_of(text);
  for (size_t i = 0; i < words.size(); ++i) {
    // Each word adds weight 1.0, each adjacent pair 0.5, and each trigram of the word wrapped in
    // "<" and ">" 0.35. Example: "cat" gives the trigrams "<ca", "cat" and "at>".
    add("w", words[i], 1.0);
    if (i + 1 < words.size()) add("b", words[i] + " " + words[i + 1], 0.5);
    std::string padded = "<" + words[i] + ">";
    for (size_t j = 0; j + 3 <= padded.size(); ++j) add("c", std::string_view(padded).substr(j, 3), 0.35);
  }
  if (words.empty()) add("raw", text, 1.0);  // punctuation only, or nothing at all

  double norm = 0.0;
  for (double v : vec) norm += v * v;
  // When every feature cancels, one bucket chosen by the raw text's hash is set to 1, so the
  // division below is by a positive norm and the result has unit length.
  if (norm == 0.0) {  // features that cancelled out exactly
    vec[fnv1a(model_id, "raw", text) % static_cast<uint64_t>(dimensions)] = 1.0;
    norm = 1.0;
  }
  norm = std::sqrt(norm);
  for (double& v : vec) v /= norm;
  return vec;
}

std::string standin_generate(std::string_view task, std::string_view prompt) {
  // The reasoning prompts are known by their system prompt, whatever task they are routed under.
  if (prompt.starts_with(SYNTHESIS_OPENING)) return synthesis_answer(prompt);
  if (prompt.starts_with(PATTERNS_OPENING)) return patterns_answer(prompt);
  if (prompt.starts_with(CONTRADICTIONS_OPENING)) return contradictions_answer(prompt);
  // The corpus audit's prompts carry no system prompt; their fixed openings tell them apart.
  if (prompt.starts_with(AUDIT_PAIR_OPENING)) return pair_answer(prompt);
  if (prompt.starts_with(AUDIT_GAPS_OPENING)) return gaps_answer(prompt);
  if (prompt.starts_with(AUDIT_CONFIG_OPENING)) return config_answer(prompt);
  if (prompt.starts_with(AUDIT_SKILL_OPENING)) return skill_answer(prompt);
  if (prompt.starts_with(AUDIT_ESCALATION_OPENING)) return escalation_answer(prompt);
  if (prompt.starts_with(AUDIT_MERGE_OPENING)) return merge_answer(prompt);
  // With no known opening the task decides, and any task other than the conflict check and
  // extraction, context summary included, gets summary_answer.
  if (task == TASK_CONFLICT_CHECK) return conflict_answer(prompt);
  if (task == TASK_EXTRACTION) return extraction_answer(prompt);
  return summary_answer(prompt);
}

}  // namespace mnemix::loomwright

/*
 * Classifies a proposed memory against a stored one as distinct, conflicting or superseding.
 * resolve first runs heuristic, an ordered chain of checks on lower-cased text in which the first
 * rule that fires wins; only when none fires does it build a prompt, call generate_text and hand
 * the reply to parse_answer. A model reply that cannot be read, or a LoomwrightClientError from
 * the client, becomes "distinct" with a reason naming the case. No state changes between calls.
 */
#include "services/conflict/conflict_resolver.hpp"

#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/regex.hpp"
#include "host/tasks.hpp"

namespace mnemix::conflict {

// The keys this prompt asks for, outcome and reason, are the ones parse_answer looks up, so
// renaming them here means changing parse_answer too.
const std::string CONFLICT_SYSTEM_PROMPT =
    "You resolve conflicts between an existing engineering memory and a proposed new memory.\n"
    "Compare the two and decide if they are:\n"
    "- \"distinct\": They cover different topics or can coexist.\n"
    "- \"conflict\": They contradict each other.\n"
    "- \"supersedes\": The proposed memory is a newer, temporal update of the existing one (e.g., version "
    "upgrade, tool change).\n"
    "\n"
    "Return strict JSON with this shape:\n"
    "{\"outcome\": \"distinct|conflict|supersedes\", \"reason\": \"short explanation\"}\n"
    "\n"
    "Examples:\n"
    "Existing: \"Use Node.js v18 for all services.\"\n"
    "Proposed: \"We upgraded to Node.js v20 today.\"\n"
    "Output: {\"outcome\": \"supersedes\", \"reason\": \"version upgrade\"}\n"
    "\n"
    "Existing: \"The port is 3000.\"\n"
    "Proposed: \"Actually, the port is 4000.\"\n"
    "Output: {\"outcome\": \"conflict\", \"reason\": \"contradicting port numbers\"}";

namespace {

// Substrings of the proposal that mark a change over time ("now" also inside "known", "over" inside
// "however").
constexpr std::array<const char*, 8> TEMPORAL_MARKERS = {"now",      "switched", "migrated", "moved",
                                                         "replaced", "instead",  "over",     "updated"};
// Consulted only after a temporal marker matched. Every entry is also a temporal marker, so any of
// them alone passes that gate: "we switched to postgres" gives supersedes/explicit_replacement.
constexpr std::array<const char*, 4> REPLACEMENT_WORDS = {"over", "instead", "switched", "migrated"};
// The surrounding spaces mean a term at the very start or end of a text does not match: "not used"
// misses " not ". "doesn't " has no leading space, so it matches at the start.
constexpr std::array<const char*, 6> NEGATION_TERMS = {" not ",   " never ",  " no longer ",
                                                       " don't ", " doesnt ", "doesn't "};
// Compared with the token overlap of the two texts, which is shared tokens over the union: 6
// shared of a union of 10 gives 0.6, which counts as a conflict.
constexpr double OVERLAP_THRESHOLD = 0.55;
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A whole word made of "v" and digits, such as v18 (Unicode word boundaries and digits). A text the engine
// cannot match (not UTF-8) holds none.
bool has_version_word(std::string_view text) {
  // Compiled once on first use and shared by every call; each call keeps its own Scratch.
  static const Regex version_word("\\bv\\d+\\b", Regex::unicode);
  Regex::Scratch scratch;
  return version_word.match_at(text, 0, scratch) == Regex::Outcome::matched;
}

// Maximal runs of ASCII letters and digits; every other byte separates them.
std::set<std::string> tokens(std::string_view text) {
  // Only lower-case a–z and digits join a token, which fits the lower-cased input that heuristic
  // passes. Any other byte, including each byte of a non-ASCII letter, splits a token. The set
  // drops repeats, so "the port is the port" gives {is, port, the}.
  std::set<std::string> out;
  std::string current;
  for (char ch : text) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      current.push_back(ch);
    } else if (!current.empty()) {
      out.insert(std::move(current));
      current.clear();
    }
  }
  // Flushes the last run, which no separator byte followed.
  if (!current.empty()) out.insert(std::move(current));
  return out;
}

// Example: {port, is, 3000} against {actually, the, port, is, 4000} shares 2 of a union of
// 3+5−2=6, giving 0.33. Two empty sets give 0/1 = 0.
double overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
  size_t shared = 0;
  for (const auto& t : a) shared += b.count(t);
  size_t union_size = a.size() + b.size() - shared;
  return static_cast<double>(shared) / static_cast<double>(union_size < 1 ? 1 : union_size);
}

// Any falsy JSON value counts as no reason: null, "", false, 0, 0.0, [] and {} all make
// parse_answer use "llm".
bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  return v.empty();  // arrays and objects
}

// Turns a non-empty reason into text. false never reaches here because is_empty_value treats it as
// empty, so only "True" can appear. Integers and containers come out as JSON text, such as 42 or
// ["a"].
std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return format_float(v.get<double>());
  return dump_json(v);
}

}  // namespace

// Null settings are replaced by the defaults.
ConflictResolver::ConflictResolver(ConflictResolverOptions options)
    : generate_text(std::move(options.generate_text)),
      settings(settings_or_default(std::move(options.settings))) {
  // A resolver without a generate function never comes into existence, so resolve can call it
  // unchecked.
  if (!generate_text) throw std::invalid_argument("ConflictResolver: generate_text is required");
}

std::optional<ConflictDecision> ConflictResolver::heuristic(std::string_view existing_content,
                                                            std::string_view proposed_content,
                                                            double similarity) const {
  // Both texts are lowered once with Unicode rules, so markers and the identity check ignore case:
  // "Port is 3000" equals "port is 3000".
  const std::string existing = lower_unicode(existing_content);
  const std::string proposed = lower_unicode(proposed_content);

  // The threshold is read on every call. Below it the answer is distinct even for identical texts:
  // with a threshold of 0.8, a similarity of 0.79 stops here.
  if (similarity < settings->conflict_similarity_threshold)
    return ConflictDecision{"distinct", "similarity_below_threshold"};
  if (existing == proposed) return ConflictDecision{"distinct", "identical"};

  bool temporal = false;
  // The markers are matched as plain substrings, so "known" matches through "now".
  for (const char* marker : TEMPORAL_MARKERS) temporal = temporal || contains(proposed, marker);
  if (temporal) {
    // Both texts need a version word. "use node.js v18" against "we are now on node.js v20" passes
    // through "now" and gives version_update. "today" is no marker, so the prompt's own example
    // would not reach this rule.
    if (has_version_word(proposed) && has_version_word(existing))
      return ConflictDecision{"supersedes", "version_update"};
    // When only a marker such as "now" matched, the code falls through to the negation and overlap
    // rules.
    for (const char* word : REPLACEMENT_WORDS)
      if (contains(proposed, word)) return ConflictDecision{"supersedes", "explicit_replacement"};
  }

  // A negation in either text is enough for a conflict.
  for (const std::string* text : {&proposed, &existing})
    for (const char* term : NEGATION_TERMS)
      if (contains(*text, term)) return ConflictDecision{"conflict", "negated_statement"};

  if (overlap(tokens(existing), tokens(proposed)) >= OVERLAP_THRESHOLD)
    return ConflictDecision{"conflict", "high_subject_overlap"};
  // No rule fired, so resolve goes on to ask the model.
  return std::nullopt;
}

// The contents are inserted verbatim, so their own line breaks stay in the prompt.
std::string ConflictResolver::build_prompt(std::string_view existing_content,
                                           std::string_view proposed_content, double similarity) {
  std::string prompt;
  prompt.append("Existing Memory: ").append(existing_content).append("\n");
  prompt.append("Proposed Memory: ").append(proposed_content).append("\n");
  prompt.append("Similarity Score: ").append(format_float(similarity)).append("\n");
  return prompt;
}

ConflictDecision ConflictResolver::parse_answer(std::string_view answer) {
  // The JSON reader would skip a byte-order mark; only white space may surround the document.
  if (answer.starts_with(UTF8_BOM)) return {"distinct", "llm_unparseable"};
  Json data;
  try {
    // parse_json throws on text that is not a JSON document, such as prose placed around the
    // object. That case is reported as unparseable.
    data = parse_json(answer);
  } catch (const Json::exception&) {
    return {"distinct", "llm_unparseable"};
  }
  // Valid JSON that is not an object names no outcome.
  if (!data.is_object()) return {"distinct", "llm_unknown"};
  auto outcome_it = data.find("outcome");
  // An outcome that is missing, or is not a string, for example a number, falls back in the same
  // way as an unknown word.
  if (outcome_it == data.end() || !outcome_it->is_string()) return {"distinct", "llm_unknown"};
  const std::string& outcome = outcome_it->get_ref<const std::string&>();
  // The comparison is exact, so "Conflict" or "supersede" also becomes llm_unknown.
  if (outcome != OUTCOME_SUPERSEDES && outcome != OUTCOME_CONFLICT && outcome != OUTCOME_DISTINCT)
    return {"distinct", "llm_unknown"};
  auto reason_it = data.find("reason");
  std::string reason =
      (reason_it == data.end() || is_empty_value(*reason_it)) ? "llm" : text_form(*reason_it);
  return {outcome, reason};
}

ConflictDecision ConflictResolver::resolve(const StoredMemoryRecord& existing,
                                           const std::string& proposed_content, double similarity) {
  // When a rule decides, the model is never called.
  if (auto decided = heuristic(existing.content, proposed_content, similarity)) return *decided;
  std::string answer;
  try {
    answer = generate_text(TASK_CONFLICT_CHECK, build_prompt(existing.content, proposed_content, similarity),
                           CONFLICT_SYSTEM_PROMPT, std::string("json"));
  } catch (const LoomwrightClientError&) {
    // The call falls back to distinct instead of failing.
    return {"distinct", "llm_unavailable"};
  }
  return parse_answer(answer);
}

}  // namespace mnemix::conflict

/*
 * Computes the text measures shared by the corpus audit: a corpus length profile that sets the
 * long-entry threshold, sets of content words and their overlap, opposing "prefer x over y"
 * statements, union-find clusters of redundancy edges, the mapping of a model's memory references
 * to ids, and lenient parsing of model replies. Patterns are compiled once into function-local
 * statics and reused by every call. Apart from those statics, each function reads only its
 * arguments, so callers can use them in any order.
 */
#include "services/audit/audit_text.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace mnemix::audit {

// ---------------------------------------------------------------- patterns

std::unique_ptr<Regex> audit_pattern(std::string_view pattern, bool caseless) {
  // The leading "(*LF)" verb makes LF the only newline PCRE2 recognises, so a "\r" counts as an
  // ordinary character.
  return std::make_unique<Regex>("(*LF)" + std::string(pattern),
                                 Regex::unicode | (caseless ? Regex::ignore_case : Regex::none));
}

// ---------------------------------------------------------------- profile

int64_t stripped_length(std::string_view text) {
  return static_cast<int64_t>(code_point_count(strip_whitespace(text)));
}

CorpusAuditProfile CorpusAuditProfile::from_memories(const std::vector<StoredMemoryRecord>& memories) {
  CorpusAuditProfile p;
  // An empty corpus keeps the struct defaults: a count of 0 and the 700 threshold.
  if (memories.empty()) return p;
  std::vector<int64_t> lengths;
  lengths.reserve(memories.size());
  for (const auto& m : memories) lengths.push_back(stripped_length(m.content));
  std::sort(lengths.begin(), lengths.end());
  size_t n = lengths.size();
  p.memory_count = static_cast<int64_t>(n);
  // With an even count this takes the upper median; for n = 4 it is index 2.
  p.median_length = lengths[n / 2];
  // The index is floor((n - 1) * 0.9): n = 11 gives index 9 and n = 1 gives 0. The min below
  // guards against the product rounding past the end.
  auto p90_index = static_cast<size_t>(static_cast<double>(n - 1) * 0.9);
  p.p90_length = lengths[std::min(p90_index, n - 1)];
  // The threshold is the largest of 700, 2.5 × median and 1.25 × p90. For a median of 400 and a
  // p90 of 1000 that is max(700, 1000, 1250) = 1250.
  p.long_entry_threshold =
      std::max({int64_t{700}, static_cast<int64_t>(static_cast<double>(p.median_length) * 2.5),
                static_cast<int64_t>(static_cast<double>(p.p90_length) * 1.25)});
  p.mixed_bullet_threshold = 5;
  return p;
}

// ---------------------------------------------------------------- model references

namespace {

// The value of a reference that names a position (an integer, or a text of decimal digits), or none. Values
// beyond any position are capped.
std::optional<int64_t> number_reference(const Json& v) {
  // Unsigned values above INT64_MAX are clamped, so a huge position lands beyond any list and is
  // dropped later.
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  if (v.is_number_integer()) return v.get<int64_t>();
  // Floating-point numbers such as 1.0 and booleans are not position references.
  if (!v.is_string()) return std::nullopt;
  std::string_view t = strip_whitespace(v.get_ref<const std::string&>());
  // Only plain digits count. A sign or a decimal point makes the text a candidate id rather than a
  // position.
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t value = 0;
  for (char c : t) {
    // Saturates before the multiplication could overflow, so a text of twenty nines returns
    // INT64_MAX.
    if (value > (INT64_MAX - 9) / 10) return INT64_MAX;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::vector<std::string> normalize_memory_ids(const Json& raw_ids,
                                              const std::vector<StoredMemoryRecord>& memories) {
  std::vector<std::string> out;
  if (!raw_ids.is_array()) return out;
  // One reference of 0 switches every reference to zero-based. With three memories, [0, 2] names
  // the first and third, while [1, 2] names the first and second.
  bool zero_based = std::any_of(raw_ids.begin(), raw_ids.end(), [](const Json& v) {
    auto n = number_reference(v);
    return n && *n == 0;
  });
  auto add = [&out](const std::string& id) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  for (const auto& v : raw_ids) {
    if (auto n = number_reference(v)) {
      int64_t position = zero_based ? *n : *n - 1;
      // Negative positions and positions past the list are dropped silently.
      if (position >= 0 && static_cast<uint64_t>(position) < memories.size())
        add(memories[static_cast<size_t>(position)].id);
    } else if (v.is_string()) {
      const std::string& text = v.get_ref<const std::string&>();
      if (std::any_of(memories.begin(), memories.end(), [&](const auto& m) { return m.id == text; }))
        add(text);
    }
  }
  return out;
}

std::vector<std::string> named_memory_ids(const Json& element,
                                          const std::vector<StoredMemoryRecord>& memories) {
  auto it = element.find("memory_id");
  if (it == element.end() || it->is_null()) return {};
  const Json& v = *it;
  // Numbers count as set when non-zero and booleans when true. Other values go by nlohmann's
  // empty(), so an empty array or object names nothing.
  bool set = v.is_boolean() ? v.get<bool>() : v.is_number() ? v.get<double>() != 0.0 : !v.empty();
  if (!set) return {};
  // A single text is returned as given, without the check against `memories` that texts inside an
  // array get.
  if (v.is_string()) return {v.get<std::string>()};
  // A lone number is wrapped in a one-element list so it resolves by the same position rules; a
  // lone object resolves to nothing.
  return normalize_memory_ids(v.is_array() ? v : Json::array({v}), memories);
}

// ---------------------------------------------------------------- tokens and overlap

namespace {

const std::set<std::string>& stopwords() {
  static const std::set<std::string> words = {"the",  "and",   "for",    "that",     "this",  "with",  "from",
                                              "into", "when",  "then",   "should",   "must",  "will",  "use",
                                              "uses", "using", "only",   "not",      "any",   "all",   "are",
                                              "was",  "were",  "has",    "have",     "had",   "can",   "its",
                                              "your", "you",   "memory", "memories", "agent", "mnemix"};
  return words;
}

const Regex& token_pattern() {
  // The first character must be a letter or digit, followed by at least two more, so tokens are
  // three or more long. Letter case is folded at 375.
  static const std::unique_ptr<Regex> p = audit_pattern("[a-z0-9][a-z0-9_+-]{2,}", true);
  return *p;
}

const Regex& preference_pattern() {
  // Subjects are lower-cased before matching. The lazy ".*?" stops at the nearest "not", "instead
  // of" or "over" on the same line, so "use pnpm instead of npm" gives ("pnpm", "npm").
  static const std::unique_ptr<Regex> p = audit_pattern(
      "\\b(?:use|prefer|choose|selected|switched to)\\s+([a-z0-9_.:/+-]+)"
      ".*?\\b(?:not|instead of|over)\\s+([a-z0-9_.:/+-]+)");
  return *p;
}

std::set<std::pair<std::string, std::string>> preference_pairs(std::string_view text) {
  std::string lower = lower_unicode(text);  // malformed bytes come back as U+FFFD
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& m : preference_pattern().find_all(lower))
    pairs.emplace(std::string(m.groups[1].value_or("")), std::string(m.groups[2].value_or("")));
  return pairs;
}

}  // namespace

TokenSet content_tokens(std::string_view content) {
  TokenSet out;
  // Converted first because the audit patterns require valid UTF-8. The match offsets below index
  // into this converted text.
  const std::string text = to_valid_utf8(content);
  for (const auto& m : token_pattern().find_all(text)) {
    std::string token = lower_unicode(std::string_view(text).substr(m.begin, m.end - m.begin));
    if (!stopwords().count(token)) out.insert(std::move(token));
  }
  return out;
}

double overlap_coefficient(const TokenSet& a, const TokenSet& b) {
  if (a.empty() || b.empty()) return 0.0;
  size_t shared = 0;
  // Both sides are sets, so each shared token counts once. For {x, y, z} and {y, z} the result is
  // 2 / 2 = 1.0, so a memory wholly contained in another scores fully.
  for (const auto& t : a) shared += b.count(t);
  return static_cast<double>(shared) / static_cast<double>(std::min(a.size(), b.size()));
}

bool looks_conflicting(std::string_view content_a, std::string_view content_b) {
  auto pairs_a = preference_pairs(content_a);
  if (pairs_a.empty()) return false;
  auto pairs_b = preference_pairs(content_b);
  // Only a reversed pair conflicts: "use x not y" against "prefer y over x". Two texts stating the
  // same preference do not.
  for (const auto& [x, y] : pairs_a)
    if (pairs_b.count({y, x})) return true;
  return false;
}

// ---------------------------------------------------------------- redundancy clusters

std::vector<RedundancyCluster> collapse_redundancy_edges(const std::vector<RedundancyEdge>& edges) {
  std::vector<RedundancyCluster> out;
  if (edges.empty()) return out;
  // Parents are keyed by id. record_of keeps the first record seen for each id, and order keeps
  // first appearance so the output order is stable.
  std::unordered_map<std::string, std::string> parent;
  std::unordered_map<std::string, StoredMemoryRecord> record_of;
  std::vector<std::string> order;
  auto add = [&](const StoredMemoryRecord& m) {
    if (parent.count(m.id)) return;
    parent[m.id] = m.id;
    record_of[m.id] = m;
    order.push_back(m.id);
  };
  // Path compression: after finding the root, the second loop points every node on the path
  // directly at it. The id is taken by value because the loop reassigns it.
  auto find = [&](std::string id) {
    std::string root = id;
    while (parent[root] != root) root = parent[root];
    while (parent[id] != root) {
      std::string next = parent[id];
      parent[id] = root;
      id = next;
    }
    return root;
  };
  for (const auto& e : edges) {
    add(e.a);
    add(e.b);
    std::string ra = find(e.a.id), rb = find(e.b.id);
    // Attaches b's root under a's root, so the first-seen side becomes the root when both sides
    // were new.
    if (ra != rb) parent[rb] = ra;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;  // root, members
  // Groups keep the first-appearance order of their members. The lookup is a linear search over
  // groups.
  for (const auto& id : order) {
    std::string root = find(id);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == root; });
    if (it == groups.end()) it = groups.insert(groups.end(), {root, {}});
    it->second.push_back(id);
  }
  for (const auto& [root, members] : groups) {
    // A group of one is dropped.
    if (members.size() < 2) continue;
    double sum = 0.0;
    size_t count = 0;
    // Averages only the edges inside this cluster. Edges A–B at 0.9 and B–C at 0.8 form {A, B, C}
    // with a mean of 0.85. Every edge is scanned again for each cluster.
    for (const auto& e : edges) {
      if (find(e.a.id) == root && find(e.b.id) == root) {
        sum += e.similarity;
        ++count;
      }
    }
    RedundancyCluster cluster;
    for (const auto& id : members) cluster.members.push_back(record_of[id]);
    cluster.mean_similarity = count ? sum / static_cast<double>(count) : 0.0;
    out.push_back(std::move(cluster));
  }
  return out;
}

// ---------------------------------------------------------------- model replies

namespace {

// Parses, with nlohmann's number-overflow error (out_of_range 406) counted as a syntax error.
Json parse_strict(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const Json::out_of_range& e) {
    // Other out_of_range errors pass through unchanged. Error 406 is rethrown as a parse_error so
    // that the fallback in parse_reply_json catches it.
    if (e.id != 406) throw;
    throw Json::parse_error::create(101, 0, e.what(), nullptr);
  }
}

}  // namespace

Json parse_reply_json(std::string_view reply) {
  std::string_view text = strip_whitespace(reply);
  // Removes an opening fence and any lowercase language tag such as "json", plus the newline. The
  // closing fence is removed only if present.
  if (text.starts_with("```")) {
    text.remove_prefix(3);
    while (!text.empty() && text.front() >= 'a' && text.front() <= 'z') text.remove_prefix(1);
    if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    if (text.ends_with("```")) {
      text.remove_suffix(3);
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    }
  }
  try {
    return parse_strict(text);
  } catch (const Json::parse_error&) {
    size_t last_brace = text.rfind('}');
    size_t last_bracket = text.rfind(']');
    // Only the first opener that has a matching kind of closer after it is tried. For `Here:
    // {"a":1} done` that is `{"a":1}`. If that span fails, its error escapes from inside this
    // handler.
    for (size_t i = 0; i < text.size(); ++i) {
      size_t close = std::string_view::npos;
      if (text[i] == '{' && last_brace != std::string_view::npos && last_brace > i) close = last_brace;
      if (text[i] == '[' && last_bracket != std::string_view::npos && last_bracket > i) close = last_bracket;
      if (close != std::string_view::npos) return parse_strict(text.substr(i, close - i + 1));
    }
    // No opener with a closer after it: the original parse error is rethrown.
    throw;
  }
}

std::optional<double> reply_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_finite_decimal(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::string reply_text(const Json& value) {
  // A non-text value becomes its compact JSON text, so 3 gives "3" and null gives "null".
  return value.is_string() ? value.get<std::string>() : dump_json_compact(value);
}

}  // namespace mnemix::audit

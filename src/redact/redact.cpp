#include "redact/redact.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "common/crypto.hpp"
#include "common/regex.hpp"
#include "redact/literal_scan.hpp"
#include "redact/redact_parts.hpp"
#include "redact/rules.hpp"

namespace mnemix {
namespace {

using redaction::Rule;
using redaction::Span;
using redaction::Start;

constexpr std::string_view MARKER_OPEN = "[REDACTED:";
constexpr const char* UNSCANNED = "unscanned";

struct Compiled {
  const Rule* form;
  std::optional<Regex> regex;
  std::vector<uint32_t> secret_groups;  // the groups named "s", or none: the whole match
  bool word_start = false;              // the pattern begins at a word boundary
};

struct Literal {
  uint32_t form;
  std::string exact;  // when not empty, the text must hold exactly these bytes
};

struct Table {
  std::vector<Compiled> forms;
  std::vector<Literal> literals;
  LiteralScanner scanner;
};

Table build_table() {
  Table t;
  for (const Rule* rule : redaction::all_rules()) {
    const Rule& f = *rule;
    Compiled c{&f, std::nullopt, {}, false};
    if (f.pattern) {
      // Bytes, not code points: every class of these patterns is ASCII or excludes ASCII delimiters, so a
      // match begins and ends between characters whatever the text's encoding, and no UTF check is needed.
      // Anchored when compiled, not when matched: the JIT runs only patterns anchored that way.
      c.regex.emplace(f.pattern, Regex::anchored | Regex::duplicate_names);
      c.secret_groups = c.regex->group_numbers("s");
      c.word_start = std::string_view(f.pattern).starts_with("\\b");
    }
    const auto index = static_cast<uint32_t>(t.forms.size());
    t.forms.push_back(std::move(c));
    std::string_view anchors = f.anchors;
    while (!anchors.empty()) {
      const size_t bar = anchors.find('|');
      std::string_view literal = anchors.substr(0, bar);
      anchors.remove_prefix(bar == std::string_view::npos ? anchors.size() : bar + 1);
      const bool exact = literal.starts_with('=');
      if (exact) literal.remove_prefix(1);
      t.scanner.add(literal, static_cast<uint32_t>(t.literals.size()));
      t.literals.push_back(Literal{index, exact ? std::string(literal) : std::string()});
    }
  }
  t.scanner.build();
  return t;
}

const Table& table() {
  static const Table built = build_table();
  return built;
}

std::mutex key_mutex;
std::shared_ptr<const std::string> tag_key;

std::shared_ptr<const std::string> current_key() {
  std::lock_guard lock(key_mutex);
  if (!tag_key) tag_key = std::make_shared<const std::string>(random_bytes(32));
  return tag_key;
}

// The marker of one secret. Its tag tells two values apart without saying anything about them.
std::string marker(const char* kind, std::string_view secret, const std::string& key) {
  return std::string(MARKER_OPEN) + kind + "#" + hmac_sha256_hex(key, secret).substr(0, 8) + "]";
}

// The regular-expression engine's work space of one thread: a JIT stack of up to 1 MiB, as the longest forms
// (a key block, a blob after a password's label) need on megabytes of text.
Regex::Scratch& scratch() {
  thread_local Regex::Scratch scratch(0, 1024 * 1024);
  return scratch;
}

bool is_base64_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// The length of the line break at `at`, or 0.
size_t line_break_at(std::string_view t, size_t at) {
  if (at < t.size() && t[at] == '\n') return 1;
  if (at + 1 < t.size() && t[at] == '\r' && t[at + 1] == '\n') return 2;
  return 0;
}

// Where a form's pattern starts for a hit at `hit`, or npos.
size_t form_start(const Rule& f, std::string_view t, size_t hit) {
  if (hit < static_cast<size_t>(f.back)) return std::string_view::npos;
  size_t at = hit - f.back;
  switch (f.start) {
    case Start::kHit:
      return at;
    case Start::kScheme:
      while (at > 0 && hit - at < 32 &&
             (redaction::is_word(t[at - 1]) || t[at - 1] == '+' || t[at - 1] == '.' || t[at - 1] == '-'))
        --at;
      return at;
    case Start::kDigits:
      while (at > 0 && hit - at < 16 && t[at - 1] >= '0' && t[at - 1] <= '9') --at;
      return at;
    case Start::kBase64Lines: {
      // Back over whole lines of the base64 alphabet.
      size_t begin = at;
      while (begin > 0 && t[begin - 1] == '\n') {
        size_t end = begin - 1;
        if (end > 0 && t[end - 1] == '\r') --end;
        size_t line = end;
        while (line > 0 && is_base64_byte(t[line - 1])) --line;
        if (line == end || (line > 0 && t[line - 1] != '\n')) break;
        begin = line;
      }
      return begin;
    }
  }
  return at;
}

// Per form while one text is scanned.
struct FormState {
  size_t done = 0;  // a match was taken up to here; hits before it are inside it
  size_t tried = std::string_view::npos;
};

class Redactor {
 public:
  Redactor(std::string_view text, const RedactionOptions& options, Regex::Scratch& scratch)
      : text_(text), scratch_(scratch), scan_{text, found_}, state_(table().forms.size()) {
    scratch_.set_match_limit(options.match_limit);
  }

  std::vector<Span> run() {
    const Table& t = table();
    t.scanner.scan(text_, [&](size_t begin, uint32_t literal_id) {
      const Literal& literal = t.literals[literal_id];
      if (!literal.exact.empty() && text_.compare(begin, literal.exact.size(), literal.exact) != 0) return;
      attempt(literal.form, begin);
    });
    extend_over_wrapped_lines();
    return std::move(found_);
  }

 private:
  void attempt(uint32_t index, size_t hit) {
    const Compiled& c = table().forms[index];
    if (c.form->recognizer) {
      scan_.rank = index;
      c.form->recognizer(scan_, hit);
      return;
    }
    FormState& st = state_[index];
    const size_t start = form_start(*c.form, text_, hit);
    if (start == std::string_view::npos || start < st.done || start == st.tried) return;
    st.tried = start;
    if (c.word_start && start > 0 && redaction::is_word(text_[start - 1])) return;
    const Regex::Outcome outcome = c.regex->match_at(text_, start, scratch_);
    if (outcome == Regex::Outcome::matched) {
      take(c, index, [](size_t at) { return at; });
      st.done = scratch_.group(0)->second;
      return;
    }
    if (outcome == Regex::Outcome::no_match) {
      if (c.form->joins) try_joined(c, index, start, hit);
      return;
    }
    gave_up(start);
  }

  // The secret of the last match, whose offsets are in some subject that `origin` maps onto the text.
  template <typename Origin>
  void take(const Compiled& c, uint32_t index, Origin origin) {
    auto [begin, end] = *scratch_.group(0);
    for (uint32_t g : c.secret_groups) {
      if (const auto secret = scratch_.group(g)) {
        std::tie(begin, end) = *secret;
        break;
      }
    }
    if (end <= begin) return;
    const size_t b = origin(begin), e = origin(end - 1) + 1;
    if (text_.substr(b).starts_with(MARKER_OPEN)) return;
    found_.push_back(Span{b, e, c.form->kind, index});
  }

  // A token cut at the end of its line: its pieces on the lines after it, joined, are tried as one. The lines
  // are joined one at a time, so a word on the line after the token's last piece stays out of it; a piece
  // may be indented, as an editor or a YAML block indents what it wraps.
  void try_joined(const Compiled& c, uint32_t index, size_t start, size_t hit) {
    // The line must end in the alphabet of a token, within reach of the hit.
    size_t r = hit;
    while (r < text_.size() && r - hit < 4096 && text_[r] != '\n') ++r;
    if (r > hit && text_[r - 1] == '\r') --r;
    if (!line_break_at(text_, r) || r == hit || !redaction::is_secret_char(text_[r - 1])) return;
    std::string joined;
    std::vector<size_t> origin;
    const size_t lead = std::min<size_t>(start, 8);
    for (size_t i = start - lead; i < r; ++i) {
      joined += text_[i];
      origin.push_back(i);
    }
    const size_t first_piece = joined.size();
    size_t pos = r;
    for (int lines = 0; lines < 8 && joined.size() < 8192; ++lines) {
      const size_t brk = line_break_at(text_, pos);
      if (!brk) return;
      size_t from = pos + brk;
      while (from < text_.size() && (text_[from] == ' ' || text_[from] == '\t') && from - pos < 64) ++from;
      size_t q = from;
      while (q < text_.size() && redaction::is_secret_char(text_[q]) && q - from < 4096) ++q;
      if (q == from) return;
      for (size_t i = from; i < q; ++i) {
        joined += text_[i];
        origin.push_back(i);
      }
      pos = q;
      // What follows the piece decides where a token of a fixed length ends.
      const bool more = pos < text_.size();
      if (more) {
        joined += text_[pos];
        origin.push_back(pos);
      }
      const bool matched = c.regex->match_at(joined, lead, scratch_) == Regex::Outcome::matched;
      if (more) {
        joined.pop_back();
        origin.pop_back();
      }
      if (!matched) continue;
      const size_t match_end = scratch_.group(0)->second;
      if (match_end <= first_piece) return;
      take(c, index, [&](size_t at) { return origin[at]; });
      state_[index].done = origin[match_end - 1] + 1;
      return;
    }
  }

  // A search that the engine gave up on: the rest of the paragraph goes, so that no secret is kept because
  // its search was too costly.
  void gave_up(size_t start) {
    size_t begin = text_.rfind('\n', start);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    size_t end = text_.find("\n\n", start);
    end = end == std::string_view::npos ? text_.size() : end;
    if (end > begin && text_[end - 1] == '\r') --end;
    found_.push_back(Span{begin, end, UNSCANNED, 0});
  }

  // A secret that ends its line and goes on in the next one, as a terminal or an editor wraps a long token:
  // each following line made only of the secret's alphabet, and as mixed as a token is, is a piece of it.
  void extend_over_wrapped_lines() {
    for (Span& s : found_) {
      if (s.kind == UNSCANNED || std::string_view(s.kind) == "private_key") continue;
      size_t line_begin = text_.rfind('\n', s.begin);
      line_begin = line_begin == std::string_view::npos ? 0 : line_begin + 1;
      const size_t width = s.end - line_begin;
      if (s.end - s.begin < 12 || width < 16) continue;
      for (int lines = 0; lines < 64; ++lines) {
        const size_t brk = line_break_at(text_, s.end);
        if (!brk) break;
        const size_t from = s.end + brk;
        size_t q = from;
        bool digit = false, upper = false, lower = false, other = false;
        while (q < text_.size() && redaction::is_secret_char(text_[q])) {
          const char ch = text_[q++];
          digit |= ch >= '0' && ch <= '9';
          upper |= ch >= 'A' && ch <= 'Z';
          lower |= ch >= 'a' && ch <= 'z';
          other |= !redaction::is_word(ch) || ch == '_';
        }
        const size_t piece = q - from;
        if (piece < 4 || piece > width + 8) break;
        if (q < text_.size() && !line_break_at(text_, q) && text_[q] != ' ' && text_[q] != '"' &&
            text_[q] != '\'' && text_[q] != ',' && text_[q] != ';')
          break;
        if ((digit + upper + lower + other) < 2 || (!digit && piece < 16)) break;
        s.end = q;
      }
    }
  }

  std::string_view text_;
  Regex::Scratch& scratch_;
  std::vector<Span> found_;
  redaction::Scan scan_;
  std::vector<FormState> state_;
};

// The secrets of one pass, overlapping ones merged: the union goes, named by the earliest rule among them.
std::vector<Span> merged_secrets(std::string_view text, const RedactionOptions& options,
                                 Regex::Scratch& scratch) {
  std::vector<Span> spans = Redactor(text, options, scratch).run();
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
  });
  std::vector<Span> merged;
  for (const Span& s : spans) {
    if (!merged.empty() && s.begin < merged.back().end) {
      Span& m = merged.back();
      m.end = std::max(m.end, s.end);
      if (s.kind == UNSCANNED || m.kind == UNSCANNED) {
        m.kind = UNSCANNED;
      } else if (s.rank < m.rank) {
        m.rank = s.rank;
        m.kind = s.kind;
      }
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

// One pass: the secrets of `text`, replaced by markers.
RedactionResult redact_once(std::string_view text, const RedactionOptions& options, Regex::Scratch& scratch,
                            const std::string& key) {
  const std::vector<Span> merged = merged_secrets(text, options, scratch);
  if (merged.empty()) return {std::string(text), false};
  RedactionResult result;
  result.removed = true;
  result.text.reserve(text.size());
  size_t kept = 0;
  for (const Span& s : merged) {
    result.text.append(text.substr(kept, s.begin - kept));
    result.text += marker(s.kind, text.substr(s.begin, s.end - s.begin), key);
    kept = s.end;
  }
  result.text.append(text.substr(kept));
  return result;
}

}  // namespace

RedactionResult redact_sensitive_content(std::string_view input, const RedactionOptions& options) {
  const std::shared_ptr<const std::string> key = current_key();
  RedactionResult result = redact_once(input, options, scratch(), *key);
  // A secret that only shows once another is gone (a value beside a marker) goes in a second pass, so the
  // text that is kept holds nothing the redactor knows.
  for (int round = 0; result.removed && round < 3; ++round) {
    RedactionResult again = redact_once(result.text, options, scratch(), *key);
    if (!again.removed) break;
    result.text = std::move(again.text);
  }
  return result;
}

std::string redacted_project_name(std::string_view name) {
  return redact_sensitive_content(name).text;
}

namespace {

// The value given to a field named `name`, as a redacted text: when the name says it holds a secret
// (api_key, DB_PASSWORD, "auth") the whole value is one unless it is a reference, a stand-in or prose, as in
// a configuration file; otherwise the value's own secrets are removed.
RedactionResult redact_named_value(std::string_view name, std::string_view value) {
  if (!redaction::named_value_is_secret(name, value)) return redact_sensitive_content(value);
  const std::shared_ptr<const std::string> key = current_key();
  return {marker("secret", value, *key), true};
}

}  // namespace

bool redact_json_texts(nlohmann::ordered_json& value) {
  bool removed = false;
  if (value.is_string()) {
    RedactionResult r = redact_sensitive_content(value.get_ref<const std::string&>());
    if (r.removed) value = std::move(r.text), removed = true;
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      nlohmann::ordered_json& item = it.value();
      if (item.is_string() || item.is_number()) {
        const std::string text = item.is_string() ? item.get<std::string>() : item.dump();
        RedactionResult r = redact_named_value(it.key(), text);
        if (r.removed) item = std::move(r.text), removed = true;
      } else {
        removed = redact_json_texts(item) || removed;
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) removed = redact_json_texts(item) || removed;
  }
  return removed;
}

void set_redaction_key(std::string key) {
  auto value = std::make_shared<const std::string>(std::move(key));
  std::lock_guard lock(key_mutex);
  tag_key = std::move(value);
}

std::string without_redaction_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at; (at = text.find(MARKER_OPEN)) != std::string_view::npos;) {
    const size_t kind_begin = at + MARKER_OPEN.size();
    const size_t close = text.find(']', kind_begin);
    if (close == std::string_view::npos) break;
    const size_t tag_mark = std::min(text.find('#', kind_begin), close);
    out.append(text.substr(0, tag_mark));
    out += ']';
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

bool same_apart_from_redactions(std::string_view a, std::string_view b) {
  return without_redaction_tags(a) == without_redaction_tags(b);
}

namespace redaction {

const std::vector<const Rule*>& all_rules() {
  static const std::vector<const Rule*> rules = [] {
    std::vector<const Rule*> out;
    for (std::span<const Rule> part : {token_rules(), labelled_rules()})
      for (const Rule& r : part) out.push_back(&r);
    return out;
  }();
  return rules;
}

std::vector<Span> find_secrets(std::string_view text, const RedactionOptions& options) {
  return merged_secrets(text, options, scratch());
}

}  // namespace redaction

}  // namespace mnemix

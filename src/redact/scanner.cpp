// The scan of one text: an Aho-Corasick search for every rule's anchors at once, and each rule tried only
// where one of its anchors stands, anchored there.
#include "redact/scanner.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include "redact/literal_scan.hpp"
#include "redact/rules.hpp"

namespace mnemix::redaction {
namespace {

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
  for (const Rule* rule : all_rules()) {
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

bool is_base64_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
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
             (is_word(t[at - 1]) || t[at - 1] == '+' || t[at - 1] == '.' || t[at - 1] == '-'))
        --at;
      return at;
    case Start::kDigits:
      while (at > 0 && hit - at < 16 && t[at - 1] >= '0' && t[at - 1] <= '9') --at;
      return at;
    case Start::kStatement:
      // Read back at most 256 characters: what the statement says before the hit.
      while (at > 0 && t[at - 1] != '\n' && t[at - 1] != ';' && hit - at < 256) --at;
      return at;
    case Start::kBodyLines: {
      // Back over whole lines of a key's body: base64 with a character that is no letter in it, or of 16
      // letters or more ("Done" on the line above is a word).
      size_t begin = at;
      while (begin > 0 && t[begin - 1] == '\n') {
        size_t end = begin - 1;
        if (end > 0 && t[end - 1] == '\r') --end;
        size_t line = end;
        bool other = false;
        while (line > 0 && is_base64_byte(t[line - 1]) && end - line < 4096) other |= !is_alpha(t[--line]);
        if (line == end || (line > 0 && t[line - 1] != '\n') || (!other && end - line < 16)) break;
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
  Redactor(std::string_view text, const Markers& markers, const RedactionOptions& options,
           Regex::Scratch& scratch, int depth)
      : text_(text),
        markers_(markers),
        options_(options),
        scratch_(scratch),
        depth_(depth),
        scan_{text, found_},
        state_(table().forms.size()) {
    scratch_.set_match_limit(options.match_limit);
  }

  std::vector<Span> run() {
    const Table& t = table();
    auto marker = markers_.begin();
    t.scanner.scan(text_, [&](size_t begin, uint32_t literal_id) {
      // A marker's kind ("[REDACTED:secret#...]") is no secret's name: hits come in the text's order.
      while (marker != markers_.end() && marker->second <= begin) ++marker;
      if (marker != markers_.end() && marker->first <= begin) return;
      const Literal& literal = t.literals[literal_id];
      if (!literal.exact.empty() && text_.compare(begin, literal.exact.size(), literal.exact) != 0) return;
      attempt(literal.form, begin);
    });
    random_runs(text_, markers_, options_, scratch_, depth_, found_);
    extend_over_wrapped_lines(text_, found_);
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
    if (hit < unscanned_end_) return;  // that text goes whole
    FormState& st = state_[index];
    const size_t start = form_start(*c.form, text_, hit);
    if (start == std::string_view::npos || start < st.done || start == st.tried) return;
    st.tried = start;
    if (c.word_start && start > 0 && is_word(text_[start - 1])) return;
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
    // The line must end in the alphabet of a token, within reach of the hit. Hits come in the text's order,
    // so the end of the line is looked for once.
    if (line_end_ <= hit) {
      const void* nl = memchr(text_.data() + hit, '\n', text_.size() - hit);
      line_end_ = nl ? static_cast<const char*>(nl) - text_.data() : text_.size();
    }
    if (line_end_ - hit > 4096) return;
    size_t r = line_end_;
    if (r > hit && text_[r - 1] == '\r') --r;
    if (!line_break_at(text_, r) || r == hit || !is_secret_char(text_[r - 1])) return;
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
      while (q < text_.size() && is_secret_char(text_[q]) && q - from < 4096) ++q;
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
  // The search back to the line's start stops where the last such stretch ended: every hit after it that
  // gives up reads its text once.
  void gave_up(size_t start) {
    const size_t stop = unscanned_end_;
    const void* nl = start > stop ? memrchr(text_.data() + stop, '\n', start - stop) : nullptr;
    const size_t begin = nl ? static_cast<const char*>(nl) - text_.data() + 1 : stop;
    size_t end = text_.find("\n\n", start);
    end = end == std::string_view::npos ? text_.size() : end;
    if (end > begin && text_[end - 1] == '\r') --end;
    found_.push_back(Span{begin, end, UNSCANNED, 0});
    unscanned_end_ = std::max(unscanned_end_, end);
  }

  std::string_view text_;
  const Markers& markers_;
  const RedactionOptions& options_;
  Regex::Scratch& scratch_;
  int depth_;
  std::vector<Span> found_;
  Scan scan_;
  std::vector<FormState> state_;
  size_t unscanned_end_ = 0;  // the text before this goes whole: a search gave up in it
  size_t line_end_ = 0;       // the end of the line that holds the last hit tried for a join
};

}  // namespace

// A marker is its opening, a kind and a tag: "[REDACTED:github_token#3f9a1c2b]" (an older one has no tag).
Markers markers_in(std::string_view text) {
  Markers out;
  for (size_t at = text.find(MARKER_OPEN); at != std::string_view::npos;
       at = text.find(MARKER_OPEN, at + 1)) {
    size_t k = at + MARKER_OPEN.size();
    while (k < text.size() && k - at < 64 && (is_lower(text[k]) || is_digit(text[k]) || text[k] == '_')) ++k;
    if (k < text.size() && text[k] == '#')
      for (++k; k < text.size() && (is_digit(text[k]) || (text[k] >= 'a' && text[k] <= 'f'));) ++k;
    if (k < text.size() && text[k] == ']') out.emplace_back(at, k + 1);
  }
  return out;
}

// The regular-expression engine's work space of one thread: a JIT stack of up to 1 MiB, as the longest forms
// (a key block, a blob after a password's label) need on megabytes of text.
Regex::Scratch& scratch() {
  thread_local Regex::Scratch scratch(0, 1024 * 1024);
  return scratch;
}

std::vector<Span> scan_secrets(std::string_view text, const Markers& markers, const RedactionOptions& options,
                               Regex::Scratch& scratch, int depth) {
  return Redactor(text, markers, options, scratch, depth).run();
}

}  // namespace mnemix::redaction

// YAML: a value after "name:" is one in a YAML document, where the lines around say so; in code an object's
// last member reads the same and stays.
#include <algorithm>
#include <cstring>

#include "redact/readers.hpp"
#include "redact/words.hpp"

namespace mnemix::redaction {
namespace {

// One line as the YAML reading below sees it: its indentation, and its text without the indentation, a
// trailing comment or the white space at its end.
struct YamlLine {
  size_t indent = 0;
  std::string_view body;
  bool blank() const { return body.empty() || body[0] == '#'; }
  bool item() const { return body == "-" || body.starts_with("- "); }
};

YamlLine yaml_line(std::string_view t, size_t begin, size_t end) {
  YamlLine l;
  size_t i = begin;
  while (i < end && is_space(t[i])) ++i;
  l.indent = i - begin;
  size_t e = end;
  for (size_t k = i + 1; k < end; ++k)
    if (t[k] == '#' && is_space(t[k - 1])) {
      e = k;
      break;
    }
  while (e > i && (is_space(t[e - 1]) || t[e - 1] == '\r')) --e;
  l.body = t.substr(i, e - i);
  return l;
}

// Whether a line opens, closes or goes on as code does: "{", "(", "[", ",", ";" or "=>" at its end, a closing
// bracket at its start.
bool code_line(std::string_view body) {
  if (body.empty()) return false;
  const char first = body.front(), last = body.back();
  return first == '}' || first == ')' || first == ']' || last == ',' || last == '{' || last == '(' ||
         last == '[' || last == ';' || body.ends_with("=>");
}

// A sentence that introduces what follows ("Staging database settings:"), not a line of code: words with
// spaces between, none of code's comment marks in front.
bool prose_line(std::string_view body) {
  if (body.find(' ') == npos || body.starts_with("//") || body.starts_with("/*") || body.starts_with("*") ||
      body.starts_with("--"))
    return false;
  for (char c : body)
    if (c == '=' || c == '(' || c == ')' || c == '{' || c == '}' || c == ';' || c == '"' || c == '\'' ||
        c == '`')
      return false;
  return is_alpha(body[0]);
}

// The length of a mapping's key at the start of `body` followed by ":" and a space or the end ("db:",
// "api-key: x", "\"a b\": x"), or 0.
size_t yaml_key(std::string_view body) {
  size_t i = 0;
  if (!body.empty() && (body[0] == '"' || body[0] == '\'')) {
    const size_t close = body.find(body[0], 1);
    if (close == npos) return 0;
    i = close + 1;
  } else {
    while (i < body.size() && (is_name_char(body[i]) || body[i] == '/' || body[i] == '$')) ++i;
  }
  if (i == 0 || i >= body.size() || body[i] != ':') return 0;
  if (i + 1 < body.size() && !is_space(body[i + 1])) return 0;
  return i;
}

bool yaml_entry(std::string_view body) {
  if (body.starts_with("- ")) body.remove_prefix(2);
  return yaml_key(body) > 0;
}

// A mapping's key alone on its line ("database:"), which the lines indented under it belong to. Python's and
// C++'s one-word lines that end in a colon are none.
bool yaml_parent_key(std::string_view body) {
  if (body.starts_with("- ")) body.remove_prefix(2);
  const size_t key = yaml_key(body);
  if (key == 0 || key + 1 != body.size()) return false;
  return !one_of(body.substr(0, key), kCodeBlockWords);
}

// Whether the line sits in a YAML document rather than in an object literal of code: the nearest line above
// it that is indented less is a mapping's key or a list item that the line's mapping continues, the lines
// between at its own indentation are entries of the same mapping, and no line around it reads as code. A
// line at the left margin under nothing but entries of its own mapping, a sentence or nothing at all is an
// entry of the document's top. An indented line with nothing around it tells nothing and is left to code
// (of 23 million lines of third-party code and text, three would change: members of JavaScript objects).
// Reads at most 64 lines and 8 KiB back (fewer under a line read before) and one line forward.
constexpr size_t MAX_YAML_READ = 8192;

}  // namespace

bool in_yaml_document(Scan& s, const Line& line) {
  enum Above { kUnknown, kCode, kMapping, kTop };
  const std::string_view t = s.text;
  const YamlLine self = yaml_line(t, line.begin, line.end);
  if (self.body.starts_with("//") || self.body.starts_with("/*") || self.body.starts_with("*"))
    return false;  // a comment of code
  {
    // The next line that holds something.
    size_t pos = line.end;
    for (int lines = 0; lines < 8 && pos < t.size(); ++lines) {
      const size_t b = pos + 1;
      const void* nl =
          b < t.size() ? memchr(t.data() + b, '\n', std::min(t.size() - b, MAX_YAML_READ)) : nullptr;
      const size_t e = nl ? static_cast<const char*>(nl) - t.data() : std::min(t.size(), b + MAX_YAML_READ);
      if (!nl && e < t.size()) break;  // too long a line to be a mapping's
      const YamlLine next = yaml_line(t, b, e);
      pos = e;
      if (next.blank()) continue;
      if (code_line(next.body)) return false;
      break;
    }
  }
  Above above_says = kUnknown;
  size_t end = line.begin;
  for (int lines = 0; lines < 64 && end > 0 && above_says == kUnknown; ++lines) {
    const size_t e = end - 1;  // at the line feed that ends the line above
    const size_t budget = MAX_YAML_READ - std::min(MAX_YAML_READ, line.begin - e);
    const size_t from = e > budget ? e - budget : 0;
    const void* nl = e > from ? memrchr(t.data() + from, '\n', e - from) : nullptr;
    if (!nl && from > 0) break;  // read as far back as a mapping's lines go
    const size_t b = nl ? static_cast<const char*>(nl) - t.data() + 1 : 0;
    const YamlLine above = yaml_line(t, b, e);
    end = b;
    if (above.body == "---" || above.body == "...") {  // the document starts here
      above_says = kTop;
    } else if (above.blank()) {
      if (b == 0) above_says = kTop;
    } else if (code_line(above.body)) {
      above_says = kCode;
    } else if (above.indent < self.indent) {
      // A list item whose mapping this line goes on with ("- name: deploy" over "  password: ...").
      const bool continued = above.item() && !self.item() && above.indent + 2 == self.indent;
      above_says = (continued ? yaml_entry(above.body) : yaml_parent_key(above.body)) ? kMapping : kCode;
    } else if (above.indent == self.indent) {
      if (!yaml_entry(above.body) && !(self.item() && above.item())) {
        above_says = prose_line(above.body) ? kTop : kCode;  // a sentence that introduces the settings
      } else {
        if (b == s.yaml_line && self.indent == s.yaml_indent && self.item() == s.yaml_item)
          above_says = static_cast<Above>(s.yaml_above);  // read for that line already
        else if (b == 0)
          above_says = kTop;
      }
    } else if (b == 0) {
      above_says = kTop;
    }
  }
  if (line.begin == 0) above_says = kTop;
  s.yaml_line = line.begin;
  s.yaml_indent = self.indent;
  s.yaml_item = self.item();
  s.yaml_above = above_says;
  return above_says == kMapping || (above_says == kTop && self.indent == 0);
}

namespace {

// A word that begins a sentence: words joined by '-' ("Short-lived", "Hardware-backed"), or an acronym with
// its number ("OAuth2", "AES256").
bool sentence_word(std::string_view w) {
  if (w.empty() || !is_alpha(w[0])) return false;
  size_t digits = 0, capitals = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '-') {
      if (i + 1 == w.size() || !is_alpha(w[i - 1]) || !is_alpha(w[i + 1])) return false;
    } else if (is_digit(w[i])) {
      if (i + 1 < w.size() && !is_digit(w[i + 1])) return false;  // the number ends the word
      ++digits;
    } else if (!is_alpha(w[i])) {
      return false;
    }
    capitals += is_upper(w[i]) ? 1 : 0;
  }
  return digits == 0 ? w.find('-') != npos : digits <= 3 && capitals >= 2;
}

// At least `least` words of letters among the first words from `at`: the rest of a sentence.
bool words_follow(std::string_view t, size_t at, size_t end, int least) {
  int words = 0;
  for (size_t k = at; k < end && words < least;) {
    while (k < end && is_space(t[k])) ++k;
    const size_t b = k;
    while (k < end && !is_space(t[k])) ++k;
    std::string_view w = t.substr(b, k - b);
    while (!w.empty() && (w.back() == '.' || w.back() == ',')) w.remove_suffix(1);
    if (w.empty()) break;
    if (!all_of(w, is_alpha)) return false;
    ++words;
  }
  return words >= least;
}

}  // namespace

void yaml_value(Scan& s, const Binding& bind, const Bare& v) {
  const std::string_view t = s.text;
  const std::string_view value = t.substr(v.begin, v.end - v.begin);
  const Line& line = bind.line;
  if (code_member_path(value, bind.last)) return;
  if (camel_identifier(value) && !in_yaml_document(s, line)) return;
  size_t r = v.end;
  while (r < line.end && is_space(t[r])) ++r;
  if (r < line.end && t[r] == '=') return;  // a typed parameter's default: "password: t.Any = None"
  const bool more = r < line.end && t[r] != '#' && !(bind.quote_before && t[r] == t[bind.b - 1]);
  if (more && (all_of(value, is_alpha) || (sentence_word(value) && words_follow(t, r, line.end, 2))))
    return;  // prose: "token: expires after an hour", ":param token: Short-lived token sent to ..."
  size_t end = v.end;
  if (more) {
    // The rest of the line is the value; a comment or the quote around the header ends it.
    end = line.end;
    for (size_t k = v.end; k < line.end; ++k) {
      if ((t[k] == '#' && is_space(t[k - 1])) || (bind.quote_before && t[k] == t[bind.b - 1])) {
        end = k;
        break;
      }
    }
    while (end > v.end && is_space(t[end - 1])) --end;
  }
  s.names_done = std::max(s.names_done, end);
  add(s, v.begin, end, "secret");
}

}  // namespace mnemix::redaction

// What the readers of every syntax share: the line around an offset, where a line's text begins, the end of a
// quoted value, the characters that end a bare one, and whether a quoted value holds a secret.
#include <cstring>

#include "redact/readers.hpp"
#include "redact/words.hpp"

namespace mnemix::redaction {

Line line_of(Scan& s, size_t pos) {
  const std::string_view t = s.text;
  if (!s.line_known || pos < s.line_begin || pos > s.line_end) {
    size_t from = s.line_known && pos > s.line_end ? s.line_end : 0;
    size_t begin = from;
    if (pos > from) {
      const void* at = memrchr(t.data() + from, '\n', pos - from);
      if (at) begin = static_cast<const char*>(at) - t.data() + 1;
    }
    const void* nl = pos < t.size() ? memchr(t.data() + pos, '\n', t.size() - pos) : nullptr;
    s.line_begin = begin;
    s.line_end = nl ? static_cast<const char*>(nl) - t.data() : t.size();
    s.line_known = true;
  }
  size_t end = s.line_end;
  if (end > s.line_begin && t[end - 1] == '\r') --end;
  return {s.line_begin, end};
}

// Whether only indentation, a comment's or a list's leader, or a shell's declaration stands between the
// start of the line and `at`.
bool at_line_start(std::string_view t, const Line& line, size_t at) {
  size_t i = line.begin;
  if (at - i > 64) {
    while (i < at && is_space(t[i]) && i - line.begin < 256) ++i;
    if (at - i > 40) return false;
  }
  while (true) {
    while (i < at && is_space(t[i])) ++i;
    if (i == at) return true;
    const std::string_view rest = t.substr(i, at - i);
    size_t skip = 0;
    if (rest.starts_with("//") || rest.starts_with("--"))
      skip = 2;
    else if (rest[0] == '#' || rest[0] == ';' || rest[0] == '*' || rest[0] == '-' || rest[0] == '>')
      skip = 1;
    else {
      for (std::string_view word : kDeclarationWords) {
        if (rest.size() > word.size() && rest.starts_with(word) && is_space(rest[word.size()])) {
          skip = word.size();
          break;
        }
      }
    }
    if (skip == 0) return false;
    i += skip;
  }
}

bool line_ends_at(std::string_view t, const Line& line, size_t at) {
  while (at < line.end && is_space(t[at])) ++at;
  return at == line.end;
}

// The end of a quoted value that begins at `from` and closes with `delim` ("\"", "'", "\\\"") on the line.
size_t closing_quote(std::string_view t, size_t from, std::string_view delim, size_t line_end) {
  if (delim.size() == 1) {
    for (size_t i = from; i < line_end; ++i) {
      if (t[i] == '\\')
        ++i;
      else if (t[i] == delim[0])
        return i;
    }
    return npos;
  }
  for (size_t i = from; i < line_end; ++i)
    if (t[i] == delim[0] && t.compare(i, delim.size(), delim) == 0) return i;
  return npos;
}

bool ends_value(char c, Syntax syntax) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '"':
    case '\'':
    case '`':
    case ',':
    case ';':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '<':
    case '>':
      return true;
    case '&':
    case '#':
      return syntax == Syntax::kQuery;
    case '\\':
      return true;
    default:
      return false;
  }
}

void add(Scan& s, size_t begin, size_t end, const char* kind) {
  // The encoding's label before a key ("base64:…", as Laravel writes its APP_KEY) says how to read it and is
  // no part of it.
  constexpr std::string_view kEncoding = "base64:";
  if (end - begin > kEncoding.size() + 8 && istarts(s.text.substr(begin), kEncoding))
    begin += kEncoding.size();
  if (end > begin) s.found.push_back(Span{begin, end, kind, s.rank});
}

// Whether a quoted value, given to a secret's name, holds a secret.
bool quoted_secret(std::string_view v, Strength strength, Syntax syntax, char quote) {
  const size_t least = syntax == Syntax::kCode || syntax == Syntax::kJson ? 4 : 3;
  if (!any_of(v, is_alnum)) return false;
  // A mnemonic's words are any words, and the weaker names' values must have a secret's shape.
  if (weak_name(strength)) return fits_strength(v, strength);
  if (!fits_strength(v, strength)) return false;
  if (v.size() < least || never_a_value(v) || is_name_like(v) || short_number(v)) return false;
  if (quote == '`' && (syntax == Syntax::kEnv || syntax == Syntax::kIni)) return false;  // a command's output
  if (strength == Strength::kEnvKey && (is_lower_name_path(v) || all_of(v, is_lower) || is_code_name(v)))
    return false;
  // A constant's key that is a word or capitalised words: "_OS_VERSION_KEY = 'Version'".
  if (strength == Strength::kEnvKey && is_upper(v[0]) && all_of(v, is_alpha)) return false;
  if (is_path(v) || dotted_number(v) || reads_as_pattern(v)) return false;
  if (strength == Strength::kAuth && (!looks_like_credential(v) || is_mechanism(v))) return false;
  if (strength == Strength::kToken && !(all_of(v, is_secret_char) && looks_like_credential(v))) return false;
  if (v.find(' ') != npos) {
    // A sentence: "Enter your password", "must be at least 8 characters".
    size_t i = 0;
    int words = 0;
    while (i < v.size()) {
      while (i < v.size() && v[i] == ' ') ++i;
      size_t w = i;
      while (i < v.size() && v[i] != ' ') ++i;
      if (i == w) break;
      std::string_view word = v.substr(w, i - w);
      while (!word.empty() && (word.back() == '.' || word.back() == ',' || word.back() == ':' ||
                               word.back() == '!' || word.back() == '?'))
        word.remove_suffix(1);
      ++words;
      // A template's blank among the words: "Bearer xxxx", "token <TOKEN>".
      if (is_prose_word(word) || is_name_like(word) || is_reference(word)) return false;
    }
    if (words >= 4 && (v.back() == '.' || v.back() == '?' || v.back() == '!')) return false;
  }
  return true;
}

}  // namespace mnemix::redaction

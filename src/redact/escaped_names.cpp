// Names written with JSON's and JavaScript's "\u" escapes ({"pa\u0073sword": ...}, {"\u5bc6\u7801": ...}, as
// an encoder that writes only ASCII gives names in other scripts) or with Python's and C's "\x" escapes of
// ASCII: the name is read decoded, and a quoted value after it goes as a secret's does.
#include <algorithm>
#include <string>

#include "redact/readers.hpp"

namespace mnemix::redaction {
namespace {

constexpr size_t kLongestEscapedName = 6 * MAX_NAME;

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (lower(c) >= 'a' && lower(c) <= 'f') return lower(c) - 'a' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text of the string [b, e) with its escapes decoded; false when it holds an escape a name never does.
bool decode(std::string_view t, size_t b, size_t e, std::string& out) {
  for (size_t i = b; i < e; ++i) {
    if (t[i] != '\\') {
      out += t[i];
      continue;
    }
    if (i + 1 >= e) return false;
    if (t[i + 1] != 'u' && t[i + 1] != 'x') {
      if (t[i + 1] != '_' && t[i + 1] != '-' && t[i + 1] != '/') return false;
      out += t[++i];
      continue;
    }
    // "\u0073", and "\x73" as Python and C write a byte.
    const size_t digits = t[i + 1] == 'u' ? 4 : 2;
    if (i + 2 + digits > e) return false;
    uint32_t cp = 0;
    for (size_t k = i + 2; k < i + 2 + digits; ++k) {
      const int h = hex_value(t[k]);
      if (h < 0) return false;
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || (digits == 2 && cp >= 0x80)) return false;
    append_utf8(out, cp);
    i += 1 + digits;
  }
  return true;
}

// The end of the string that begins after the quote at `open`: the offset of its closing quote, or npos.
size_t string_end(std::string_view t, size_t open, size_t limit) {
  for (size_t i = open + 1; i < t.size() && i - open <= limit; ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == t[open]) {
      return i;
    } else if (is_eol(t[i])) {
      return npos;
    }
  }
  return npos;
}

}  // namespace

void escaped_name(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  if (hit < s.escapes_done) return;
  // The quote the name opens with: only name characters and escapes between it and the hit. The search
  // reads back no further than the one before it began: beyond, its answer holds.
  const size_t floor = hit > kLongestEscapedName ? hit - kLongestEscapedName : 0;
  const size_t from = s.escape_from < hit ? std::max(s.escape_from, floor) : floor;
  size_t open = hit;
  while (open > from && (is_name_char(t[open - 1]) || t[open - 1] == '\\')) --open;
  size_t quote = npos;
  if (open > 0 && (t[open - 1] == '"' || t[open - 1] == '\''))
    quote = open - 1;
  else if (open == from && from == s.escape_from && s.escape_quote != SIZE_MAX && s.escape_quote >= floor)
    quote = s.escape_quote;
  s.escape_from = hit;
  s.escape_quote = quote == npos ? SIZE_MAX : quote;
  if (quote == npos) {
    s.escapes_done = hit + 2;
    return;
  }
  open = quote;
  const size_t close = string_end(t, open, kLongestEscapedName);
  s.escapes_done = close == npos ? hit + 2 : close + 1;
  if (close == npos) return;
  std::string name;
  if (!decode(t, open + 1, close, name) || name.empty() || name.size() > MAX_NAME) return;
  for (size_t i = 0; i < name.size();) {
    const size_t k = name_char_at(name, i);
    if (k == 0) return;
    i += k;
  }
  // A member: the name, ":" (or "="), and a quoted value.
  size_t p = close + 1;
  while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
  if (p >= t.size() || (t[p] != ':' && t[p] != '=')) return;
  ++p;
  while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
  if (p >= t.size() || (t[p] != '"' && t[p] != '\'')) return;
  const size_t ve = string_end(t, p, 4096);
  if (ve == npos) return;
  s.escapes_done = ve + 1;
  std::string value;
  if (!decode(t, p + 1, ve, value)) value.assign(t.substr(p + 1, ve - p - 1));
  if (named_value_is_secret(name, value)) add(s, p + 1, ve, "secret");
}

}  // namespace mnemix::redaction

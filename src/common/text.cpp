/*
 * Decodes UTF-8 one code point at a time with decode_code_point, and most scans here (validation,
 * repair, stripping, word and line splitting, counting and cutting) walk the text by the lengths
 * it returns. A malformed sequence is therefore stepped over as one unit and is never taken as
 * white space or a line break. The string_view results point into the caller's text and live only
 * as long as it does. Lower-casing is left to ICU.
 */
#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace mnemix {

// Requires pos < s.size(). A lead byte opens a sequence of 1, 2 or 3 more bytes; C0, C1 (overlong)
// and F5-FF (beyond U+10FFFF) never lead and come back as a one-byte replacement.
DecodedCodePoint decode_code_point(std::string_view s, size_t pos) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t cp;
  // Narrowing the second byte's range is what rejects overlong forms (E0 needs A0 or more, F0
  // needs 90 or more), surrogates (ED stops at 9F) and code points past U+10FFFF (F4 stops at 8F).
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    // On a short or bad continuation the length is k, the lead plus the continuations already
    // accepted, so the offending byte starts the next decode: C3 followed by 41 gives a one-byte
    // replacement and then 'A'.
    if (pos + k >= s.size()) return {0xFFFD, k, false};
    unsigned char b = byte(k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return {0xFFFD, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC comes out as E2 82 AC: 0xE0 | 0x2, then 0x80 | 0x02, then 0x80 | 0x2C.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();) {
    auto d = decode_code_point(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    auto d = decode_code_point(bytes, pos);
    // Valid sequences are copied byte for byte, and each malformed one becomes the three bytes EF
    // BF BD, so the output can be longer than the input.
    if (d.valid)
      out.append(bytes.substr(pos, d.length));
    else
      append_utf8(out, 0xFFFD);
    pos += d.length;
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  // Unicode's White_Space property; the information separators U+001C-U+001F break lines but are no space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

bool space_at(const DecodedCodePoint& d) {
  return d.valid && is_unicode_whitespace(d.value);
}

// Byte offsets [begin, end) of the text without white space at the ends asked for.
std::string_view strip(std::string_view text, bool left, bool right) {
  // begin starts past the end and end at zero, and only a non-space code point moves them, so
  // together they bound the first and last such code point. Empty or all-white-space text gives an
  // empty view whichever ends were asked for.
  size_t begin = text.size(), end = 0;
  bool seen = false;
  for (size_t pos = 0; pos < text.size();) {
    auto d = decode_code_point(text, pos);
    if (!space_at(d)) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + d.length;
    }
    pos += d.length;
  }
  if (!seen) return {};
  size_t b = left ? begin : 0, e = right ? end : text.size();
  return text.substr(b, e - b);
}

}  // namespace

std::string_view strip_whitespace(std::string_view text) {
  return strip(text, true, true);
}
std::string_view lstrip_whitespace(std::string_view text) {
  return strip(text, true, false);
}
std::string_view rstrip_whitespace(std::string_view text) {
  return strip(text, false, true);
}

namespace {

// Calls `on_word` with each run of non-white-space code points, in order.
template <class OnWord>
void each_word(std::string_view text, OnWord on_word) {
  size_t start = 0;
  bool in_word = false;
  for (size_t pos = 0; pos < text.size();) {
    auto d = decode_code_point(text, pos);
    bool space = space_at(d);
    // A word starts at the first non-space after a space or at the start, and it is emitted when a
    // space ends it; a word running to the end is emitted after the loop, so "a  b " gives "a" and
    // "b".
    if (!space && !in_word) start = pos;
    if (space && in_word) on_word(text.substr(start, pos - start));
    in_word = !space;
    pos += d.length;
  }
  if (in_word) on_word(text.substr(start));
}

}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  each_word(text, [&](std::string_view word) { words.push_back(word); });
  return words;
}

size_t count_words(std::string_view text) {
  size_t words = 0;
  each_word(text, [&](std::string_view) { ++words; });
  return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t pos = 0; pos < text.size();) {
    auto d = decode_code_point(text, pos);
    size_t next = pos + d.length;
    bool is_break = false;
    if (d.valid) {
      switch (d.value) {
        case '\r':
          // CR LF is one break: next skips the LF, so the following line starts beyond both bytes.
          if (next < text.size() && text[next] == '\n') ++next;
          is_break = true;
          break;
        case '\n':
        case 0x0B:
        case 0x0C:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029:
          is_break = true;
          break;
        default:
          break;
      }
    }
    if (is_break) {
      lines.push_back(text.substr(start, pos - start));
      // start moves past each break, so a break at the very end leaves start at size and adds no
      // empty last line, while "a\n\nb" still gives "a", "", "b".
      start = next;
    }
    pos = next;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

size_t code_point_count(std::string_view text) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size(); ++n) pos += decode_code_point(text, pos).length;
  return n;
}

std::string_view cut_code_points(std::string_view text, size_t count) {
  size_t pos = 0;
  // The loop stops early when the text runs out, so a count above the number of code points
  // returns the whole text, and a count of 0 returns an empty view.
  for (size_t n = 0; n < count && pos < text.size(); ++n) pos += decode_code_point(text, pos).length;
  return text.substr(0, pos);
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Works byte by byte, since a CR byte never occurs inside a well-formed multi-byte sequence:
    // "a\r\r\nb" becomes "a\n\nb".
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool is_path_segment_text(std::string_view text) {
  return !text.empty() && text.size() <= MAX_PATH_SEGMENT_BYTES && text != "." && text != ".." &&
         text.find_first_of("/\\") == std::string_view::npos && is_valid_utf8(text);
}

}  // namespace mnemix

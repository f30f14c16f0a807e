/*
 * Trims and counts words in UTF-8 text by decoding one code point at a time and testing it against
 * a fixed set of Unicode white-space code points. A malformed byte decodes as U+FFFD one byte
 * wide, so it counts as text and never stops the scan.
 */
#include "services/extractor/whitespace.hpp"

#include <cstdint>

namespace mnemix {

namespace {

bool is_space(char32_t c) {
  // Besides tab through carriage return and space, the set holds the ASCII separators 0x1C to
  // 0x1F, NEL 0x85, no-break space and the U+2000 to U+200A spaces.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at `pos` and its length in bytes; a malformed byte stands alone and is not white space.
std::pair<char32_t, size_t> decode(std::string_view s, size_t pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  // The leading byte gives the length: 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4, while a
  // continuation byte or 0xF8 and up gives 0. For a length of 3 the mask 0xFF >> 4 keeps the low
  // four payload bits.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return {0xFFFD, 1};
  if (len == 1) return {b, 1};
  char32_t c = b & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    auto cont = static_cast<unsigned char>(s[pos + i]);
    if ((cont >> 6) != 0x2) return {0xFFFD, 1};
    c = (c << 6) | (cont & 0x3F);
  }
  return {c, len};
}

}  // namespace

std::string_view strip_whitespace(std::string_view text) {
  size_t begin = 0, end = 0;
  bool seen = false;
  for (size_t pos = 0; pos < text.size();) {
    auto [c, len] = decode(text, pos);
    if (!is_space(c)) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + len;
    }
    pos += len;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

size_t count_words(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (size_t pos = 0; pos < text.size();) {
    auto [c, len] = decode(text, pos);
    bool space = is_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
    pos += len;
  }
  return words;
}

}  // namespace mnemix

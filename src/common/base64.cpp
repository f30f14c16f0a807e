/*
 * Standard base64 with the '+' and '/' alphabet and '=' padding. Encoding always pads, and strict
 * decoding accepts only the exact form that encoding produces.
 */
#include "common/base64.hpp"

#include <cstdint>

namespace mnemix {
namespace {

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet. Any other character, whitespace included, gives -1 and makes decoding
// fail.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Every started group of 3 bytes gives 4 symbols, so 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte gives 8 bits in two symbols plus "==". Two leftover bytes give 16 bits in
  // three symbols plus one '='.
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  // Unpadded or line-wrapped text fails here; empty text decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group, in its last one or two places.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      // A symbol after '=' in the same group, as in a last group "ab=c", is refused.
      if (pad > 0) return std::nullopt;
      v[k] = symbol_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // The unused low bits must be zero, so each byte string has only one accepted encoding. With
    // two pads, v[1] contributes only its top 2 bits, leaving 4 that must be 0; with one pad, v[2]
    // leaves 2.
    if (pad == 2 && (v[1] & 15) != 0) return std::nullopt;
    if (pad == 1 && (v[2] & 3) != 0) return std::nullopt;
    out += char((bits >> 16) & 255);
    if (pad < 2) out += char((bits >> 8) & 255);
    if (pad < 1) out += char(bits & 255);
  }
  return out;
}

}  // namespace mnemix

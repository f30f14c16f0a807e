#pragma once
// Text as people and agents write it: UTF-8 throughout, Unicode white space and line breaks, code-point
// counts and Unicode lower-casing. Functions that take possibly malformed UTF-8 say how they treat it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mnemix {

// One decoded code point: its value (U+FFFD for a malformed sequence), its length in bytes and whether the
// bytes were well-formed. A malformed sequence covers the longest prefix of a valid sequence (at least one
// byte), so a truncated three-byte character counts as one replacement, as decoders with replacement do.
struct DecodedCodePoint {
  char32_t value = 0;
  size_t length = 0;
  bool valid = false;
};
DecodedCodePoint decode_code_point(std::string_view text, size_t pos);
// Appends the UTF-8 form of a code point (anything above U+10FFFF or a surrogate becomes U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// The longest text a request can name as one segment of its path however a client percent-encodes it (three
// bytes for each of its bytes), with room in the server's request target for the route and a query.
inline constexpr size_t MAX_PATH_SEGMENT_BYTES = 2048;
// Whether a request can name `text` as one segment of its path: non-empty, at most MAX_PATH_SEGMENT_BYTES, valid
// UTF-8, neither "." nor "..", and without '/' or '\\'.
bool is_path_segment_text(std::string_view text);
// The text with each malformed sequence replaced by U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

// Unicode white space: the characters a str.isspace()-style test accepts (ASCII tab to carriage return,
// 0x1C-0x1F, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_whitespace(char32_t c);
// The text without leading and trailing Unicode white space. Malformed bytes are not white space.
std::string_view strip_whitespace(std::string_view text);
std::string_view lstrip_whitespace(std::string_view text);
std::string_view rstrip_whitespace(std::string_view text);
// The maximal runs of characters that are not white space, in order.
std::vector<std::string_view> split_whitespace(std::string_view text);
// The number of such runs.
size_t count_words(std::string_view text);

// The lines of a text, without their breaks. Boundaries: LF, CR, CRLF (one boundary), VT, FF, 0x1C, 0x1D,
// 0x1E, U+0085, U+2028, U+2029. A break at the very end makes no empty last line; "" has no lines.
std::vector<std::string_view> split_lines(std::string_view text);
// The text with every CRLF pair and every lone CR turned into LF, as text-mode file reading does.
std::string normalize_newlines(std::string_view text);

// The number of code points (each malformed sequence counts as one).
size_t code_point_count(std::string_view text);
// The first `count` code points, never splitting a UTF-8 sequence.
std::string_view cut_code_points(std::string_view text, size_t count);

// Unicode lower-casing with full case mapping (root locale), as ICU does it; malformed bytes become U+FFFD.
std::string lower_unicode(std::string_view text);

}  // namespace mnemix

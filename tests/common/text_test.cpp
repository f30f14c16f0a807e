/*
 * Checks the UTF-8 and white-space helpers against tables of inputs: validity checking and repair,
 * Unicode white-space classification and stripping, word counting and splitting, line splitting,
 * newline normalisation, code-point counting and cutting, and lower-casing. Most tests walk a
 * vector of cases and stream the input into each failing expectation, so a failure names the case
 * that broke.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mnemix;

namespace {
// split_lines and split_whitespace return string_views, so they are copied into strings here so
// that EXPECT_EQ can compare them with plain string vectors and print them on failure.
std::vector<std::string> owned(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}
}  // namespace

TEST(Text, Utf8CheckAndRepair) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string repaired;
  };
  const std::string R = "\xef\xbf\xbd";  // U+FFFD
  // Invalid lead or continuation bytes each get their own replacement, while a sequence cut short
  // by the end of the text or by an ASCII byte collapses into a single one, and the byte that cut
  // it is kept.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xff", false, R},
      {"a\xc0\xaf", false, "a" + R + R},           // overlong: each byte on its own
      {"\xed\xa0\x80", false, R + R + R},          // a surrogate
      {"\xf4\x90\x80\x80", false, R + R + R + R},  // beyond U+10FFFF
      {"\xe2\x82", false, R},                      // truncated: one replacement
      {"\xe2\x82x", false, R + "x"},
      {"\xf0\x9f\x98", false, R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired) << c.bytes;
  }
}

TEST(Text, WhiteSpace) {
  EXPECT_EQ(strip_whitespace("  a b\n"), "a b");
  EXPECT_EQ(strip_whitespace("\u2003x\u00a0"), "x");
  EXPECT_EQ(strip_whitespace("\t\n\x1f"), "\x1f");  // an information separator is no white space
  // Unicode's White_Space property, all 25 of it, and nothing else.
  const std::u32string white =
      U"\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
      U"\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
  // Every code point below 0x3100 is tried, which covers all the listed characters up to U+3000,
  // so any extra character classed as white space in that range fails the test; 0xFEFF lies above
  // it and is checked on its own.
  for (char32_t c = 0; c < 0x3100; ++c)
    EXPECT_EQ(is_unicode_whitespace(c), white.find(c) != std::u32string::npos) << std::hex << unsigned(c);
  EXPECT_FALSE(is_unicode_whitespace(0xFEFF));
  EXPECT_EQ(strip_whitespace("\u200bx"), "\u200bx");  // a zero-width space is not white space
  EXPECT_EQ(lstrip_whitespace(" \u3000a "), "a ");
  EXPECT_EQ(rstrip_whitespace(" a\u2029"), " a");
  // A malformed byte is not white space, so stripping leaves it in place.
  EXPECT_EQ(strip_whitespace("\xff "), "\xff");
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words("  one  two\tthree\n"), 3u);
  // Words are separated by any Unicode white space, so the no-break space, ideographic space and
  // next-line character each split a word: four words.
  EXPECT_EQ(count_words("a\u00a0b\u3000c\u0085d"), 4u);
  EXPECT_EQ(owned(split_whitespace(" caf\xc3\xa9\u2002na\xc3\xafve \n")),
            (std::vector<std::string>{"caf\xc3\xa9", "na\xc3\xafve"}));
  EXPECT_TRUE(split_whitespace(" \t ").empty());
}

TEST(Text, LineSplit) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A final break ends the last line rather than opening an empty one, so "a\n" is one line and
  // "\n" is one empty line; "\r\r\n" is a lone CR followed by a CRLF pair, which gives two breaks.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\vb\fc\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       {"a", "b", "c", "d", "e", "f"}},
      {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
      {"a\x1f"
       "b\tc",
       {"a\x1f"
        "b\tc"}},  // unit separator and tab are not line breaks
      {"a\xc2\n", {"a\xc2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(owned(split_lines(c.text)), c.lines) << c.text;
}

TEST(Text, NewlineNormalisation) {
  EXPECT_EQ(normalize_newlines(""), "");
  // Only CR and CRLF become LF; other breaks that split_lines honours, such as VT and the line
  // separator, are left as they are.
  EXPECT_EQ(normalize_newlines("a\r\nb\rc\nd\r"), "a\nb\nc\nd\n");
  EXPECT_EQ(normalize_newlines("\r\r\n\n"), "\n\n\n");
  EXPECT_EQ(normalize_newlines("a\vb\u2028c"), "a\vb\u2028c");
}

TEST(Text, CodePointsAndLowerCase) {
  EXPECT_EQ(code_point_count(""), 0u);
  EXPECT_EQ(code_point_count("caf\xc3\xa9\xf0\x9f\x98\x80"), 5u);
  // A truncated trailing sequence still counts as one code point: "a" plus one gives 2.
  EXPECT_EQ(code_point_count("a\xe2\x82"), 2u);
  // The limit counts code points rather than bytes, and the cut never splits a multi-byte
  // character; a limit beyond the text's length returns the whole text.
  EXPECT_EQ(cut_code_points("caf\xc3\xa9!", 4), "caf\xc3\xa9");
  EXPECT_EQ(cut_code_points("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(cut_code_points("ab", 5), "ab");
  EXPECT_EQ(cut_code_points("ab", 0), "");
  EXPECT_EQ(lower_unicode("DOC\u212AER"), "docker");  // the Kelvin sign lower-cases to k
  EXPECT_EQ(lower_unicode("\xc3\x89T\xc3\x89 \xce\xa3"), "\xc3\xa9t\xc3\xa9 \xcf\x83");
  EXPECT_EQ(lower_unicode("\u0130"), "i\u0307");  // full case mapping
}

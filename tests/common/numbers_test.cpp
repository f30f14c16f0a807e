// Decimal numbers read from setting texts, and texts written as quoted literals.
#include "common/numbers.hpp"

#include "common/literal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mnemix {
namespace {

// Unlike parse_finite_decimal, parse_decimal_double accepts infinities, NaN and overflow to
// infinity, but refuses any surrounding space.
TEST(NumbersTest, DecimalDoublesAcceptTheDecimalFormsOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // Overflow gives plus or minus infinity, and underflow gives 0.0. Near-miss names such as
  // "nan(1)" and "infinit" are refused, as are hex, underscores and a bare point or exponent.
  const Case cases[] = {
      {"60", 60.0},
      {"1.5", 1.5},
      {"-5", -5.0},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"2.5E-1", 0.25},
      {"0", 0.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"1e999", inf},
      {"-1e999", -inf},
      {"1e-999", 0.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {" 1", std::nullopt},
      {"1_000", std::nullopt},
      {"--1", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal_double(c.text), c.expected);
  }
  // NaN never equals itself, so it is checked with isnan outside the table.
  auto nan = parse_decimal_double("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(NumbersTest, DecimalIntsAreSignedAsciiDigitsWithin64Bits) {
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
  };
  // The range is exactly that of int64: the maximum and minimum parse, and one past the maximum
  // does not. Leading zeros and a plus sign are allowed, but a point, an underscore or a lone sign
  // is not.
  const Case cases[] = {
      {"4242", 4242},
      {"+7", 7},
      {"-3", -3},
      {"0012", 12},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {"4_242", std::nullopt},
      {"\xd9\xa4", std::nullopt},  // ARABIC-INDIC DIGIT FOUR
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal_int(c.text), c.expected);
  }
}

TEST(NumbersTest, QuotedLiteralsEscapeWhatWouldBreakThem) {
  // Single quotes are used unless the text holds a single quote and no double quote, in which case
  // double quotes are used. When both appear, single quotes are used and the inner single quote is
  // escaped. Backslashes, newlines, tabs and other control bytes are escaped, while non-ASCII
  // bytes pass through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "'abc'"},         {"", "''"},           {"it's", "\"it's\""}, {"a'b\"c", "'a\\'b\"c'"},
      {"a\nb\t", "'a\\nb\\t'"}, {"x\\y", "'x\\\\y'"}, {"\x01", "'\\x01'"},  {"\xc3\xa9", "'\xc3\xa9'"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(quoted_literal(text), expected);
  }
}

}  // namespace
}  // namespace mnemix

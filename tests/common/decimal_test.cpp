/*
 * Checks parse_finite_decimal against a table of texts. Space before or after the number is
 * allowed. Infinities, NaN, overflow to infinity, hex, underscores, two numbers, and a bare point,
 * exponent or doubled sign all give no value.
 */
#include "common/numbers.hpp"

#include <gtest/gtest.h>

namespace mnemix {
namespace {

TEST(FiniteDecimal, ReadsFiniteDecimalTextsWithSpaceAround) {
  struct Row {
    const char* text;
    std::optional<double> value;  // none: not a decimal number
  };
  // Underflow such as "1e-400" reads as 0.0 instead of failing. "1e999" overflows and is refused,
  // because only finite results count.
  for (const Row& row : {Row{"0.8", 0.8},
                         Row{" 0.8", 0.8},
                         Row{"\xC2\xA0"
                             "1e-3\t",
                             0.001},
                         Row{"+.5", 0.5},
                         Row{"-2", -2.0},
                         Row{"5.", 5.0},
                         Row{"1E2", 100.0},
                         Row{"1e-400", 0.0},
                         Row{"007", 7.0},
                         Row{"high", std::nullopt},
                         Row{"", std::nullopt},
                         Row{"inf", std::nullopt},
                         Row{"-Infinity", std::nullopt},
                         Row{"nan", std::nullopt},
                         Row{"1e999", std::nullopt},
                         Row{"0x1p3", std::nullopt},
                         Row{"1_000", std::nullopt},
                         Row{"0.8 0.9", std::nullopt},
                         Row{".", std::nullopt},
                         Row{"1e", std::nullopt},
                         Row{"--1", std::nullopt}}) {
    // The row's text is streamed after the check, so a failure names the row that broke.
    EXPECT_EQ(parse_finite_decimal(row.text), row.value) << row.text;
  }
}

}  // namespace
}  // namespace mnemix

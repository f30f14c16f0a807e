#pragma once
// Numbers that model answers and stored findings spell as text.
#include <optional>
#include <string_view>

namespace mnemix {

// The value of a decimal number written as text, with Unicode white space around it allowed: an optional
// sign, digits with an optional point, an optional exponent ("0.8", " +.5", "1E-3", "5."). None for anything
// else (hexadecimal, "inf", "nan", digit separators, two numbers) and for a decimal too large for a double,
// so the value is always finite. A decimal too small for a double reads as 0 or a subnormal.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace mnemix

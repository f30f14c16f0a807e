#pragma once
// Numbers read from text the way settings and environment values spell them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace mnemix {

// A decimal floating-point number: an optional sign, then digits with an optional point and fraction (or a
// point and a fraction), then an optional exponent; or "inf", "infinity" or "nan" in any letter case. No
// white space, no hexadecimal, no digit separators. Magnitudes beyond the double range become infinity, those
// below it zero. Nullopt for anything else.
std::optional<double> parse_decimal_double(std::string_view text);

// As parse_decimal_double, with Unicode white space around the number allowed, and only finite values: "inf",
// "nan" and decimals too large for a double give nullopt. For numbers that model answers spell as text.
std::optional<double> parse_finite_decimal(std::string_view text);

// A whole decimal number with an optional sign and ASCII digits only; nullopt when it is not one or does not
// fit in 64 bits.
std::optional<int64_t> parse_decimal_int(std::string_view text);

}  // namespace mnemix

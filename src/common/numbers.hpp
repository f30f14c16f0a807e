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

// A whole decimal number with an optional sign and ASCII digits only; nullopt when it is not one or does not
// fit in 64 bits.
std::optional<int64_t> parse_decimal_int(std::string_view text);

}  // namespace mnemix

/*
 * Parses signed decimal doubles and 64-bit integers. take_sign strips the sign, grammar checks of
 * its own accept only the allowed spellings, and std::from_chars then converts the unsigned
 * digits. parse_finite_decimal adds white-space stripping to parse_decimal_double and drops
 * non-finite results.
 */
#include "common/numbers.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/text.hpp"

namespace mnemix {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// lower must already be in lower case, because only the ASCII letters of text are folded.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Drops a leading '+' or '-' from `s`; true when it was '-'.
bool take_sign(std::string_view& s) {
  // Only one sign is taken, so "+-1" leaves "-1", which the later checks reject.
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  bool negative = s[0] == '-';
  s.remove_prefix(1);
  return negative;
}

// digits [. digits?] | . digits, then [eE][+-]digits.
bool is_plain_decimal(std::string_view s) {
  size_t i = 0, n = s.size();
  size_t whole = 0, fraction = 0;
  while (i < n && is_digit(s[i])) ++i, ++whole;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++fraction;
  }
  // A lone "." or "e5" is refused here, while "5." and ".5" both pass.
  if (whole == 0 && fraction == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < n && is_digit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == n;
}

}  // namespace

std::optional<double> parse_decimal_double(std::string_view text) {
  std::string_view s = text;
  const bool negative = take_sign(s);
  double out = 0.0;
  if (equals_ignoring_case(s, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    out = std::numeric_limits<double>::infinity();
  } else if (is_plain_decimal(s)) {
    // from_chars is given text with no sign, so the sign is applied only at the end.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      // Whether the value is too large or too small depends on the digits as well as the exponent, so the C
      // reader, which saturates either way, decides; the text is known to be plain decimal here.
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
      // The C locale makes '.' the decimal point whatever locale the process has set.
      out = strtod_l(std::string(s).c_str(), nullptr, c_locale);
    } else if (ec != std::errc() || end != s.data() + s.size()) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" gives -0.0 and "-inf" gives negative infinity.
  return negative ? -out : out;
}

std::optional<int64_t> parse_decimal_int(std::string_view text) {
  std::string_view s = text;
  const bool negative = take_sign(s);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!is_digit(c)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // The limit is 9223372036854775807 for a positive number and one more for a negative one, so
  // "-9223372036854775808" fits.
  uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (ec != std::errc() || end != s.data() + s.size() || magnitude > limit) return std::nullopt;
  // Unsigned subtraction wraps: a magnitude of 2^63 converts to the lowest int64_t.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::optional<double> parse_finite_decimal(std::string_view text) {
  // White space is stripped before the strict parse. "1e400" saturates to infinity and is then
  // refused here.
  std::optional<double> v = parse_decimal_double(strip_whitespace(text));
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace mnemix

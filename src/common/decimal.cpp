/*
 * Parses decimal text into a finite double: the whole-string grammar check comes first, and strtod
 * converts only text that passed it.
 */
#include "common/decimal.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "common/text.hpp"

namespace mnemix {
namespace {

// Needs at least one digit before or after the point, so "." and "-e5" fail while "5." and "+.5"
// pass; an exponent needs its own digits, so "1e" fails.
bool is_decimal_literal(std::string_view t) {
  size_t i = 0;
  auto digits_from = [&t](size_t& k) {
    size_t n = 0;
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k, ++n;
    return n;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = digits_from(i);
  if (i < t.size() && t[i] == '.') {
    ++i;
    digits += digits_from(i);
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits_from(i) == 0) return false;
  }
  return i == t.size();
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  std::string t(strip_whitespace(text));
  if (!is_decimal_literal(t)) return std::nullopt;
  // The grammar leaves strtod nothing locale-dependent but the point, which the engine never changes.
  double v = std::strtod(t.c_str(), nullptr);
  // Overflow such as "1e400" gives infinity, which is refused.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace mnemix

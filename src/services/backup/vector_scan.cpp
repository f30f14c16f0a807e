/*
 * Checks vector values and reads vector lines without a general JSON parser. vector_problem checks
 * a parsed JSON value, and scanned_vector_problem checks a vector already read. Both return an
 * empty text when the vector is fine, or else a phrase naming the first problem found.
 * scan_vector_line uses VectorLineScanner, a reader for the single line shape {"memory_id": text,
 * "vector": [numbers]}, in either member order and with spacing allowed between tokens. Any line
 * it does not accept makes it return false.
 */
#include "services/backup/vector_scan.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <system_error>

namespace mnemix::backup {

namespace {

const char* json_kind(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_integer()) return "an integer";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a text";
  if (v.is_array()) return "a list";
  return "an object";
}

// The reader behind scan_vector_line, over one line.
class VectorLineScanner {
 public:
  explicit VectorLineScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Exactly two members, each key at most once, so a duplicated, unknown or third key fails. For
  // {"vector": [1], "memory_id": "m"} the loop takes the vector first, then the id.
  bool scan(std::string& id, Embedding& vector) {
    bool have_id = false, have_vector = false;
    vector.clear();
    skip_space();
    if (!take('{')) return false;
    for (int member = 0; member < 2; ++member) {
      if (member && !take(',')) return false;
      std::string_view key;
      if (!text(key) || !take(':')) return false;
      if (key == "memory_id" && !have_id) {
        std::string_view value;
        if (!text(value)) return false;
        id.assign(value);
        have_id = true;
      } else if (key == "vector" && !have_vector) {
        if (!numbers(vector)) return false;
        have_vector = true;
      } else {
        return false;
      }
    }
    if (!take('}')) return false;
    // Any bytes left after the closing brace and its spacing make the line fail.
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // The character, then any spacing.
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    skip_space();
    return true;
  }
  // A text of printable ASCII without escapes.
  bool text(std::string_view& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    while (p_ < end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      // Only bytes 0x20 to 0x7e other than backslash are allowed, so an id with an escape or
      // non-ASCII byte makes the scan fail.
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    skip_space();
    return true;
  }
  bool numbers(Embedding& out) {
    if (!take('[')) return false;
    // An empty list is accepted as a vector of no components.
    if (take(']')) return true;
    do {
      double value;
      if (!number(value)) return false;
      out.push_back(value);
    } while (take(','));
    return take(']');
  }
  // A JSON number. One without fraction or exponent that fits 64 bits is an integer converted to a double,
  // as the parser keeps it (so "-0" is 0.0); any other is read as the nearest double.
  bool number(double& value) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    // A leading zero stands alone, as in JSON. For "[01]", the number reads "0", and then neither
    // ',' nor ']' matches the "1", so the line fails.
    if (*p_ == '0')
      ++p_;
    else
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      // A dot must be followed by a digit, so "1." and "1.e5" fail.
      if (++p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      if (++p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const char* stop = p_;
    if (integer) {
      // A negative integer below the int64 range, such as -9223372036854775809, fails this
      // conversion and falls through to the double read below.
      if (*start == '-') {
        int64_t n;
        if (auto r = std::from_chars(start, stop, n); r.ec == std::errc() && r.ptr == stop) {
          value = static_cast<double>(n);
          skip_space();
          return true;
        }
      } else {
        uint64_t n;
        if (auto r = std::from_chars(start, stop, n); r.ec == std::errc() && r.ptr == stop) {
          value = static_cast<double>(n);
          skip_space();
          return true;
        }
      }
    }
    // A value beyond the double range, such as 1e400, gives result_out_of_range and fails the
    // line.
    auto r = std::from_chars(start, stop, value);
    if (r.ec != std::errc() || r.ptr != stop) return false;
    skip_space();
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

// With width 4 and a three-number list, the result is "has 3 components, the index 4"; the caller
// supplies the subject of the phrase.
std::string vector_problem(const Json& v, std::optional<int64_t> width) {
  if (!v.is_array()) return std::string("is ") + json_kind(v) + ", not a list of numbers";
  for (const auto& x : v) {
    if (!x.is_number()) return std::string("holds ") + json_kind(x) + ", not only numbers";
    double d = x.get<double>();
    // Components must fit a float, not just a double: 1e39 is finite but above FLT_MAX, so it is
    // refused.
    if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) return "holds a component outside the range of a float";
  }
  // The width is compared only when one is given; a vector of any length passes otherwise.
  if (width && static_cast<int64_t>(v.size()) != *width)
    return "has " + std::to_string(v.size()) + " components, the index " + std::to_string(*width);
  return "";
}

bool scan_vector_line(std::string_view text, std::string& id, Embedding& vector) {
  return VectorLineScanner(text).scan(id, vector);
}

std::string scanned_vector_problem(const Embedding& v, std::optional<int64_t> width) {
  for (double d : v)
    if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) return "holds a component outside the range of a float";
  if (width && static_cast<int64_t>(v.size()) != *width)
    return "has " + std::to_string(v.size()) + " components, the index " + std::to_string(*width);
  return "";
}

// Converts each element with get<double>, so v is expected to be a list of numbers, such as one
// that vector_problem has accepted.
Embedding to_embedding(const Json& v) {
  Embedding out;
  out.reserve(v.size());
  for (const auto& x : v) out.push_back(x.get<double>());
  return out;
}

}  // namespace mnemix::backup

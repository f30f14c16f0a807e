/*
 * Writes nlohmann ordered_json values as JSON text through a recursive walk of its own, and reads
 * JSON text through the library's SAX parser with a depth bound. dump_json hands the value to
 * write_value, which recurses through arrays and objects, sends strings and keys to write_string,
 * and sends floats to append_json_float; that function falls back to append_float for finite
 * values. Both readers go through read_bounded, whose callback refuses an over-deep container
 * before the caller's watch sees the event. parse_json forwards keys to an optional hook.
 * parse_json_strict keeps a stack of key sets to refuse duplicate keys, and it turns every refusal
 * or library error into nullopt.
 */
#include "common/json_text.hpp"

#include "common/json_builder.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace mnemix {
namespace {

void append_hex4(std::string& out, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", value & 0xFFFFu);
  out += buf;
}

// Decodes one UTF-8 sequence starting at i; a malformed sequence decodes as U+FFFD.
char32_t decode_utf8(std::string_view s, size_t& i) {
  auto d = decode_code_point(s, i);
  i += d.length;
  return d.value;
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // decode_utf8 moves i past the sequence it read, so the cases below only append text.
    char32_t cp = decode_utf8(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue goes on to the next character of the while loop, which skips
        // the generic escaping below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || (cp == 0x7F && ensure_ascii)) {
      append_hex4(out, cp);
    } else if (cp < 0x80 || !ensure_ascii) {
      append_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_hex4(out, cp);
    } else {
      char32_t v = cp - 0x10000;
      append_hex4(out, 0xD800 + (v >> 10));
      append_hex4(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

void write_value(std::string& out, const Json& v, const JsonTextOptions& o) {
  // The separators are recomputed for each nested call from the same options, so every level uses
  // the same spacing.
  const char* item_sep = o.compact ? "," : ", ";
  const char* key_sep = o.compact ? ":" : ": ";
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      append_json_float(out, v.get<double>());
      break;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), o.ensure_ascii);
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      // A separator goes before every item but the first, so [1,2] is written "[1, 2]" by default
      // and "[1,2]" in compact form.
      for (const auto& item : v) {
        if (!first) out += item_sep;
        first = false;
        write_value(out, item, o);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      auto member = [&](const std::string& key, const Json& val) {
        if (!first) out += item_sep;
        first = false;
        write_string(out, key, o.ensure_ascii);
        out += key_sep;
        write_value(out, val, o);
      };
      if (o.sort_keys) {
        // The map holds pointers into v, which is const and unchanged for the whole walk, so the
        // members are not copied to sort them.
        std::map<std::string, const Json*> sorted;
        for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
        for (const auto& [k, val] : sorted) member(k, *val);
      } else {
        for (auto it = v.begin(); it != v.end(); ++it) member(it.key(), it.value());
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
      // The exception leaves out partly written; dump_json drops that string as the exception
      // unwinds.
      throw std::invalid_argument("binary values have no JSON text form");
    case Json::value_t::discarded:
      // A discarded value writes nothing at all.
      break;
  }
}

}  // namespace

std::string dump_json(const Json& value, const JsonTextOptions& options) {
  std::string out;
  write_value(out, value, options);
  return out;
}

std::string dump_json_compact(const Json& value, bool ensure_ascii) {
  // The designated initializers leave sort_keys at its default of false.
  return dump_json(value, JsonTextOptions{.compact = true, .ensure_ascii = ensure_ascii});
}

std::string format_float(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

// Built in place from the shortest scientific form: the JSON writer spends most of a vector's text here.
void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }
  char sci[64];
  // With no precision given, to_chars writes the shortest digits that read back to the same
  // double; 0.75, for example, gives "7.5e-01".
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  // sci is "[-]d[.ddd]e(+|-)XX": split into sign, digits and decimal exponent.
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // The digits before 'e' are copied without the point, so "7.5e-01" yields the digits "75" and n
  // = 2.
  const char* epos = std::find(p, end, 'e');
  char digits[32];
  size_t n = 0;
  for (const char* q = p; q < epos; ++q)
    if (*q != '.') digits[n++] = *q;
  int exp10 = 0;
  // The sign after 'e' is skipped at epos + 2 and applied separately, because to_chars writes the
  // exponent's sign explicitly.
  std::from_chars(epos + 2, end, exp10);
  if (epos[1] == '-') exp10 = -exp10;
  while (n > 1 && digits[n - 1] == '0') --n;
  // Exponents from -4 through 15 use fixed notation. 0.75 (digits "75", exponent -1) gives "0.75".
  // 1e-05 and 1e16 fall outside that range and take the scientific branch.
  if (exp10 >= -5 + 1 && exp10 < 16) {
    // Fixed notation, always with a fraction part.
    if (exp10 < 0) {
      out += "0.";
      // The zeros fill the gap after the point: exponent -3 with the digits "125" gives "0.00125".
      out.append(static_cast<size_t>(-exp10 - 1), '0');
      out.append(digits, n);
    } else {
      // The digits that come before the point: exponent 2 with the digits "12345" gives "123.45",
      // and exponent 0 with the digit "1" gives "1" plus ".0".
      size_t int_len = static_cast<size_t>(exp10) + 1;
      if (n <= int_len) {
        out.append(digits, n);
        out.append(int_len - n, '0');
        out += ".0";
      } else {
        out.append(digits, int_len);
        out += '.';
        out.append(digits + int_len, n - int_len);
      }
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    const int magnitude = exp10 < 0 ? -exp10 : exp10;
    // The exponent always has at least two digits, so exponent -5 is written "e-05" and exponent
    // 16 is written "e+16".
    if (magnitude < 10) out += '0';
    char ebuf[8];
    // to_chars returns the end of the digits it wrote, and that pointer bounds the appended range.
    out.append(ebuf, std::to_chars(ebuf, ebuf + sizeof ebuf, magnitude).ptr);
  }
}

void append_json_float(std::string& out, double value) {
  // Only non-finite values differ from format_float; they are spelled as the tokens JavaScript
  // uses.
  if (std::isnan(value))
    out += "NaN";
  else if (std::isinf(value))
    out += value > 0 ? "Infinity" : "-Infinity";
  else
    append_float(out, value);
}

namespace {

// The id of the parse error of a text nested too deep; the library's own ids end below it.
constexpr int NESTED_TOO_DEEP = 180;
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Thrown from inside the parse callback to unwind out of the library's parser, then rethrown as a
// parse_error below.
struct NestedTooDeep {};

// Reads `text` in time linear in its length, refusing a container that opens at `max_depth` levels; `watch`
// sees the start and end of every container and every key.
template <typename Watch>
Json read_bounded(std::string_view text, int max_depth, Watch&& watch) {
  // The depth check comes before the watch, so a refused container is never reported to the watch.
  auto callback = [&](int depth, Json::parse_event_t event, const std::string& key) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_depth)
      throw NestedTooDeep{};
    watch(depth, event, key);
  };
  try {
    Json root;
    json_detail::LinearBuilder<decltype(callback)> builder(root, callback);
    // Only NestedTooDeep is caught in this function; any other exception leaves read_bounded
    // unchanged.
    Json::sax_parse(text.begin(), text.end(), &builder);
    return root;
  } catch (const NestedTooDeep&) {
    // The error reports byte position 0 and carries the limit in its message.
    throw Json::parse_error::create(NESTED_TOO_DEEP, 0,
                                    "nested deeper than " + std::to_string(max_depth) + " levels", nullptr);
  }
}

// Thrown by the strict watch when a key repeats within one object.
struct StrictRefusal {};

}  // namespace

Json parse_json(std::string_view text, const JsonReadOptions& options) {
  return read_bounded(text, options.max_depth,
                      [&](int depth, Json::parse_event_t event, const std::string& key) {
                        // on_key is a std::function that may be empty, so it is tested before each
                        // call; array and value events are ignored here.
                        if (options.on_key && event == Json::parse_event_t::key) options.on_key(depth, key);
                      });
}

bool json_nested_too_deep(const nlohmann::json::exception& error) {
  return error.id == NESTED_TOO_DEEP;
}

std::optional<Json> parse_json_strict(std::string_view text, int max_depth) {
  // Only white space may come before the value; the library would skip a byte-order mark after it.
  size_t start = text.find_first_not_of(" \t\r\n");
  // For text that is empty or all white space, start is npos and the check is skipped; the parser
  // then rejects the text, which gives nullopt.
  if (start != std::string_view::npos && text.substr(start).starts_with(UTF8_BOM)) return std::nullopt;
  // One entry per open container: the keys seen so far in an object, nullopt for an array.
  std::vector<std::optional<std::set<std::string>>> open;
  // The stack mirrors the nesting of the containers, and each key is checked only against its own
  // object's set. In {"a":1,"a":2}, for example, the second insert returns false.
  auto watch = [&](int, Json::parse_event_t event, const std::string& key) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back(std::set<std::string>{});
        break;
      case Json::parse_event_t::array_start:
        open.emplace_back(std::nullopt);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        // The empty() guard keeps an end event from popping a stack that has nothing on it.
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && open.back() && !open.back()->insert(key).second) throw StrictRefusal{};
        break;
      case Json::parse_event_t::value:
        break;
    }
  };
  try {
    return read_bounded(text, max_depth, watch);
  } catch (const StrictRefusal&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace mnemix

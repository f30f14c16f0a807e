#pragma once
// The JSON text forms that stored rows, archives and answers rely on. Objects keep their key order.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mnemix {

using Json = nlohmann::ordered_json;

struct JsonTextOptions {
  // ", " and ": " when false; "," and ":" when true.
  bool compact = false;
  // Every character outside ASCII as a lowercase \u escape (surrogate pairs above U+FFFF); else raw UTF-8.
  bool ensure_ascii = true;
  // Object members in ascending byte order of their keys instead of their insertion order.
  bool sort_keys = false;
};

// The default form: ", " between items, ": " after keys, ASCII only, key order kept.
std::string dump_json(const Json& value, const JsonTextOptions& options = {});
// No white space at all; ASCII escapes unless ensure_ascii is false.
std::string dump_json_compact(const Json& value, bool ensure_ascii = true);

// Shortest text that reads back as the same double: "1.0", "0.75", "5e-05", "1e+16", "inf", "nan".
std::string format_float(double value);

// Parses JSON text; throws nlohmann::json::parse_error on malformed input.
Json parse_json(std::string_view text);

// Parses JSON text strictly, for documents that must mean one thing: nullopt for malformed text, a key given
// twice in one object, nesting deeper than `max_depth` levels, or anything but white space after the value.
std::optional<Json> parse_json_strict(std::string_view text, int max_depth = 64);

}  // namespace mnemix

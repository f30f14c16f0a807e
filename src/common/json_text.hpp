#pragma once
// The JSON text forms that stored rows, archives and answers rely on. Objects keep their key order.
#include <functional>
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
// The same, appended to `out`.
void append_float(std::string& out, double value);
// A float as dump_json writes it: format_float's text, or NaN, Infinity and -Infinity.
void append_json_float(std::string& out, double value);

// The nesting every reader of JSON allows: a deeper text is refused while it is read, so no later copy or
// dump of a value (all of them recursive) goes deeper than this.
inline constexpr int MAX_JSON_DEPTH = 64;

struct JsonReadOptions {
  int max_depth = MAX_JSON_DEPTH;
  // Called with each object key as it is read and the nesting of its object (1 for the outermost).
  std::function<void(int depth, const std::string& key)> on_key = nullptr;
};

// Parses JSON text, the one reader of every JSON text that comes from another program. Throws
// nlohmann::json::parse_error for malformed text and for nesting deeper than `max_depth` levels (which
// json_nested_too_deep tells apart), nlohmann::json::out_of_range for a number beyond a double.
Json parse_json(std::string_view text, const JsonReadOptions& options = {});
// True for the error of a text nested too deep.
bool json_nested_too_deep(const nlohmann::json::exception& error);

// Parses JSON text strictly, for documents that must mean one thing: nullopt for malformed text, a key given
// twice in one object, nesting deeper than `max_depth` levels, or anything but white space around the value
// (a leading byte-order mark included, which the general reader skips).
std::optional<Json> parse_json_strict(std::string_view text, int max_depth = MAX_JSON_DEPTH);

}  // namespace mnemix

#include "services/postgres/pg_text.hpp"

#include <stdexcept>

namespace mnemix::postgres {

std::string array_literal(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      // Converts values to and from PostgreSQL's text forms. It builds one-dimensional array
      // literals and parses them back, and it turns timestamps into and out of ISO-8601 text
      // through the isotime helpers. array_literal quotes every element, so parse_array reads each
      // one through its quoted branch. Times are held as UTC instants: naive text is used for
      // `timestamp` parameters, and "+00:00" is appended for `timestamptz` ones.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::vector<std::optional<std::string>> parse_array(std::string_view text) {
  // An explicit lower bound ("[0:1]={...}") precedes the braces.
  if (!text.empty() && text.front() == '[') {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) throw std::invalid_argument("not an array: " + std::string(text));
    text.remove_prefix(eq + 1);
  }
  if (text.size() < 2 || text.front() != '{' || text.back() != '}')
    throw std::invalid_argument("not an array: " + std::string(text));
  std::vector<std::optional<std::string>> out;
  const std::string_view body = text.substr(1, text.size() - 2);
  if (body.empty()) return out;
  size_t i = 0;
  for (;;) {
    std::string item;
    bool quoted = false;
    if (i < body.size() && body[i] == '"') {
      quoted = true;
      ++i;
      while (i < body.size() && body[i] != '"') {
        // A backslash takes the next character as it is, so "a\"b" reads as a"b. A backslash in
        // the last position is kept literally.
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        item += body[i++];
      }
      if (i >= body.size())
        throw std::invalid_argument("unterminated element in array: " + std::string(text));
      ++i;  // closing quote
    } else {
      while (i < body.size() && body[i] != ',') {
        if (body[i] == '{') throw std::invalid_argument("nested arrays are not read: " + std::string(text));
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        item += body[i++];
      }
    }
    // Only an unquoted NULL becomes nullopt; the quoted "NULL" that array_literal writes stays
    // text.
    if (!quoted && item == "NULL")
      out.emplace_back(std::nullopt);
    else
      out.emplace_back(std::move(item));
    if (i >= body.size()) break;
    // After a quoted element the next character must be a comma, so text such as "{"a"x}" is
    // refused.
    if (body[i] != ',') throw std::invalid_argument("malformed array: " + std::string(text));
    ++i;
  }
  return out;
}

TimePoint _parse_timestamp(std::string_view value) {
  std::string text(value);
  // The search resumes at pos + 6, past the "+00:00" just inserted. Example: "...T12:00Z" becomes
  // "...T12:00+00:00".
  for (size_t pos = text.find('Z'); pos != std::string::npos; pos = text.find('Z', pos + 6))
    text.replace(pos, 1, "+00:00");
  return parse_iso8601(text).utc();
}

std::string _serialize_timestamp(TimePoint utc) {
  return format_iso8601(utc, IsoSuffix::Z);
}

std::string naive_param(TimePoint utc) {
  return format_naive_utc(utc);
}

std::string tz_param(TimePoint utc) {
  return format_naive_utc(utc) + "+00:00";
}

TimePoint read_timestamp(std::string_view text) {
  // Any offset in the text is not applied; the clock reading is taken as UTC.
  IsoTime t = parse_iso8601(text);
  return t.clock;
}

TimePoint read_timestamptz(std::string_view text) {
  return parse_iso8601(text).utc();
}

}  // namespace mnemix::postgres

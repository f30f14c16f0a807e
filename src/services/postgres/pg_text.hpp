#pragma once
// Values in PostgreSQL's text forms, as libpq sends and receives them: arrays, times with and without zone.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/isotime.hpp"

namespace mnemix::postgres {

// A one-dimensional array literal with every element double-quoted and escaped, so that commas, quotes,
// backslashes, braces, blanks, the empty text and the word NULL are each one element of that text.
std::string array_literal(const std::vector<std::string>& items);
// The elements of a one-dimensional array's text form; an unquoted NULL is none. std::invalid_argument for
// text that is no array.
std::vector<std::optional<std::string>> parse_array(std::string_view text);

// ISO-8601 text ("Z", an offset, or none for UTC) as the UTC instant; InvalidTimeError when it does not
// parse.
TimePoint _parse_timestamp(std::string_view value);
// A UTC instant as ISO-8601 ending in "Z", the fraction only when it is not zero.
std::string _serialize_timestamp(TimePoint utc);

// Parameter forms: for a `timestamp` column (naive UTC) and for a `timestamptz` one (offset "+00:00").
std::string naive_param(TimePoint utc);
std::string tz_param(TimePoint utc);

// A `timestamp` value read from the server (naive, taken as UTC).
TimePoint read_timestamp(std::string_view text);
// A `timestamptz` value read from the server, converted by the offset it carries.
TimePoint read_timestamptz(std::string_view text);

}  // namespace mnemix::postgres

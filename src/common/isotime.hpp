#pragma once
// ISO-8601 times in UTC, and the store's fixed-width naive form "%Y-%m-%dT%H:%M:%S.%f".
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mnemix {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// A text that is not an ISO-8601 date or date-time.
class InvalidTimeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct IsoTime {
  TimePoint clock;                    // the clock reading as written, offset not applied
  std::optional<int> offset_seconds;  // none for a naive time
  // The instant in UTC; a naive time is taken as UTC.
  TimePoint utc() const { return clock - std::chrono::seconds(offset_seconds.value_or(0)); }
};

enum class IsoSuffix { Z, PlusZero, None };

// Accepts a date alone ("2025-03-01", midnight), "T", "t" or a blank before the time, minutes and seconds
// optional, 1 to 6 fraction digits (more are cut to microseconds), then "Z" or an offset (+HH, +HHMM,
// +HH:MM). A time whose UTC instant falls outside the years 1 to 9999 is refused.
std::optional<IsoTime> try_parse_iso8601(std::string_view text);
// As try_parse_iso8601; throws InvalidTimeError naming the text.
IsoTime parse_iso8601(std::string_view text);
// The UTC instant of an ISO text: an offset is applied, a naive time is UTC.
TimePoint parse_iso8601_utc(std::string_view text);
// As parse_iso8601_utc, with every "Z" in the text read as "+00:00" first.
TimePoint parse_iso8601_utc_z_as_offset(std::string_view text);

// "2025-03-01T12:00:00Z" / "+00:00" / no suffix; six fraction digits only when the microseconds are not zero.
std::string format_iso8601(TimePoint utc, IsoSuffix suffix = IsoSuffix::Z);
// The store's naive UTC form: always 26 characters with six fraction digits.
std::string format_naive_utc(TimePoint utc);

// An ISO text converted to the naive UTC form (offset applied).
std::string iso_to_naive_utc(std::string_view text);
// A stored text labelled UTC without shifting (an offset it carries is dropped), returned with "Z".
std::string stored_to_iso_z(std::string_view stored);

TimePoint now_utc();
std::string now_iso(IsoSuffix suffix = IsoSuffix::PlusZero);
double to_epoch_seconds(TimePoint t);
TimePoint from_epoch_seconds(double seconds);

}  // namespace mnemix

/*
 * Parses and formats ISO-8601 times at microsecond precision. try_parse_iso8601 reads a date in
 * extended or basic form, an optional time with a fraction, and an optional offset through
 * parse_offset. It keeps the clock reading and the offset apart in an IsoTime. The other parse
 * functions wrap it, either converting to UTC or throwing. format_base writes the calendar fields,
 * which format_iso8601 and format_naive_utc finish with a suffix or a fixed six-digit fraction.
 * The epoch-seconds conversions scale the microsecond count by 1e6.
 */
#include "common/isotime.hpp"

#include <cmath>
#include <cstdio>

namespace mnemix {
namespace {

using namespace std::chrono;

// Requires exactly n ASCII digits at pos. Text that is too short fails, and `out` is left
// untouched on any failure.
bool digits_at(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Parses "+HH", "+HHMM", "+HH:MM", "+HH:MM:SS" (and a fraction, ignored below a second) or "Z".
bool parse_offset(std::string_view s, int& seconds) {
  // A lowercase "z" is accepted too.
  if (s == "Z" || s == "z") {
    seconds = 0;
    return true;
  }
  if (s.size() < 3 || (s[0] != '+' && s[0] != '-')) return false;
  int sign = s[0] == '-' ? -1 : 1;
  int hh = 0, mm = 0, ss = 0;
  if (!digits_at(s, 1, 2, hh)) return false;
  size_t p = 3;
  if (p < s.size()) {
    // Each colon is optional on its own, so "+0530" and "+05:30" both give 19800 seconds.
    if (s[p] == ':') ++p;
    if (!digits_at(s, p, 2, mm)) return false;
    p += 2;
    if (p < s.size()) {
      if (s[p] == ':') ++p;
      if (!digits_at(s, p, 2, ss)) return false;
      p += 2;
      if (p < s.size()) {
        if (s[p] != '.') return false;
        for (size_t i = p + 1; i < s.size(); ++i)
          if (s[i] < '0' || s[i] > '9') return false;
        // A "." with no digits after it is refused. The fraction digits themselves are otherwise
        // not used.
        if (p + 1 == s.size()) return false;
      }
    }
  }
  if (hh > 23 || mm > 59 || ss > 59) return false;
  seconds = sign * (hh * 3600 + mm * 60 + ss);
  return true;
}

}  // namespace

std::optional<IsoTime> try_parse_iso8601(std::string_view s) {
  int year = 0, month = 0, day = 0;
  size_t p = 0;
  // The extended "YYYY-MM-DD" form is tried first. The basic "YYYYMMDD" form is accepted only when
  // it stands alone or is followed by "T" or a blank.
  if (digits_at(s, 0, 4, year) && s.size() >= 10 && s[4] == '-' && s[7] == '-' && digits_at(s, 5, 2, month) &&
      digits_at(s, 8, 2, day)) {
    p = 10;
  } else if (s.size() >= 8 && digits_at(s, 0, 4, year) && digits_at(s, 4, 2, month) &&
             digits_at(s, 6, 2, day) && (s.size() == 8 || s[8] == 'T' || s[8] == ' ')) {
    p = 8;
  } else {
    return std::nullopt;
  }
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ymd.ok() refuses impossible days such as February 30, and year 0 is refused separately.
  if (year < 1 || !ymd.ok()) return std::nullopt;
  int hh = 0, mi = 0, ss = 0;
  long micros = 0;
  std::optional<int> offset;
  if (p < s.size()) {
    char sep = s[p];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    ++p;
    if (!digits_at(s, p, 2, hh)) return std::nullopt;
    p += 2;
    // Minutes and seconds are optional, so "T12" alone means 12:00:00.
    if (p < s.size() && s[p] == ':') {
      if (!digits_at(s, p + 1, 2, mi)) return std::nullopt;
      p += 3;
      if (p < s.size() && s[p] == ':') {
        if (!digits_at(s, p + 1, 2, ss)) return std::nullopt;
        p += 3;
        if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
          ++p;
          size_t start = p;
          while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
          size_t n = p - start;
          if (n == 0) return std::nullopt;
          long scale = 100000;
          // Fraction digits are scaled from 100000 down. For example, ".5" gives 500000 µs, and
          // ".1234567" keeps 123456, with the seventh digit dropped rather than rounded.
          for (size_t i = 0; i < n && i < 6; ++i, scale /= 10) micros += (s[start + i] - '0') * scale;
        }
      }
    }
    // Hour 24 and a leap second of 60 are refused.
    if (hh > 23 || mi > 59 || ss > 59) return std::nullopt;
    // Whatever text remains after the time must form a complete offset, or the whole text is
    // refused.
    if (p < s.size()) {
      int off = 0;
      if (!parse_offset(s.substr(p), off)) return std::nullopt;
      offset = off;
    }
  }
  TimePoint clock = time_point_cast<microseconds>(sys_days(ymd)) + hours(hh) + minutes(mi) + seconds(ss) +
                    microseconds(micros);
  IsoTime parsed{clock, offset};
  // Every time is kept and compared in UTC: one that leaves the years 1 to 9999 there has no stored form.
  const year_month_day utc_day{floor<days>(parsed.utc())};
  if (utc_day.year() < std::chrono::year(1) || utc_day.year() > std::chrono::year(9999)) return std::nullopt;
  return parsed;
}

IsoTime parse_iso8601(std::string_view text) {
  auto parsed = try_parse_iso8601(text);
  if (!parsed) throw InvalidTimeError("Invalid isoformat string: '" + std::string(text) + "'");
  return *parsed;
}

TimePoint parse_iso8601_utc(std::string_view text) {
  return parse_iso8601(text).utc();
}

TimePoint parse_iso8601_utc_z_as_offset(std::string_view text) {
  std::string offset_form;
  offset_form.reserve(text.size() + 5);
  for (char c : text) {
    // Every uppercase Z anywhere in the text is replaced, not only a trailing one. A lowercase z
    // is left for parse_offset.
    if (c == 'Z')
      offset_form += "+00:00";
    else
      offset_form += c;
  }
  return parse_iso8601_utc(offset_form);
}

namespace {
std::string format_base(TimePoint t, bool always_fraction) {
  // Flooring to days keeps the time of day non-negative before the epoch. For example,
  // 1969-12-31T23:59:59.5 splits into that day and 86399.5 s.
  auto day_point = floor<days>(t);
  year_month_day ymd{day_point};
  auto tod = t - day_point;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto sec = duration_cast<seconds>(tod - h - m);
  auto us = (tod - h - m - sec).count();
  char buf[48];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(sec.count()));
  std::string out(buf, static_cast<size_t>(n));
  // Naive output always carries six fraction digits. The ISO form adds a fraction only when it is
  // not zero.
  if (always_fraction || us != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", static_cast<long>(us));
    out += buf;
  }
  return out;
}
}  // namespace

std::string format_iso8601(TimePoint utc, IsoSuffix suffix) {
  std::string out = format_base(utc, false);
  if (suffix == IsoSuffix::Z)
    out += "Z";
  else if (suffix == IsoSuffix::PlusZero)
    out += "+00:00";
  return out;
}

std::string format_naive_utc(TimePoint utc) {
  return format_base(utc, true);
}

std::string iso_to_naive_utc(std::string_view text) {
  return format_naive_utc(parse_iso8601_utc(text));
}

std::string stored_to_iso_z(std::string_view stored) {
  // The clock reading is used, not utc(): "2025-03-01T12:00:00+02:00" becomes
  // "2025-03-01T12:00:00Z".
  return format_iso8601(parse_iso8601(stored).clock, IsoSuffix::Z);
}

TimePoint now_utc() {
  return time_point_cast<microseconds>(system_clock::now());
}

std::string now_iso(IsoSuffix suffix) {
  return format_iso8601(now_utc(), suffix);
}

double to_epoch_seconds(TimePoint t) {
  // A double represents each microsecond count exactly only while the count stays within 2^53.
  return static_cast<double>(t.time_since_epoch().count()) / 1e6;
}

TimePoint from_epoch_seconds(double s) {
  // llround rounds to the nearest microsecond, with halves going away from zero.
  return TimePoint(microseconds(static_cast<int64_t>(std::llround(s * 1e6))));
}

}  // namespace mnemix

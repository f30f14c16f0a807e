/*
 * Checks the ISO 8601 helpers: which texts parse, how offsets shift them to naive UTC, and how
 * fractions are padded or cut to microseconds. It also checks how times are written with or
 * without a suffix or fraction, how the stored form is labelled UTC, and how times convert to and
 * from epoch seconds.
 */
#include "common/isotime.hpp"

#include <gtest/gtest.h>

namespace mnemix {
namespace {

TEST(IsoTime, ParsesTheAcceptedFormsToNaiveUtc) {
  struct Case {
    const char* in;
    const char* naive;
  } cases[] = {
      {"2025-03-01", "2025-03-01T00:00:00.000000"},
      {"2025-03-01T12:00", "2025-03-01T12:00:00.000000"},
      {"2025-03-01T12:00:00Z", "2025-03-01T12:00:00.000000"},
      {"2025-03-01T12:00:00+00:00", "2025-03-01T12:00:00.000000"},
      {"2025-03-01T14:30:00+02:00", "2025-03-01T12:30:00.000000"},
      {"2025-03-01T01:30:00-0230", "2025-03-01T04:00:00.000000"},
      {"2025-03-01 12:00:00.5", "2025-03-01T12:00:00.500000"},
      {"2025-03-01T12:00:00.123", "2025-03-01T12:00:00.123000"},
      {"2025-03-01T12:00:00.123456", "2025-03-01T12:00:00.123456"},
      {"2025-03-01T12:00:00.1234567", "2025-03-01T12:00:00.123456"},
      {"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00.000000"},
      {"0001-01-01T01:00:00+01:00", "0001-01-01T00:00:00.000000"},
      {"9999-12-31T22:59:59.999999-01:00", "9999-12-31T23:59:59.999999"},
  };
  // Offsets are subtracted to reach UTC: 14:30 at +02:00 becomes 12:30, and 01:30 at -02:30
  // becomes 04:00. A seventh fraction digit is cut off, not rounded. A shift may cross a day or a
  // year boundary.
  for (const auto& c : cases) EXPECT_EQ(iso_to_naive_utc(c.in), c.naive) << c.in;
}

TEST(IsoTime, RejectsMalformedTexts) {
  for (const char* bad : {"", "2025-13-01", "2025-02-30", "2025-03-01T25:00", "yesterday",
                          "2025-03-01T12:00:00+", "2025-03-01T12:00:00.", "2025-03-01X12:00",
                          // Valid as written, but outside the years 1 to 9999 once in UTC.
                          "0001-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00", "0000-12-31T23:00:00Z"}) {
    // Each bad text must fail both ways: the try form gives no value, and the throwing form raises
    // InvalidTimeError.
    EXPECT_FALSE(try_parse_iso8601(bad).has_value()) << bad;
    EXPECT_THROW(parse_iso8601(bad), InvalidTimeError) << bad;
  }
}

TEST(IsoTime, WritesFractionOnlyWhenNonZero) {
  auto t = parse_iso8601_utc("2025-03-01T12:00:00.123456Z");
  EXPECT_EQ(format_iso8601(t), "2025-03-01T12:00:00.123456Z");
  EXPECT_EQ(format_iso8601(t, IsoSuffix::PlusZero), "2025-03-01T12:00:00.123456+00:00");
  auto whole = parse_iso8601_utc("2025-03-01T12:00:00");
  EXPECT_EQ(format_iso8601(whole), "2025-03-01T12:00:00Z");
  EXPECT_EQ(format_iso8601(whole, IsoSuffix::None), "2025-03-01T12:00:00");
  // The naive form keeps six fraction digits even when they are zero: 19 characters of date and
  // time, 1 point and 6 digits make 26.
  EXPECT_EQ(format_naive_utc(whole).size(), 26u);
}

TEST(IsoTime, StoredFormLabelledUtcWithoutShifting) {
  EXPECT_EQ(stored_to_iso_z("2025-03-01T12:00:00.123456"), "2025-03-01T12:00:00.123456Z");
  EXPECT_EQ(stored_to_iso_z("2025-03-01T12:00:00.000000"), "2025-03-01T12:00:00Z");
  // An offset in the stored form is dropped, not applied, so 14:30 at +02:00 stays 14:30.
  EXPECT_EQ(stored_to_iso_z("2025-03-01T14:30:00+02:00"), "2025-03-01T14:30:00Z");
}

TEST(IsoTime, EpochSecondsRoundTrip) {
  auto t = parse_iso8601_utc("1970-01-02T00:00:00.5Z");
  // One day is 86400 seconds, plus the half second of the fraction. The conversion back yields the
  // same time point.
  EXPECT_DOUBLE_EQ(to_epoch_seconds(t), 86400.5);
  EXPECT_EQ(from_epoch_seconds(86400.5), t);
}

TEST(IsoTime, ZuluReadAsZeroOffset) {
  // "Z" is read as the zero offset, so it equals "+00:00". A real offset is still applied, so
  // 14:00 at +02:00 is 12:00.
  EXPECT_EQ(parse_iso8601_utc_z_as_offset("2025-03-01T12:00:00Z"),
            parse_iso8601_utc("2025-03-01T12:00:00+00:00"));
  EXPECT_EQ(parse_iso8601_utc_z_as_offset("2025-03-01T14:00:00+02:00"),
            parse_iso8601_utc("2025-03-01T12:00:00"));
  // A "Z" with no time before it still throws.
  EXPECT_THROW(parse_iso8601_utc_z_as_offset("2025-03-01TZ"), InvalidTimeError);
}

}  // namespace
}  // namespace mnemix

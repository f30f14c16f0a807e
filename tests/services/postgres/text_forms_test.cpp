// Text forms of values sent to and read from the server, and the scrubbing of connection errors.
#include <gtest/gtest.h>

#include "services/postgres/pg_text.hpp"
#include "services/postgres/pool.hpp"

namespace mnemix::postgres {
namespace {

TEST(PostgresTextForms, ArraysRoundTripEveryElement) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"a", "b"},
      {"with,comma", "with\"quote", "back\\slash", "{braces}", "NULL", "null", " blank ", "caf\xc3\xa9"},
      {"\\\"", ",", "\"\""},
  };
  for (const auto& items : cases) {
    auto literal = array_literal(items);
    SCOPED_TRACE(literal);
    auto back = parse_array(literal);
    ASSERT_EQ(back.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(back[i], items[i]);
  }
  // The server's own output: unquoted where it can, NULL unquoted, a lower bound in front.
  EXPECT_EQ(parse_array("{a,\"b c\",NULL,\"NULL\"}"),
            (std::vector<std::optional<std::string>>{"a", "b c", std::nullopt, "NULL"}));
  EXPECT_EQ(parse_array("[0:1]={x,y}"), (std::vector<std::optional<std::string>>{"x", "y"}));
  for (const char* bad : {"", "a,b", "{\"open}", "{{a},{b}}"})
    EXPECT_THROW(parse_array(bad), std::invalid_argument) << bad;
}

TEST(PostgresTextForms, TimesParseToUtcAndSerialiseWithZ) {
  const TimePoint noon = parse_iso8601_utc("2026-03-01T12:00:00Z");
  for (const char* text : {"2026-03-01T12:00:00Z", "2026-03-01T12:00:00+00:00", "2026-03-01T14:00:00+02:00",
                           "2026-03-01T12:00:00", "2026-03-01T07:30:00-04:30"})
    EXPECT_EQ(_parse_timestamp(text), noon) << text;
  EXPECT_EQ(_parse_timestamp("2026-03-01"), parse_iso8601_utc("2026-03-01T00:00:00Z"));
  EXPECT_THROW(_parse_timestamp("noon"), InvalidTimeError);
  EXPECT_EQ(_serialize_timestamp(noon), "2026-03-01T12:00:00Z");
  EXPECT_EQ(_serialize_timestamp(noon + std::chrono::milliseconds(250)), "2026-03-01T12:00:00.250000Z");
  EXPECT_EQ(naive_param(noon), "2026-03-01T12:00:00.000000");
  EXPECT_EQ(tz_param(noon), "2026-03-01T12:00:00.000000+00:00");

  // What the server writes: a naive value is taken as UTC, an offset is applied, never relabelled.
  EXPECT_EQ(read_timestamp("2026-03-01 12:00:00"), noon);
  EXPECT_EQ(read_timestamp("2026-03-01 12:00:00.25"), noon + std::chrono::milliseconds(250));
  EXPECT_EQ(read_timestamptz("2026-03-01 12:00:00+00"), noon);
  EXPECT_EQ(read_timestamptz("2026-03-02 02:00:00+14"), noon);
  EXPECT_EQ(read_timestamptz("2026-03-01 17:30:00+05:30"), noon);
}

TEST(PostgresTextForms, ConnectionErrorsNeverShowTheUrlOrItsPassword) {
  struct Case {
    const char* url;
    const char* reason;
  };
  const Case cases[] = {
      {"postgresql://app:s3cret-pw@127.0.0.1:1/db", "connection to server at \"127.0.0.1\", port 1 failed"},
      {"host=127.0.0.1 password=s3cret-pw port", "missing \"=\" after \"port\" in connection info string"},
      {"host=h password=s3cret-pw oops", "missing \"=\" after \"s3cret-pw oops\" in connection info string"},
      {"postgresql://app:s3cret-pw@h/db?sslmode=bogus",
       "invalid sslmode value: \"bogus\" for postgresql://app:s3cret-pw@h/db?sslmode=bogus"},
  };
  for (const auto& c : cases) {
    auto text = scrub_url(c.reason, c.url);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(text.find(c.url), std::string::npos);
  }
  // Where the server is stays readable; so do pieces that do not come from the URL.
  EXPECT_NE(scrub_url(cases[0].reason, cases[0].url).find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(scrub_url("connection to server at \"localhost\" failed", "postgresql://u:pw@db/x"),
            "connection to server at \"localhost\" failed");
}

}  // namespace
}  // namespace mnemix::postgres

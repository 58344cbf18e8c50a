/*
 * Checks the timestamp helpers against the strings and numbers Python's datetime gives for the
 * same instants. Formatting runs through rounding, negative times and clamping. Parsing covers
 * dates, times, offsets and rejected text. A round trip of the current time closes the set, and
 * none of the tests touches the wall-clock offset.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include "common/regex.h"

namespace zirn {
namespace {

TEST(Clock, IsoFromEpochMatchesDatetimeIsoformat) {
  struct Case {
    double epoch;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1.5, "1970-01-01T00:00:01.500000+00:00"},
      {1700000000.123456, "2023-11-14T22:13:20.123456+00:00"},
      {1700000000.0000005, "2023-11-14T22:13:20+00:00"},
      {1700000000.0000014, "2023-11-14T22:13:20.000001+00:00"},
      {-1.25, "1969-12-31T23:59:58.750000+00:00"},
      {951782400.999999, "2000-02-29T00:00:00.999999+00:00"},
      {253402300799.0, "9999-12-31T23:59:59+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(iso_from_epoch(c.epoch), c.want) << c.want;
  // Values far beyond the supported years clamp to the last second of 9999 or the first of year 1.
  EXPECT_EQ(iso_from_epoch(1e300), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(iso_from_epoch(-1e300), "0001-01-01T00:00:00+00:00");
}

TEST(Clock, ParseIso8601) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"2024-02-29", 1709164800.0},
      {"2024-02-29T12:30:45.5+02:00", 1709202645.5},
      {"2024-01-01 00:00:00Z", 1704067200.0},
      {"2024-01-01T00:00:00.1234567", 1704067200.123456},
      {"2024-01-01T10", 1704103200.0},
      {"2024-01-01T10:20:30-05:30", 1704124230.0},
      {"2023-02-29", std::nullopt},
      {"2024-01-01T24:00", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"2024-01-01T10:20:30 junk", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_iso8601(c.text);
    // ASSERT stops at the first case whose presence is wrong, so *c.want is never read when it is
    // empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-6) << c.text;
    }
  }
}

TEST(Clock, NowIsUtcIsoAndRoundTrips) {
  const double before = now_epoch_seconds();
  std::string now = utc_now_iso();
  const double after = now_epoch_seconds();
  EXPECT_TRUE(Regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)").fullmatch(now)) << now;
  auto parsed = parse_iso8601(now);
  ASSERT_TRUE(parsed);
  // Read between the two: within them, to the microsecond it is written to.
  EXPECT_GE(*parsed, before - 1e-6);
  EXPECT_LE(*parsed, after + 1e-6);
  Stopwatch watch;
  EXPECT_GE(watch.elapsed_ms(), 0.0);
}

}  // namespace
}  // namespace zirn

#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

Time at(std::string_view text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(ZeroTime());
}

TEST(TimeFmtTest, Rfc3339Precisions) {
  Time t = at("2026-12-05T08:04:36.120000500+03:00");
  EXPECT_EQ(FormatRFC3339(t, Frac::None), "2026-12-05T08:04:36+03:00");
  EXPECT_EQ(FormatRFC3339(t, Frac::Millis), "2026-12-05T08:04:36.120+03:00");
  EXPECT_EQ(FormatRFC3339(t, Frac::NanoTrimmed), "2026-12-05T08:04:36.1200005+03:00");
  Time whole = at("2026-12-05T08:04:36Z");
  EXPECT_EQ(FormatRFC3339(whole, Frac::NanoTrimmed), "2026-12-05T08:04:36Z");
  EXPECT_EQ(FormatRFC3339(whole, Frac::Millis), "2026-12-05T08:04:36.000Z");
}

TEST(TimeFmtTest, ZeroTime) {
  EXPECT_EQ(FormatRFC3339(ZeroTime(), Frac::NanoTrimmed), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(at("0001-01-01T00:00:00Z").IsZero());
  EXPECT_FALSE(at("0001-01-01T00:00:00.000000001Z").IsZero());
}

TEST(TimeFmtTest, Rfc1123AndZoneText) {
  EXPECT_EQ(FormatRFC1123(at("2026-12-05T08:04:36Z")), "Sat, 05 Dec 2026 08:04:36 UTC");
  EXPECT_EQ(FormatRFC1123(at("2026-01-01T00:00:00-05:30")), "Thu, 01 Jan 2026 00:00:00 -0530");
  Time named = at("2026-07-01T12:00:00+02:00");
  named.zone = "CEST";
  EXPECT_EQ(FormatRFC1123(named), "Wed, 01 Jul 2026 12:00:00 CEST");
  EXPECT_EQ(FormatDateTimeZone(at("2026-12-05T08:04:36+02:00")), "2026-12-05 08:04:36 +0200");
}

TEST(TimeFmtTest, ParseRejectsNonRfc3339) {
  for (const char* bad :
       {"", "2026-12-05", "2026-12-05T08:04:36", "2026-12-05 08:04:36Z", "2026-02-30T08:04:36Z",
        "2026-12-05T24:00:00Z", "2026-12-05T08:04:36+0200", "2026-12-05T08:04:36.Z",
        "2026-12-05T08:04:36Z ", "x026-12-05T08:04:36Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(TimeFmtTest, OffsetsDescribeTheSameInstant) {
  Time a = at("2026-12-05T08:04:36+02:00");
  Time b = at("2026-12-05T06:04:36Z");
  EXPECT_EQ(a, b);
  EXPECT_EQ(FormatRFC3339(a.UTC(), Frac::None), "2026-12-05T06:04:36Z");
}

TEST(TimeFmtTest, LocalTimeCarriesTheMachinesZone) {
  Time now = Now();
  EXPECT_FALSE(now.IsZero());
  // Whatever the machine's zone, the text parses back to the same instant.
  auto back = ParseRFC3339(FormatRFC3339(now, Frac::NanoTrimmed));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, now);
  EXPECT_EQ(back->offset, now.offset);
}

}  // namespace
}  // namespace orv

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/timefmt.h"
#include "cmd/orvmesh/membership_ops.h"

namespace orvmesh {
namespace {

// Runs the test body in a given machine zone and restores the previous one.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(StatusZoneTest, TheMachinesOwnOffsetIsShownByName) {
  ZoneScope zone("Europe/Moscow");
  EXPECT_EQ(reportTime(*orv::ParseRFC3339("2026-12-05T11:04:36.5+03:00")),
            "Sat, 05 Dec 2026 11:04:36 MSK");
  // Another zone's offset stays numeric, and UTC stays UTC.
  EXPECT_EQ(reportTime(*orv::ParseRFC3339("2026-12-05T11:04:36+02:00")),
            "Sat, 05 Dec 2026 11:04:36 +0200");
  EXPECT_EQ(reportTime(*orv::ParseRFC3339("2026-12-05T08:04:36Z")),
            "Sat, 05 Dec 2026 08:04:36 UTC");
}

TEST(StatusZoneTest, AZeroOffsetInAZeroOffsetZoneIsThatZone) {
  ZoneScope zone("Europe/London");
  EXPECT_EQ(reportTime(*orv::ParseRFC3339("2026-12-05T08:04:36Z")),
            "Sat, 05 Dec 2026 08:04:36 GMT");
  EXPECT_EQ(reportTime(*orv::ParseRFC3339("2026-07-05T08:04:36+01:00")),
            "Sun, 05 Jul 2026 08:04:36 BST");
}

}  // namespace
}  // namespace orvmesh

#include "version/version.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace orv::version {
namespace {

struct StampCase {
  const char* label;
  const char* buildTime;
  const char* want;
};

TEST(VersionTest, StringForEachKindOfBuildTime) {
  const StampCase cases[] = {
      {"utc", "2026-12-05T08:04:36Z", "1.0.77 (built 2026-12-05 08:04:36 UTC)"},
      {"offset kept, not converted", "2026-12-05T08:04:36+02:00",
       "1.0.77 (built 2026-12-05 08:04:36 +0200)"},
      {"negative offset", "2026-12-05T08:04:36-05:30", "1.0.77 (built 2026-12-05 08:04:36 -0530)"},
      {"fraction ignored in display", "2026-12-05T08:04:36.123456Z",
       "1.0.77 (built 2026-12-05 08:04:36 UTC)"},
      {"empty", "", "1.0.77"},
      {"date only", "2026-12-05", "1.0.77"},
      {"no zone", "2026-12-05T08:04:36", "1.0.77"},
      {"space instead of T", "2026-12-05 08:04:36Z", "1.0.77"},
      {"month 13", "2026-13-05T08:04:36Z", "1.0.77"},
      {"trailing text", "2026-12-05T08:04:36Zjunk", "1.0.77"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringFrom("1.0.77", c.buildTime), c.want) << c.label;
  }
}

TEST(VersionTest, BuiltKeepsTheWrittenOffset) {
  auto [t, ok] = BuiltFrom("2026-12-05T08:04:36+02:00");
  ASSERT_TRUE(ok);
  EXPECT_EQ(t.offset, 7200);
  EXPECT_EQ(FormatRFC3339(t.UTC(), Frac::None), "2026-12-05T06:04:36Z");

  auto [zero, bad] = BuiltFrom("yesterday");
  EXPECT_FALSE(bad);
  EXPECT_TRUE(zero.IsZero());
}

TEST(VersionTest, TheBuildsOwnStamp) {
  EXPECT_STREQ(kVersion, "1.0.77");
  auto [t, ok] = Built();
  if (std::string_view(kBuildTime).empty()) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(String(), "1.0.77");
  } else {
    ASSERT_TRUE(ok) << kBuildTime;
    EXPECT_EQ(String(), StringFrom(kVersion, kBuildTime));
    EXPECT_TRUE(String().starts_with("1.0.77 (built "));
  }
}

TEST(VersionTest, ReleaseKeyIsAnEd25519PublicKey) {
  auto key = Base64Decode(kReleaseKey);
  ASSERT_TRUE(key.has_value()) << kReleaseKey;
  EXPECT_EQ(key->size(), 32u);
}

}  // namespace
}  // namespace orv::version

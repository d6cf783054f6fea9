#include <gtest/gtest.h>

#include "base/localzone.h"

namespace orv {
namespace {

// Abbreviations come from the zone's key name, which no translation of Windows changes.
TEST(LocalZoneWindowsTest, AbbreviationByKeyName) {
  const struct {
    const char* key;
    bool daylight;
    const char* want;
  } cases[] = {
      {"Russian Standard Time", false, "MSK"},
      {"Russian Standard Time", true, "MSK"},
      {"GMT Standard Time", true, "BST"},
      {"W. Europe Standard Time", false, "CET"},
      {"W. Europe Standard Time", true, "CEST"},
      {"Pacific Standard Time", true, "PDT"},
      {"UTC", false, "UTC"},
      // Not in the table: the capitals of the key name, "Standard" read as "Daylight" in summer.
      {"Arabian Standard Time", false, "AST"},
      {"Paraguay Standard Time", true, "PDT"},
      // Offset-only zones have no letters to show: the offset is shown instead.
      {"UTC+12", false, ""},
      {"UTC-02", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsZoneAbbreviation(c.key, c.daylight), c.want) << c.key << " " << c.daylight;
  }
}

}  // namespace
}  // namespace orv

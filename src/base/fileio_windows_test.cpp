#include <gtest/gtest.h>

#include "base/fileio.h"

namespace orv {
namespace {

TEST(FileIoWindowsTest, DirNameUnderstandsBothSeparatorsAndDrives) {
  EXPECT_EQ(DirName(R"(C:\ProgramData\ORV-Meshway\config.json)"), R"(C:\ProgramData\ORV-Meshway)");
  EXPECT_EQ(DirName("C:/x/config.json"), "C:/x");
  EXPECT_EQ(DirName(R"(C:\config.json)"), R"(C:\)");
  EXPECT_EQ(DirName("C:config.json"), "C:.");
}

}  // namespace
}  // namespace orv

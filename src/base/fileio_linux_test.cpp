#include <gtest/gtest.h>

#include "base/fileio.h"

namespace orv {
namespace {

TEST(FileIoLinuxTest, DirNameKeepsRoot) {
  EXPECT_EQ(DirName("/config.json"), "/");
  EXPECT_EQ(DirName("/var/lib/ORV-Meshway/config.json"), "/var/lib/ORV-Meshway");
  EXPECT_EQ(DirName("/var//x"), "/var");
}

}  // namespace
}  // namespace orv

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/fileio.h"
#include "base/win32.h"
#include "test_support/tempdir.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

TEST(FileIoWindowsTest, DirNameUnderstandsBothSeparatorsAndDrives) {
  EXPECT_EQ(DirName(R"(C:\ProgramData\ORV-Meshway\config.json)"), R"(C:\ProgramData\ORV-Meshway)");
  EXPECT_EQ(DirName("C:/x/config.json"), "C:/x");
  EXPECT_EQ(DirName(R"(C:\config.json)"), R"(C:\)");
  EXPECT_EQ(DirName("C:config.json"), "C:.");
}

// Another program reading the file without delete sharing (the tray, an editor, a scanner) holds
// up the replacement only for as long as it keeps the file open, up to about a second.
TEST(FileIoWindowsTest, ReplacementWaitsForAReaderBriefly) {
  TempDir dir;
  std::string path = JoinPath(dir.path(), "status.json");
  ASSERT_FALSE(WriteFile(path, "old", 0644));
  auto openWithoutDeleteSharing = [&] {
    return UniqueHandle(CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
  };

  {
    UniqueHandle reader = openWithoutDeleteSharing();
    ASSERT_TRUE(reader.valid());
    std::jthread closer([&] {
      std::this_thread::sleep_for(250ms);
      reader.reset();
    });
    auto start = Clock::now();
    EXPECT_FALSE(WriteFileAtomic(path, "new", 0644));
    EXPECT_GE(Clock::now() - start, 200ms);
  }
  EXPECT_EQ(ReadFile(path).value_or(""), "new");

  // A reader that stays: the replacement gives up after about a second, the file unchanged and
  // no temporary file left behind.
  UniqueHandle stays = openWithoutDeleteSharing();
  ASSERT_TRUE(stays.valid());
  auto start = Clock::now();
  Error e = WriteFileAtomic(path, "newer", 0644);
  EXPECT_TRUE(e);
  EXPECT_GE(Clock::now() - start, 800ms);
  EXPECT_LT(Clock::now() - start, 5s);
  stays.reset();
  EXPECT_EQ(ReadFile(path).value_or(""), "new");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"status.json"});
}

}  // namespace
}  // namespace orv

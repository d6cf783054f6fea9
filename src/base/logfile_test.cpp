#include "base/logfile.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fileio.h"
#include "test_support/tempdir.h"
#ifdef _WIN32
#include "base/win32.h"
#endif

namespace orv {
namespace {

using namespace std::chrono_literals;

std::string line(int n) {
  return "record " + std::to_string(n) + " " + std::string(40, 'x') + "\n";
}

// The log is moved aside while running once past its limit; one previous file is kept, and no
// record is lost or written twice across a move.
TEST(LogFileTest, MovedAsideWhileRunningPastItsLimit) {
  TempDir dir;
  std::string path = JoinPath(dir.path(), "orvmesh.log");
  auto log = LogFile::Open(path, {.limit = 200});
  ASSERT_TRUE(log) << log.error().Message();
  std::string all;
  for (int i = 0; i < 4; ++i) {  // 4 × 50 bytes: at the limit, not past it
    (*log)->Write(line(i));
    all += line(i);
  }
  EXPECT_FALSE(FileExists(PreviousLogFile(path)));
  (*log)->Write(line(4));  // past the limit: moved aside
  all += line(4);
  EXPECT_EQ(ReadFile(PreviousLogFile(path)).value_or(""), all);
  EXPECT_EQ(ReadFile(path).value_or("<missing>"), "");
  for (int i = 5; i < 10; ++i) (*log)->Write(line(i));
  // The second move replaces the first previous file.
  std::string second;
  for (int i = 5; i < 10; ++i) second += line(i);
  EXPECT_EQ(ReadFile(PreviousLogFile(path)).value_or(""), second);
  (*log)->Write(line(10));
  EXPECT_EQ(ReadFile(path).value_or(""), line(10));

  // A log already past the limit when opened is moved aside at once.
  log->reset();
  ASSERT_FALSE(WriteFile(path, std::string(300, 'y'), 0644));
  log = LogFile::Open(path, {.limit = 200});
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_EQ(ReadFile(PreviousLogFile(path)).value_or(""), std::string(300, 'y'));
  (*log)->Write(line(11));
  EXPECT_EQ(ReadFile(path).value_or(""), line(11));
}

#ifdef _WIN32
// A reader that holds the log open without letting it be moved (most readers do) delays the move;
// the writing goes on meanwhile, and the move happens once the reader is gone and the retry is due.
// Wine keeps to the share modes, so this runs there too.
TEST(LogFileTest, AMoveThatAReaderBlocksIsTriedAgainLater) {
  TempDir dir;
  std::string path = JoinPath(dir.path(), "orvmesh.log");
  auto log = LogFile::Open(path, {.limit = 100, .retryAfter = 300ms});
  ASSERT_TRUE(log) << log.error().Message();
  UniqueHandle reader(CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(reader.valid());
  std::string all;
  for (int i = 0; i < 4; ++i) {
    (*log)->Write(line(i));
    all += line(i);
  }
  EXPECT_FALSE(FileExists(PreviousLogFile(path)));
  EXPECT_EQ(ReadFile(path).value_or(""), all) << "the writing stopped while the move was blocked";
  reader.reset();
  (*log)->Write(line(4));  // the retry is not due yet
  all += line(4);
  EXPECT_FALSE(FileExists(PreviousLogFile(path)));
  std::this_thread::sleep_for(400ms);
  (*log)->Write(line(5));
  all += line(5);
  EXPECT_EQ(ReadFile(PreviousLogFile(path)).value_or(""), all);
  (*log)->Write(line(6));
  EXPECT_EQ(ReadFile(path).value_or(""), line(6));
}
#endif

}  // namespace
}  // namespace orv

#include <gtest/gtest.h>
#include <windows.h>

#include "cmd/orvmesh/console.h"

namespace orvmesh {
namespace {

// The user's console keeps its code page after the command: UTF-8 only while we print.
TEST(ConsoleWindowsTest, CodePageIsPutBack) {
  if (GetConsoleOutputCP() == 0) AllocConsole();
  UINT original = GetConsoleOutputCP();
  if (original == 0) GTEST_SKIP() << "no console can be had here";
  ASSERT_TRUE(SetConsoleOutputCP(850));
  prepareConsole();
  EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  restoreConsole();
  EXPECT_EQ(GetConsoleOutputCP(), 850u);
  restoreConsole();  // a second time changes nothing
  EXPECT_EQ(GetConsoleOutputCP(), 850u);
  SetConsoleOutputCP(original);
}

}  // namespace
}  // namespace orvmesh

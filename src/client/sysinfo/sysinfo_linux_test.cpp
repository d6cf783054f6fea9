/*
 * Checks the Linux readings against the running machine, working out the expected name and memory
 * total from the same files through the shared parsers.
 */
#include <gtest/gtest.h>

#include "base/fileio.h"
#include "client/sysinfo/sysinfo.h"
#include "client/sysinfo/sysinfo_internal.h"

namespace orv::sysinfo {
namespace {

TEST(SysinfoLinux, ReadsOsReleaseAndMeminfo) {
  std::string want = "Linux";
  // The default stays when the file or its name is missing.
  if (auto text = ReadFile("/etc/os-release"); text && prettyName(*text)) want = *prettyName(*text);
  auto meminfo = ReadFile("/proc/meminfo");
  ASSERT_TRUE(meminfo);
  proto::SysInfo info = Collect();
  EXPECT_EQ(info.OSName, want);
  EXPECT_EQ(info.MemTotal, meminfoMemory(*meminfo).total);
}

TEST(SysinfoLinux, ProcStatIsReadable) {
  auto t = systemTimes();
  ASSERT_TRUE(t);
  EXPECT_GT(t->total, 0u);
  EXPECT_LE(t->idle, t->total);
}

}  // namespace
}  // namespace orv::sysinfo

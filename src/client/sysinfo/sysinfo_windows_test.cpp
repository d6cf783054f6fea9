/*
 * Compares the Windows readings with the machine they run on. The name is checked against the
 * registry value read directly here, memory and times only for their order.
 */
#include <gtest/gtest.h>

#include "base/win32.h"
#include "client/sysinfo/sysinfo.h"
#include "client/sysinfo/sysinfo_internal.h"

namespace orv::sysinfo {
namespace {

// Reads the same 64-bit view as osName; otherwise the two could see different values.
TEST(SysinfoWindows, NameComesFromTheVersionKey) {
  wchar_t buf[256] = {};
  DWORD size = sizeof buf;
  LSTATUS rc =
      RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                   L"ProductName", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size);
  std::string name = osName();
  if (rc != ERROR_SUCCESS || buf[0] == 0) {
    EXPECT_EQ(name, "Windows");
    return;
  }
  std::string product = Narrow(buf);
  // The product name, possibly with "Windows 10" read as "Windows 11", then maybe a version.
  std::string renamed = replacePrefix(product, "Windows 10", "Windows 11");
  // The build is not read here, so both the stored and the renamed product are accepted, and only
  // as a prefix because a display version may follow.
  EXPECT_TRUE(name.starts_with(product) || name.starts_with(renamed)) << name << " / " << product;
}

TEST(SysinfoWindows, MemoryAndTimes) {
  Memory m = memory();
  EXPECT_GT(m.total, 0u);
  EXPECT_LE(m.available, m.total);
  auto t = systemTimes();
  ASSERT_TRUE(t);
  EXPECT_LE(t->idle, t->total);
}

}  // namespace
}  // namespace orv::sysinfo

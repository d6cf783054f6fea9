// The Windows headers need windows.h before them: the order below is kept as written.
// clang-format off
#include <gtest/gtest.h>

#include "base/fileio.h"
#include "base/win32.h"
#include "client/selfupdate/pe_version.h"
#include "version/version.h"

#include <winver.h>
// clang-format on

namespace orv::selfupdate {
namespace {

// The test program carries the build's version resource: our reader and the system's
// (GetFileVersionInfoW) read the same numbers and texts from it, and the version is the stamp's.
TEST(PeVersionWindowsTest, OurReaderAgreesWithTheSystemsOnThisProgram) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, DWORD{MAX_PATH});
  auto bytes = ReadFile(Narrow(path));
  ASSERT_TRUE(bytes) << bytes.error().Message();
  auto ours = ReadVersionResource(*bytes);
  ASSERT_TRUE(ours) << ours.error().Message();

  DWORD size = GetFileVersionInfoSizeW(path, nullptr);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  ASSERT_TRUE(ours->productVersion);
  ASSERT_TRUE(ours->fileVersion);
  auto& p = *ours->productVersion;
  auto& f = *ours->fileVersion;
  EXPECT_EQ(fixed->dwProductVersionMS, DWORD{p[0]} << 16 | p[1]);
  EXPECT_EQ(fixed->dwProductVersionLS, DWORD{p[2]} << 16 | p[3]);
  EXPECT_EQ(fixed->dwFileVersionMS, DWORD{f[0]} << 16 | f[1]);
  EXPECT_EQ(fixed->dwFileVersionLS, DWORD{f[2]} << 16 | f[3]);
  for (const char* key : {"ProductVersion", "FileVersion", "ProductName", "FileDescription"}) {
    SCOPED_TRACE(key);
    wchar_t* text = nullptr;
    std::wstring query = L"\\StringFileInfo\\040904b0\\" + Widen(key);
    ASSERT_TRUE(VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&text), &len));
    ASSERT_TRUE(ours->strings.contains(key));
    EXPECT_EQ(ours->strings.at(key), Narrow(text));
  }
  EXPECT_EQ(ours->strings.at("ProductName"), "ORV-Meshway");
  EXPECT_EQ(ours->strings.at("ProductVersion"), version::kVersion);
  EXPECT_EQ(*ProgramVersion(*bytes), version::kVersion);
}

}  // namespace
}  // namespace orv::selfupdate

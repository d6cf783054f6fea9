#include "cmd/orvmesh-tray/prefs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orv::tray {
namespace {

// A key of the test's own under HKEY_CURRENT_USER, removed afterwards.
class TrayPrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = L"Software\\ORV\\tray-prefs-test-" + std::to_wstring(GetCurrentProcessId());
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()); }

  void store(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  std::wstring path_;
};

TEST_F(TrayPrefsTest, MissingKeyGivesTheDefault) {
  EXPECT_TRUE(readFlag(HKEY_CURRENT_USER, path_.c_str(), L"Notifications", true));
  EXPECT_FALSE(readFlag(HKEY_CURRENT_USER, path_.c_str(), L"Silent", false));
}

TEST_F(TrayPrefsTest, StoredValues) {
  DWORD zero = 0, one = 1, five = 5;
  uint64_t qOne = 1, qZero = 0, qHigh = uint64_t{1} << 40;
  const wchar_t sz[] = L"0";
  uint32_t threeBytes = 0x010000;
  struct Case {
    const char* label;
    DWORD type;
    const void* data;
    DWORD size;
    bool fallback;
    bool want;
  } cases[] = {
      {"DWORD 0", REG_DWORD, &zero, sizeof zero, true, false},
      {"DWORD 1", REG_DWORD, &one, sizeof one, false, true},
      {"DWORD 5 counts as on", REG_DWORD, &five, sizeof five, false, true},
      {"QWORD 1", REG_QWORD, &qOne, sizeof qOne, false, true},
      {"QWORD 0", REG_QWORD, &qZero, sizeof qZero, true, false},
      {"QWORD with only high bits set", REG_QWORD, &qHigh, sizeof qHigh, false, true},
      {"a string is read as missing", REG_SZ, sz, sizeof sz, true, true},
      {"a short binary is read as missing", REG_BINARY, &threeBytes, 3, true, true},
  };
  for (const auto& c : cases) {
    store(L"Value", c.type, c.data, c.size);
    EXPECT_EQ(readFlag(HKEY_CURRENT_USER, path_.c_str(), L"Value", c.fallback), c.want) << c.label;
  }
  EXPECT_TRUE(readFlag(HKEY_CURRENT_USER, path_.c_str(), L"Other", true)) << "missing value";
}

TEST_F(TrayPrefsTest, WritesADwordAndCreatesTheKey) {
  std::wstring nested = path_ + L"\\deeper";
  ASSERT_FALSE(writeFlag(HKEY_CURRENT_USER, nested.c_str(), L"Silent", true));
  DWORD type = 0, value = 7, size = sizeof value;
  ASSERT_EQ(
      RegGetValueW(HKEY_CURRENT_USER, nested.c_str(), L"Silent", RRF_RT_ANY, &type, &value, &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 1u);
  ASSERT_FALSE(writeFlag(HKEY_CURRENT_USER, nested.c_str(), L"Silent", false));
  EXPECT_FALSE(readFlag(HKEY_CURRENT_USER, nested.c_str(), L"Silent", true));
}

TEST_F(TrayPrefsTest, AFailedWriteIsReported) {
  // A closed key handle stands for a key the user may not write.
  HKEY closed = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &closed, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(closed);
  Error e = writeFlag(closed, L"child", L"Silent", true);
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Code(), ERROR_INVALID_HANDLE) << e.Message();
  EXPECT_FALSE(readFlag(closed, L"child", L"Silent", false));
}

}  // namespace
}  // namespace orv::tray

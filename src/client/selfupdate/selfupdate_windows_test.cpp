// The Windows headers need windows.h before them: the order below is kept as written.
// clang-format off
#include <gtest/gtest.h>

#include "base/fileio.h"
#include "base/win32.h"
#include "client/selfupdate/selfupdate.h"
#include "client/selfupdate/selfupdate_internal.h"
#include "test_support/access_lists_windows.h"
#include "test_support/tempdir.h"

#include <sddl.h>
// clang-format on

namespace orv::selfupdate {
namespace {

std::string sddlOf(const std::string& path) {
  auto sd = ReadSecurity(path);
  if (!sd) return sd.error().Message();
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd->get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return "unconvertible";
  }
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

// The package folder takes nothing from the temporary folder's rules ("users may create files"
// under LocalSystem): SYSTEM, the Administrators and the user running this only.
TEST(SelfUpdateWindowsTest, PackageFolderIsPrivate) {
  TempDir root;
  if (!orv::testing::KeepsAccessLists(root.path())) {
    GTEST_SKIP() << "this system does not keep the access lists given to files (Wine)";
  }
  std::string dir = JoinPath(root.path(), "orvmesh-update-test");
  ASSERT_FALSE(makePrivateDir(dir));
  std::string rules = sddlOf(dir);
  EXPECT_TRUE(rules.starts_with("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")) << rules;
  EXPECT_EQ(rules.find("BU)"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("WD)"), std::string::npos) << rules;
  EXPECT_EQ(rules.find(";ID;"), std::string::npos) << rules;
  EXPECT_TRUE(makePrivateDir(dir));  // it must not exist yet
}

// While held, nobody can change or remove the package; the loader's way of opening it still works.
TEST(SelfUpdateWindowsTest, HeldPackageCannotChange) {
  TempDir root;
  std::string path = JoinPath(root.path(), "orvmesh-setup-1.exe");
  ASSERT_FALSE(WriteFile(path, "MZ", 0644));
  auto h = openHeld(path);
  ASSERT_TRUE(h) << h.error().Message();
  std::wstring w = Widen(path);
  UniqueHandle writer(CreateFileW(w.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer.valid());
  EXPECT_FALSE(DeleteFileW(w.c_str()));
  EXPECT_FALSE(MoveFileExW(w.c_str(), Widen(path + ".old").c_str(), 0));
  UniqueHandle loader(CreateFileW(w.c_str(), GENERIC_READ | FILE_EXECUTE,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
  EXPECT_TRUE(loader.valid());
  loader.reset();
  closeHeld(*h);
  EXPECT_TRUE(DeleteFileW(w.c_str()));
}

}  // namespace
}  // namespace orv::selfupdate

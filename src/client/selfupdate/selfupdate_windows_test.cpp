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
#include <winioctl.h>

#include <cstring>
#include <vector>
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
// under LocalSystem): SYSTEM, the Administrators and, only where asked (the tray's own download),
// the user running this.
TEST(SelfUpdateWindowsTest, PackageFolderIsPrivate) {
  TempDir root;
  if (!orv::testing::KeepsAccessLists(root.path())) {
    GTEST_SKIP() << "this system does not keep the access lists given to files (Wine)";
  }
  for (bool userMayWrite : {false, true}) {
    std::string dir =
        JoinPath(root.path(), userMayWrite ? "orvmesh-update-user" : "orvmesh-update");
    ASSERT_FALSE(makePrivateDir(dir, userMayWrite));
    std::string rules = sddlOf(dir);
    if (userMayWrite) {
      EXPECT_TRUE(rules.starts_with("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")) << rules;
    } else {
      EXPECT_EQ(rules, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    }
    EXPECT_EQ(rules.find("BU)"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("WD)"), std::string::npos) << rules;
    EXPECT_EQ(rules.find(";ID;"), std::string::npos) << rules;
    EXPECT_TRUE(makePrivateDir(dir, userMayWrite));  // it must not exist yet
  }
  std::string packages = JoinPath(root.path(), "updates");
  ASSERT_FALSE(PreparePackagesDir(packages));
  EXPECT_EQ(sddlOf(packages), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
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

constexpr DWORD kMountPointTag = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT

// A junction at `link` (a new folder) to `target`, made as the system's own tool makes one: a
// mount-point reparse point with the target's NT path and its printable path.
Error makeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(Widen(link).c_str(), nullptr)) return LastWin32("mkdir " + link);
  UniqueHandle h(CreateFileW(Widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return LastWin32("open " + link);
  std::wstring nt = L"\\??\\" + Widen(target), print = Widen(target);
  const size_t ntBytes = nt.size() * 2, printBytes = print.size() * 2;
  // Tag, data length, reserved; then substitute-name offset and length, print-name offset and
  // length; then both names, each with its terminating zero.
  std::vector<unsigned char> buf(16 + ntBytes + 2 + printBytes + 2, 0);
  auto put16 = [&](size_t at, size_t v) {
    uint16_t x = static_cast<uint16_t>(v);
    std::memcpy(&buf[at], &x, 2);
  };
  std::memcpy(&buf[0], &kMountPointTag, 4);
  put16(4, buf.size() - 8);
  put16(8, 0);
  put16(10, ntBytes);
  put16(12, ntBytes + 2);
  put16(14, printBytes);
  std::memcpy(&buf[16], nt.data(), ntBytes);
  std::memcpy(&buf[16 + ntBytes + 2], print.data(), printBytes);
  DWORD got = 0;
  if (!DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                       nullptr, 0, &got, nullptr)) {
    Error e = LastWin32("setting the junction " + link);
    h.reset();
    RemoveDirectoryW(Widen(link).c_str());
    return e;
  }
  return Error();
}

// A folder outside the package folder, with a file the sweep must never reach.
struct Outside {
  TempDir dir;
  std::string file = JoinPath(dir.path(), "precious.txt");
  Outside() { EXPECT_FALSE(WriteFile(file, "keep me", 0644)); }
  bool intact() const { return ReadFile(file).value_or("") == "keep me"; }
};

// A leftover package folder with its package, in a fresh package folder.
struct Packages {
  TempDir state;
  std::string dir = PackagesDir(state.path());
  std::string leftover = JoinPath(dir, "orvmesh-update-aa");
  Packages() {
    EXPECT_FALSE(PreparePackagesDir(dir));
    EXPECT_FALSE(makePrivateDir(leftover, false));
    EXPECT_FALSE(writeNewFile(JoinPath(leftover, "orvmesh-setup-1.exe"), "MZ"));
  }
};

// A junction planted in a leftover folder, or in the leftovers' place, is removed itself: the
// folder it points at keeps everything in it.
TEST(SelfUpdateWindowsTest, JunctionsAreRemovedNeverFollowed) {
  Outside outside;
  Packages p;
  Error made = makeJunction(JoinPath(p.leftover, "sub"), outside.dir.path());
  if (made) {
    GTEST_SKIP()
        << "this system makes no junctions (Wine 8: " << made.Message()
        << "); the entry-kind table shows that a reparse point, a folder one included, is removed "
           "itself and never descended, and the held-package test the removal through "
           "handles";
  }
  const std::string top = JoinPath(p.dir, "orvmesh-update-jj");
  ASSERT_FALSE(makeJunction(top, outside.dir.path()));
  ASSERT_TRUE(FileExists(JoinPath(JoinPath(p.leftover, "sub"), "precious.txt")));
  RemoveLeftovers(p.dir);
  EXPECT_TRUE(outside.intact());
  EXPECT_FALSE(FileExists(p.leftover));
  EXPECT_FALSE(FileExists(top));
}

// A package still held (its installer running) stays with its folder, without harm to the rest;
// once let go, the next sweep removes it.
TEST(SelfUpdateWindowsTest, AHeldPackageStaysUntilLetGo) {
  Packages p;
  std::string other = JoinPath(p.dir, "orvmesh-update-bb");
  ASSERT_FALSE(makePrivateDir(other, false));
  std::string pkg = JoinPath(p.leftover, "orvmesh-setup-1.exe");
  auto h = openHeld(pkg);
  ASSERT_TRUE(h) << h.error().Message();
  RemoveLeftovers(p.dir);
  EXPECT_TRUE(FileExists(pkg));
  EXPECT_FALSE(FileExists(other));
  closeHeld(*h);
  RemoveLeftovers(p.dir);
  EXPECT_FALSE(FileExists(p.leftover));
}

// What the handle of an entry says decides: a reparse point, a folder one included, is a link
// that goes itself and is never descended.
TEST(SelfUpdateWindowsTest, EntryKinds) {
  const std::pair<DWORD, EntryKind> cases[] = {
      {FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, EntryKind::Link},
      {FILE_ATTRIBUTE_REPARSE_POINT, EntryKind::Link},
      {FILE_ATTRIBUTE_DIRECTORY, EntryKind::Folder},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, EntryKind::Folder},
      {FILE_ATTRIBUTE_NORMAL, EntryKind::File},
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, EntryKind::File},
  };
  for (const auto& [attrs, want] : cases) EXPECT_EQ(entryKind(attrs), want) << attrs;
}

}  // namespace
}  // namespace orv::selfupdate

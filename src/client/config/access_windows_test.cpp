// The Windows headers need windows.h before them: the order below is kept as written.
// clang-format off
#include <gtest/gtest.h>

#include "base/fileio.h"
#include "base/win32.h"
#include "client/config/access.h"
#include "client/config/access_internal.h"
#include "test_support/access_lists_windows.h"
#include "test_support/tempdir.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>
// clang-format on

namespace orv::config {
namespace {

// The owner and own access entries of a path in SDDL form ("O:BAD:P(A;;FA;;;SY)…"); inherited
// entries are listed after "|".
std::string rulesOf(const std::string& path) {
  auto sd = ReadSecurity(path);
  if (!sd) return "unreadable: " + sd.error().Message();
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd->get(), SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
          nullptr)) {
    return "unconvertible";
  }
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

bool hasRules(const std::string& path, StateAccess kind) {
  auto sd = ReadSecurity(path);
  auto want = MakeSecurityDescriptor(StateAccessSddl(kind));
  return sd && want && IsTrustedOwner(sd->Owner()) && DaclMatches(*sd, *want);
}

// Gives path an owner and rules an ordinary user could have set up: the current user owns it and
// everyone may change it.
void plant(const std::string& path) {
  auto open = MakeSecurityDescriptor("D:P(A;OICI;FA;;;WD)");
  ASSERT_TRUE(open);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE buf[256];
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf, size, &size));
  CloseHandle(token);
  PSID user = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
  std::wstring w = Widen(path);
  ASSERT_EQ(SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                      PROTECTED_DACL_SECURITY_INFORMATION,
                                  user, nullptr, open->Dacl(), nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_FALSE(hasRules(path, StateAccess::Folder)) << rulesOf(path);
}

// Refusing an ordinary user needs no access lists, so this runs wherever the tests do.
TEST(SettingsAccessTest, WithoutElevationNothingIsCreated) {
  TempDir tmp;
  std::string dir = JoinPath(tmp.path(), "ORV-Meshway");
  std::string file = JoinPath(dir, "config.json");

  // Reading finds nothing to do; writing is refused, and nothing is created.
  EXPECT_FALSE(prepareSettingsAs(file, false, false));
  Error refused = prepareSettingsAs(file, true, false);
  EXPECT_TRUE(Is(refused, ErrNeedsAdministrator));
  EXPECT_EQ(refused.Message(), "the settings folder " + dir +
                                   " does not exist yet, and only an administrator may create it: "
                                   "run this command as an administrator");
  EXPECT_FALSE(FileExists(dir));

  // With the folder there, a process without elevation still may not create the file.
  ASSERT_FALSE(MkdirAll(dir));
  EXPECT_TRUE(Is(prepareSettingsAs(file, true, false), ErrNeedsAdministrator));
  EXPECT_FALSE(FileExists(file));
}

TEST(SettingsAccessTest, OnlyAnAdministratorCreatesTheSettings) {
  TempDir tmp;
  if (!testing::KeepsAccessLists(tmp.path())) {
    GTEST_SKIP() << "this system does not keep the access lists given to files (Wine)";
  }
  std::string dir = JoinPath(tmp.path(), "ORV-Meshway");
  std::string file = JoinPath(dir, "config.json");

  // The folder comes with its rules, the settings file written by the module's writer (mode 0600)
  // is private, and what else is written there (mode 0644) inherits "users may read".
  ASSERT_FALSE(prepareSettingsAs(file, true, true));
  EXPECT_TRUE(hasRules(dir, StateAccess::Folder)) << rulesOf(dir);
  ASSERT_FALSE(WriteFileAtomic(file, "{}", 0600));
  EXPECT_TRUE(hasRules(file, StateAccess::Private)) << rulesOf(file);
  std::string status = JoinPath(dir, "status.json");
  ASSERT_FALSE(WriteFileAtomic(status, "{}", 0644));
  EXPECT_NE(rulesOf(status).find("(A;ID;0x1200a9;;;BU)"), std::string::npos) << rulesOf(status);
  EXPECT_EQ(rulesOf(status).find("WD)"), std::string::npos) << rulesOf(status);

  // The folder now exists, but a process without elevation still may not create the file.
  ASSERT_FALSE(RemoveFile(file));
  EXPECT_TRUE(Is(prepareSettingsAs(file, true, false), ErrNeedsAdministrator));
}

std::vector<std::string> asideOf(const std::string& parent) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW(Widen(JoinPath(parent, "ORV-Meshway*.untrusted-*")).c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    out.push_back(JoinPath(parent, Narrow(fd.cFileName)));
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  return out;
}

// A folder an ordinary user made (and filled) before the service first ran is not repaired in
// place: it is moved aside whole, a fresh folder with our rules takes its place, and nothing in
// the old one is used.
TEST(SettingsAccessTest, APlantedFolderIsMovedAsideNotRepaired) {
  TempDir tmp;
  if (!testing::KeepsAccessLists(tmp.path())) {
    GTEST_SKIP() << "this system does not keep the owners and access lists given to files "
                    "(Wine), so a folder another user owns cannot be made; judged against the "
                    "documented behaviour of SetSecurityInfo and FileRenameInfo instead";
  }
  std::string dir = JoinPath(tmp.path(), "ORV-Meshway");
  std::string file = JoinPath(dir, "config.json");
  ASSERT_FALSE(MkdirAll(dir));
  ASSERT_FALSE(WriteFile(file, "{\"memberships\": [{\"server\": \"planted.example\"}]}", 0644));
  ASSERT_NO_FATAL_FAILURE(plant(dir));
  std::vector<std::string> told;
  SetSettingsNotice([&](const std::string& s) { told.push_back(s); });
  Error err = prepareSettingsAs(file, false, true);
  SetSettingsNotice(nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(hasRules(dir, StateAccess::Folder)) << rulesOf(dir);
  EXPECT_FALSE(FileExists(file)) << "the planted settings were kept";
  auto aside = asideOf(tmp.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(FileExists(JoinPath(aside[0], "config.json")));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with("the settings folder " + dir +
                                  " was made by someone other than the administrators"))
      << told[0];
  EXPECT_NE(told[0].find("; it was moved to " + aside[0] + " and nothing in it is used"),
            std::string::npos)
      << told[0];
}

// In a folder of ours (an older build left it open to creation), what someone else put there is
// removed and our own entries get their rules back, through their own handles: a second name of
// another file goes without that file being touched.
TEST(SettingsAccessTest, EntriesOfOthersInAFolderOfOursAreRemoved) {
  TempDir tmp;
  if (!testing::KeepsAccessLists(tmp.path())) {
    GTEST_SKIP() << "this system does not keep the owners and access lists given to files "
                    "(Wine); judged against the documented behaviour instead";
  }
  std::string dir = JoinPath(tmp.path(), "ORV-Meshway");
  std::string file = JoinPath(dir, "config.json");
  std::string status = JoinPath(dir, "status.json");
  std::string planted = JoinPath(dir, "planted.dll");
  std::string linked = JoinPath(dir, "orvmesh.log");
  std::string elsewhere = JoinPath(tmp.path(), "someone-elses.txt");
  ASSERT_FALSE(prepareSettingsAs(file, true, true));
  auto open = MakeSecurityDescriptor("D:P(A;OICI;FA;;;WD)");
  ASSERT_TRUE(open);
  // The folder opened up as an older build might have left it.
  ASSERT_EQ(SetNamedSecurityInfoW(Widen(dir).data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, open->Dacl(), nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_FALSE(WriteFile(file, "{}", 0644));
  ASSERT_FALSE(WriteFile(status, "{}", 0644));
  ASSERT_FALSE(WriteFile(planted, "x", 0644));
  ASSERT_FALSE(WriteFile(elsewhere, "x", 0644));
  ASSERT_TRUE(CreateHardLinkW(Widen(linked).c_str(), Widen(elsewhere).c_str(), nullptr));
  ASSERT_NO_FATAL_FAILURE(plant(planted));
  ASSERT_NO_FATAL_FAILURE(plant(file));
  // Ours, but opened to everyone.
  ASSERT_EQ(SetNamedSecurityInfoW(Widen(status).data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, open->Dacl(), nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));

  ASSERT_FALSE(prepareSettingsAs(file, false, true));
  EXPECT_TRUE(hasRules(dir, StateAccess::Folder)) << rulesOf(dir);
  EXPECT_FALSE(FileExists(planted));
  EXPECT_FALSE(FileExists(linked));
  EXPECT_TRUE(FileExists(elsewhere));
  EXPECT_EQ(rulesOf(status).find("WD)"), std::string::npos) << rulesOf(status);
  // The settings file is the lock holder's to secure. Outside the machine's own folder (as here) a
  // settings file someone else owns is theirs to have put there: it is made private.
  EXPECT_TRUE(hasRules(file, StateAccess::Private)) << rulesOf(file);
  EXPECT_TRUE(asideOf(tmp.path()).empty());
}

// What counts as "already secured": exactly the wanted entries, in order, protected from the
// parent; entries inherited from above are not the file's own and do not count.
TEST(SettingsAccessTest, RulesMatchOnlyWhenExactlyTheWantedOnes) {
  auto want = MakeSecurityDescriptor(StateAccessSddl(StateAccess::Private));
  ASSERT_TRUE(want);
  const struct {
    const char* sddl;
    bool matches;
  } cases[] = {
      {"D:P(A;;FA;;;SY)(A;;FA;;;BA)", true},
      {"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;ID;0x1200a9;;;BU)", true},  // inherited: not its own
      {"D:(A;;FA;;;SY)(A;;FA;;;BA)", false},                      // open to inheritance
      {"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", false},   // users may read
      {"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)", false},         // everyone may change
      {"D:P(A;;FA;;;BA)(A;;FA;;;SY)", false},                     // another order
      {"D:P(A;;FA;;;SY)", false},
      {"D:P(A;;FA;;;SY)(D;;FA;;;BA)", false},  // a denial is not ours
  };
  for (const auto& c : cases) {
    auto sd = MakeSecurityDescriptor(c.sddl);
    ASSERT_TRUE(sd) << c.sddl;
    EXPECT_EQ(DaclMatches(*sd, *want), c.matches) << c.sddl;
  }
}

}  // namespace
}  // namespace orv::config

// The package folder on Linux: owner-only, and a sweep that never leads outside it, whatever links
// or other users' entries are found there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fileio.h"
#include "client/selfupdate/selfupdate.h"
#include "client/selfupdate/selfupdate_internal.h"
#include "test_support/tempdir.h"

namespace orv::selfupdate {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kSomeoneElse = 65534;  // nobody

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool linkAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A folder outside the package folder, with a file the sweep must never reach.
struct Outside {
  TempDir dir;
  std::string file = JoinPath(dir.path(), "precious.txt");
  Outside() { EXPECT_FALSE(WriteFile(file, "keep me", 0644)); }
  bool intact() const { return ReadFile(file).value_or("") == "keep me"; }
};

TEST(SelfUpdatePackagesDir, MadeOwnerOnlyAndPutRight) {
  TempDir state;
  const std::string dir = PackagesDir(state.path());
  EXPECT_EQ(dir, state.path() + "/updates");
  ASSERT_FALSE(PreparePackagesDir(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_FALSE(PreparePackagesDir(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
}

// A link where the folder belongs is removed itself and a real folder made; what it pointed at
// keeps its files.
TEST(SelfUpdatePackagesDir, ALinkInItsPlaceIsReplaced) {
  TempDir state;
  Outside outside;
  const std::string dir = PackagesDir(state.path());
  ASSERT_EQ(::chmod(outside.dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.dir.path().c_str(), dir.c_str()), 0);
  ASSERT_FALSE(PreparePackagesDir(dir));
  EXPECT_FALSE(linkAt(dir));
  EXPECT_TRUE(IsDirectory(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_TRUE(outside.intact());
  EXPECT_EQ(modeOf(outside.dir.path()), 0755u) << "what the link pointed at keeps its mode";
}

TEST(SelfUpdatePackagesDir, AnotherUsersFolderIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  TempDir state;
  const std::string dir = PackagesDir(state.path());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chown(dir.c_str(), kSomeoneElse, kSomeoneElse), 0);
  Error e = PreparePackagesDir(dir);
  EXPECT_EQ(e.Message(), "the update folder " + dir + " belongs to another user; it is not used");
  EXPECT_EQ(modeOf(dir), 0777u) << "left as it was";
}

// What an earlier run left goes; links planted there are removed themselves and never followed,
// a hard link loses only its name there, and another user's entries stay with the folders that
// hold them.
TEST(SelfUpdateCleanup, TheSweepNeverLeadsOutside) {
  TempDir state;
  Outside outside;
  const std::string dir = PackagesDir(state.path());
  ASSERT_FALSE(PreparePackagesDir(dir));
  auto in = [&](std::string_view a, std::string_view b = "") {
    return b.empty() ? JoinPath(dir, a) : JoinPath(JoinPath(dir, a), b);
  };
  const bool root = ::geteuid() == 0;

  // A leftover with a link to the outside folder, one to the outside file, and a hard link.
  ASSERT_FALSE(makePrivateDir(in("orvmesh-update-aa"), false));
  ASSERT_FALSE(writeNewFile(in("orvmesh-update-aa", "orvmesh-setup-1.exe"), "MZ"));
  ASSERT_EQ(::symlink(outside.dir.path().c_str(), in("orvmesh-update-aa", "folder").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file.c_str(), in("orvmesh-update-aa", "file").c_str()), 0);
  ASSERT_EQ(::link(outside.file.c_str(), in("orvmesh-update-aa", "hard").c_str()), 0);
  // A link named like a leftover, to the outside folder.
  ASSERT_EQ(::symlink(outside.dir.path().c_str(), in("orvmesh-update-link").c_str()), 0);
  // Not a package folder: untouched.
  ASSERT_FALSE(MkdirAll(in("other")));
  ASSERT_FALSE(WriteFile(in("other", "x"), "x", 0600));
  if (root) {
    // Another user's file in a leftover, and another user's leftover.
    ASSERT_FALSE(makePrivateDir(in("orvmesh-update-bb"), false));
    ASSERT_FALSE(WriteFile(in("orvmesh-update-bb", "theirs"), "x", 0600));
    ASSERT_EQ(::lchown(in("orvmesh-update-bb", "theirs").c_str(), kSomeoneElse, kSomeoneElse), 0);
    ASSERT_FALSE(makePrivateDir(in("orvmesh-update-cc"), false));
    ASSERT_EQ(::chown(in("orvmesh-update-cc").c_str(), kSomeoneElse, kSomeoneElse), 0);
  }

  RemoveLeftovers(dir);

  EXPECT_TRUE(outside.intact());
  EXPECT_TRUE(FileExists(JoinPath(outside.dir.path(), "precious.txt")));
  EXPECT_FALSE(FileExists(in("orvmesh-update-aa")));
  EXPECT_FALSE(linkAt(in("orvmesh-update-link")));
  EXPECT_TRUE(FileExists(in("other", "x")));
  if (root) {
    EXPECT_TRUE(FileExists(in("orvmesh-update-bb", "theirs")));
    EXPECT_TRUE(IsDirectory(in("orvmesh-update-cc")));
  }
}

// Cleanup of a package goes by the same rules.
TEST(SelfUpdateCleanup, CleanupNeverFollowsALink) {
  TempDir state;
  Outside outside;
  const std::string dir = PackagesDir(state.path());
  ASSERT_FALSE(PreparePackagesDir(dir));
  const std::string folder = JoinPath(dir, "orvmesh-update-dd");
  ASSERT_FALSE(makePrivateDir(folder, false));
  const std::string pkg = JoinPath(folder, "orvmesh-setup-1.exe");
  ASSERT_FALSE(writeNewFile(pkg, "MZ"));
  ASSERT_EQ(::symlink(outside.dir.path().c_str(), JoinPath(folder, "sub").c_str()), 0);
  Cleanup(pkg);
  EXPECT_FALSE(FileExists(folder));
  EXPECT_TRUE(outside.intact());

  // A package folder that is itself a link: the link goes, what it points at stays.
  ASSERT_EQ(::symlink(outside.dir.path().c_str(), folder.c_str()), 0);
  Cleanup(JoinPath(folder, "precious.txt"));
  EXPECT_FALSE(linkAt(folder));
  EXPECT_TRUE(outside.intact());
}

// A folder this process does not own is not swept at all.
TEST(SelfUpdateCleanup, NothingInAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  TempDir state;
  const std::string dir = JoinPath(state.path(), "theirs");
  ASSERT_FALSE(MkdirAll(JoinPath(dir, "orvmesh-update-ee")));
  ASSERT_EQ(::chown(dir.c_str(), kSomeoneElse, kSomeoneElse), 0);
  RemoveLeftovers(dir);
  EXPECT_TRUE(IsDirectory(JoinPath(dir, "orvmesh-update-ee")));
}

}  // namespace
}  // namespace orv::selfupdate

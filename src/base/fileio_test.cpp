#include "base/fileio.h"

#include <gtest/gtest.h>

#include "test_support/tempdir.h"

namespace orv {
namespace {

TEST(FileIoTest, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = JoinPath(dir.path(), "status.json");
  ASSERT_FALSE(WriteFile(path, "old contents that are longer", 0644));
  ASSERT_FALSE(WriteFileAtomic(path, "new", 0600));
  auto got = ReadFile(path);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "new");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"status.json"});
  if (kPosixModes) {
    EXPECT_EQ(dir.Mode("status.json"), 0600u);
  }
}

TEST(FileIoTest, AtomicWriteIntoAMissingFolderFailsWithoutLeftovers) {
  TempDir dir;
  Error e = WriteFileAtomic(JoinPath(JoinPath(dir.path(), "missing"), "x.json"), "data", 0600);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("missing"), std::string::npos) << e.Message();
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(FileIoTest, MissingFileIsRecognisable) {
  TempDir dir;
  auto r = ReadFile(JoinPath(dir.path(), "none.json"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_TRUE(r.error().Message().starts_with("open ")) << r.error().Message();
}

TEST(FileIoTest, MkdirAllMakesParents) {
  TempDir dir;
  std::string deep = JoinPath(JoinPath(JoinPath(dir.path(), "a"), "b"), "c");
  ASSERT_FALSE(MkdirAll(deep));
  EXPECT_TRUE(IsDirectory(deep));
  EXPECT_FALSE(MkdirAll(deep));  // already there
}

TEST(FileIoTest, DirNameAndJoin) {
  EXPECT_EQ(DirName("config.json"), ".");
  EXPECT_EQ(DirName(JoinPath(JoinPath("", "var"), "x.json")), "var");
  EXPECT_EQ(JoinPath("dir", "x"), std::string("dir") + kPathSeparator + "x");
}

}  // namespace
}  // namespace orv

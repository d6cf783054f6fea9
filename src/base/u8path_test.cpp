#include "base/u8path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fileio.h"
#include "test_support/tempdir.h"

namespace orv {
namespace {

// Names outside any one code page: no ANSI code page holds both Cyrillic and CJK.
const std::string kFolder = "Пользователи 配置";
const std::string kFile = "настройки 設定.json";

TEST(U8PathTest, ConvertsThroughUtf8) {
  for (const std::string& s :
       {kFolder, kFile, std::string("C:\\ProgramData\\ORV-Meshway"), std::string("ü ß ñ Ω ✓ 😀")}) {
    std::filesystem::path p = PathFromUtf8(s);
    EXPECT_EQ(Utf8FromPath(p), s);
    // The native form holds the same characters (UTF-16 on Windows, the bytes elsewhere).
    EXPECT_TRUE(p.u8string() == std::u8string(s.begin(), s.end())) << s;
  }
}

// The file helpers and std::filesystem agree on such names: what one writes, the other finds
// under the same name.
TEST(U8PathTest, FileHelpersKeepNamesOutsideTheCodePage) {
  TempDir dir;
  const std::string folder = JoinPath(dir.path(), kFolder);
  ASSERT_FALSE(MkdirAll(JoinPath(folder, "ORV-Meshway")));
  EXPECT_TRUE(IsDirectory(folder));
  const std::string file = JoinPath(JoinPath(folder, "ORV-Meshway"), kFile);
  ASSERT_FALSE(WriteFileAtomic(file, "{}\n", 0600));
  EXPECT_TRUE(FileExists(file));
  auto got = ReadFile(file);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "{}\n");

  EXPECT_EQ(dir.Entries(), std::vector<std::string>{kFolder});
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(PathFromUtf8(DirName(file)))) {
    names.push_back(Utf8FromPath(e.path().filename()));
  }
  EXPECT_EQ(names, std::vector<std::string>{kFile});
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(PathFromUtf8(file), ec), 3u) << ec.message();

  const std::string moved = JoinPath(folder, "копия 副本.json");
  ASSERT_FALSE(RenameReplacing(file, moved));
  EXPECT_FALSE(FileExists(file));
  EXPECT_TRUE(std::filesystem::exists(PathFromUtf8(moved)));
  ASSERT_FALSE(RemoveFile(moved));
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(moved)));
}

}  // namespace
}  // namespace orv

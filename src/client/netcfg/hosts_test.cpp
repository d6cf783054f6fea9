#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fileio.h"
#include "client/netcfg/netcfg_internal.h"
#include "test_support/tempdir.h"

#ifdef _WIN32
#include <windows.h>

#include "base/win32.h"
#else
#include "test_support/file_size_limit.h"
#endif

namespace orv::netcfg {
namespace {

const std::string kBegin = std::string(kBeginMarker);
const std::string kEnd = std::string(kEndMarker);

TEST(HostsTest, Markers) {
  EXPECT_EQ(kBegin, "# BEGIN ORV-Meshway \u2014 managed automatically, do not edit");
  EXPECT_EQ(kEnd, "# END ORV-Meshway");
}

TEST(HostsTest, StripBlock) {
  const struct {
    const char* label;
    std::string in;
    std::string want;
  } cases[] = {
      {"block in the middle, lines around kept exactly",
       "127.0.0.1 localhost\n  \t10.0.0.1 a # note\n" + kBegin + "\n10.1.0.2 peer\n" + kEnd +
           "\n::1 localhost\n",
       "127.0.0.1 localhost\n  \t10.0.0.1 a # note\n::1 localhost"},
      {"CRLF endings become LF", "a\r\n" + kBegin + "\r\nx\r\n" + kEnd + "\r\nb\r\n", "a\nb"},
      {"no end marker: the block runs to the end", "a\n" + kBegin + "\nx\ny\n", "a"},
      {"end marker alone is dropped", "a\n" + kEnd + "\nb", "a\nb"},
      {"several blocks", kBegin + "\nx\n" + kEnd + "\na\n" + kBegin + " v2\ny\n" + kEnd + "\nb\n",
       "a\nb"},
      {"indented markers; trailing note after begin",
       "a\n   " + kBegin + " (1.0.77)\nx\n\t" + kEnd + "  \nb", "a\nb"},
      {"end marker with more text does not close", "a\n" + kBegin + "\nx\n" + kEnd + " now\nb\n",
       "a"},
      {"begin text inside a line is kept", "# see " + kBegin + "\nb\n", "# see " + kBegin + "\nb"},
      {"empty lines are kept", "a\n\n\nb\n\n", "a\n\n\nb\n"},
      {"a lone CR line ending is one CR", "a\r\r\nb", "a\r\nb"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripBlock(c.in), c.want) << c.label;
}

class HostsFileTest : public ::testing::Test {
 protected:
  std::string path() const { return JoinPath(dir_.path(), "hosts"); }
  void write(const std::string& s) {
    ASSERT_FALSE(WriteFile(path(), s, 0644));
    // An old time stamp shows whether the file was written again.
    std::filesystem::last_write_time(
        path(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  }
  bool rewritten() const {
    return std::filesystem::last_write_time(path()) >
           std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  }
  std::string read() const { return ReadFile(path()).value_or("<missing>"); }

  TempDir dir_;
};

TEST_F(HostsFileTest, RewritesOnlyWhenNeeded) {
  const struct {
    const char* label;
    std::string in;
    std::string want;
    bool rewritten;
  } cases[] = {
      {"block removed", "a\n" + kBegin + "\nx\n" + kEnd + "\nb\n", "a\nb\n", true},
      {"only a block", kBegin + "\nx\n" + kEnd + "\n", "\n", true},
      {"no begin marker, even with an end marker", "a\r\n" + kEnd + "\r\n\r\n", "", false},
      {"begin text not at a line start, LF file", "# " + kBegin + "\nb\n", "", false},
      {"begin text not at a line start, CRLF file", "# " + kBegin + "\r\nb\r\n",
       "# " + kBegin + "\nb\n", true},
      {"trailing empty lines reduced", "a\n" + kBegin + "\n" + kEnd + "\n\n\n\r\n", "a\n", true},
      {"missing final line feed added", "a\n" + kBegin + "\nx\n" + kEnd + "\nb", "a\nb\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write(c.in);
    EXPECT_FALSE(clearHostsAt(path()));
    EXPECT_EQ(read(), c.rewritten ? c.want : c.in);
    EXPECT_EQ(rewritten(), c.rewritten);
    EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"hosts"});  // no temporary file left
  }
}

TEST_F(HostsFileTest, LongLinesStayWhole) {
  std::string longLine = "10.9.9.9 " + std::string(2 << 20, 'x');
  write(longLine + "\r\n" + kBegin + "\n" + longLine + "\n" + kEnd + "\n" + longLine + "\n");
  EXPECT_FALSE(clearHostsAt(path()));
  EXPECT_EQ(read(), longLine + "\n" + longLine + "\n");
}

TEST_F(HostsFileTest, MissingAndUnreadable) {
  EXPECT_FALSE(clearHostsAt(path()));
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{});
  // A folder where the file should be is a read error, reported.
  ASSERT_FALSE(MkdirAll(path()));
  EXPECT_TRUE(clearHostsAt(path()));
}

TEST_F(HostsFileTest, WriteFileAtomic) {
  EXPECT_FALSE(writeHostsFile(path(), "one\n"));
  EXPECT_EQ(read(), "one\n");
  EXPECT_FALSE(writeHostsFile(path(), "two\n"));
  EXPECT_EQ(read(), "two\n");
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"hosts"});
  // No folder to put the temporary file in: an error, and nothing is written.
  std::string nowhere = JoinPath(JoinPath(dir_.path(), "missing"), "hosts");
  EXPECT_TRUE(writeHostsFile(nowhere, "x"));
  EXPECT_FALSE(FileExists(nowhere));
}

#ifndef _WIN32
// The disk fills up while the new hosts file is written (a file size limit plays the full disk):
// the rewrite fails and the hosts file is still whole; it is not written in place instead.
TEST_F(HostsFileTest, ARewriteThatRunsOutOfSpaceLeavesTheFileWhole) {
  const std::string before = "127.0.0.1 localhost\n" + kBegin + "\n10.0.0.1 a\n" + kEnd + "\n";
  write(before);
  const std::string longer = before + std::string(4096, '#') + "\n";

  Error err;
  {
    testing::FileSizeLimit limit(before.size() + 16);
    ASSERT_TRUE(limit.set());
    err = writeHostsFile(path(), longer);
  }

  EXPECT_TRUE(err);
  EXPECT_EQ(read(), before);
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"hosts"});
}
#else
// A hosts file someone marked read-only is refused with a clear error and left as it was.
TEST_F(HostsFileTest, ReadOnlyIsRefusedAndLeftUnchanged) {
  const std::string before = "a\n" + kBegin + "\nx\n" + kEnd + "\n";
  write(before);
  std::wstring wide = Widen(path());
  ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
  Error err = clearHostsAt(path());
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("is read-only; it was left unchanged"));
  EXPECT_EQ(read(), before);
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"hosts"});
  SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
}
#endif

TEST(HostsPathTest, FromSystemRoot) {
  std::string saved = Getenv("SystemRoot");
#ifdef _WIN32
  _putenv_s("SystemRoot", "C:\\Windows");
  EXPECT_EQ(HostsPath(), "C:\\Windows\\System32\\drivers\\etc\\hosts");
  _putenv_s("SystemRoot", "");
  EXPECT_EQ(HostsPath(), "/etc/hosts");
  _putenv_s("SystemRoot", saved.c_str());
#else
  setenv("SystemRoot", "/win", 1);
  EXPECT_EQ(HostsPath(), "/win/System32/drivers/etc/hosts");
  unsetenv("SystemRoot");
  EXPECT_EQ(HostsPath(), "/etc/hosts");
  if (!saved.empty()) setenv("SystemRoot", saved.c_str(), 1);
#endif
}

}  // namespace
}  // namespace orv::netcfg

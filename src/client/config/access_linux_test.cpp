#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fileio.h"
#include "client/config/access.h"
#include "client/config/access_internal.h"
#include "test_support/tempdir.h"

namespace orv::config {
namespace {

namespace fs = std::filesystem;

// Catches what the notice handler is told while the test runs.
class Notices {
 public:
  Notices() {
    SetSettingsNotice([this](const std::string& s) { told_.push_back(s); });
  }
  ~Notices() { SetSettingsNotice(nullptr); }
  const std::vector<std::string>& told() const { return told_; }

 private:
  std::vector<std::string> told_;
};

std::vector<std::string> asideFolders(const std::string& parent) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(parent)) {
    if (e.path().filename().string().starts_with("ORV-Meshway") &&
        e.path().filename().string().find(".untrusted-") != std::string::npos) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A settings folder that others may change, or a link where it belongs, is moved aside whole: a
// fresh folder takes its place and nothing of the old one is used.
TEST(SettingsAccessLinuxTest, AFolderOthersMayChangeIsMovedAsideNotRepaired) {
  const struct {
    const char* name;
    mode_t mode;  // 0: a link to a folder elsewhere
    const char* why;
  } cases[] = {
      {"world-writable", 0777, "could be changed by other users"},
      {"group-writable", 0775, "could be changed by other users"},
      {"a link", 0, "was a link to another place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string dir = JoinPath(tmp.path(), "ORV-Meshway");
    std::string file = JoinPath(dir, "config.json");
    std::string elsewhere = JoinPath(tmp.path(), "elsewhere");
    if (c.mode == 0) {
      ASSERT_FALSE(MkdirAll(elsewhere));
      ASSERT_FALSE(WriteFile(JoinPath(elsewhere, "config.json"), "planted", 0644));
      fs::create_directory_symlink(elsewhere, dir);
    } else {
      ASSERT_FALSE(MkdirAll(dir));
      ASSERT_FALSE(WriteFile(file, "planted", 0644));
      ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    }
    Notices notices;
    ASSERT_FALSE(prepareSettingsAs(file, false, true));

    EXPECT_TRUE(S_ISDIR(modeOf(dir)));
    EXPECT_EQ(modeOf(dir) & 07777, 0755u);
    EXPECT_FALSE(FileExists(file)) << "the planted settings were kept";
    auto aside = asideFolders(tmp.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(JoinPath(aside[0], "config.json")).value_or(""), "planted");
    ASSERT_EQ(notices.told().size(), 1u);
    EXPECT_EQ(notices.told()[0], "the settings folder " + dir + " " + c.why + "; it was moved to " +
                                     aside[0] +
                                     " and nothing in it is used (join the networks again if it "
                                     "held yours)");
    if (c.mode == 0) {
      EXPECT_EQ(ReadFile(JoinPath(elsewhere, "config.json")).value_or(""), "planted");
    }
    // The fresh folder is ours: a second look changes nothing.
    ASSERT_FALSE(prepareSettingsAs(file, false, true));
    EXPECT_EQ(asideFolders(tmp.path()).size(), 1u);
    EXPECT_EQ(notices.told().size(), 1u);
  }
}

// In a folder of ours, links and second names are removed, never followed; what they lead to and
// our own files stay.
TEST(SettingsAccessLinuxTest, LinksInAFolderOfOursAreRemovedNotFollowed) {
  TempDir tmp;
  std::string dir = JoinPath(tmp.path(), "ORV-Meshway");
  std::string file = JoinPath(dir, "config.json");
  std::string target = JoinPath(tmp.path(), "someone-elses.txt");
  ASSERT_FALSE(MkdirAll(dir));
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_FALSE(WriteFile(file, "{}", 0600));
  ASSERT_FALSE(WriteFile(target, "x", 0644));
  fs::create_symlink(target, JoinPath(dir, "status.json"));
  fs::create_hard_link(target, JoinPath(dir, "orvmesh.log"));
  Notices notices;
  ASSERT_FALSE(prepareSettingsAs(file, false, true));
  EXPECT_FALSE(fs::exists(fs::symlink_status(JoinPath(dir, "status.json"))));
  EXPECT_FALSE(FileExists(JoinPath(dir, "orvmesh.log")));
  EXPECT_EQ(ReadFile(target).value_or(""), "x");
  EXPECT_EQ(ReadFile(file).value_or(""), "{}");
  EXPECT_TRUE(notices.told().empty());
}

// Entries another user owns (only root can make them here).
TEST(SettingsAccessLinuxTest, EntriesAnotherUserOwnsAreRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir tmp;
  std::string dir = JoinPath(tmp.path(), "ORV-Meshway");
  std::string file = JoinPath(dir, "config.json");
  ASSERT_FALSE(MkdirAll(JoinPath(dir, "updates")));
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_FALSE(WriteFile(file, "{}", 0600));
  ASSERT_FALSE(WriteFile(JoinPath(dir, "status.json"), "{}", 0644));
  ASSERT_FALSE(WriteFile(JoinPath(JoinPath(dir, "updates"), "x"), "", 0644));
  ASSERT_EQ(::chown(JoinPath(dir, "status.json").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(JoinPath(dir, "updates").c_str(), 65534, 65534), 0);
  ASSERT_FALSE(prepareSettingsAs(file, false, true));
  EXPECT_FALSE(FileExists(JoinPath(dir, "status.json")));
  EXPECT_FALSE(FileExists(JoinPath(dir, "updates")));
  EXPECT_EQ(asideFolders(tmp.path()).size(), 1u) << "the other user's folder is moved out";
  EXPECT_TRUE(FileExists(file));

  // And a settings folder another user owns is moved aside like one they may write to.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  Notices notices;
  ASSERT_FALSE(prepareSettingsAs(file, false, true));
  EXPECT_FALSE(FileExists(file));
  ASSERT_EQ(notices.told().size(), 1u);
  EXPECT_NE(notices.told()[0].find("belongs to another user (user id 65534)"), std::string::npos)
      << notices.told()[0];
}

}  // namespace
}  // namespace orv::config

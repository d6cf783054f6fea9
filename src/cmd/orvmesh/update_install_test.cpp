#include "cmd/orvmesh/update_install.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fileio.h"
#include "client/selfupdate/selfupdate.h"
#include "client/selfupdate/testing/test_key.h"
#include "test_support/tempdir.h"

namespace orvmesh {
namespace {

namespace fs = std::filesystem;
namespace selfupdate = orv::selfupdate;

// The tray's download in a folder of the user's, and the package folder of the settings.
class UpdateInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!selfupdate::testing::BuiltInKeyIsTestKey()) {
      GTEST_SKIP() << "built with a real release key";
    }
    how_.packagesDir = selfupdate::PackagesDir(state_.path());
    how_.start = [this](const orv::Command& c) {
      started_.push_back(c);
      startedBytes_ = orv::ReadFile(c.program).value_or("(unreadable)");
      return startError_;
    };
    source_ = orv::JoinPath(user_.path(), "orvmesh-setup-1.0.78.exe");
  }
  std::vector<std::string> packages() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(how_.packagesDir, ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  orv::TempDir user_, state_;
  std::string source_;
  packageInstall how_;
  std::vector<orv::Command> started_;
  std::string startedBytes_;
  orv::Error startError_;
  const std::string pkg_ = "MZ the setup program's bytes";
};

TEST_F(UpdateInstallTest, StartsTheCheckedCopyFromThePackageFolder) {
  ASSERT_FALSE(orv::WriteFile(source_, pkg_, 0644));
  auto path = installPackage(source_, selfupdate::testing::SignWithTestKey(pkg_), how_);
  ASSERT_TRUE(path) << path.error().Message();
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].program, *path);
  EXPECT_EQ(started_[0].args, (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES",
                                                        "/NORESTART", "/RESTARTTRAY=1"}));
  EXPECT_EQ(startedBytes_, pkg_);
  fs::path p(*path);
  EXPECT_EQ(p.filename().string(), "orvmesh-setup-1.0.78.exe");
  EXPECT_TRUE(p.parent_path().filename().string().starts_with("orvmesh-update-"));
  EXPECT_EQ(fs::weakly_canonical(p.parent_path().parent_path()),
            fs::weakly_canonical(how_.packagesDir));
  if (orv::kPosixModes) {
    EXPECT_EQ(static_cast<unsigned>(fs::status(how_.packagesDir).permissions()) & 0777u, 0700u);
    EXPECT_EQ(static_cast<unsigned>(fs::status(p.parent_path()).permissions()) & 0777u, 0700u);
  }
  EXPECT_EQ(orv::ReadFile(source_).value_or(""), pkg_) << "the user's file is left as it was";
}

// Nothing starts unless the copy carries the release key's signature; what was copied goes again.
TEST_F(UpdateInstallTest, RefusedPackagesNeverStart) {
  const std::string good = selfupdate::testing::SignWithTestKey(pkg_);
  std::string tampered = pkg_;
  tampered[3] ^= 1;
  const std::string mismatch =
      "checking the update: the update's signature does not match \u2014 it was not made by the "
      "release key";
  struct Case {
    const char* label;
    std::string file;  // written as the source, unless empty
    std::string source;
    std::string signature;
    std::string want;
  };
  const Case cases[] = {
      {"tampered", tampered, source_, good, mismatch},
      {"signed for other bytes", pkg_, source_, selfupdate::testing::SignWithTestKey(pkg_ + "x"),
       mismatch},
      {"no signature", pkg_, source_, "  ", "the update is not signed"},
      {"no package named", pkg_, "", good, "no update package was given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(orv::WriteFile(source_, c.file, 0644));
    auto r = installPackage(c.source, c.signature, how_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(started_.empty());
    EXPECT_TRUE(packages().empty());
  }
  // A missing source: the copy fails, saying which file.
  auto r = installPackage(source_ + ".gone", good, how_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("copying the update: open " + source_ + ".gone"))
      << r.error().Message();
}

TEST_F(UpdateInstallTest, AnInstallerThatCannotStartLeavesNothing) {
  ASSERT_FALSE(orv::WriteFile(source_, pkg_, 0644));
  startError_ = orv::Error::New("exec: not a program");
  auto r = installPackage(source_, selfupdate::testing::SignWithTestKey(pkg_), how_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "starting the installer: exec: not a program");
  EXPECT_TRUE(packages().empty());
}

}  // namespace
}  // namespace orvmesh

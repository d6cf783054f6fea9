#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fileio.h"
#include "cmd/orvmesh/install_place.h"
#include "test_support/tempdir.h"

namespace orvmesh {
namespace {

// The places are real folders here; the owner the service would trust is this test's user (root
// for the real service), so that the test runs as any user.
TEST(InstallPlaceLinuxTest, FindsTheFirstPlaceOthersMayChange) {
  orv::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  std::string bin = orv::JoinPath(tmp.path(), "bin");
  std::string program = orv::JoinPath(bin, "orvmesh");
  std::string cfgDir = orv::JoinPath(tmp.path(), "settings");
  std::string cfg = orv::JoinPath(cfgDir, "config.json");
  ASSERT_FALSE(orv::MkdirAll(bin));
  ASSERT_FALSE(orv::MkdirAll(cfgDir));
  ASSERT_FALSE(orv::WriteFile(program, "#!/bin/sh\n", 0755));
  unsigned me = ::geteuid();
  auto chmod = [](const std::string& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; };

  struct Case {
    const char* name;
    mode_t binMode, programMode, cfgMode;
    std::string config;  // settings path given with -config ("" for the default)
    std::optional<WritablePlace> want;
  };
  const Case cases[] = {
      {"a folder only its owner changes", 0755, 0755, 0755, "", std::nullopt},
      {"a world-writable program folder", 0777, 0755, 0755, "",
       WritablePlace{"the program's folder", bin, "everyone may write to it"}},
      {"a world-writable program", 0755, 0757, 0755, "",
       WritablePlace{"the program", program, "everyone may write to it"}},
      {"a world-writable settings folder", 0755, 0755, 0777, cfg,
       WritablePlace{"the settings folder", cfgDir, "everyone may write to it"}},
      {"a settings folder still to be made in one", 0755, 0755, 0777,
       orv::JoinPath(orv::JoinPath(cfgDir, "new"), "config.json"),
       WritablePlace{"the settings folder", cfgDir, "everyone may write to it"}},
      {"a world-writable settings folder is the client's own when it is the default", 0755, 0755,
       0777, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chmod(bin, c.binMode);
    chmod(program, c.programMode);
    chmod(cfgDir, c.cfgMode);
    auto got = findWritablePlace(program, c.config, me);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->path + ": " + got->why : "");
    if (!got) continue;
    EXPECT_EQ(got->what, c.want->what);
    EXPECT_EQ(got->path, c.want->path);
    EXPECT_EQ(got->why, c.want->why);
  }
  chmod(bin, 0755);
  chmod(cfgDir, 0755);

  // A folder above that is sticky (like /tmp, which holds this test's folder) is not a problem;
  // a folder above that others may write to without it is.
  chmod(tmp.path(), 0777);
  auto above = findWritablePlace(program, "", me);
  ASSERT_TRUE(above);
  EXPECT_EQ(above->what, "the folder");
  EXPECT_EQ(above->path, tmp.path());
  chmod(tmp.path(), 01777);
  EXPECT_FALSE(findWritablePlace(program, "", me));

  // Owned by anyone but the trusted user: root's service would trust none of it.
  auto foreign = findWritablePlace(program, "", me + 1);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->path, program);
  EXPECT_EQ(foreign->why, "it belongs to user id " + std::to_string(me));
}

}  // namespace
}  // namespace orvmesh

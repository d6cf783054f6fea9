#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/fileio.h"
#include "cmd/orvmesh/service_restart.h"
#include "test_support/tempdir.h"

namespace orvmesh {
namespace {

// A stand-in systemctl that logs its arguments and answers "is-active" and "restart" with the
// given exit codes, printing `restartOutput` for the restart.
std::string fakeSystemctl(const orv::TempDir& dir, int activeCode, int restartCode,
                          const std::string& restartOutput) {
  std::string path = orv::JoinPath(dir.path(), "systemctl");
  std::ofstream f(path);
  f << "#!/bin/sh\n"
    << "echo \"$*\" >> '" << orv::JoinPath(dir.path(), "calls") << "'\n"
    << "case \"$1\" in\n"
    << "  is-active) exit " << activeCode << ";;\n"
    << "  restart) printf '%s' '" << restartOutput << "'; exit " << restartCode << ";;\n"
    << "esac\nexit 99\n";
  f.close();
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(SystemdRestartTest, RestartsOnlyAnActiveUnit) {
  struct Case {
    const char* name;
    int activeCode, restartCode;
    std::string restartOutput;
    std::string calls, out, err;
  };
  const Case cases[] = {
      {"inactive or not installed: silent", 3, 0, "", "is-active --quiet orvmesh.service\n", "",
       ""},
      {"active: restarted", 0, 0, "",
       "is-active --quiet orvmesh.service\nrestart orvmesh.service\n",
       "the service was restarted with the new settings\n", ""},
      {"a failed restart shows systemctl's first line", 0, 1,
       "Job for orvmesh.service failed.\nSee the journal.\n",
       "is-active --quiet orvmesh.service\nrestart orvmesh.service\n", "",
       "warning: could not restart the service: Job for orvmesh.service failed.\n"},
      {"a silent failure names the exit code", 0, 4, "",
       "is-active --quiet orvmesh.service\nrestart orvmesh.service\n", "",
       "warning: could not restart the service: systemctl exited with code 4\n"},
  };
  for (const auto& c : cases) {
    orv::TempDir dir;
    std::string prog = fakeSystemctl(dir, c.activeCode, c.restartCode, c.restartOutput);
    std::ostringstream out, err;
    restartSystemdService(prog, Io{out, err});
    auto calls = orv::ReadFile(orv::JoinPath(dir.path(), "calls"));
    ASSERT_TRUE(calls.has_value()) << c.name;
    EXPECT_EQ(*calls, c.calls) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
  }
}

TEST(SystemdRestartTest, NoSystemctlIsSilent) {
  orv::TempDir dir;
  std::ostringstream out, err;
  restartSystemdService(orv::JoinPath(dir.path(), "no-such-systemctl"), Io{out, err});
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace orvmesh

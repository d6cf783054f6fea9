/*
 * Checks the Windows quoting rules, which are plain string work and so can be tested on any
 * platform, and that ProgramPath finds the running test binary.
 */
#include "base/process.h"

#include <gtest/gtest.h>

#include "base/fileio.h"

namespace orv {
namespace {

TEST(ProcessTest, WindowsCommandLineQuoting) {
  const std::pair<Command, std::string> cases[] = {
      {{"netsh", {"interface", "ipv4", "set", "address"}}, "netsh interface ipv4 set address"},
      {{"netsh", {"name=ORV-Meshway 2"}}, R"(netsh "name=ORV-Meshway 2")"},
      {{"p", {""}}, R"(p "")"},
      {{"p", {R"(say "hi")"}}, R"(p "say \"hi\"")"},
      {{"p", {R"(C:\dir\)"}}, R"(p C:\dir\)"},
      {{"p", {R"(C:\my dir\)"}}, R"(p "C:\my dir\\")"},
      {{"p", {R"(a\\"b)"}}, R"(p "a\\\\\"b")"},
      {{R"(C:\Program Files\x.exe)", {}}, R"("C:\Program Files\x.exe")"},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(WindowsCommandLine(cmd), want);
}

TEST(ProcessTest, ProgramPathNamesThisProgramsFile) {
  auto path = ProgramPath();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_TRUE(FileExists(*path)) << *path;
  // Cuts after the last separator of either kind, so one test serves both platforms.
  std::string name = path->substr(path->find_last_of("\\/") + 1);
  EXPECT_TRUE(name == "orvmesh_unit_tests" || name == "orvmesh_unit_tests.exe") << *path;
}

}  // namespace
}  // namespace orv

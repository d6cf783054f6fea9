#include "cmd/orvmesh/service_systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/fileio.h"
#include "cmd/orvmesh/service_paths.h"
#include "test_support/tempdir.h"

namespace orvmesh {
namespace {

TEST(SystemdUnitTest, TheUnitFile) {
  EXPECT_EQ(
      systemdUnitFile({"/opt/orv meshway/orvmesh", {"-config", "/srv/orv/50%/config.json"}}),
      "# Written by \"orvmesh -service install\"; \"orvmesh -service uninstall\" removes it.\n"
      "# Connects this machine to an ORV-Meshway segment, so that the machines in it behave as\n"
      "# though they shared a local network.\n"
      "[Unit]\n"
      "Description=ORV-Meshway\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=\"/opt/orv meshway/orvmesh\" -config /srv/orv/50%%/config.json\n"
      "Restart=on-failure\n"
      "RestartSec=5s\n"
      "RestartPreventExitStatus=1\n"
      "TimeoutStopSec=20s\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n");
  EXPECT_NE(systemdUnitFile({"/usr/bin/orvmesh", {}}).find("\nExecStart=/usr/bin/orvmesh\n"),
            std::string::npos);
}

TEST(SystemdUnitTest, ExecStartWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/orvmesh", "/usr/bin/orvmesh"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"it's", "\"it's\""},
      {";", "\";\""},
      {"100%", "100%%"},
      {"$HOME", "$$HOME"},
      {"tab\there", "\"tab\\there\""},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(systemdWord(arg), want) << arg;
}

// A folder with a stand-in systemctl that logs its arguments, answers "show" with the state in
// the file "state" (which "start" and "stop" change), and fails the commands named in the file
// "fail" with exit code 1.
class SystemdActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.unitDir = orv::JoinPath(dir_.path(), "units");
    paths_.runtimeDir = orv::JoinPath(dir_.path(), "run");
    paths_.systemctl = orv::JoinPath(dir_.path(), "systemctl");
    paths_.needRoot = false;
    ASSERT_FALSE(orv::MkdirAll(paths_.unitDir));
    ASSERT_FALSE(orv::MkdirAll(paths_.runtimeDir));
    std::string d = dir_.path();
    std::ofstream f(paths_.systemctl);
    f << "#!/bin/sh\n"
      << "echo \"$*\" >> '" << d << "/calls'\n"
      << "if grep -qx \"$1\" '" << d
      << "/fail' 2>/dev/null; then echo \"Failed to $1 unit.\"; exit 1; fi\n"
      << "case \"$1\" in\n"
      << "  show) cat '" << d << "/state';;\n"
      << "  start) echo active > '" << d << "/state';;\n"
      << "  stop) echo inactive > '" << d << "/state';;\n"
      << "esac\n"
      << "exit 0\n";
    f.close();
    ::chmod(paths_.systemctl.c_str(), 0755);
    setState("inactive");
  }
  void setState(const std::string& s) {
    ASSERT_FALSE(orv::WriteFile(orv::JoinPath(dir_.path(), "state"), s + "\n", 0644));
  }
  void failing(const std::string& command) {
    ASSERT_FALSE(orv::WriteFile(orv::JoinPath(dir_.path(), "fail"), command + "\n", 0644));
  }
  // Runs one action; returns the error text and fills out_, err_, calls_.
  std::string act(const std::string& action, const std::string& configPath = "") {
    SystemdManager m(paths_);
    out_.str("");
    err_.str("");
    (void)orv::RemoveFile(orv::JoinPath(dir_.path(), "calls"));
    orv::Error e = controlService(m, action, options{configPath, ""}, Io{out_, err_});
    calls_ = orv::ReadFile(orv::JoinPath(dir_.path(), "calls")).value_or("");
    return e.Message();
  }
  std::string unit() const { return orv::JoinPath(paths_.unitDir, "orvmesh.service"); }

  orv::TempDir dir_;
  SystemdPaths paths_;
  std::ostringstream out_, err_;
  std::string calls_;
};

TEST_F(SystemdActionsTest, AFlowFromInstallToUninstall) {
  const std::string show = "show --property=ActiveState --value orvmesh.service\n";
  std::string cfg = orv::JoinPath(dir_.path(), "config.json");
  struct Step {
    std::string action, state;  // state: what systemd reports before the action; "" leaves it
    std::string error, out, err, calls;
  };
  const Step steps[] = {
      {"status", "", "", "service orvmesh is not installed\n", "", ""},
      {"start", "", "the service orvmesh is not installed", "", "", ""},
      {"install", "", "", "service orvmesh installed\n", "",
       "daemon-reload\nenable orvmesh.service\n"},
      {"install", "", "the service orvmesh is already installed", "", "", ""},
      {"status", "", "", "service orvmesh is stopped\n", "", show},
      {"stop", "", "stopping the service: the service is not running", "", "", show},
      {"start", "", "", "service orvmesh started\n", "", "start --no-block orvmesh.service\n"},
      {"status", "activating", "", "service orvmesh is starting\n", "", show},
      {"status", "active", "", "service orvmesh is running\n", "", show},
      {"stop", "", "", "service orvmesh stopped\n", "",
       show + "stop --no-block orvmesh.service\n" + show},
      {"restart", "", "", "service orvmesh started\n",
       "note: stopping the service: the service is not running\n",
       show + "start --no-block orvmesh.service\n"},
      {"uninstall", "", "", "service orvmesh removed\n", "",
       show + show + "stop --no-block orvmesh.service\n" + show +
           "disable orvmesh.service\ndaemon-reload\n"},
      {"uninstall", "", "the service orvmesh is not installed", "", "", ""},
  };
  for (const auto& s : steps) {
    if (!s.state.empty()) setState(s.state);
    EXPECT_EQ(act(s.action, cfg), s.error) << s.action;
    EXPECT_EQ(out_.str(), s.out) << s.action;
    EXPECT_EQ(err_.str(), s.err) << s.action;
    EXPECT_EQ(calls_, s.calls) << s.action;
    if (s.action == "install" && s.error.empty()) {
      std::string content = orv::ReadFile(unit()).value_or("");
      EXPECT_NE(content.find("\nExecStart=" + systemdWord(runningProgramPath()) + " -config " +
                             cfg + "\n"),
                std::string::npos)
          << content;
      struct stat st {};
      ASSERT_EQ(::stat(unit().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
  }
  EXPECT_FALSE(orv::FileExists(unit()));
}

TEST_F(SystemdActionsTest, SystemctlRefusals) {
  struct Case {
    std::string failing, action, error, calls;
    bool installedBefore, installedAfter;
  };
  const Case cases[] = {
      {"enable", "install", "creating the service: Failed to enable unit.",
       "daemon-reload\nenable orvmesh.service\ndaemon-reload\n", false, false},
      {"start", "start", "starting the service: Failed to start unit.",
       "start --no-block orvmesh.service\n", true, true},
      {"disable", "uninstall", "removing the service: Failed to disable unit.",
       "show --property=ActiveState --value orvmesh.service\ndisable orvmesh.service\n", true,
       true},
      {"show", "status", "Failed to show unit.",
       "show --property=ActiveState --value orvmesh.service\n", true, true},
  };
  for (const auto& c : cases) {
    (void)orv::RemoveFile(unit());
    if (c.installedBefore) {
      ASSERT_FALSE(orv::WriteFile(unit(), "[Unit]\n", 0644));
    }
    failing(c.failing);
    EXPECT_EQ(act(c.action), c.error) << c.failing;
    EXPECT_EQ(calls_, c.calls) << c.failing;
    EXPECT_EQ(orv::FileExists(unit()), c.installedAfter) << c.failing;
  }
}

// A settings change restarts the unit through the same manager: stop, wait, start, wait.
TEST_F(SystemdActionsTest, RestartAfterASettingsChange) {
  const std::string show = "show --property=ActiveState --value orvmesh.service\n";
  struct Case {
    std::string state, calls, out;
    bool systemd = true;
  };
  const Case cases[] = {
      {"inactive", show, ""},
      {"failed", show, ""},
      {"active",
       show + show + "stop --no-block orvmesh.service\n" + show +
           "start --no-block orvmesh.service\n" + show,
       "the service was restarted with the new settings\n"},
      {"active", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + (c.systemd ? "" : " without systemd"));
    setState(c.state);
    if (!c.systemd) {
      ASSERT_EQ(::rmdir(paths_.runtimeDir.c_str()), 0);
    }
    (void)orv::RemoveFile(orv::JoinPath(dir_.path(), "calls"));
    SystemdManager m(paths_);
    std::ostringstream out, err;
    restartService(m, Io{out, err});
    EXPECT_EQ(orv::ReadFile(orv::JoinPath(dir_.path(), "calls")).value_or(""), c.calls);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), "");
  }
}

TEST_F(SystemdActionsTest, WithoutSystemdEveryActionFails) {
  ASSERT_EQ(::rmdir(paths_.runtimeDir.c_str()), 0);
  for (const char* action : {"install", "uninstall", "start", "stop", "restart", "status"}) {
    EXPECT_EQ(act(action),
              "the service manager is not available: systemd is not running on this machine")
        << action;
    EXPECT_EQ(calls_, "") << action;
    EXPECT_EQ(out_.str(), "") << action;
  }
}

}  // namespace
}  // namespace orvmesh

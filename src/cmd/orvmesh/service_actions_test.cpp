#include "cmd/orvmesh/service_actions.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <sstream>

#include "base/fileio.h"
#include "client/config/config.h"
#include "test_support/tempdir.h"

namespace orvmesh {
namespace {

using namespace std::chrono_literals;
using orv::Error;

TEST(ServiceTest, StateWords) {
  const std::pair<int, std::string> cases[] = {
      {1, "stopped"}, {2, "starting"}, {3, "stopping"}, {4, "running"}, {5, "resuming"},
      {6, "pausing"}, {7, "paused"},   {0, "state 0"},  {8, "state 8"}, {-3, "state -3"},
  };
  for (const auto& [state, word] : cases) EXPECT_EQ(serviceStateWord(state), word) << state;
}

TEST(ServiceTest, ArgumentsNameTheSettingsOnlyWhenTheyAreNotTheDefault) {
  EXPECT_EQ(serviceArguments(orv::config::DefaultPath()).value(), std::vector<std::string>{});
  EXPECT_EQ(serviceArguments("").value(), std::vector<std::string>{});
  auto rel = serviceArguments(orv::JoinPath("relative", "config.json")).value();
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_EQ(rel[0], "-config");
  EXPECT_TRUE(rel[1].ends_with(orv::JoinPath("relative", "config.json"))) << rel[1];
  EXPECT_NE(rel[1], orv::JoinPath("relative", "config.json")) << "the path is made absolute";
#ifdef _WIN32
  EXPECT_EQ(rel[1][1], ':') << rel[1];
#else
  EXPECT_EQ(rel[1][0], '/') << rel[1];
#endif
}

// The path reaches the service's command line whole, whatever the system's code page.
TEST(ServiceTest, ArgumentsKeepEveryCharacterOfTheSettingsPath) {
  const std::string path = orv::JoinPath(orv::JoinPath("Пользователи", "配置"), "config.json");
  auto args = serviceArguments(path);
  ASSERT_TRUE(args) << args.error().Message();
  ASSERT_EQ(args->size(), 2u);
  EXPECT_TRUE((*args)[1].ends_with(path)) << (*args)[1];
}

// A service manager that records each step and answers as its fields say.
class FakeManager final : public ServiceManager {
 public:
  std::string serviceName() const override { return "Svc"; }
  Error connect() override { return step("connect", connectErr); }
  orv::Result<bool> installed() override {
    steps.push_back("installed?");
    if (installedErr) return orv::Fail(installedErr);
    return isInstalled;
  }
  bool servesThisCopy() override {
    steps.push_back("this copy?");
    return isInstalled && thisCopy;
  }
  Error create(const ServiceRegistration& reg) override {
    created = reg;
    return step("create", createErr);
  }
  Error setRestartPolicy() override { return step("policy", policyErr); }
  Error remove() override { return step("remove", removeErr); }
  Error start() override {
    if (startResults.empty()) return step("start", startErr);
    Error e = startResults.front();
    startResults.pop_front();
    return step("start", e);
  }
  Error stop() override { return step("stop", stopErr); }
  orv::Result<int> state() override {
    steps.push_back("state");
    if (stateErr) return orv::Fail(stateErr);
    return currentState;
  }
  bool waitFor(int wanted, std::chrono::milliseconds limit) override {
    steps.push_back("wait " + std::to_string(wanted) + " " + std::to_string(limit.count()));
    if (waitResults.empty()) return true;
    bool reached = waitResults.front();
    waitResults.pop_front();
    return reached;
  }
  std::optional<WritablePlace> writablePlace(const std::string& program,
                                             const std::string& configPath) override {
    askedPlace = {program, configPath};
    return place;
  }
  orv::Result<std::string> programPath() override {
    steps.push_back("program");
    if (programErr) return orv::Fail(programErr);
    return std::string("/opt/orv/orvmesh");
  }

  Error step(const std::string& name, const Error& err) {
    steps.push_back(name);
    return err;
  }

  bool isInstalled = true;
  bool thisCopy = true;
  int currentState = kServiceRunning;
  Error connectErr, installedErr, createErr, policyErr, removeErr, startErr, stopErr, stateErr,
      programErr;
  std::deque<Error> startResults;  // the answers of the first starts; then startErr
  std::deque<bool> waitResults;    // the answers of the first waits; then true
  std::vector<std::string> steps;
  std::optional<ServiceRegistration> created;
  std::optional<WritablePlace> place;
  std::pair<std::string, std::string> askedPlace;
};

struct ActionCase {
  const char* name;
  std::string action;
  std::function<void(FakeManager&)> setup;
  std::string error, out, err;
  std::vector<std::string> steps;
};

TEST(ServiceTest, ActionsTextsAndSteps) {
  const Error refused = Error::New("access denied");
  const ActionCase cases[] = {
      {"install",
       "install",
       [](FakeManager& m) { m.isInstalled = false; },
       "",
       "service Svc installed\n",
       "",
       {"connect", "program", "installed?", "create", "policy"}},
      {"install in capitals",
       "Install",
       [](FakeManager& m) { m.isInstalled = false; },
       "",
       "service Svc installed\n",
       "",
       {"connect", "program", "installed?", "create", "policy"}},
      {"install twice",
       "install",
       nullptr,
       "the service Svc is already installed",
       "",
       "",
       {"connect", "program", "installed?"}},
      {"install without the program path",
       "install",
       [](FakeManager& m) { m.programErr = Error::New("no path"); },
       "no path",
       "",
       "",
       {"connect", "program"}},
      {"install refused",
       "install",
       [&](FakeManager& m) {
         m.isInstalled = false;
         m.createErr = refused;
       },
       "creating the service: access denied",
       "",
       "",
       {"connect", "program", "installed?", "create"}},
      {"install without a restart policy",
       "install",
       [&](FakeManager& m) {
         m.isInstalled = false;
         m.policyErr = refused;
       },
       "",
       "service Svc installed\n",
       "warning: could not set the restart policy: access denied\n",
       {"connect", "program", "installed?", "create", "policy"}},
      {"uninstall of a running service stops it first",
       "uninstall",
       nullptr,
       "",
       "service Svc removed\n",
       "",
       {"connect", "installed?", "state", "stop", "wait 1 20000", "remove"}},
      {"remove of a stopped service",
       "remove",
       [](FakeManager& m) { m.currentState = kServiceStopped; },
       "",
       "service Svc removed\n",
       "",
       {"connect", "installed?", "state", "remove"}},
      {"uninstall when the stop is refused still removes",
       "uninstall",
       [&](FakeManager& m) { m.stopErr = refused; },
       "",
       "service Svc removed\n",
       "",
       {"connect", "installed?", "state", "stop", "remove"}},
      {"uninstall refused",
       "uninstall",
       [&](FakeManager& m) {
         m.currentState = kServiceStopped;
         m.removeErr = refused;
       },
       "removing the service: access denied",
       "",
       "",
       {"connect", "installed?", "state", "remove"}},
      {"uninstall without a service",
       "uninstall",
       [](FakeManager& m) { m.isInstalled = false; },
       "the service Svc is not installed",
       "",
       "",
       {"connect", "installed?"}},
      {"start",
       "start",
       nullptr,
       "",
       "service Svc started\n",
       "",
       {"connect", "installed?", "start"}},
      {"start refused",
       "start",
       [&](FakeManager& m) { m.startErr = refused; },
       "starting the service: access denied",
       "",
       "",
       {"connect", "installed?", "start"}},
      {"start without a service",
       "start",
       [](FakeManager& m) { m.isInstalled = false; },
       "the service Svc is not installed",
       "",
       "",
       {"connect", "installed?"}},
      {"stop",
       "stop",
       nullptr,
       "",
       "service Svc stopped\n",
       "",
       {"connect", "installed?", "stop", "wait 1 20000"}},
      {"stop of a stopped service",
       "stop",
       [&](FakeManager& m) { m.stopErr = Error::New("not running"); },
       "stopping the service: not running",
       "",
       "",
       {"connect", "installed?", "stop"}},
      {"restart",
       "restart",
       nullptr,
       "",
       "service Svc stopped\nservice Svc started\n",
       "",
       {"connect", "installed?", "stop", "wait 1 20000", "installed?", "start"}},
      {"restart of a stopped service notes the stop",
       "restart",
       [&](FakeManager& m) { m.stopErr = Error::New("not running"); },
       "",
       "service Svc started\n",
       "note: stopping the service: not running\n",
       {"connect", "installed?", "stop", "installed?", "start"}},
      {"status",
       "status",
       nullptr,
       "",
       "service Svc is running\n",
       "",
       {"connect", "installed?", "state"}},
      {"status of an odd state",
       "STATUS",
       [](FakeManager& m) { m.currentState = 9; },
       "",
       "service Svc is state 9\n",
       "",
       {"connect", "installed?", "state"}},
      {"status without a service",
       "status",
       [](FakeManager& m) { m.isInstalled = false; },
       "",
       "service Svc is not installed\n",
       "",
       {"connect", "installed?"}},
      {"status query fails",
       "status",
       [&](FakeManager& m) { m.stateErr = refused; },
       "access denied",
       "",
       "",
       {"connect", "installed?", "state"}},
      {"status when the manager cannot tell",
       "status",
       [&](FakeManager& m) { m.installedErr = refused; },
       "looking up the service: access denied",
       "",
       "",
       {"connect", "installed?"}},
      {"stop when the manager cannot tell",
       "stop",
       [&](FakeManager& m) { m.installedErr = refused; },
       "looking up the service: access denied",
       "",
       "",
       {"connect", "installed?"}},
      {"install when the manager cannot tell",
       "install",
       [&](FakeManager& m) { m.installedErr = refused; },
       "looking up the service: access denied",
       "",
       "",
       {"connect", "program", "installed?"}},
      {"unknown action",
       "reinstall",
       nullptr,
       "unknown service command \"reinstall\": use install, uninstall, start, stop, restart or "
       "status",
       "",
       "",
       {"connect"}},
      {"no rights",
       "status",
       [&](FakeManager& m) { m.connectErr = refused; },
       "connecting to the service manager (run this as administrator): access denied",
       "",
       "",
       {"connect"}},
  };
  for (const auto& c : cases) {
    FakeManager m;
    if (c.setup) c.setup(m);
    std::ostringstream out, err;
    Error e = controlService(m, c.action, options{"cfg.json", ""}, Io{out, err});
    EXPECT_EQ(e.Message(), c.error) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
    EXPECT_EQ(m.steps, c.steps) << c.name;
  }
}

// A program (or settings) in a place that others may change is not registered to run as the
// system, unless the administrator says so; then the warning still names the place.
TEST(ServiceTest, InstallFromAPlaceOthersMayChangeNeedsConfirming) {
  const WritablePlace place{"the program's folder", "/srv/drop", "everyone may write to it"};
  for (bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "not confirmed");
    FakeManager m;
    m.isInstalled = false;
    m.place = place;
    std::ostringstream out, err;
    options o{"/srv/drop/cfg.json", ""};
    o.allowWritableInstall = confirmed;
    Error e = controlService(m, "install", o, Io{out, err});
    EXPECT_EQ(m.askedPlace,
              (std::pair<std::string, std::string>{"/opt/orv/orvmesh", o.configPath}));
    if (!confirmed) {
      EXPECT_EQ(e.Message(), writablePlaceRefusal(place));
      EXPECT_FALSE(m.created) << "registered anyway";
      EXPECT_EQ(out.str(), "");
      continue;
    }
    EXPECT_FALSE(e) << e.Message();
    EXPECT_TRUE(m.created);
    EXPECT_EQ(err.str(),
              "warning: installing the service although the program's folder /srv/drop may be "
              "changed by others (everyone may write to it), as confirmed\n");
  }
#ifdef _WIN32
  EXPECT_EQ(writablePlaceRefusal(place),
            "refusing to install the service: the program's folder /srv/drop may be changed by "
            "users other than the administrators (everyone may write to it), and the service "
            "would run what they put there as SYSTEM; install it from Program Files (the setup "
            "package does), or confirm with -allow-writable-install");
#else
  EXPECT_EQ(writablePlaceRefusal(place),
            "refusing to install the service: the program's folder /srv/drop may be changed by "
            "users other than root (everyone may write to it), and the service would run what "
            "they put there as root; install it from /usr/bin (the package does), or confirm "
            "with -allow-writable-install");
#endif
}

TEST(ServiceTest, InstallRegistersThisProgramWithTheSettingsPath) {
  for (bool defaultPath : {true, false}) {
    FakeManager m;
    m.isInstalled = false;
    std::ostringstream out, err;
    std::string cfg = defaultPath ? orv::config::DefaultPath() : std::string("my.json");
    ASSERT_FALSE(controlService(m, "install", options{cfg, "debug"}, Io{out, err}));
    ASSERT_TRUE(m.created);
    EXPECT_EQ(m.created->program, "/opt/orv/orvmesh");
    EXPECT_EQ(m.created->args, serviceArguments(cfg).value());
    // The log level never reaches the command line.
    for (const auto& a : m.created->args) EXPECT_EQ(a.find("debug"), std::string::npos);
  }
}

// The restart after a settings change: only a running service of this very program, with a second
// start when the first does not bring it up.
TEST(ServiceTest, RestartStepsAndMessages) {
  const Error denied = Error::New("Access is denied.");
  const std::string kRestarted = "the service was restarted with the new settings\n";
  const std::string kNotBack =
      "warning: the settings were saved but the service did not come back up; start it with: "
      "orvmesh -service start\n";
  const std::vector<std::string> stopped = {"connect", "this copy?", "state", "stop",
                                            "wait 1 20000"};
  auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::function<void(FakeManager&)> setup;
    std::vector<std::string> steps;
    std::string out, err;
  };
  const Case cases[] = {
      {"no service manager or no rights: silent",
       [&](FakeManager& m) { m.connectErr = denied; },
       {"connect"},
       "",
       ""},
      {"no service: silent",
       [](FakeManager& m) { m.isInstalled = false; },
       {"connect", "this copy?"},
       "",
       ""},
      {"another copy's service is left alone",
       [](FakeManager& m) { m.thisCopy = false; },
       {"connect", "this copy?"},
       "",
       ""},
      {"a stopped service is left for its next start",
       [](FakeManager& m) { m.currentState = kServiceStopped; },
       {"connect", "this copy?", "state"},
       "",
       ""},
      {"a state the manager cannot tell is left alone",
       [&](FakeManager& m) { m.stateErr = denied; },
       {"connect", "this copy?", "state"},
       "",
       ""},
      {"stopped, started, running", nullptr, then(stopped, {"start", "wait 4 20000"}), kRestarted,
       ""},
      {"a refused stop is not waited for",
       [&](FakeManager& m) { m.stopErr = denied; },
       {"connect", "this copy?", "state", "stop", "start", "wait 4 20000"},
       kRestarted,
       ""},
      {"a failed first start is not reported when the service comes up by itself",
       [&](FakeManager& m) { m.startResults = {denied}; }, then(stopped, {"start", "wait 4 20000"}),
       kRestarted, ""},
      {"a second attempt after the first never reached running",
       [](FakeManager& m) {
         m.waitResults = {true, false, true, true};
       },
       then(stopped, {"start", "wait 4 20000", "wait 1 10000", "start", "wait 4 20000"}),
       kRestarted, ""},
      {"a failed second start is a warning with the error",
       [&](FakeManager& m) {
         m.startResults = {denied, denied};
         m.waitResults = {true, false, false};
       },
       then(stopped, {"start", "wait 4 20000", "wait 1 10000", "start"}), "",
       "warning: could not restart the service: Access is denied.\n"},
      {"two attempts without running",
       [](FakeManager& m) {
         m.waitResults = {true, false, false, false, false};
       },
       then(stopped,
            {"start", "wait 4 20000", "wait 1 10000", "start", "wait 4 20000", "wait 1 10000"}),
       "", kNotBack},
  };
  for (const auto& c : cases) {
    FakeManager m;
    if (c.setup) c.setup(m);
    std::ostringstream out, err;
    restartService(m, Io{out, err});
    EXPECT_EQ(m.steps, c.steps) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace orvmesh

#include "client/agent/autoupdate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fileio.h"
#include "base/text.h"
#include "client/agent/agent.h"
#include "client/agent/platform.h"
#include "client/agent/tasks.h"
#include "client/agent/testing/fake_control.h"
#include "client/agent/timing.h"
#include "client/config/seal.h"
#include "client/selfupdate/pe_version.h"
#include "client/selfupdate/selfupdate.h"
#include "client/selfupdate/testing/pe_image.h"
#include "client/selfupdate/testing/test_key.h"
#include "net/testing/raw_server.h"
#include "test_support/memory_sink.h"
#include "test_support/tempdir.h"
#include "version/version.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeControl;

TEST(AutoUpdateVersions, NewerVersion) {
  const struct {
    const char* offered;
    const char* own;
    bool newer;
  } cases[] = {
      {"1.0.78", "1.0.77", true},
      {"1.0.77", "1.0.77", false},
      {"1.0.76", "1.0.77", false},
      {"1.1", "1.0.99", true},
      {"1.0", "1.0.0", false},
      {"1.0.0", "1.0", false},
      {"1.0.0.1", "1.0", true},
      {"1.0.77", "1.0.77-beta", true},
      {"1.0.77-beta", "1.0.77", false},  // the non-numeric part counts as 0
      {"1.10", "1.9", true},
      {"0.1", "dev", true},
      {"1.0", "dev", true},
      {"2", "10", false},
      {"+2", "1", true},
      {"1.-1", "1.0", false},
      {"", "", false},
      {"1..2", "1.0.1", true},
      {"99999999999999999999", "1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newerVersion(c.offered, c.own), c.newer) << c.offered << " vs " << c.own;
  }
}

// The process's temporary folder pointed at a private one, so that packages land where the test
// can see (and remove) them.
class ScopedTempEnv {
 public:
#ifdef _WIN32
  static constexpr const char* kVar = "TMP";
#else
  static constexpr const char* kVar = "TMPDIR";
#endif
  explicit ScopedTempEnv(const std::string& dir) : old_(Getenv(kVar)) { set(dir); }
  ~ScopedTempEnv() { set(old_); }

 private:
  static void set(const std::string& v) {
#ifdef _WIN32
    _putenv((std::string(kVar) + "=" + v).c_str());  // an empty value removes it
#else
    if (v.empty()) {
      unsetenv(kVar);
    } else {
      setenv(kVar, v.c_str(), 1);
    }
#endif
  }
  std::string old_;
};

class AutoUpdateFlow : public ::testing::Test {
 protected:
  static constexpr int kScale = 1000;  // first check after 180 ms, then every 1.8 s

  void SetUp() override {
    Timing t = Timing::Scaled(kScale);
    // A check's and a download's own limits stay long: on a busy machine an answer must not turn
    // into a timeout. The test of those limits sets them itself.
    t.updateCheck = 20s;
    t.updateDownload = 60s;
    options_.timing = t;
    config::SetMachineKeyPath(JoinPath(keys_.path(), "machine.key"));
    cfgPath_ = JoinPath(dir_.path(), "config.json");
    savedVersion_ = version::ReportedVersion();
    version::SetReportedVersion("1.0.77");
    options_.hooks.startInstaller = [this](const Command& c) {
      std::lock_guard lk(mu_);
      started_.push_back(c);
      return Error();
    };
    // Packages are setup programs whose version is read from their bytes, on every system here.
    options_.hooks.packageVersion = [](const std::string& path) {
      return selfupdate::PackageVersion(path);
    };
  }
  void TearDown() override {
    cancel_();
    // The watcher is a detached task: let it end before the fixture it uses goes away.
    for (int i = 0; i < 500 && DumpTasks().find("automatic updates") != std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(DumpTasks().find("automatic updates"), std::string::npos)
        << "the watcher did not end";
    version::SetReportedVersion(savedVersion_);
    config::SetMachineKeyPath("");
  }

  config::Config withServer(std::string server) {
    config::Config cfg;
    config::Membership m;
    m.Server = std::move(server);
    m.Adapter = "orvtap0";
    m.NodeToken = "tok";
    cfg.Memberships.push_back(m);
    return cfg;
  }
  void NewAgent(config::Config cfg) {
    auto a = Agent::New(cfgPath_, Logger(Level::Debug, sink_), std::move(cfg), options_);
    ASSERT_TRUE(a.has_value());
    agent_ = *a;
  }
  void Offer(proto::UpdateInfo info) {
    server_.On(
        "/api/v1/update?platform=" + std::string(platformWord()),
        [info](const testing::Seen&) { return FakeControl::Json(200, proto::Encode(info)); });
  }
  void ServePackage(std::string bytes) {
    server_.On("/pkg", [bytes](const testing::Seen&) {
      return net::ServerResponse{200, {}, bytes};
    });
  }
  proto::UpdateInfo newer(const std::string& pkg, std::string signature) {
    return {"1.0.78", server_.Base() + "/pkg", static_cast<int64_t>(pkg.size()), true,
            std::move(signature)};
  }
  std::string updatePath() const {
    return "/api/v1/update?platform=" + std::string(platformWord());
  }
  // Waits until the status report on disk shows the wanted update state.
  bool WaitUpdates(const std::function<bool(const UpdateStatus&)>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (auto st = ReadStatus(cfgPath_); st && done(st->Updates)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  UpdateStatus ReportedUpdates() {
    auto st = ReadStatus(cfgPath_);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return st ? st->Updates : UpdateStatus{};
  }
  // The package folders in the state folder's "updates".
  std::vector<std::string> Packages() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(packagesDir(), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  std::string packagesDir() const { return JoinPath(dir_.path(), "updates"); }
  std::vector<Command> Started() {
    std::lock_guard lk(mu_);
    return started_;
  }

  TempDir dir_, keys_, tmp_;
  ScopedTempEnv tmpEnv_{tmp_.path()};
  std::string cfgPath_;
  FakeControl server_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<Agent> agent_;
  CancelFunc cancel_;
  std::string savedVersion_;
  // What the Agents of a test are made with: a scaled table, and an installer start that only
  // records what it was asked.
  AgentOptions options_;
  std::mutex mu_;
  std::vector<Command> started_;
};

TEST_F(AutoUpdateFlow, SwitchedOffNeverAsks) {
  config::Config cfg = withServer(server_.Base());
  cfg.AutoUpdate = false;
  NewAgent(cfg);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  startAutoUpdate(*agent_, ctx);
  UpdateStatus want;
  want.Off = "switched off for this machine";
  EXPECT_EQ(agent_->updates(), want);
  EXPECT_EQ(ReportedUpdates(), want);
  EXPECT_NE(sink_->Text().find("automatic updates are switched off for this machine"),
            std::string::npos);
  std::this_thread::sleep_for(options_.timing.updateFirst * 3);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AutoUpdateFlow, NoMembershipNoCheck) {
  NewAgent(config::Config{});
  EXPECT_FALSE(updateOnce(*agent_, Context()));
  for (const char* blank : {"", "///", " // "}) {  // nothing left once trimmed
    NewAgent(withServer(blank));
    EXPECT_FALSE(updateOnce(*agent_, Context())) << blank;
  }
  EXPECT_EQ(agent_->updates(), UpdateStatus{});
  EXPECT_FALSE(FileExists(StatusFile(cfgPath_)));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AutoUpdateFlow, FirstCheckAfterTheDelayThenPeriodically) {
  Offer({"1.0.77", "", 0, true, ""});
  NewAgent(withServer(server_.Base()));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  auto start = std::chrono::steady_clock::now();
  startAutoUpdate(*agent_, ctx);
  EXPECT_EQ(agent_->updates(), UpdateStatus{}) << "nothing is recorded before the first check";
  ASSERT_TRUE(server_.WaitFor(updatePath(), 2));
  auto seen = server_.Requests(updatePath());
  EXPECT_GE(seen[0].at - start, Timing::D(180s) / kScale);
  EXPECT_LT(seen[0].at - start, Timing::D(1800s) / kScale);
  EXPECT_GE(seen[1].at - seen[0].at, Timing::D(1800s) / kScale);
  EXPECT_EQ(seen[0].auth, "") << "the update check sends no credentials";
  EXPECT_EQ(seen[0].method, "GET");
  UpdateStatus up = ReportedUpdates();
  EXPECT_EQ(up.Offered, "1.0.77");
  EXPECT_NE(up.CheckedAt, ZeroTime());
  EXPECT_TRUE(Started().empty());
}

TEST_F(AutoUpdateFlow, StoppingBeforeTheFirstCheckAsksNothing) {
  NewAgent(withServer(server_.Base()));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread watcher([this, c = ctx] { watchForUpdates(*agent_, c); });
  std::this_thread::sleep_for(options_.timing.updateFirst / 3);
  cancel();
  watcher.join();  // ends within its wait
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AutoUpdateFlow, OffersThatAreNotInstalled) {
  ServePackage("pkg");
  const struct {
    const char* label;
    proto::UpdateInfo offer;
  } cases[] = {
      {"not available", {"1.0.78", "", 0, false, "sig"}},
      {"own version", {"1.0.77", "", 0, true, "sig"}},
      {"older version", {"1.0.9", "", 0, true, "sig"}},
      {"pre-release of own", {"1.0.77-rc1", "", 0, true, "sig"}},
  };
  for (auto c : cases) {
    c.offer.URL = server_.Base() + "/pkg";
    Offer(c.offer);
    NewAgent(withServer(server_.Base()));
    EXPECT_FALSE(updateOnce(*agent_, Context())) << c.label;
    UpdateStatus up = ReportedUpdates();
    EXPECT_EQ(up.Offered, c.offer.Version) << c.label;
    EXPECT_NE(up.CheckedAt, ZeroTime()) << c.label;
    EXPECT_EQ(up.Installing, "") << c.label;
    EXPECT_EQ(up.Err, "") << c.label;
  }
  EXPECT_TRUE(server_.Requests("/pkg").empty());
  EXPECT_TRUE(Started().empty());
}

TEST_F(AutoUpdateFlow, NewerButUnsignedIsRefusedAndRecorded) {
  ServePackage("pkg");
  Offer(newer("pkg", "  "));
  NewAgent(withServer(server_.Base()));
  Error e = updateOnce(*agent_, Context());
  EXPECT_EQ(e.Message(), "update 1.0.78 refused or not downloaded: the update is not signed");
  EXPECT_TRUE(Is(e, selfupdate::ErrNotSigned));

  // The watcher records the failure in place of the offer.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  startAutoUpdate(*agent_, ctx);
  ASSERT_TRUE(WaitUpdates([](const UpdateStatus& u) { return !u.Err.empty(); }));
  UpdateStatus up = ReportedUpdates();
  EXPECT_EQ(up.Err, "update 1.0.78 refused or not downloaded: the update is not signed");
  EXPECT_EQ(up.Offered, "");
  EXPECT_EQ(up.Installing, "");
  EXPECT_NE(up.CheckedAt, ZeroTime());
  EXPECT_NE(sink_->Text().find("msg=\"automatic update did not happen\" err=\"update 1.0.78"),
            std::string::npos)
      << sink_->Text();
  EXPECT_NE(sink_->Text().find("msg=\"a newer client is available\" have=1.0.77 found=1.0.78"),
            std::string::npos);
  EXPECT_TRUE(server_.Requests("/pkg").empty());
  EXPECT_TRUE(Packages().empty());
  EXPECT_TRUE(Started().empty());
}

TEST_F(AutoUpdateFlow, NewerWithABadSignatureIsNeverWrittenOrStarted) {
  const std::string pkg = "#!/bin/sh\nexit 0\n";
  std::string sig = selfupdate::testing::SignWithTestKey(pkg + " ");
  ServePackage(pkg);
  Offer(newer(pkg, sig));
  NewAgent(withServer(server_.Base()));
  Error e = updateOnce(*agent_, Context());
  EXPECT_TRUE(Is(e, selfupdate::ErrSignatureMismatch)) << e.Message();
  EXPECT_TRUE(e.Message().starts_with("update 1.0.78 refused or not downloaded: ")) << e.Message();
  EXPECT_EQ(server_.Requests("/pkg").size(), 1u);
  EXPECT_TRUE(Packages().empty());
  EXPECT_TRUE(Started().empty());
}

TEST_F(AutoUpdateFlow, NewerAndSignedIsStartedWithTheFourSwitches) {
  if (!selfupdate::testing::BuiltInKeyIsTestKey()) GTEST_SKIP() << "built with a real release key";
  const std::string pkg = selfupdate::testing::SetupImage("1.0.78");
  ServePackage(pkg);
  Offer(newer(pkg, selfupdate::testing::SignWithTestKey(pkg)));
  std::string installerBytes;
  options_.hooks.startInstaller = [&](const Command& c) {
    std::lock_guard lk(mu_);
    started_.push_back(c);
    installerBytes = ReadFile(c.program).value_or("(unreadable)");
    return Error();
  };
  NewAgent(withServer(server_.Base() + "///"));
  ASSERT_FALSE(updateOnce(*agent_, Context()));

  auto started = Started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(std::filesystem::path(started[0].program).filename().string(),
            "orvmesh-setup-1.0.78.exe");
  EXPECT_EQ(started[0].args, (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES",
                                                       "/NORESTART", "/RESTARTTRAY=1"}));
  EXPECT_EQ(installerBytes, pkg);
  // In the state folder's "updates", never in the temporary folder. Windows removes what the
  // running package does not hold; on Linux a script still needs its file, so it stays.
  EXPECT_TRUE(tmp_.Entries().empty());
  EXPECT_EQ(Packages().size(), platformWord() == "windows" ? 0u : 1u);
  EXPECT_EQ(std::filesystem::weakly_canonical(
                std::filesystem::path(started[0].program).parent_path().parent_path()),
            std::filesystem::weakly_canonical(packagesDir()));
  // The address's trailing slashes are gone: no doubled slash before the path.
  EXPECT_EQ(server_.Requests(updatePath()).size(), 1u);
  UpdateStatus up = ReportedUpdates();
  EXPECT_EQ(up.Offered, "1.0.78");
  EXPECT_EQ(up.Installing, "1.0.78");
  EXPECT_EQ(up.Err, "");
  EXPECT_NE(up.CheckedAt, ZeroTime());
  EXPECT_NE(sink_->Text().find("msg=\"installing the update\" version=1.0.78 installer="),
            std::string::npos);
}

TEST_F(AutoUpdateFlow, AnInstallerThatCannotStart) {
  if (!selfupdate::testing::BuiltInKeyIsTestKey()) GTEST_SKIP() << "built with a real release key";
  options_.hooks.startInstaller = DefaultHooks().startInstaller;  // the real one
  // A version resource and nothing to run.
  const std::string pkg = selfupdate::testing::SetupImage("1.0.78");
  ServePackage(pkg);
  Offer(newer(pkg, selfupdate::testing::SignWithTestKey(pkg)));
  NewAgent(withServer(server_.Base()));
  Error e = updateOnce(*agent_, Context());
  EXPECT_TRUE(e.Message().starts_with("starting the installer: exec: ")) << e.Message();
  EXPECT_TRUE(Packages().empty()) << "the package folder is removed";
  EXPECT_EQ(agent_->updates().Installing, "");
}

// On Linux a script stands in for the setup package and shows how it was started.
TEST_F(AutoUpdateFlow, LinuxRunsTheInstallerDetached) {
  if (platformWord() != "linux") GTEST_SKIP() << "needs a shell";
  if (!selfupdate::testing::BuiltInKeyIsTestKey()) GTEST_SKIP() << "built with a real release key";
  options_.hooks.startInstaller = DefaultHooks().startInstaller;
  options_.hooks.packageVersion = DefaultHooks().packageVersion;  // a script carries none
  TempDir out;
  std::string record = JoinPath(out.path(), "installer.txt");
  // Its descriptors are read before its own output is redirected.
  const std::string pkg =
      "#!/bin/sh\n"
      "f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); f2=$(readlink /proc/$$/fd/2)\n"
      "g=$(cut -d' ' -f5 /proc/$$/stat)\n"
      "{\n  for a in \"$@\"; do echo \"arg $a\"; done\n"
      "  echo \"fd0 $f0\"; echo \"fd1 $f1\"; echo \"fd2 $f2\"; echo \"group $g pid $$\"\n"
      "} > '" +
      record + ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n";
  ServePackage(pkg);
  Offer(newer(pkg, selfupdate::testing::SignWithTestKey(pkg)));
  NewAgent(withServer(server_.Base()));
  ASSERT_FALSE(updateOnce(*agent_, Context()));
  Result<std::string> text;
  for (int i = 0; i < 500 && !(text = ReadFile(record)); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(text) << "the installer did not run";
  auto lines = SplitLines(*text);
  ASSERT_EQ(lines.size(), 8u) << *text;
  EXPECT_EQ(lines[0], "arg /VERYSILENT");
  EXPECT_EQ(lines[1], "arg /SUPPRESSMSGBOXES");
  EXPECT_EQ(lines[2], "arg /NORESTART");
  EXPECT_EQ(lines[3], "arg /RESTARTTRAY=1");
  EXPECT_EQ(lines[4], "fd0 /dev/null");
  EXPECT_EQ(lines[5], "fd1 /dev/null");
  EXPECT_EQ(lines[6], "fd2 /dev/null");
  auto words = lines[7];
  std::string group = words.substr(6, words.find(" pid ") - 6);
  EXPECT_EQ(group, words.substr(words.find(" pid ") + 5)) << "a process group of its own";
  EXPECT_EQ(agent_->updates().Installing, "1.0.78");
}

TEST_F(AutoUpdateFlow, CheckFailures) {
  NewAgent(withServer(server_.Base()));
  // No offer configured: the fake answers 404.
  EXPECT_EQ(updateOnce(*agent_, Context()).Message(), "404 Not Found");
  server_.On(updatePath(), [](const testing::Seen&) { return FakeControl::Json(503, "{}"); });
  EXPECT_EQ(updateOnce(*agent_, Context()).Message(), "503 Service Unavailable");
  server_.On(updatePath(),
             [](const testing::Seen&) { return FakeControl::Json(200, "{\"version\":"); });
  Error e = updateOnce(*agent_, Context());
  EXPECT_TRUE(e.Message().starts_with("invalid JSON")) << e.Message();
  // An answer is read from its first 64 KiB only.
  server_.On(updatePath(), [](const testing::Seen&) {
    return FakeControl::Json(200, "{\"version\":\"" + std::string(70000, '9') + "\"}");
  });
  e = updateOnce(*agent_, Context());
  EXPECT_TRUE(e.Message().starts_with("invalid JSON")) << e.Message();
  // One value is decoded; what follows it does not matter.
  server_.On(updatePath(), [](const testing::Seen&) {
    return FakeControl::Json(200, "{\"version\":\"1.0.70\",\"available\":true} trailing");
  });
  EXPECT_FALSE(updateOnce(*agent_, Context()));
  EXPECT_EQ(agent_->updates().Offered, "1.0.70");
  EXPECT_EQ(agent_->updates().Err, "") << "a check records only in the watcher";
}

// The offered version is the server's unsigned word: a signed package whose own version is not
// above the running one (an old package offered as newer), or that carries none, is refused after
// its download, nothing starts and the package is removed. One that carries a newer version than
// offered installs.
TEST_F(AutoUpdateFlow, ThePackagesOwnVersionDecides) {
  if (!selfupdate::testing::BuiltInKeyIsTestKey()) GTEST_SKIP() << "built with a real release key";
  const struct {
    const char* label;
    std::string pkg;
    std::string err;  // empty: it starts
  } cases[] = {
      {"older", selfupdate::testing::SetupImage("1.0.76"),
       "update 1.0.78 refused or not downloaded: the signed package is version 1.0.76, which is "
       "not newer than this version 1.0.77"},
      {"the same", selfupdate::testing::SetupImage("1.0.77.0"),
       "update 1.0.78 refused or not downloaded: the signed package is version 1.0.77, which is "
       "not newer than this version 1.0.77"},
      {"no version", "MZ signed, but no program",
       "update 1.0.78 refused or not downloaded: reading the package's version: the program's "
       "version resource is not readable: not a Windows program"},
      {"newer than offered", selfupdate::testing::SetupImage("1.0.79"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ServePackage(c.pkg);
    Offer(newer(c.pkg, selfupdate::testing::SignWithTestKey(c.pkg)));
    NewAgent(withServer(server_.Base()));
    size_t before = Started().size();
    Error e = updateOnce(*agent_, Context());
    if (!c.err.empty()) {
      EXPECT_EQ(e.Message(), c.err);
      EXPECT_EQ(Started().size(), before);
      EXPECT_TRUE(tmp_.Entries().empty()) << "the package folder is removed";
      continue;
    }
    EXPECT_FALSE(e) << e.Message();
    EXPECT_EQ(Started().size(), before + 1);
    EXPECT_EQ(ReportedUpdates().Installing, "1.0.78");
  }
  // The refusal is what the status report shows after a watched check.
  const std::string old = selfupdate::testing::SetupImage("1.0.70");
  ServePackage(old);
  Offer(newer(old, selfupdate::testing::SignWithTestKey(old)));
  NewAgent(withServer(server_.Base()));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  startAutoUpdate(*agent_, ctx);
  EXPECT_TRUE(WaitUpdates([](const UpdateStatus& u) {
    return u.Err ==
           "update 1.0.78 refused or not downloaded: the signed package is version 1.0.70, which "
           "is not newer than this version 1.0.77";
  })) << ReportedUpdates().Err;
}

// Without certificate checks anyone on the path could offer an old signed package as newer: the
// watcher records why there are no updates, and a check installs nothing.
TEST_F(AutoUpdateFlow, NothingIsInstalledWhileCertificatesAreNotChecked) {
  const std::string pkg = "setup package bytes";
  ServePackage(pkg);
  Offer(newer(pkg, selfupdate::testing::SignWithTestKey(pkg)));
  config::Config cfg = withServer(server_.Base());
  cfg.InsecureTLS = true;
  NewAgent(cfg);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  startAutoUpdate(*agent_, ctx);
  EXPECT_EQ(ReportedUpdates().Off,
            "switched off while server certificates are not checked (insecureTls)");
  std::this_thread::sleep_for(options_.timing.updateFirst * 3);
  EXPECT_TRUE(server_.Requests().empty());

  Error e = updateOnce(*agent_, Context());
  EXPECT_EQ(e.Message(),
            "not installing updates while server certificates are not checked (insecureTls)");
  EXPECT_TRUE(server_.Requests("/pkg").empty());
  EXPECT_TRUE(Started().empty());
}

// A server that starts an answer and never finishes it holds neither a check nor a download past
// its overall limit (60 s and 15 minutes, scaled down here).
TEST_F(AutoUpdateFlow, ACheckAndADownloadEndAtTheirLimits) {
  net::testing::RawServer stalling([](net::testing::RawConn& conn) {
    std::string head = conn.ReadHead();
    if (head.starts_with("GET /pkg")) {
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nthe first bytes");
    } else {
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"version\":\"1.0.");
    }
    conn.Sleep(30s);
  });
  std::string base = "http://" + stalling.Address();
  Timing t = options_.timing;
  t.updateCheck = 500ms;
  options_.timing = t;
  NewAgent(withServer(base));
  auto start = std::chrono::steady_clock::now();
  Error e = updateOnce(*agent_, Context());
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded)) << e.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // The offer itself comes from the scripted server; the package from the stalling one.
  Offer({"1.0.78", base + "/pkg", 1000, true, selfupdate::testing::SignWithTestKey("x")});
  t.updateCheck = 20s;
  t.updateDownload = 1s;
  options_.timing = t;
  NewAgent(withServer(server_.Base()));
  start = std::chrono::steady_clock::now();
  e = updateOnce(*agent_, Context());
  EXPECT_TRUE(e.Message().starts_with("update 1.0.78 refused or not downloaded: ")) << e.Message();
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded)) << e.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(Started().empty());
}

TEST_F(AutoUpdateFlow, AddressWithoutSchemeIsAskedOverHttps) {
  std::string hostPort = server_.Base().substr(std::string("http://").size());
  NewAgent(withServer(hostPort));
  Error e = updateOnce(*agent_, Context());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("Get \"https://" + hostPort + "/api/v1/update?platform=" +
                                      std::string(platformWord()) + "\": "))
      << e.Message();
}

}  // namespace
}  // namespace orv::agent

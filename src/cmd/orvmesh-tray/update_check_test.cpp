#include "cmd/orvmesh-tray/update_check.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/win32.h"
// clang-format off
#include <shellapi.h>  // after windows.h, which base/win32.h brings
// clang-format on
#include "base/fileio.h"
#include "client/selfupdate/pe_version.h"
#include "client/selfupdate/selfupdate.h"
#include "client/selfupdate/testing/pe_image.h"
#include "client/selfupdate/testing/test_key.h"
#include "cmd/orvmesh-tray/menu_model.h"
#include "cmd/orvmesh-tray/texts.h"
#include "cmd/orvmesh-tray/tray_win32.h"
#include "cmd/orvmesh-tray/update.h"
#include "net/server.h"
#include "test_support/tempdir.h"
#include "version/version.h"

namespace orv::tray {
namespace {

using namespace std::chrono_literals;

// A control server that answers the update request with whatever the test sets.
class UpdateServer {
 public:
  UpdateServer() {
    auto s = net::HttpServer::Start({}, [this](net::ServerRequest& r) {
      std::lock_guard lock(mu_);
      targets_.push_back(r.target);
      for (const auto& [k, v] : r.headers) {
        if (k == "Authorization") authorized_ = true;
      }
      if (r.target == "/pkg") return net::ServerResponse{200, {}, package_};
      return answer_;
    });
    EXPECT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  std::string Url() const { return server_->BaseUrl(); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    answer_ = {status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  // The setup package served at "/pkg".
  void Package(std::string body) {
    std::lock_guard lock(mu_);
    package_ = std::move(body);
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  bool Authorized() {
    std::lock_guard lock(mu_);
    return authorized_;
  }

 private:
  std::mutex mu_;
  net::ServerResponse answer_;
  std::string package_;
  std::vector<std::string> targets_;
  bool authorized_ = false;
  std::unique_ptr<net::HttpServer> server_;
};

constexpr char kOffer[] =
    R"({"version": "9.1.0", "url": "https://x/setup.exe", "size": 5, "available": true,
        "signature": "c2ln"})";

TEST(TrayUpdateCheckTest, AsksTheServerAndReadsItsOffer) {
  UpdateServer server;
  server.Answer(200, kOffer);
  auto info = fetchUpdate(server.Url() + "//", 20s);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Version, "9.1.0");
  EXPECT_TRUE(info->Available);
  EXPECT_EQ(info->Signature, "c2ln");
  EXPECT_EQ(server.Targets(), std::vector<std::string>{"/api/v1/update?platform=windows"});
  EXPECT_FALSE(server.Authorized());
}

TEST(TrayUpdateCheckTest, Failures) {
  UpdateServer server;
  auto errorOf = [&](std::string_view url) {
    auto info = fetchUpdate(url, 20s);
    return info ? std::string("no error") : info.error().Message();
  };
  EXPECT_EQ(errorOf(""), "no server");
  EXPECT_EQ(errorOf("///"), "no server");

  server.Answer(503, "{}");
  EXPECT_EQ(errorOf(server.Url()), "503 Service Unavailable");

  // An offer past 64 KiB is read only so far, and what was read does not decode.
  std::string padded = kOffer;
  padded.insert(1, std::string(70000, ' '));
  server.Answer(200, padded);
  EXPECT_NE(errorOf(server.Url()), "no error");
  server.Answer(200, "not json");
  EXPECT_NE(errorOf(server.Url()), "no error");
  // The same offer within the limit is read.
  server.Answer(200, kOffer);
  EXPECT_EQ(errorOf(server.Url()), "no error");
}

TEST(TrayUpdateCheckTest, EachNewerVersionIsAnnouncedOnce) {
  auto offer = [](std::string version, bool available = true) {
    proto::UpdateInfo i;
    i.Version = std::move(version);
    i.Available = available;
    return i;
  };
  UpdateAnnouncer a;
  const struct {
    proto::UpdateInfo info;
    std::optional<std::string> want;
  } steps[] = {
      {offer("2.0.0", false), std::nullopt},  // not available
      {offer("1.4.0"), std::nullopt},         // older than ours
      {offer("1.5.0"), std::nullopt},         // ours
      {offer("2.0.0"), "2.0.0"},
      {offer("2.0.0"), std::nullopt},  // already announced
      {offer("2.1.0"), "2.1.0"},
      {offer("2.0.0"), "2.0.0"},  // differs from the one announced last
  };
  for (const auto& s : steps) {
    EXPECT_EQ(a.Announce(s.info, "1.5.0"), s.want) << s.info.Version;
  }
}

std::string offerOf(std::string_view version, bool available = true) {
  return R"({"version": ")" + std::string(version) + R"(", "url": "https://x/setup.exe", "size": 5,
             "available": )" +
         (available ? "true" : "false") + R"(, "signature": "c2ln"})";
}

// The watcher against a server whose offer changes: each newer version is announced once with a
// balloon, however many checks see it; an offer that is not newer, or not available, never is.
// Newer means newer than the programs' version stamp; the engine's reported version is left at its
// "dev" as in the tray's process, where nothing sets it.
TEST(TrayUpdateWatcherTest, AnnouncesEachVersionNewerThanTheStampOnce) {
  UpdateServer server;
  server.Answer(200, offerOf(version::kVersion));
  std::string savedVersion = version::ReportedVersion();
  version::SetReportedVersion("dev");
  App a;
  a.firstUpdateCheck = 10ms;
  a.updateEvery = 20ms;
  a.status.Overall.Server = server.Url() + "/";
  std::mutex mu;
  std::vector<std::string> balloons;
  a.shellNotify = [&](DWORD m, NOTIFYICONDATAW* d) {
    if (m == NIM_MODIFY && (d->uFlags & NIF_INFO)) {
      std::lock_guard lock(mu);
      balloons.push_back(Narrow(d->szInfo));
    }
    return TRUE;
  };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread watcher([&a, c = ctx] { watchForUpdates(a, c); });
  // Three more checks: at least two of them see the offer set before.
  auto threeMoreChecks = [&] {
    size_t want = server.Targets().size() + 3;
    for (int i = 0; i < 1000 && server.Targets().size() < want; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(server.Targets().size(), want) << "the watcher stopped checking";
  };
  threeMoreChecks();
  server.Answer(200, offerOf("0.0.1"));
  threeMoreChecks();
  server.Answer(200, offerOf("9000.1.0", false));
  threeMoreChecks();
  server.Answer(200, offerOf("9000.1.0"));
  threeMoreChecks();
  server.Answer(200, offerOf("9000.2.0"));
  threeMoreChecks();
  cancel();
  watcher.join();  // the stop ends the watcher's wait
  version::SetReportedVersion(savedVersion);

  std::lock_guard lock(mu);
  ASSERT_EQ(balloons.size(), 2u) << ::testing::PrintToString(balloons);
  EXPECT_NE(balloons[0].find("9000.1.0"), std::string::npos) << balloons[0];
  EXPECT_NE(balloons[1].find("9000.2.0"), std::string::npos) << balloons[1];
  for (const auto& t : server.Targets()) EXPECT_EQ(t, "/api/v1/update?platform=windows");
}

// The client's update step gets back exactly the package's path and the signature, whatever the
// path holds (spaces, quotes, a trailing backslash, other scripts), as the program's own
// command-line parser splits it.
TEST(UpdateInstallParameters, SplitBackIntoTheSameArguments) {
  const std::string sig =
      "MEUCIQDx+/AbC0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0==";
  const std::pair<const char*, const char*> packages[] = {
      {"plain", "C:\\Temp\\orvmesh-update-0a\\orvmesh-setup-1.0.78.exe"},
      {"spaces",
       "C:\\Users\\Jane Doe\\AppData\\Local\\Temp\\orvmesh-update-0a\\orvmesh-setup-1.0.78.exe"},
      {"Cyrillic",
       "C:\\Users\\\u0418\u0432\u0430\u043d\\AppData\\Local\\Temp\\orvmesh-setup-1.0.78.exe"},
      {"a quote and a trailing backslash", "C:\\odd\"name\\"},
  };
  for (const auto& [label, package] : packages) {
    SCOPED_TRACE(label);
    std::string params = updateInstallParameters(package, " " + sig + "\r\n");
    std::wstring line = Widen("orvmesh.exe " + params);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));
    LocalFree(argv);
    EXPECT_EQ(args, (std::vector<std::string>{"orvmesh.exe", "update-install", "-signature", sig,
                                              package}));
  }
}

// A verified package starts only when the version in its own bytes is newer than the stamp,
// whatever the offer said.
TEST(TrayUpdateCheckTest, APackageStartsOnlyWhenItsOwnVersionIsNewer) {
  TempDir dir;
  const std::string own = version::kVersion;
  const struct {
    const char* name;
    std::string bytes;
    std::string err;  // empty: it may start
  } cases[] = {
      {"newer", selfupdate::testing::SetupImage("9000.0.1"), ""},
      {"the same version", selfupdate::testing::SetupImage(own),
       "the signed package is version " + own + ", which is not newer than this version " + own},
      {"older", selfupdate::testing::SetupImage("0.9"),
       "the signed package is version 0.9.0, which is not newer than this version " + own},
      {"no version resource", "MZ not a program",
       "reading the package's version: the program's version resource is not readable: not a "
       "Windows program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = JoinPath(dir.path(), std::string(c.name) + ".exe");
    ASSERT_FALSE(WriteFile(path, c.bytes, 0644));
    Error e = packageIsNewer(path);
    EXPECT_EQ(e.Message(), c.err);
    if (!c.err.empty() && c.bytes.size() > 100) {
      EXPECT_TRUE(Is(e, selfupdate::ErrNotNewer));
    }
  }
}

// The interactive check, with the message boxes and the elevated start recorded: each box is owned
// by the main window and titled "Update"; the offer is compared with the tray's own
// version, so one equal to it is no update and one newer is offered.
class TrayUpdateBoxesTest : public ::testing::Test {
 protected:
  struct Box {
    std::string text;
    UINT flags;
  };

  void SetUp() override {
    setLanguage(Language::English);
    savedVersion_ = version::ReportedVersion();
    version::SetReportedVersion(version::kVersion);
    // A window of this thread, so that the tray's closing command can be seen.
    a_.hwnd =
        CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(a_.hwnd, nullptr);
    a_.status.Overall.Server = server_.Url();
    setMessageBoxSeam([this](HWND owner, std::string text, std::string caption, UINT flags) {
      EXPECT_EQ(owner, a_.hwnd) << text;
      EXPECT_EQ(caption, "Update") << text;
      boxes_.push_back({text, flags});
      return answer_;
    });
    setShellExecuteSeam([this](SHELLEXECUTEINFOW* info) {
      EXPECT_EQ(info->hwnd, a_.hwnd);
      EXPECT_EQ(std::wstring_view(info->lpVerb), L"runas");
      started_.push_back(Narrow(info->lpFile));
      if (!startWorks_) {
        SetLastError(ERROR_CANCELLED);
        return FALSE;
      }
      // A program that ends at once with exit code 0 stands in for the started one.
      std::wstring line = L"cmd.exe /c exit 0";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                 nullptr, nullptr, &si, &pi));
      if (pi.hThread) CloseHandle(pi.hThread);
      info->hProcess = pi.hProcess;
      return TRUE;
    });
  }

  void TearDown() override {
    setMessageBoxSeam({});
    setShellExecuteSeam({});
    version::SetReportedVersion(savedVersion_);
    DestroyWindow(a_.hwnd);
    for (const auto& path : started_) selfupdate::Cleanup(path);
  }

  // An offer of the version whose package is served at "/pkg", signed by the test key.
  std::string offer(std::string_view version, bool available = true) {
    const std::string package = selfupdate::testing::SetupImage("99.0.0");
    server_.Package(package);
    return R"({"version": ")" + std::string(version) + R"(", "url": ")" + server_.Url() +
           R"(/pkg", "size": )" + std::to_string(package.size()) + R"(, "available": )" +
           (available ? "true" : "false") + R"(, "signature": ")" +
           selfupdate::testing::SignWithTestKey(package) + R"("})";
  }

  // Whether the tray was told to close (so that the setup package can replace it).
  bool toldToClose() {
    MSG msg;
    bool closing = false;
    while (PeekMessageW(&msg, a_.hwnd, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_COMMAND && LOWORD(msg.wParam) == kCmdExit) closing = true;
    }
    return closing;
  }

  UpdateServer server_;
  App a_;
  std::string savedVersion_;
  std::vector<Box> boxes_;
  int answer_ = IDOK;
  bool startWorks_ = true;
  std::vector<std::string> started_;
};

TEST_F(TrayUpdateBoxesTest, NothingNewer) {
  const std::string own = version::kVersion;
  const std::string newest = "This is the newest version (" + own + ").";
  struct Case {
    const char* label;
    int status;
    std::string body;
    Box want;
  } cases[] = {
      {"an offer of the own version", 200, offer(own), {newest, MB_ICONINFORMATION}},
      {"a newer version that is not available",
       200,
       offer("99.0.0", false),
       {newest, MB_ICONINFORMATION}},
      {"an older version", 200, offer("0.9"), {newest, MB_ICONINFORMATION}},
      {"the server fails",
       503,
       "{}",
       {"Could not check for updates: 503 Service Unavailable", MB_ICONERROR}},
  };
  for (const auto& c : cases) {
    boxes_.clear();
    server_.Answer(c.status, c.body);
    checkForUpdate(a_);
    ASSERT_EQ(boxes_.size(), 1u) << c.label;
    EXPECT_EQ(boxes_[0].text, c.want.text) << c.label;
    EXPECT_EQ(boxes_[0].flags, c.want.flags | MB_SETFOREGROUND) << c.label;
    EXPECT_TRUE(started_.empty()) << c.label;
    EXPECT_FALSE(toldToClose()) << c.label;
  }

  boxes_.clear();
  a_.status.Overall.Server = "";
  checkForUpdate(a_);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Set the server address first, in Settings.");
  EXPECT_EQ(boxes_[0].flags, static_cast<UINT>(MB_ICONWARNING | MB_SETFOREGROUND));
}

TEST_F(TrayUpdateBoxesTest, ANewerVersionIsOfferedAndInstalledOnlyWhenWanted) {
  const UINT question = MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND;
  auto foundBox = [&] {
    ASSERT_FALSE(boxes_.empty());
    EXPECT_EQ(boxes_[0].text, "Version 99.0.0 is available; " + std::string(version::kVersion) +
                                  " is installed.\n\nDownload and install it? The program will "
                                  "close during the installation and start again afterwards.");
    EXPECT_EQ(boxes_[0].flags, question);
  };

  // Declined: nothing is fetched or started.
  server_.Answer(200, offer("99.0.0"));
  answer_ = IDNO;
  checkForUpdate(a_);
  foundBox();
  EXPECT_EQ(boxes_.size(), 1u);
  EXPECT_TRUE(started_.empty());
  auto targets = server_.Targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/pkg"), 0);
  EXPECT_FALSE(toldToClose());

  // The download fails (a package that does not match its signature).
  boxes_.clear();
  answer_ = IDYES;
  std::string damaged = offer("99.0.0");
  server_.Package("MZ another package");
  server_.Answer(200, damaged);
  checkForUpdate(a_);
  foundBox();
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_TRUE(boxes_[1].text.starts_with("Could not download the update: ")) << boxes_[1].text;
  EXPECT_EQ(boxes_[1].flags, static_cast<UINT>(MB_ICONERROR | MB_SETFOREGROUND));
  EXPECT_TRUE(started_.empty());
  EXPECT_FALSE(toldToClose());

  if (!selfupdate::testing::BuiltInKeyIsTestKey()) {
    GTEST_SKIP() << "this build carries its own release key: no package here verifies";
  }
  // Downloaded and verified, but the elevation is declined: the tray stays.
  boxes_.clear();
  server_.Answer(200, offer("99.0.0"));
  startWorks_ = false;
  checkForUpdate(a_);
  foundBox();
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[1].text,
            "Could not start the installer: " + FromWin32(ERROR_CANCELLED).Message());
  EXPECT_EQ(boxes_[1].flags, static_cast<UINT>(MB_ICONERROR | MB_SETFOREGROUND));
  EXPECT_EQ(started_.size(), 1u);
  EXPECT_FALSE(toldToClose());

  // Started: no more boxes, and the tray closes for the setup package.
  boxes_.clear();
  startWorks_ = true;
  checkForUpdate(a_);
  foundBox();
  EXPECT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(started_.size(), 2u);
  EXPECT_TRUE(toldToClose());
}

}  // namespace
}  // namespace orv::tray

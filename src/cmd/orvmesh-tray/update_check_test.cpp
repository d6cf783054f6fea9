#include "cmd/orvmesh-tray/update_check.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/fileio.h"
#include "base/win32.h"
// clang-format off
#include <shellapi.h>  // after windows.h, which base/win32.h brings
// clang-format on
#include "client/selfupdate/pe_version.h"
#include "client/selfupdate/testing/pe_image.h"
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
           "the signed package is version " + own + ", which is not newer than this version " +
               own},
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

  }  // namespace
}  // namespace orv::tray

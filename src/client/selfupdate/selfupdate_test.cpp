#include "client/selfupdate/selfupdate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "base/fileio.h"
#include "client/selfupdate/selfupdate_internal.h"
#include "client/selfupdate/testing/test_key.h"
#include "net/crypto/sign.h"
#include "net/server.h"
#include "net/testing/raw_server.h"
#include "test_support/tempdir.h"
#include "version/version.h"

namespace orv::selfupdate {
namespace {

using namespace std::chrono_literals;

const std::string kMismatch =
    "the update's signature does not match \u2014 it was not made by the release key";

// A package server with a fresh release key pair; downloads store into a private folder.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = crypto::GenerateEd25519();
    ASSERT_TRUE(pair);
    keys_ = *pair;
    place_ = {Base64Encode(keys_.publicKey), root_.path()};
    auto http = net::HttpClient::New({});
    ASSERT_TRUE(http);
    http_ = *http;
    auto server = net::HttpServer::Start({}, [this](net::ServerRequest& r) {
      ++requests_;
      std::lock_guard lk(mu_);
      if (r.target != "/pkg") return net::ServerResponse{404, {}, "no such package"};
      return net::ServerResponse{status_, {}, body_};
    });
    ASSERT_TRUE(server);
    server_ = std::move(*server);
  }

  void Serve(std::string body, int status = 200) {
    std::lock_guard lk(mu_);
    body_ = std::move(body);
    status_ = status;
  }
  std::string Sign(std::string_view data) {
    auto sig = crypto::SignEd25519(keys_.privateKey, data);
    EXPECT_TRUE(sig);
    return Base64Encode(sig.value_or(""));
  }
  proto::UpdateInfo Offer(const std::string& data, int64_t size) {
    return {"1.0.78", server_->BaseUrl() + "/pkg", size, true, Sign(data)};
  }
  Result<std::string> Fetch(const proto::UpdateInfo& info, const Context& ctx = Context()) {
    return download(ctx, *http_, info, place_);
  }

  TempDir root_;
  crypto::Ed25519KeyPair keys_;
  Place place_;
  std::shared_ptr<net::HttpClient> http_;
  std::unique_ptr<net::HttpServer> server_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string body_;
  int status_ = 200;
};

std::string Package(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// The switches as the setup program reads them from one command-line tail: a silent install, no
// message boxes, no machine restart, the notification-area program started again.
TEST(InstallerSwitchesTest, AsOneCommandLineTail) {
  EXPECT_EQ(InstallerParameters(), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /RESTARTTRAY=1");
}

TEST_F(SelfUpdateTest, StoresAVerifiedPackage) {
  const std::string pkg = Package(300000);
  Serve(pkg);
  for (int64_t size : {int64_t{0}, int64_t{-1}, static_cast<int64_t>(pkg.size())}) {
    proto::UpdateInfo info = Offer(pkg, size);
    info.Signature = " \t" + info.Signature + "\r\n";  // surrounding white space is no part of it
    auto path = Fetch(info);
    ASSERT_TRUE(path) << "size " << size << ": " << path.error().Message();
    std::filesystem::path p(*path);
    EXPECT_EQ(p.filename().string(), "orvmesh-setup-1.0.78.exe");
    EXPECT_TRUE(p.parent_path().filename().string().starts_with("orvmesh-update-"));
    EXPECT_EQ(std::filesystem::weakly_canonical(p.parent_path().parent_path()),
              std::filesystem::weakly_canonical(root_.path()));
    auto stored = ReadFile(*path);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == pkg);
    if (kPosixModes) {
      auto perms = std::filesystem::status(p).permissions();
      EXPECT_EQ(static_cast<unsigned>(perms) & 0777u, 0700u);
    }
    Cleanup(*path);
    EXPECT_FALSE(std::filesystem::exists(p.parent_path()));
    Cleanup(*path);  // again: harmless
  }
  EXPECT_TRUE(root_.Entries().empty());
}

TEST_F(SelfUpdateTest, UnsignedOffersAreRefusedBeforeAnyRequest) {
  Serve(Package(10));
  for (const char* sig : {"", "   ", " \t\r\n"}) {
    proto::UpdateInfo info = Offer(Package(10), 10);
    info.Signature = sig;
    auto r = Fetch(info);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "the update is not signed");
    EXPECT_TRUE(Is(r.error(), ErrNotSigned));
  }
  EXPECT_EQ(requests_.load(), 0);
  EXPECT_TRUE(root_.Entries().empty());
}

TEST_F(SelfUpdateTest, EveryFailureLeavesNothingBehind) {
  const std::string pkg = Package(4096);
  const int64_t n = static_cast<int64_t>(pkg.size());
  std::string flipped = pkg;
  flipped[2000] ^= 0x01;
  std::string wrongSig(64, '\x5a');
  auto other = crypto::GenerateEd25519();
  ASSERT_TRUE(other);
  auto byOther = crypto::SignEd25519(other->privateKey, pkg);
  ASSERT_TRUE(byOther);
  const std::string good = Sign(pkg);
  auto shortSig = Base64Decode(good);
  ASSERT_TRUE(shortSig);
  shortSig->pop_back();

  struct Case {
    const char* label;
    std::string served;
    int status;
    int64_t size;
    std::string signature;
    std::string want;
  };
  const Case cases[] = {
      {"not found", pkg, 404, n, good, "404 Not Found"},
      {"server error", pkg, 503, n, good, "503 Service Unavailable"},
      {"one byte short", pkg.substr(1), 200, n, good,
       fmt::format("expected {} bytes, received {}", n, n - 1)},
      {"one byte long", pkg + "x", 200, n, good,
       fmt::format("expected {} bytes, received {}", n, n + 1)},
      {"far longer is read only up to the slack",
       pkg + std::string(static_cast<size_t>(2 * kSlack), 'x'), 200, n, good,
       fmt::format("expected {} bytes, received {}", n, n + kSlack)},
      {"one byte changed", flipped, 200, n, good, kMismatch},
      {"64 bytes but wrong", pkg, 200, n, Base64Encode(wrongSig), kMismatch},
      {"made by another key", pkg, 200, n, Base64Encode(*byOther), kMismatch},
      {"valid base64, 63 bytes", pkg, 200, n, Base64Encode(*shortSig), kMismatch},
      {"valid base64, 65 bytes", pkg, 200, n, Base64Encode(*Base64Decode(good) + "x"), kMismatch},
      {"not base64", pkg, 200, n, "not*base64!", "the update's signature is not readable"},
      {"unpadded base64", pkg, 200, n, good.substr(0, good.size() - 2),
       "the update's signature is not readable"},
      {"no size, one byte changed", flipped, 200, 0, good, kMismatch},
  };
  for (const auto& c : cases) {
    Serve(c.served, c.status);
    proto::UpdateInfo info = Offer(pkg, c.size);
    info.Signature = c.signature;
    auto r = Fetch(info);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().Message(), c.want) << c.label;
    EXPECT_TRUE(root_.Entries().empty()) << c.label;
  }
}

TEST_F(SelfUpdateTest, DamagedReleaseKey) {
  const std::string pkg = Package(100);
  Serve(pkg);
  const std::string good = place_.releaseKey;
  for (const std::string& key :
       {std::string("not base64"), Base64Encode(std::string(31, 'k')),
        Base64Encode(std::string(33, 'k')), std::string(""), good.substr(0, 43), " " + good}) {
    place_.releaseKey = key;
    auto r = Fetch(Offer(pkg, 100));
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().Message(), "the built-in update key is damaged") << key;
    EXPECT_TRUE(root_.Entries().empty());
  }
}

TEST_F(SelfUpdateTest, TransportFailuresPassThrough) {
  const std::string pkg = Package(100);
  // A body cut off by the server.
  net::testing::RawServer cut([](net::testing::RawConn& c) {
    c.ReadHead();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'x'));
    c.Close();
  });
  proto::UpdateInfo info = Offer(pkg, 100);
  info.URL = "http://" + cut.Address() + "/pkg";
  auto r = Fetch(info);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("EOF"), std::string::npos) << r.error().Message();

  // Nobody listening.
  std::string base = server_->BaseUrl();
  server_->Close();
  info.URL = base + "/pkg";
  r = Fetch(info);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("Get \"" + base + "/pkg\": ")) << r.error().Message();
  EXPECT_TRUE(root_.Entries().empty());
}

TEST_F(SelfUpdateTest, CancellationStopsTheDownload) {
  std::atomic<bool> release{false};
  net::testing::RawServer slow([&](net::testing::RawConn& c) {
    c.ReadHead();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
    while (!release && c.Sleep(10ms)) {
    }
  });
  proto::UpdateInfo info = Offer(Package(1000), 1000);
  info.URL = "http://" + slow.Address() + "/pkg";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto r = Fetch(info, ctx);
  canceller.join();
  release = true;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
  EXPECT_TRUE(root_.Entries().empty());
}

TEST_F(SelfUpdateTest, TwoDownloadsAtOnceUseTwoFolders) {
  const std::string pkg = Package(200000);
  Serve(pkg);
  Result<std::string> a, b;
  {
    std::jthread t1([&] { a = Fetch(Offer(pkg, static_cast<int64_t>(pkg.size()))); });
    std::jthread t2([&] { b = Fetch(Offer(pkg, static_cast<int64_t>(pkg.size()))); });
  }
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_NE(DirName(*a), DirName(*b));
  EXPECT_TRUE(ReadFile(*a).value_or("") == pkg);
  EXPECT_TRUE(ReadFile(*b).value_or("") == pkg);
  EXPECT_EQ(root_.Entries().size(), 2u);
  Cleanup(*a);
  EXPECT_TRUE(ReadFile(*b).value_or("") == pkg) << "cleaning one up leaves the other";
  Cleanup(*b);
  EXPECT_TRUE(root_.Entries().empty());
}

TEST_F(SelfUpdateTest, StorageFailures) {
  const std::string pkg = Package(100);
  Serve(pkg);
  // The temporary folder is missing: the package folder cannot be made.
  place_.dir = JoinPath(root_.path(), "missing");
  auto r = Fetch(Offer(pkg, 100));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("orvmesh-update-"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(root_.Entries().empty());

  // The package file is created new, never over an existing one.
  std::string existing = JoinPath(root_.path(), "there.exe");
  ASSERT_FALSE(WriteFile(existing, "old", 0600));
  EXPECT_TRUE(writeNewFile(existing, "new"));
  EXPECT_EQ(ReadFile(existing).value_or(""), "old");
}

TEST(SelfUpdateErrors, JoinPutsTheWriteFailureFirst) {
  Error w = Error::New("write x: no space"), c = Error::New("close x: i/o error");
  EXPECT_EQ(joinErrors(w, c).Message(), "write x: no space\nclose x: i/o error");
  EXPECT_TRUE(joinErrors(w, Error()).SameAs(w));
  EXPECT_TRUE(joinErrors(Error(), c).SameAs(c));
  EXPECT_FALSE(joinErrors(Error(), Error()));
}

TEST(SelfUpdateNames, SafeVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.78", "1.0.78"},      {"v2.1-beta", "2.1"},  {"", "update"},
      {"latest", "update"},      {"..\\..\\x", "...."}, {"1.0/../../7", "1.0....7"},
      {"\u0661.2 \u0663", ".2"},  // other scripts' digits are not kept
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeVersion(in), want) << in;
}

// What is started is what was checked: the hold checks the bytes as stored, so a package changed
// after the download is refused.
TEST_F(SelfUpdateTest, HoldChecksThePackageAgain) {
  std::string data = Package(4096);
  Serve(data);
  auto info = Offer(data, 4096);
  auto path = Fetch(info);
  ASSERT_TRUE(path) << path.error().Message();
  {
    auto held = holdWith(place_.releaseKey, *path, info.Signature);
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_EQ(held->Path(), *path);
  }
  std::string changed = data;
  changed[100] ^= 1;
  ASSERT_FALSE(RemoveFile(*path));
  ASSERT_FALSE(WriteFile(*path, changed, 0700));
  auto refused = holdWith(place_.releaseKey, *path, info.Signature);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kMismatch);
  EXPECT_FALSE(holdWith(place_.releaseKey, *path + ".gone", info.Signature));
}

// A package that a program without elevation stored is copied into a new folder of the package
// folder, bytes and name; a name that is not one Download gives is not taken over.
TEST(SelfUpdateImport, CopiesIntoANewPackageFolder) {
  TempDir user, state;
  const std::string packages = PackagesDir(state.path());
  ASSERT_FALSE(PreparePackagesDir(packages));
  const std::string data = Package(70000);
  const std::string source = JoinPath(user.path(), "orvmesh-setup-1.0.78.exe");
  ASSERT_FALSE(WriteFile(source, data, 0644));
  auto a = Import(source, packages);
  auto b = Import(source, packages);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_NE(DirName(*a), DirName(*b));
  EXPECT_EQ(DirName(DirName(*a)), packages);
  EXPECT_TRUE(ReadFile(*a).value_or("") == data);
  EXPECT_TRUE(ReadFile(source).value_or("") == data);
  Cleanup(*a);
  Cleanup(*b);

  const std::pair<const char*, const char*> names[] = {
      {"orvmesh-setup-1.0.78.exe", "orvmesh-setup-1.0.78.exe"},
      {"orvmesh-setup-update.exe", "orvmesh-setup-update.exe"},
      {"orvmesh-setup-.exe", "orvmesh-setup-update.exe"},
      {"orvmesh-setup-1.0 x.exe", "orvmesh-setup-update.exe"},
      {"version.dll", "orvmesh-setup-update.exe"},
      {"orvmesh-setup-1.exe.dll", "orvmesh-setup-update.exe"},
  };
  for (const auto& [in, want] : names) {
    EXPECT_EQ(importedName(JoinPath(user.path(), in)), want) << in;
  }
  EXPECT_FALSE(Import(source + ".gone", packages));
}

TEST(SelfUpdateCleanup, LeftoverPackageFoldersGo) {
  TempDir root;
  for (const char* d : {"orvmesh-update-0a1b", "orvmesh-update-ff", "other"}) {
    ASSERT_FALSE(MkdirAll(JoinPath(root.path(), d)));
    ASSERT_FALSE(WriteFile(JoinPath(JoinPath(root.path(), d), "orvmesh-setup-1.0.exe"), "x", 0600));
  }
  ASSERT_FALSE(WriteFile(JoinPath(root.path(), "orvmesh-update-file"), "x", 0600));
  removeLeftoversIn(root.path());
  EXPECT_EQ(root.Entries(), (std::vector<std::string>{"orvmesh-update-file", "other"}));
  EXPECT_TRUE(FileExists(JoinPath(JoinPath(root.path(), "other"), "orvmesh-setup-1.0.exe")));
}

TEST(SelfUpdateCleanup, TouchesOnlyPackageFolders) {
  TempDir dir;
  std::string keep = JoinPath(dir.path(), "keep.txt");
  ASSERT_FALSE(WriteFile(keep, "x", 0600));
  Cleanup(keep);
  Cleanup("");
  EXPECT_TRUE(FileExists(keep));
}

// The release key this build carries must be usable, and when it is the test key of the source
// tree, packages signed with that key's private half pass.
TEST(SelfUpdateBuiltInKey, IsUsable) {
  auto key = Base64Decode(version::kReleaseKey);
  ASSERT_TRUE(key) << version::kReleaseKey;
  EXPECT_EQ(std::string_view(version::kReleaseKey).size(), 44u);
  EXPECT_EQ(key->size(), 32u);
  if (!testing::BuiltInKeyIsTestKey()) GTEST_SKIP() << "this build carries its own release key";
  std::string sig = testing::SignWithTestKey("package");
  EXPECT_FALSE(Verify("package", sig));
  EXPECT_EQ(Verify("packagE", sig).Message(), kMismatch);
  EXPECT_EQ(Verify("package", "").Message(), "the update is not signed");
}

// The public test key is trusted only by a build configured to allow it (tests, the demo); any
// other key, and surrounding blanks, make no difference to that.
TEST(SelfUpdateBuiltInKey, TheTestKeyNeedsTheBuildsLeave) {
  const std::string test = version::kTestReleaseKey;
  const std::string other = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  EXPECT_FALSE(checkReleaseKey(test, test, true));
  EXPECT_FALSE(checkReleaseKey(other, test, false));
  EXPECT_EQ(checkReleaseKey(test, test, false).Message(),
            "the built-in update key is the public test key, which this build does not allow; it "
            "installs no updates");
  EXPECT_TRUE(checkReleaseKey(" " + test + "\n", test, false));
  // This build (a test build) says whether it trusts the test key, and does when it carries it.
  if (testing::BuiltInKeyIsTestKey()) {
    EXPECT_TRUE(version::kTestKeyAllowed);
  }
}

}  // namespace
}  // namespace orv::selfupdate

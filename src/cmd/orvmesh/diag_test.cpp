// The diagnostics bundle: what it holds, that no credential leaves the machine in it in any form,
// and that its archive is one the system's own tools read.
#include "cmd/orvmesh/diag.h"

#include <map>

#include "base/base64.h"
#include "base/fileio.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/orvmesh/command_test_fixture.h"
#include "test_support/tempdir.h"

namespace orvmesh {
namespace {

// A runner that answers every tool with a line naming it, and a secret it was told.
class EchoRunner : public orv::Runner {
 public:
  explicit EchoRunner(std::string said) : said_(std::move(said)) {}
  orv::Result<orv::ProcessResult> Run(const orv::Context&, const orv::Command& cmd,
                                      orv::Clock::duration) override {
    return orv::ProcessResult{0, "output of " + cmd.program + ": " + said_ + "\n"};
  }
  orv::Error Start(const orv::Command&) override { return orv::Error(); }

 private:
  std::string said_;
};

std::string urlEncoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class DiagTest : public CommandTest {
 protected:
  // Credentials with characters that base64 and URL encoding change.
  const std::string token_ = "TOKEN/secret+1234=abc";
  const std::string invite_ = "ORV-SECR-ET12-3456";
  const std::string password_ = "pa55:w0rd@vpn";
  const std::string proxyPassword_ = "proxy-pass/word";

  DiagSources sources() {
    DiagSources s;
    // Every tool's output and every check's line carries a credential, as a careless one might.
    s.runner = std::make_shared<EchoRunner>("token=" + token_);
    s.getenv = [this](const char* name) -> std::string {
      if (std::string_view(name) == "HTTPS_PROXY") {
        return "http://ops:" + urlEncoded(proxyPassword_) + "@proxy.example:3128";
      }
      return "";
    };
    s.checks = [this](const std::string& server, bool) {
      return std::vector<std::string>{"checked " + server, "TLS handshake ok " + password_};
    };
    s.hostsPath = orv::JoinPath(dir_.path(), "hosts");
    s.now = 1797000000;
    return s;
  }

  void seedAll() {
    seed({{"https://admin:" + urlEncoded(password_) + "@vpn.example", "", "n1", token_, "seg-1",
           "ORV-Meshway", false},
          {"https://other.example", invite_, "", "", "", "ORV-Meshway 2", false}});
    std::string dir = orv::config::StateDir(o_.configPath);
    // What a log might hold in a bad moment: the token as it is, in base64 and URL-encoded.
    std::string log;
    for (int i = 0; i < 6000; ++i) log += "line " + std::to_string(i) + "\n";
    log += "msg=oops token=" + token_ + "\n";
    log += "msg=oops auth=\"Basic " + orv::Base64Encode("n1:" + token_) + "\"\n";
    log += "msg=oops header=" + orv::Base64Encode(token_) + "\n";
    log += "msg=oops url=https://x.example/?t=" + urlEncoded(token_) + "&i=" + urlEncoded(invite_) +
           "\n";
    ASSERT_FALSE(orv::WriteFile(orv::JoinPath(dir, "orvmesh.log"), log, 0644));
    ASSERT_FALSE(orv::WriteFile(orv::JoinPath(dir, "watchdog.txt"),
                                "stuck: session ORV-Meshway invite " + invite_ + "\n", 0644));
    writeReport(R"({"state": "connected", "server": "https://vpn.example", "detail": ")" + token_ +
                R"("})");
    ASSERT_FALSE(orv::WriteFile(
        orv::JoinPath(dir_.path(), "hosts"),
        "127.0.0.1 localhost\n# BEGIN ORV-Meshway \xE2\x80\x94 managed automatically, do not "
        "edit\n10.1.0.7 build-box\n# END ORV-Meshway\n",
        0644));
  }
};

TEST_F(DiagTest, NoCredentialInAnyForm) {
  seedAll();
  auto b = gatherDiagnostics(o_, sources());
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // The settings file holds its credentials sealed: those go too.
  std::vector<std::string> secrets = {token_, invite_, password_, proxyPassword_};
  std::string raw = orv::ReadFile(o_.configPath).value();
  auto doc = orv::json::Parse(raw).value();
  for (const auto& m : doc["memberships"]) {
    for (const char* key : {"nodeToken", "invite"}) {
      if (m.contains(key) && !m[key].get<std::string>().empty()) {
        secrets.push_back(m[key].get<std::string>());
      }
    }
  }
  ASSERT_GE(secrets.size(), 6u) << raw;

  std::string all;
  for (const auto& [name, text] : b->Files()) all += text;
  for (const std::string& packed : {b->TarGz(), b->Zip()}) all += packed;
  for (const auto& s : secrets) {
    std::string b64 = orv::Base64Encode(s);
    for (const auto& form : {s, b64, b64.substr(0, b64.find('=')), urlEncoded(s)}) {
      EXPECT_EQ(all.find(form), std::string::npos) << "found " << form << " (of " << s << ")";
    }
  }
}

TEST_F(DiagTest, WhatTheBundleHolds) {
  seedAll();
  auto b = gatherDiagnostics(o_, sources());
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  std::map<std::string, std::string> files(b->Files().begin(), b->Files().end());
  auto file = [&](const std::string& name) { return files["orvmesh-diag/" + name]; };
  for (const char* name : {"versions.txt", "settings.json", "status.json", "orvmesh.log",
                           "watchdog.txt", "watchdog.prev.txt", "adapters.txt", "routes.txt",
                           "firewall.txt", "hosts.txt", "proxy.txt", "connectivity.txt"}) {
    EXPECT_TRUE(files.contains(std::string("orvmesh-diag/") + name)) << name;
  }
  // The settings keep what is no credential.
  auto settings = orv::json::Parse(file("settings.json"));
  ASSERT_TRUE(settings.has_value()) << file("settings.json");
  EXPECT_EQ((*settings)["memberships"][0]["server"], "https://vpn.example");
  EXPECT_EQ((*settings)["memberships"][0]["adapter"], "ORV-Meshway");
  EXPECT_EQ((*settings)["memberships"][0]["nodeToken"], "(removed)");
  EXPECT_EQ((*settings)["memberships"][1]["invite"], "(removed)");
  // The log's last 5,000 lines.
  std::string log = file("orvmesh.log");
  EXPECT_EQ(orv::SplitLines(log).size(), 5000u);
  EXPECT_TRUE(log.starts_with("line 1004\n")) << log.substr(0, 40);
  EXPECT_NE(log.find("msg=oops token=(removed)"), std::string::npos);
  EXPECT_EQ(file("hosts.txt"),
            "# BEGIN ORV-Meshway \xE2\x80\x94 managed automatically, do not edit\n10.1.0.7 "
            "build-box\n# END ORV-Meshway\n");
  EXPECT_TRUE(file("proxy.txt").starts_with("HTTPS_PROXY=http://proxy.example:3128\n"))
      << file("proxy.txt");
  EXPECT_NE(file("connectivity.txt")
                .find("--- 2. https://other.example (ORV-Meshway 2)\n"
                      "checked https://other.example\n"),
            std::string::npos)
      << file("connectivity.txt");
  EXPECT_NE(file("adapters.txt").find("$ "), std::string::npos);
  EXPECT_EQ(file("watchdog.prev.txt").front(), '(');  // there is none: the reason says so
}

#ifndef _WIN32
// The archives are what the system's tools read: tar with gzip, and zip, each entry whole.
TEST_F(DiagTest, TheArchivesOpenWithTheSystemsTools) {
  Bundle b(1797000000);
  std::string big(200000, 'x');  // more than one stored block of the gzip stream
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  b.Add("orvmesh-diag/a.txt", "alpha\n");
  b.Add("orvmesh-diag/big.log", big);
  b.Add("orvmesh-diag/empty.txt", "");
  orv::TempDir out;
  for (auto [file, bytes, extract] :
       {std::tuple{"b.tar.gz", b.TarGz(), std::vector<std::string>{"tar", "-xzf", "b.tar.gz"}},
        std::tuple{"b.zip", b.Zip(), std::vector<std::string>{"unzip", "-q", "b.zip"}}}) {
    orv::TempDir into;
    std::string path = orv::JoinPath(into.path(), file);
    ASSERT_FALSE(orv::WriteFile(path, bytes, 0644));
    auto ran = orv::RunProcess(orv::Context::Background(),
                               {"sh",
                                {"-c", "cd \"$1\" && shift && \"$@\"", "sh", into.path(),
                                 extract[0], extract[1], extract[2]}},
                               std::chrono::seconds(30));
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
    ASSERT_EQ(ran->exitCode, 0) << file << ": " << ran->output;
    EXPECT_EQ(orv::ReadFile(orv::JoinPath(into.path(), "orvmesh-diag/a.txt")).value_or("?"),
              "alpha\n")
        << file;
    EXPECT_EQ(orv::ReadFile(orv::JoinPath(into.path(), "orvmesh-diag/big.log")).value_or("?"), big)
        << file;
    EXPECT_EQ(orv::ReadFile(orv::JoinPath(into.path(), "orvmesh-diag/empty.txt")).value_or("?"), "")
        << file;
  }
}
#endif

TEST(BundleTest, Crc32OfKnownTexts) {
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

}  // namespace
}  // namespace orvmesh

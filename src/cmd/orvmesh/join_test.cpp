#include <gtest/gtest.h>

#include <sstream>

#include "base/fileio.h"
#include "client/config/config.h"
#include "client/config/seal.h"
#include "cmd/orvmesh/commands.h"
#include "cmd/orvmesh/membership.h"
#include "cmd/orvmesh/service_paths.h"
#include "test_support/tempdir.h"

namespace orvmesh {
namespace {

class JoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::config::SetMachineKeyPath(orv::JoinPath(keys_.path(), "machine.key"));
    o_.configPath = orv::JoinPath(dir_.path(), "config.json");
  }
  void TearDown() override { orv::config::SetMachineKeyPath(""); }

  void seed(std::vector<orv::config::Membership> ms) {
    orv::config::Config cfg;
    cfg.Memberships = std::move(ms);
    cfg.MembershipsNull = false;
    ASSERT_FALSE(orv::config::Save(o_.configPath, cfg));
  }
  orv::config::Config load() { return orv::config::Load(o_.configPath).first; }
  orv::Error join(const std::string& server, const std::string& code) {
    out_.str("");
    err_.str("");
    return cmdJoin(o_, server, code, {out_, err_});
  }

  orv::TempDir dir_, keys_;
  options o_;
  std::ostringstream out_, err_;
};

TEST_F(JoinTest, AddsAMembershipAndReportsIt) {
  ASSERT_FALSE(join("https://vpn.example/", "ABCD-1234-WXYZ"));
  EXPECT_EQ(out_.str(), "settings saved to " + o_.configPath +
                            "\n"
                            "  network 1 of 1\n"
                            "  server: https://vpn.example\n"
                            "  invitation code: **********WXYZ\n"
                            "  virtual adapter: ORV-Meshway\n"
                            "\n"
                            "The client will join and then wait for the administrator to approve this machine.\n"
                            "Start it with:  orvmesh -service start      (or run orvmesh with no arguments)\n"
                            "Check on it with:  orvmesh status\n");
  auto cfg = load();
  ASSERT_EQ(cfg.Memberships.size(), 1u);
  EXPECT_EQ(cfg.Memberships[0].Invite, "ABCD-1234-WXYZ");

  ASSERT_FALSE(join("other.example", "XY"));
  EXPECT_NE(out_.str().find("  network 2 of 2\n"), std::string::npos);
  EXPECT_NE(out_.str().find("  invitation code: **\n"), std::string::npos);
  EXPECT_NE(out_.str().find("  virtual adapter: ORV-Meshway 2\n"), std::string::npos);
  EXPECT_NE(out_.str().find("\nA network of its own needs a network card of its own; the service installs\n"
                            "one when it next starts. It takes a few seconds and asks nothing of you.\n"),
            std::string::npos);

  orv::Error dup = join("HTTPS://other.example", "XY");  // upper-case prefix: another server
  EXPECT_FALSE(dup);
  orv::Error again = join("https://vpn.example", "ABCD-1234-WXYZ");
  EXPECT_TRUE(orv::Is(again, orv::config::ErrAlreadyMember));
  EXPECT_EQ(again.Message(), "this machine is already a member of that segment");
}

TEST_F(JoinTest, ArgumentErrors) {
  EXPECT_EQ(join("", "").Message(), "give at least -server or -invite");
  EXPECT_EQ(join("", "CODE").Message(), "say which server the code is for, with -server");
  EXPECT_EQ(join("h", "").Message(), "give the invitation code as well, with -invite");
  seed({{"a.example", "X", "", "", "", "ORV-Meshway", false}, {"b.example", "Y", "", "", "", "ORV-Meshway 2", false}});
  EXPECT_EQ(join("", "CODE").Message(), "say which server the code is for, with -server");
  EXPECT_EQ(join("h", "").Message(), "give the invitation code as well, with -invite");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(JoinTest, CodeAloneUsesTheOnlyServer) {
  seed({{"https://only.example", "", "n1", "TOK", "seg", "ORV-Meshway", false}});
  ASSERT_FALSE(join("", "NEWCODE"));
  auto cfg = load();
  ASSERT_EQ(cfg.Memberships.size(), 2u);
  EXPECT_EQ(cfg.Memberships[1].Server, "https://only.example");
  EXPECT_EQ(cfg.Memberships[1].Invite, "NEWCODE");
}

TEST_F(JoinTest, FillsInAMembershipWaitingForACode) {
  // Joined earlier, then forgotten by the server: no token, no code.
  seed({{"https://one.example", "", "n1", "", "seg", "ORV-Meshway", false},
        {"vpn.example", "", "n2", "", "", "ORV-Meshway 2", false}});
  ASSERT_FALSE(join("HTTP://VPN.example/", "FRESH"));  // the prefix is not lower-case: differs
  EXPECT_EQ(load().Memberships.size(), 3u);
  seed({{"https://one.example", "", "n1", "", "seg", "ORV-Meshway", false},
        {"vpn.example", "", "n2", "", "", "ORV-Meshway 2", false}});
  ASSERT_FALSE(join("https://VPN.example/", "FRESH"));
  auto cfg = load();
  ASSERT_EQ(cfg.Memberships.size(), 2u);
  EXPECT_EQ(cfg.Memberships[1].Server, "https://VPN.example");
  EXPECT_EQ(cfg.Memberships[1].Invite, "FRESH");
  EXPECT_NE(out_.str().find("  network 2 of 2\n"), std::string::npos);
}

TEST_F(JoinTest, ServerAloneChangesTheOnlyMembershipsServer) {
  seed({{"old.example", "", "n1", "TOK", "seg", "ORV-Meshway", false}});
  ASSERT_FALSE(join("https://new.example", ""));
  EXPECT_EQ(out_.str(), "the server was changed to https://new.example\n");
  auto cfg = load();
  EXPECT_EQ(cfg.Memberships[0].Server, "https://new.example");
  EXPECT_EQ(cfg.Memberships[0].NodeToken, "TOK");
}

TEST(MembershipHelpersTest, MaskAndSameServer) {
  const std::pair<const char*, const char*> masks[] = {
      {"", ""}, {"abcd", "****"}, {"abcde", "*bcde"}, {"Код-приглашение", "***********ение"},
  };
  for (const auto& [in, want] : masks) EXPECT_EQ(maskCode(in), want) << in;
  EXPECT_TRUE(sameServer(" https://VPN.example// ", "vpn.example"));
  EXPECT_TRUE(sameServer("http://vpn.example", "https://vpn.example/"));
  EXPECT_FALSE(sameServer("HTTPS://vpn.example", "vpn.example"));
}

TEST(ServicePathsTest, ProgramPathAndCleaning) {
  const std::pair<const char*, const char*> lines[] = {
      {R"("C:\Program Files\ORV-Meshway\orvmesh.exe" -config "C:\x.json")", R"(C:\Program Files\ORV-Meshway\orvmesh.exe)"},
      {R"(C:\ORV\orvmesh.exe -config C:\x.json)", R"(C:\ORV\orvmesh.exe)"},
      {R"("C:\Program Files\orvmesh.exe)", R"("C:\Program Files\orvmesh.exe)"},
      {R"(C:\orvmesh.exe)", R"(C:\orvmesh.exe)"},
  };
  for (const auto& [line, want] : lines) EXPECT_EQ(serviceProgramPath(line), want);
  EXPECT_EQ(cleanPath(R"(C:\a\.\b\..\\orvmesh.exe)"), R"(C:\a\orvmesh.exe)");
  EXPECT_EQ(cleanPath("C:/x/y/../z"), R"(C:\x\z)");
  EXPECT_EQ(cleanPath(R"(\..\a)"), R"(\a)");
}

}  // namespace
}  // namespace orvmesh

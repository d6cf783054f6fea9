#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/config/config.h"
#include "cmd/orvmesh/command_test_fixture.h"
#include "cmd/orvmesh/membership.h"
#include "cmd/orvmesh/membership_ops.h"
#include "cmd/orvmesh/service_paths.h"

namespace orvmesh {
namespace {

// The join command with a stand-in for the service restart: the fixture's host records it.
class JoinTest : public CommandTest {
 protected:
  orv::Error join(const std::string& server, const std::string& code) {
    calls_.clear();
    return orvmesh::join(o_, server, code, io(), host_);
  }
  // The running service is told to pick up the new settings exactly once.
  void expectRestarted(bool want) {
    EXPECT_EQ(calls_, want ? std::vector<std::string>{"restart"} : std::vector<std::string>{});
  }
};

TEST_F(JoinTest, AddsAMembershipAndReportsIt) {
  ASSERT_FALSE(join("https://vpn.example/", "ABCD-1234-WXYZ"));
  EXPECT_EQ(
      out_.str(),
      "settings saved to " + o_.configPath +
          "\n"
          "  network 1 of 1\n"
          "  server: https://vpn.example\n"
          "  invitation code: **********WXYZ\n"
          "  virtual adapter: ORV-Meshway\n"
          "\n"
          "The client will join and then wait for the administrator to approve this machine.\n"
          "Start it with:  orvmesh -service start      (or run orvmesh with no arguments)\n"
          "Check on it with:  orvmesh status\n");
  expectRestarted(true);
  auto cfg = load();
  ASSERT_EQ(cfg.Memberships.size(), 1u);
  EXPECT_EQ(cfg.Memberships[0].Invite, "ABCD-1234-WXYZ");

  ASSERT_FALSE(join("other.example", "XY"));
  expectRestarted(true);
  EXPECT_NE(out_.str().find("  network 2 of 2\n"), std::string::npos);
  EXPECT_NE(out_.str().find("  invitation code: **\n"), std::string::npos);
  EXPECT_NE(out_.str().find("  virtual adapter: ORV-Meshway 2\n"), std::string::npos);
  EXPECT_NE(out_.str().find(
                "\nA network of its own needs a network card of its own; the service installs\n"
                "one when it next starts. It takes a few seconds and asks nothing of you.\n"),
            std::string::npos);

  orv::Error dup = join("HTTPS://other.example", "XY");  // upper-case prefix: another server
  EXPECT_FALSE(dup);
  expectRestarted(true);
  orv::Error again = join("https://vpn.example", "ABCD-1234-WXYZ");
  EXPECT_TRUE(orv::Is(again, orv::config::ErrAlreadyMember));
  EXPECT_EQ(again.Message(), "this machine is already a member of that segment");
  expectRestarted(false);
  EXPECT_EQ(load().Memberships.size(), 3u);
}

TEST_F(JoinTest, ArgumentErrors) {
  struct Case {
    bool twoMemberships;
    const char* server;
    const char* code;
    const char* want;
  };
  const Case cases[] = {
      {false, "", "", "give at least -server or -invite"},
      {false, "", "CODE", "say which server the code is for, with -server"},
      {false, "h", "", "give the invitation code as well, with -invite"},
      {true, "", "CODE", "say which server the code is for, with -server"},
      {true, "h", "", "give the invitation code as well, with -invite"},
  };
  for (const auto& c : cases) {
    if (c.twoMemberships) {
      seed({{"a.example", "X", "", "", "", "ORV-Meshway", false},
            {"b.example", "Y", "", "", "", "ORV-Meshway 2", false}});
    }
    EXPECT_EQ(join(c.server, c.code).Message(), c.want);
    EXPECT_EQ(out_.str(), "") << c.want;
    expectRestarted(false);
  }
}

TEST_F(JoinTest, CodeAloneUsesTheOnlyServer) {
  seed({{"https://only.example", "", "n1", "TOK", "seg", "ORV-Meshway", false}});
  ASSERT_FALSE(join("", "NEWCODE"));
  expectRestarted(true);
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
  expectRestarted(true);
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
  expectRestarted(true);
  auto cfg = load();
  EXPECT_EQ(cfg.Memberships[0].Server, "https://new.example");
  EXPECT_EQ(cfg.Memberships[0].NodeToken, "TOK");
}

TEST(MembershipHelpersTest, Mask) {
  const std::pair<const char*, const char*> masks[] = {
      {"", ""},
      {"abcd", "****"},
      {"abcde", "*bcde"},
      {"Код-приглашение", "***********ение"},
  };
  for (const auto& [in, want] : masks) EXPECT_EQ(maskCode(in), want) << in;
}

TEST(ServicePathsTest, ProgramPathAndCleaning) {
  const std::pair<const char*, const char*> lines[] = {
      {R"("C:\Program Files\ORV-Meshway\orvmesh.exe" -config "C:\x.json")",
       R"(C:\Program Files\ORV-Meshway\orvmesh.exe)"},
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

#include "cmd/orvmesh-tray/networks_model.h"

#include <gtest/gtest.h>

#include "base/win32.h"
#include "cmd/orvmesh-tray/state.h"

// After windows.h (from win32.h).
#include <shellapi.h>

namespace orv::tray {
namespace {

using agent::SegmentStatus;
using agent::Status;

SegmentStatus row(std::string state, std::string segment, std::string server = "https://s",
                  std::string address = "") {
  SegmentStatus s;
  s.State = std::move(state);
  s.Segment = std::move(segment);
  s.Server = std::move(server);
  s.Address = std::move(address);
  return s;
}

TEST(NetworksModelTest, RowsComeFromTheSegmentsOrTheTopLevelEntry) {
  Status none;
  EXPECT_TRUE(networkRows(none).empty());
  Status notConfigured;
  notConfigured.Overall.State = "not configured";
  EXPECT_TRUE(networkRows(notConfigured).empty());

  Status single;
  single.Overall = row("connected", "Office");
  ASSERT_EQ(networkRows(single).size(), 1u);
  EXPECT_EQ(networkRows(single)[0].Segment, "Office");
  // Its commands use number 1.
  EXPECT_EQ(toggleCommand(0, networkRows(single)[0]), "network 1 off");

  Status two;
  two.Overall = row("connected", "Top");
  two.Segments = {row("connected", "A"), row("switched off", "B")};
  auto rows = networkRows(two);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Segment, "A");
  EXPECT_EQ(rows[1].Segment, "B");
}

TEST(NetworksModelTest, RowTextsMarksAndCommands) {
  const struct {
    SegmentStatus row;
    std::string text, toggle;
  } cases[] = {
      {row("connected", "Office", "https://s", "10.20.0.2"),
       "\u2611  Office \u2014 " + stateLine(row("connected", "")) + " \u00b7 10.20.0.2",
       "network 3 off"},
      {row("switched off", "Home"), "\u2610  Home \u2014 " + stateLine(row("switched off", "")),
       "network 3 on"},
      // No segment name yet: the server stands in for it.
      {row("waiting for approval", "", "https://vpn.example"),
       "\u2611  https://vpn.example \u2014 " + stateLine(row("waiting for approval", "")),
       "network 3 off"},
      {row("blocked", "Lab"), "\u2611  Lab \u2014 " + stateLine(row("blocked", "")),
       "network 3 off"},
      {row("error", "Lab"), "\u2611  Lab \u2014 " + stateLine(row("error", "")), "network 3 off"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rowText(c.row), c.text) << c.row.State;
    EXPECT_EQ(toggleCommand(2, c.row), c.toggle) << c.row.State;
  }
  EXPECT_EQ(leaveCommand(0), "leave 1");
  EXPECT_EQ(leaveCommand(4), "leave 5");
  EXPECT_EQ(rowName(row("connected", "", "https://vpn.example")), "https://vpn.example");
  EXPECT_EQ(rowName(row("connected", "Office")), "Office");
}

TEST(NetworksModelTest, SelectionIsKeptByPosition) {
  const struct {
    int before;
    size_t rows;
    int want;
  } cases[] = {
      {1, 3, 1}, {2, 3, 2}, {3, 3, 0}, {5, 2, 0}, {-1, 2, 0}, {-1, 0, -1}, {0, 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keptSelection(c.before, c.rows), c.want) << c.before << " of " << c.rows;
  }
}

TEST(NetworksModelTest, ButtonWidthFitsTheWidestTextAndHasAFloor) {
  auto fake = [](std::string_view t) { return static_cast<int>(t.size()) * 7; };
  EXPECT_EQ(buttonWidth(fake, {"OK"}), 90);  // 14 + 28 under the floor
  EXPECT_EQ(buttonWidth(fake, {"Add a network"}), 13 * 7 + 28);
  // Both wordings of the switch button: the wider decides.
  EXPECT_EQ(buttonWidth(fake, {"Switch off", "Switch on, please"}), 17 * 7 + 28);
  EXPECT_EQ(buttonWidth(fake, {"12345678"}), 90);   // 56 + 28 = 84
  EXPECT_EQ(buttonWidth(fake, {"123456789"}), 91);  // 63 + 28
}

TEST(NetworksModelTest, JoinChecksInTheirOrder) {
  const struct {
    std::string server, invite, key;
    bool inviteField;
  } cases[] = {
      {"", "", "settingsNoServer", false},  // both empty: only the server message
      {"", "ORV-1", "settingsNoServer", false},
      {"vpn.example", "ORV-1", "settingsBadServer", false},
      {"HTTPS://vpn.example", "ORV-1", "settingsBadServer", false},
      {"ftp://vpn.example", "ORV-1", "settingsBadServer", false},
      {"https://vpn.example", "", "settingsNoInvite", true},
      {"http://", "ORV-1", "", false},
      {"https://vpn.example", "ORV-1", "", false},
  };
  for (const auto& c : cases) {
    JoinProblem p = checkJoin(c.server, c.invite);
    EXPECT_EQ(p.textKey, c.key) << c.server << " / " << c.invite;
    if (!c.key.empty()) {
      EXPECT_EQ(p.inviteField, c.inviteField) << c.server;
    }
  }
}

// Whatever the two values hold, the client's command-line parser gives them back unchanged: the
// command line is checked against the runtime's own quoting of the same arguments.
TEST(NetworksModelTest, JoinCommandCarriesEachValueUnchanged) {
  const struct {
    std::string server, invite, want;
  } cases[] = {
      {"https://vpn.example", "ORV-AAAA-BBBB",
       R"(join -server "https://vpn.example" -invite "ORV-AAAA-BBBB")"},
      {"https://my server", "a b", R"(join -server "https://my server" -invite "a b")"},
      {R"(https://x/"q")", R"(say "hi")", R"(join -server "https://x/\"q\"" -invite "say \"hi\"")"},
      {R"(https://x\)", R"(C:\path\)", R"(join -server "https://x\\" -invite "C:\path\\")"},
      {R"(https://x\"y)", R"(a\\"b)", R"(join -server "https://x\\\"y" -invite "a\\\\\"b")"},
      {"https://\u0441\u0435\u0440\u0432\u0435\u0440.example", "\u043a\u043e\u0434",
       "join -server \"https://\u0441\u0435\u0440\u0432\u0435\u0440.example\" -invite "
       "\"\u043a\u043e\u0434\""},
  };
  for (const auto& c : cases) {
    std::string line = joinCommand(c.server, c.invite);
    EXPECT_EQ(line, c.want);
    // The system's own parser gives back exactly the two values.
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(Widen("x.exe " + line).c_str(), &n);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(n, 6) << line;
    EXPECT_EQ(Narrow(argv[3]), c.server) << line;
    EXPECT_EQ(Narrow(argv[5]), c.invite) << line;
    LocalFree(argv);
  }
}

TEST(NetworksModelTest, VersionOrder) {
  const struct {
    std::string a, b;
    bool newer;
  } cases[] = {
      {"1.2.10", "1.2.9", true},
      {"1.2.9", "1.2.10", false},
      {"1.3", "1.2.99", true},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.1", "1.2", true},
      {"2", "1.99.99", true},
      {"1.2", "1.2", false},
      {"1.x.1", "1.0.0", true},
      {"1.x", "1.0", false},
      {"", "0", false},
      {"0.0.1", "", true},
      // "2-beta" is not a number: 1.0 against 1.1.
      {"1.2-beta", "1.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newerThan(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace orv::tray

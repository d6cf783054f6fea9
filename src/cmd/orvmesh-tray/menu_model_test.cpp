#include "cmd/orvmesh-tray/menu_model.h"

#include <gtest/gtest.h>

#include "base/fileio.h"
#include "base/text.h"
#include "cmd/orvmesh-tray/testing/language_guard.h"
#include "cmd/orvmesh-tray/texts.h"
#include "test_support/tempdir.h"

namespace orv::tray {
namespace {

using agent::SegmentStatus;
using agent::Status;

SegmentStatus connectedOffice() {
  SegmentStatus s;
  s.State = "connected";
  s.Server = "https://vpn.example";
  s.Name = "pc-1";
  s.Segment = "Office";
  s.Address = "10.20.0.2";
  s.Peers = {{"pc-2", "10.20.0.3", true}, {"pc-3", "10.20.0.4", false}, {"pc-4", "", true}};
  return s;
}

// The items after the information block and the service part, with both switches on and a server.
std::vector<MenuItem> tail(bool dashboard) {
  std::vector<MenuItem> t = {{0, kMenuSeparator, ""},
                             {106, kMenuChecked, "Show notifications"},
                             {107, kMenuChecked, "Update automatically"},
                             {108, kMenuString, "Networks and joining…"},
                             {109, kMenuString, "Check for updates"},
                             {113, kMenuString, "Collect diagnostics…"}};
  if (dashboard) t.push_back({110, kMenuString, "Open the dashboard"});
  t.push_back({0, kMenuSeparator, ""});
  t.push_back({111, kMenuString, "About"});
  t.push_back({112, kMenuString, "Close the icon"});
  return t;
}

std::vector<MenuItem> concat(std::vector<MenuItem> a, const std::vector<MenuItem>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TrayMenuModelTest, OneNetworkShowsTheInformationBlock) {
  Status s;
  s.Overall = connectedOffice();
  s.Segments = {s.Overall};
  std::vector<MenuItem> want = concat(
      {
          {100, kMenuGrayed, "Connected"},
          {101, kMenuGrayed, "Address: 10.20.0.2"},
          {102, kMenuGrayed, "Segment: Office"},
          {103, kMenuGrayed, "Online: 2 of 3"},
          {0, kMenuSeparator, ""},
          {105, kMenuString, "Stop the service"},
      },
      tail(true));
  EXPECT_EQ(menuItems(s, kServiceRunning, true, true), want);
}

TEST(TrayMenuModelTest, MissingPartsOfTheBlockAreLeftOut) {
  Status s;  // no report at all, service not installed
  std::vector<MenuItem> want = concat({{100, kMenuGrayed, "State unknown"}}, tail(false));
  EXPECT_EQ(menuItems(s, kServiceUnknown, true, true), want);

  s.Overall.State = "error";
  s.Overall.Detail = "no route";
  s.Overall.Segment = "Lab";
  want = concat({{100, kMenuGrayed, "Not connected: no route"}, {102, kMenuGrayed, "Segment: Lab"}},
                tail(false));
  EXPECT_EQ(menuItems(s, kServiceUnknown, true, true), want);
}

TEST(TrayMenuModelTest, ThreeNetworksOneLineEach) {
  Status s;
  SegmentStatus a = connectedOffice();
  SegmentStatus b;
  b.State = "blocked";
  b.Server = "https://other.example";
  SegmentStatus c;
  c.State = "switched off";
  c.Segment = "Home";
  c.Address = "10.9.0.5";
  s.Overall = a;
  s.Segments = {a, b, c};
  std::vector<MenuItem> want = concat(
      {
          {100, kMenuGrayed, "Office — Connected · 10.20.0.2"},
          {100, kMenuGrayed, "https://other.example — Access withdrawn: "},
          {100, kMenuGrayed, "Home — Not connected · 10.9.0.5"},
          {0, kMenuSeparator, ""},
          {104, kMenuString, "Start the service"},
      },
      tail(true));
  EXPECT_EQ(menuItems(s, kServiceStopped, true, true), want);
}

TEST(TrayMenuModelTest, ServiceItemBySwitchState) {
  Status s;
  s.Overall.State = "not configured";
  struct Case {
    int service;
    std::vector<MenuItem> part;
  } cases[] = {
      {kServiceUnknown, {}},
      {kServiceStopped, {{0, kMenuSeparator, ""}, {104, kMenuString, "Start the service"}}},
      {kServiceRunning, {{0, kMenuSeparator, ""}, {105, kMenuString, "Stop the service"}}},
      {kServiceBusy,
       {{0, kMenuSeparator, ""}, {104, kMenuGrayed, "The service is changing state…"}}},
  };
  for (const auto& c : cases) {
    std::vector<MenuItem> want =
        concat(concat({{100, kMenuGrayed, "Not configured"}}, c.part), tail(false));
    EXPECT_EQ(menuItems(s, c.service, true, true), want) << c.service;
  }
}

TEST(TrayMenuModelTest, SwitchesTickTheirItems) {
  Status s;
  auto flagsOf = [&](bool notify, bool autoUpdate) {
    std::pair<unsigned, unsigned> f{~0u, ~0u};
    for (const auto& item : menuItems(s, kServiceUnknown, notify, autoUpdate)) {
      if (item.id == 106) f.first = item.flags;
      if (item.id == 107) f.second = item.flags;
    }
    return f;
  };
  EXPECT_EQ(flagsOf(false, false), std::pair(kMenuString, kMenuString));
  EXPECT_EQ(flagsOf(true, false), std::pair(kMenuChecked, kMenuString));
  EXPECT_EQ(flagsOf(false, true), std::pair(kMenuString, kMenuChecked));
}

TEST(TrayMenuModelTest, RussianMenu) {
  LanguageGuard ru(Language::Russian);
  Status s;
  s.Overall = connectedOffice();
  auto items = menuItems(s, kServiceRunning, true, false);
  ASSERT_GE(items.size(), 6u);
  EXPECT_EQ(items[3].text, "В сети: 2 из 3");
  EXPECT_EQ(items[5].text, "Остановить службу");
}

TEST(TrayMenuModelTest, DashboardOpensOnlyWebAddresses) {
  const struct {
    std::string server;
    std::optional<std::string> want;
  } cases[] = {
      {"https://vpn.example", "https://vpn.example"},
      {"http://10.0.0.1:8080/panel?x=1#top", "http://10.0.0.1:8080/panel?x=1#top"},
      {"HTTPS://VPN.Example/", "HTTPS://VPN.Example/"},
      {"  https://vpn.example  ", "https://vpn.example"},
      {"https://[2001:db8::1]:8443/", "https://[2001:db8::1]:8443/"},
      {"https://сеть.example/панель", "https://сеть.example/панель"},
      // A bare host is reached over https, as the client reaches it.
      {"vpn.example", "https://vpn.example"},
      {"vpn.example:8443/admin", "https://vpn.example:8443/admin"},
      {"notepad.exe", "https://notepad.exe"},  // a host name to the browser, never a program
      // Everything the shell would open otherwise.
      {"file:///C:/Windows/System32/calc.exe", std::nullopt},
      {"file://server/share/x.exe", std::nullopt},
      {"C:\\Windows\\System32\\calc.exe", std::nullopt},
      {"C:/Windows/System32/calc.exe", std::nullopt},
      {"\\\\server\\share\\setup.exe", std::nullopt},
      {"//server/share/setup.exe", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"mailto:admin@vpn.example", std::nullopt},
      {"ms-settings:network", std::nullopt},
      {"shell:startup", std::nullopt},
      {"ftp://vpn.example", std::nullopt},
      {"https:vpn.example", std::nullopt},
      {"https://", std::nullopt},
      {"https://:443/", std::nullopt},
      {"https://vpn.example:/", std::nullopt},
      {"https://vpn.example:99999/", std::nullopt},
      {"https://user:secret@vpn.example/", std::nullopt},
      {"https://vpn.example\\..\\x", std::nullopt},
      {"https://vpn.example/a b", std::nullopt},
      {"https://vpn.example/\"calc.exe", std::nullopt},
      {"https://vpn.example/\nx", std::nullopt},
      {std::string("https://vpn.example/\0x", 22), std::nullopt},
      {"https://vpn.example/\x7f", std::nullopt},
      {"https://vpn.example/\u0085x", std::nullopt},        // C1 next line
      {"https://vpn.example/\u202egnp.exe", std::nullopt},  // right-to-left override
      {"https://vpn.example/\xff", std::nullopt},           // not UTF-8
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dashboardAddress(c.server), c.want) << Quote(c.server);
  }
}

TEST(TrayMenuModelTest, BuildTimeText) {
  Time t = ParseRFC3339("2025-03-05T14:07:59+03:00").value();
  EXPECT_EQ(buildTimeText(t), "05.03.2025 14:07");
  EXPECT_EQ(buildTimeText(ParseRFC3339("2025-12-31T23:59:00-01:00").value()), "31.12.2025 23:59");
}

TEST(TrayMenuModelTest, AboutText) {
  Status s;
  s.Overall = connectedOffice();
  const std::string blurb =
      "Connects computers as though they shared a local network.\nEverything passes through the "
      "server over an ordinary secure\nconnection.";
  Time built = ParseRFC3339("2025-03-05T14:07:00Z").value();
  std::string when = buildTimeText(InLocal(built.Instant()));
  EXPECT_EQ(aboutText(s, "1.0.77", {built, true}),
            "ORV-Meshway\n\nVersion: 1.0.77\nBuilt: " + when +
                "\nServer: https://vpn.example\nThis computer's name on the network: pc-1\n\n" +
                blurb);
  EXPECT_EQ(aboutText(Status{}, "1.0.77", {ZeroTime(), false}),
            "ORV-Meshway\n\nVersion: 1.0.77\nBuilt: unknown\n\n" + blurb);

  LanguageGuard ru(Language::Russian);
  std::string about = aboutText(s, "1.0.77", {ZeroTime(), false});
  EXPECT_NE(about.find("\nВерсия: 1.0.77\nСобрано: неизвестно\nСервер: https://vpn.example\n"
                       "Имя этого компьютера в сети: pc-1\n"),
            std::string::npos)
      << about;
}

TEST(TrayMenuModelTest, ClientUpdateSetting) {
  TempDir dir;
  const std::string path = dir.path() + "\\config.json";
  Status off;
  off.Updates.Off = "switched off for this machine";
  std::vector<std::string> lines;
  auto debug = [&](const std::string& l) { lines.push_back(l); };

  // The client has not run yet: its default, and the tray creates nothing.
  EXPECT_TRUE(clientUpdatesItself(path, off, debug));
  EXPECT_FALSE(FileExists(path));
  EXPECT_TRUE(dir.Entries().empty());
  EXPECT_TRUE(clientUpdatesItself(dir.path() + "\\missing\\config.json", off, debug));
  EXPECT_FALSE(IsDirectory(dir.path() + "\\missing"));
  EXPECT_TRUE(lines.empty());

  ASSERT_FALSE(WriteFile(path, R"({"memberships": [], "autoUpdate": false})", 0600));
  EXPECT_FALSE(clientUpdatesItself(path, Status{}, debug));
  ASSERT_FALSE(WriteFile(path, R"({"memberships": []})", 0600));
  EXPECT_TRUE(clientUpdatesItself(path, off, debug)) << "absent: on";
  EXPECT_TRUE(lines.empty());

  // A file the tray cannot read (here a folder in its place; on a shared machine one that only
  // administrators may read): the report's update part tells.
  const std::string unreadable = dir.path() + "\\locked";
  ASSERT_FALSE(MkdirAll(unreadable));
  EXPECT_FALSE(clientUpdatesItself(unreadable, off, debug));
  EXPECT_TRUE(clientUpdatesItself(unreadable, Status{}, debug));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("could not read the client configuration: ")) << lines[0];

  ASSERT_FALSE(WriteFile(path, "{not json", 0600));
  EXPECT_FALSE(clientUpdatesItself(path, off, debug));
  EXPECT_EQ(lines.size(), 3u);
}

TEST(TrayMenuModelTest, UpdateTickAfterASwitch) {
  const UpdateSetting fileOn{true, false}, fileOff{false, false}, reportOn{true, true},
      reportOff{false, true};
  struct Case {
    const char* label;
    UpdateSetting read;
    int stored;
    UpdateTick want;
  } cases[] = {
      {"nothing stored: as read", reportOn, -1, {true, -1}},
      {"switched off, the report still on", reportOn, 0, {false, 0}},
      {"switched on, the report still off", reportOff, 1, {true, 1}},
      {"the report caught up", reportOff, 0, {false, -1}},
      {"the settings file decides", fileOn, 0, {true, -1}},
      {"the settings file agrees", fileOff, 0, {false, -1}},
  };
  for (const auto& c : cases) {
    UpdateTick got = updateTick(c.read, c.stored);
    EXPECT_EQ(got.on, c.want.on) << c.label;
    EXPECT_EQ(got.stored, c.want.stored) << c.label;
  }
}

TEST(TrayMenuModelTest, Options) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  } cases[] = {
      {{}, {}},
      {{"-silent", "-show"}, {.silent = true, .show = true}},
      {{"-networks", "-installed"}, {.networks = true, .installed = true}},
      {{"-SHOW", "--show", "show", "-show=1", "extra"}, {}},
      {{"-installed", "x", "-installed"}, {.installed = true}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOptions(c.args), c.want) << c.args.size();
}

// "Collect diagnostics…": the client writes into a folder of the user's temporary folder, named by
// the time, and is told the whole path as one argument (temporary folders hold spaces).
TEST(TrayMenuModelTest, DiagnosticsPathAndCommand) {
  std::tm at{};
  at.tm_year = 2026 - 1900;
  at.tm_mon = 11;
  at.tm_mday = 5;
  at.tm_hour = 9;
  at.tm_min = 4;
  at.tm_sec = 7;
  std::string path = diagnosticsPath("C:\\Users\\Anna Petrova\\AppData\\Local\\Temp\\", at);
  EXPECT_EQ(path,
            "C:\\Users\\Anna Petrova\\AppData\\Local\\Temp\\ORV-Meshway diagnostics\\"
            "orvmesh-diag-20261205-090407.zip");
  EXPECT_EQ(diagnosticsCommand(path),
            "diag -o \"C:\\Users\\Anna Petrova\\AppData\\Local\\Temp\\ORV-Meshway "
            "diagnostics\\orvmesh-diag-20261205-090407.zip\"");
}

}  // namespace
}  // namespace orv::tray

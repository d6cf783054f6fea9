#include <filesystem>

#include "base/text.h"
#include "cmd/orvmesh/command_test_fixture.h"
#include "cmd/orvmesh/commands.h"
#include "version/version.h"

namespace orvmesh {
namespace {

using orv::agent::UpdateStatus;

// +01:23 and -01:23 are no real zone's offsets, so they are shown as digits on any machine.
orv::Time at(const char* rfc3339) { return *orv::ParseRFC3339(rfc3339); }

class StatusDisplayTest : public CommandTest {};

TEST_F(StatusDisplayTest, OneSegmentWithPeers) {
  writeReport(R"({
  "state": "connected",
  "server": "https://vpn.example",
  "name": "desk",
  "segment": "Office",
  "address": "10.1.0.5/24",
  "mac": "00:ff:12:34:56:78",
  "adapter": "ORV-Meshway",
  "peers": [
    {"name": "build-box", "address": "10.1.0.7", "online": true},
    {"name": "Пётр-ноутбук", "address": "100.100.100.100/16", "online": false}
  ],
  "connectedAt": "2026-12-05T10:00:01.5+01:23",
  "updatedAt": "2026-12-05T11:04:36.123456789+01:23",
  "updates": {"checkedAt": "2026-12-05T09:30:00-01:23", "offered": "1.0.80"}
}
)");
  ASSERT_EQ(runMain({"status"}), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "state:    connected\n"
            "server:   https://vpn.example\n"
            "segment:  Office\n"
            "address:  10.1.0.5/24 on ORV-Meshway (00:ff:12:34:56:78)\n"
            "since:    Sat, 05 Dec 2026 10:00:01 +0123\n"
            "peers:\n"
            "  10.1.0.7        build-box                online\n"
            // A longer address pushes the line right by one space; the Cyrillic name is padded
            // to 24 characters, not bytes.
            "  100.100.100.100/16 Пётр-ноутбук             offline\n"
            "\n"
            "updates:  checked Sat, 05 Dec 2026 09:30:00 -0123, the server has 1.0.80, this is " +
                std::string(orv::version::kVersion) +
                "\n"
                "\n"
                "reported: Sat, 05 Dec 2026 11:04:36 +0123\n");
  EXPECT_EQ(err_.str(), "");
}

// Names, details and versions come from servers: terminal control sequences in them are shown as
// escapes, never sent to the terminal; ordinary text (Cyrillic, backslashes) is left alone.
TEST_F(StatusDisplayTest, ControlCharactersFromServersAreEscaped) {
  writeReport(R"({
  "state": "error\u001b[2J", "detail": "C:\\ProgramData: bad\r\nnext", "segment": "Off\u009bice",
  "address": "10.1.0.5", "adapter": "ORV-Meshway", "mac": "00:ff:12:34:56:78",
  "peers": [{"name": "ev\u202eil\u0007", "address": "10.1.0.7", "online": true}],
  "updatedAt": "2026-12-05T11:04:36+01:23",
  "updates": {"checkedAt": "2026-12-05T09:30:00-01:23", "offered": "9.9\u001b]0;owned\u0007"}
}
)");
  ASSERT_EQ(runMain({"status"}), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "state:    error\\x1b[2J\n"
            "detail:   C:\\ProgramData: bad\\r\\nnext\n"
            "segment:  Off\\u009bice\n"
            "address:  10.1.0.5 on ORV-Meshway (00:ff:12:34:56:78)\n"
            "peers:\n"
            "  10.1.0.7        ev\\u202eil\\x07           online\n"
            "\n"
            "updates:  checked Sat, 05 Dec 2026 09:30:00 -0123, the server has "
            "9.9\\x1b]0;owned\\x07, this is " +
                std::string(orv::version::kVersion) +
                "\n"
                "\n"
                "reported: Sat, 05 Dec 2026 11:04:36 +0123\n");
  EXPECT_EQ(printable("caf\xC3\xA9 \xFF"), "caf\xC3\xA9 \\xff");

  orv::config::Config cfg;
  // No password of a server address reaches the terminal either.
  cfg.Memberships = {{"https://admin:pw@a.example", "", "n1", "T1", "s1", "ORV-Meshway", false}};
  cfg.MembershipsNull = false;
  ASSERT_FALSE(orv::config::Save(o_.configPath, cfg));
  ASSERT_EQ(runMain({"segments"}), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "1. Off\\u009bice\n"
            "     server:  https://a.example\n"
            "     adapter: ORV-Meshway\n"
            "     address: 10.1.0.5\n"
            "     state:   error\\x1b[2J\n"
            "     detail:  C:\\ProgramData: bad\\r\\nnext\n");
}

TEST_F(StatusDisplayTest, SeveralSegmentsHaveHeadings) {
  writeReport(R"({
  "state": "connected", "segment": "Office", "server": "a.example",
  "connectedAt": "0001-01-01T00:00:00Z",
  "segments": [
    {"state": "connected", "segment": "Office", "server": "a.example", "detail": "",
     "connectedAt": "0001-01-01T00:00:00Z"},
    {"state": "waiting for approval", "detail": "the administrator has not approved this machine yet",
     "server": "b.example", "connectedAt": "0001-01-01T00:00:00Z"},
    {"state": "", "segment": "Lab", "connectedAt": "0001-01-01T00:00:00Z"}
  ],
  "updatedAt": "2026-12-05T11:04:36+01:23",
  "updates": {"checkedAt": "0001-01-01T00:00:00Z"}
}
)");
  ASSERT_EQ(runMain({"status"}), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "--- 1. Office\n"
            "state:    connected\n"
            "server:   a.example\n"
            "segment:  Office\n"
            "\n"
            "--- 2. b.example\n"
            "state:    waiting for approval\n"
            "detail:   the administrator has not approved this machine yet\n"
            "server:   b.example\n"
            "\n"
            "--- 3. Lab\n"
            "state:    \n"
            "segment:  Lab\n"
            "\n"
            "updates:  not checked yet\n"
            "\n"
            "reported: Sat, 05 Dec 2026 11:04:36 +0123\n");
}

TEST_F(StatusDisplayTest, UpdatesLine) {
  const std::string v = orv::version::kVersion;
  const orv::Time checked = at("2026-12-05T09:30:00+01:23");
  const std::string when = "Sat, 05 Dec 2026 09:30:00 +0123";
  struct Case {
    UpdateStatus u;
    std::string want;
  };
  const Case cases[] = {
      {{checked, "1.0.80", "1.0.80", "boom", "switched off for this machine"},
       "\nupdates:  not checked \u2014 switched off for this machine\n"},
      {{orv::ZeroTime(), "1.0.80", "", "boom", ""}, "\nupdates:  not checked yet\n"},
      {{checked, "1.0.80", "1.0.80", "the signature does not match", ""},
       "\nupdates:  last tried " + when + " \u2014 the signature does not match\n"},
      {{checked, "1.0.80", "1.0.80", "", ""},
       "\nupdates:  installing 1.0.80 (checked " + when + ")\n"},
      {{checked, "", "", "", ""},
       "\nupdates:  checked " + when + ", the server has , this is " + v + "\n"},
  };
  for (const auto& c : cases) {
    printUpdates(c.u, io());
    EXPECT_EQ(out_.str(), c.want);
  }
}

TEST_F(StatusDisplayTest, TimesInTheMachinesOwnZoneUseItsAbbreviation) {
  // The report writes local times with a numeric offset; the display names the zone again.
  orv::Time local = orv::InLocal(std::chrono::sys_days{std::chrono::December / 5 / 2026} +
                                 std::chrono::hours(11));
  std::string written = orv::FormatRFC3339(local, orv::Frac::NanoTrimmed);
  ASSERT_FALSE(local.zone.empty());
  std::string shown = reportTime(*orv::ParseRFC3339(written));
  // The clock time as the report has it, then the zone's name where the report has an offset.
  EXPECT_NE(shown.find(" 2026 " + written.substr(11, 8) + " "), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with(" " + local.zone)) << shown << " in " << local.zone;
  EXPECT_EQ(reportTime(orv::ZeroTime()), "Mon, 01 Jan 0001 00:00:00 UTC");
}

TEST_F(StatusDisplayTest, PadsByCharacters) {
  EXPECT_EQ(padRight("ab", 4), "ab  ");
  EXPECT_EQ(padRight("äöü", 4), "äöü ");
  EXPECT_EQ(padRight("abcdef", 4), "abcdef");
}

TEST_F(StatusDisplayTest, NotConfiguredEndsWithTheHint) {
  const std::string report = R"({
  "state": "not configured",
  "detail": "this machine has not joined a network",
  "connectedAt": "0001-01-01T00:00:00Z",
  "updatedAt": "2026-12-05T11:04:36+01:23",
  "updates": {"checkedAt": "0001-01-01T00:00:00Z"}
}
)";
  writeReport(report);
  ASSERT_EQ(runMain({"status"}), 0);
  const std::string head =
      "state:    not configured\n"
      "detail:   this machine has not joined a network\n"
      "\n"
      "updates:  not checked yet\n"
      "\n"
      "reported: Sat, 05 Dec 2026 11:04:36 +0123\n";
  EXPECT_EQ(out_.str(), head + kHint);

  // The hint names the first membership's server once there is one (never a password written in
  // its address), and disappears once joined.
  seed({{"https://admin:secret@vpn.example", "CODE", "", "", "", "ORV-Meshway", false}});
  ASSERT_EQ(runMain({"status"}), 0);
  EXPECT_EQ(out_.str(),
            head +
                "\nThis computer has not joined a network yet. To join one:\n\n"
                "    orvmesh join -server https://vpn.example -invite ORV-XXXX-XXXX-XXXX\n"
                "    orvmesh -service restart\n\n"
                "Then wait for the administrator to approve it.\n");
  seed({{"https://vpn.example", "", "n1", "TOKEN", "seg", "ORV-Meshway", false}});
  ASSERT_EQ(runMain({"status"}), 0);
  EXPECT_EQ(out_.str(), head);
}

TEST_F(StatusDisplayTest, NoReportYet) {
  ASSERT_FALSE(std::filesystem::exists(o_.configPath));
  ASSERT_EQ(runMain({"status"}), 0);
  EXPECT_EQ(out_.str(), "the client has not run yet\n" + kHint);
  // The hint loaded the settings, which wrote the default file.
  EXPECT_TRUE(std::filesystem::exists(o_.configPath));

  seed({{"https://vpn.example", "", "n1", "TOKEN", "seg", "ORV-Meshway", false}});
  ASSERT_EQ(runMain({"status"}), 0);
  EXPECT_EQ(out_.str(), "the client has not run yet\n");
}

TEST_F(StatusDisplayTest, UnreadableSettingsStillShowThePlaceholderHint) {
  ASSERT_FALSE(orv::WriteFile(o_.configPath, "{not json", 0644));
  ASSERT_EQ(runMain({"status"}), 0);
  EXPECT_EQ(out_.str(), "the client has not run yet\n" + kHint);
}

TEST_F(StatusDisplayTest, BadReportsAreErrors) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"truncated", R"({"state": "connected", "updatedAt": "2026-12-0)"},
      {"not JSON", "state: connected\n"},
      {"not an object", "[1, 2]"},
      {"bad time", R"({"state": "connected", "updatedAt": "yesterday"})"},
  };
  for (const auto& [label, text] : cases) {
    writeReport(text);
    EXPECT_EQ(runMain({"status"}), 1) << label;
    EXPECT_EQ(out_.str(), "") << label;
    EXPECT_TRUE(err_.str().starts_with("error: ")) << label << ": " << err_.str();
    EXPECT_EQ(orv::SplitLines(err_.str()).size(), 1u) << label << ": " << err_.str();
  }
  // A folder where the report should be.
  std::filesystem::remove(orv::agent::StatusFile(o_.configPath));
  std::filesystem::create_directory(orv::agent::StatusFile(o_.configPath));
  EXPECT_EQ(runMain({"status"}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(err_.str().starts_with("error: ")) << err_.str();
}

// The traffic line: bytes in powers of 1000, every cause of a drop summed, the relay's round trip
// when measured (a tenth of a millisecond below 10 ms).
TEST_F(StatusDisplayTest, TrafficLine) {
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1250, "1.2 kB"},
      {999949, "999.9 kB"},
      {999950, "1.0 MB"},
      {1234567890, "1.2 GB"},
      {800000000, "800.0 MB"},
      {5000000000000, "5.0 TB"},
  };
  for (auto [n, want] : sizes) EXPECT_EQ(byteCount(n), want) << n;

  writeReport(R"({"state": "connected", "segment": "Office",
  "connectedAt": "2026-12-05T10:00:01+01:23",
  "traffic": {"framesIn": 10, "bytesIn": 1234567890, "framesOut": 9, "bytesOut": 812345678,
              "dropped": {"tooShort": 1, "tooLong": 2, "refused": 3, "backlog": 4},
              "reconnects": 0, "relayRttMs": 23.4},
  "segments": [
    {"state": "connected", "segment": "Office", "connectedAt": "2026-12-05T10:00:01+01:23",
     "traffic": {"bytesIn": 1234567890, "bytesOut": 812345678,
                 "dropped": {"tooShort": 1, "tooLong": 2, "refused": 3, "backlog": 4},
                 "relayRttMs": 23.4}},
    {"state": "error", "segment": "Lab", "traffic": {"bytesIn": 512, "relayRttMs": 0.24}},
    {"state": "connecting", "segment": "Old client"}],
  "updatedAt": "2026-12-05T11:04:36+01:23", "updates": {}})");
  ASSERT_EQ(runMain({"status"}), 0) << err_.str();
  EXPECT_NE(out_.str().find("--- 1. Office\n"
                            "state:    connected\n"
                            "segment:  Office\n"
                            "since:    Sat, 05 Dec 2026 10:00:01 +0123\n"
                            "traffic:  1.2 GB in, 812.3 MB out, 10 dropped \u00b7 relay 23 ms\n"
                            "\n--- 2. Lab\n"
                            "state:    error\n"
                            "segment:  Lab\n"
                            "traffic:  512 B in, 0 B out, 0 dropped \u00b7 relay 0.2 ms\n"
                            "\n--- 3. Old client\n"
                            "state:    connecting\n"
                            "segment:  Old client\n"
                            "\nupdates:"),
            std::string::npos)
      << out_.str();
}

}  // namespace
}  // namespace orvmesh

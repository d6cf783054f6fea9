#include "client/agent/status.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fileio.h"
#ifdef _WIN32
#include "base/win32.h"
#endif
#include "test_support/tempdir.h"

namespace orv::agent {
namespace {

Time at(const char* text) { return ParseRFC3339(text).value(); }

TEST(StatusTest, NoMembershipsReport) {
  Status s;
  s.Overall.State = "not configured";
  s.Overall.Detail = "this machine has not joined a network";
  s.UpdatedAt = at("2026-12-05T10:04:36.5+02:00");
  EXPECT_EQ(EncodeStatus(s), R"({
  "state": "not configured",
  "detail": "this machine has not joined a network",
  "connectedAt": "0001-01-01T00:00:00Z",
  "updatedAt": "2026-12-05T10:04:36.5+02:00",
  "updates": {
    "checkedAt": "0001-01-01T00:00:00Z"
  }
}
)");
}

TEST(StatusTest, FullReportKeyOrderAndEscapes) {
  SegmentStatus seg;
  seg.State = "connected";
  seg.Server = "https://vpn.example";
  seg.Name = "pc-1";
  seg.Segment = "Office <main>";
  seg.SegmentID = "seg-1";
  seg.Address = "10.20.0.2";
  seg.MAC = "02:ab:cd:00:11:22";
  seg.Adapter = "ORV-Meshway";
  seg.Peers = {{"pc-2", "10.20.0.3", true}, {"", "", false}};
  seg.ConnectedAt = at("2026-12-05T10:00:00.123456789Z");
  SegmentStatus err;
  err.State = "error";
  err.Detail = "a & b";
  Status s;
  s.Overall = seg;
  s.Segments = {seg, err};
  s.UpdatedAt = at("2026-12-05T10:04:36Z");
  s.Updates.CheckedAt = at("2026-12-05T10:01:00Z");
  s.Updates.Offered = "1.0.78";
  s.Updates.Installing = "1.0.78";
  s.Updates.Err = "e";
  s.Updates.Off = "switched off for this machine";
  std::string segText = R"(
  "state": "connected",
  "server": "https://vpn.example",
  "name": "pc-1",
  "segment": "Office \u003cmain\u003e",
  "segmentId": "seg-1",
  "address": "10.20.0.2",
  "mac": "02:ab:cd:00:11:22",
  "adapter": "ORV-Meshway",
  "peers": [
    {
      "name": "pc-2",
      "address": "10.20.0.3",
      "online": true
    },
    {
      "name": "",
      "address": "",
      "online": false
    }
  ],
  "connectedAt": "2026-12-05T10:00:00.123456789Z",)";
  std::string text = EncodeStatus(s);
  EXPECT_TRUE(text.starts_with("{" + segText + "\n  \"segments\": [\n")) << text;
  EXPECT_NE(text.find(R"(
    {
      "state": "error",
      "detail": "a \u0026 b",
      "connectedAt": "0001-01-01T00:00:00Z"
    }
  ],
  "updatedAt": "2026-12-05T10:04:36Z",
  "updates": {
    "checkedAt": "2026-12-05T10:01:00Z",
    "offered": "1.0.78",
    "installing": "1.0.78",
    "error": "e",
    "off": "switched off for this machine"
  }
}
)"),
            std::string::npos)
      << text;

  auto back = DecodeStatus(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Overall, seg);
  ASSERT_EQ(back->Segments.size(), 2u);
  EXPECT_EQ(back->Segments[1], err);
  EXPECT_EQ(back->Updates, s.Updates);
  EXPECT_EQ(back->UpdatedAt, s.UpdatedAt);
}

// The traffic figures: written as one object after "connectedAt", read back as they were; a report
// without them (an older client's) reads as none.
TEST(StatusTest, TrafficKeys) {
  Status s;
  s.Overall.State = "connected";
  TrafficStatus t;
  t.FramesIn = 12;
  t.BytesIn = 3400;
  t.FramesOut = 5;
  t.BytesOut = 600;
  t.DroppedShort = 1;
  t.DroppedLong = 2;
  t.DroppedRefused = 3;
  t.DroppedBacklog = 4;
  t.Reconnects = 7;
  t.LastError = "relay down";
  t.LastErrorAt = *ParseRFC3339("2026-12-05T10:00:00Z");
  t.RetryDelayMs = 5000;
  t.RelayRttMs = 0.25;
  s.Overall.Traffic = t;
  s.Segments = {s.Overall};
  std::string text = EncodeStatus(s);
  EXPECT_NE(text.find(R"(  "connectedAt": "0001-01-01T00:00:00Z",
  "traffic": {
    "framesIn": 12,
    "bytesIn": 3400,
    "framesOut": 5,
    "bytesOut": 600,
    "dropped": {
      "tooShort": 1,
      "tooLong": 2,
      "refused": 3,
      "backlog": 4
    },
    "reconnects": 7,
    "lastError": "relay down",
    "lastErrorAt": "2026-12-05T10:00:00Z",
    "retryDelayMs": 5000,
    "relayRttMs": 0.25
  },
  "segments": [)"),
            std::string::npos)
      << text;
  auto back = DecodeStatus(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Overall, s.Overall);
  EXPECT_EQ(back->Segments, s.Segments);
  EXPECT_EQ(t.Dropped(), 10u);

  // Nothing measured yet: no error, no wait, no round trip.
  Status none;
  none.Overall.Traffic = TrafficStatus{};
  text = EncodeStatus(none);
  EXPECT_NE(text.find("\"traffic\""), std::string::npos);
  for (const char* key : {"lastError", "retryDelayMs", "relayRttMs"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  back = DecodeStatus(R"({"state": "connected", "updatedAt": "2026-12-05T10:00:00Z"})");
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->Overall.Traffic.has_value());
}

TEST(StatusTest, WrittenAtomicallyBesideTheSettings) {
  TempDir dir;
  std::string cfg = JoinPath(dir.path(), "config.json");
  Status s;
  s.Overall.State = "joining";
  ASSERT_FALSE(WriteStatus(cfg, s));
  EXPECT_EQ(StatusFile(cfg), JoinPath(dir.path(), "status.json"));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"status.json"});
  if (kPosixModes) {
    EXPECT_EQ(dir.Mode("status.json"), 0644u);
  }
  auto back = ReadStatus(cfg);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Overall.State, "joining");

  // The next report replaces the file whole: a reader never sees one half-written. A second name
  // for the old file shows it: a rewrite in place would change it too.
  std::string before = ReadFile(StatusFile(cfg)).value();
  std::error_code ec;
  std::filesystem::create_hard_link(StatusFile(cfg), JoinPath(dir.path(), "status.before"), ec);
  ASSERT_FALSE(ec) << ec.message();
  s.Overall.State = "connected";
  ASSERT_FALSE(WriteStatus(cfg, s));
  EXPECT_EQ(ReadFile(JoinPath(dir.path(), "status.before")).value_or("<missing>"), before);
  EXPECT_EQ(ReadStatus(cfg).value().Overall.State, "connected");
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"status.before", "status.json"}))
      << "a temporary file was left behind";
}

#ifdef _WIN32
// A reader that holds the report open without letting it be replaced (most readers do) costs one
// write, at once and without waiting, leaves the old report and nothing else, and the next write
// after it lets go goes through. Wine keeps to the share modes, so this runs there too.
TEST(StatusTest, AReplacementAReaderBlocksFailsAtOnceAndTheNextOneWorks) {
  TempDir dir;
  std::string cfg = JoinPath(dir.path(), "config.json");
  Status s;
  s.Overall.State = "joining";
  ASSERT_FALSE(WriteStatus(cfg, s));
  std::string before = ReadFile(StatusFile(cfg)).value();
  UniqueHandle reader(CreateFileW(Widen(StatusFile(cfg)).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(reader.valid());
  s.Overall.State = "connected";
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WriteStatus(cfg, s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300))
      << "the writer waited for the reader";
  EXPECT_EQ(ReadFile(StatusFile(cfg)).value(), before);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"status.json"});
  reader.reset();
  ASSERT_FALSE(WriteStatus(cfg, s));
  EXPECT_EQ(ReadStatus(cfg).value().Overall.State, "connected");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"status.json"});
}
#endif

TEST(StatusTest, DamagedReportsAreErrors) {
  for (const char* bad : {"", "{", "[]", "null", R"({"connectedAt": "yesterday"})"}) {
    EXPECT_FALSE(DecodeStatus(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orv::agent

#include "client/config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "base/fileio.h"
#include "base/filelock.h"
#include "base/scope.h"
#include "client/config/seal.h"
#include "test_support/tempdir.h"
#ifndef _WIN32
#include "test_support/file_size_limit.h"
#endif

namespace orv::config {
namespace {

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMachineKeyPath(JoinPath(keys_.path(), "machine.key"));
    path_ = JoinPath(JoinPath(dir_.path(), "ORV-Meshway"), "config.json");
  }
  void TearDown() override { SetMachineKeyPath(""); }

  std::string read() { return ReadFile(path_).value_or("<missing>"); }
  void write(std::string_view text) {
    ASSERT_FALSE(MkdirAll(DirName(path_)));
    ASSERT_FALSE(WriteFile(path_, text, 0600));
  }

  TempDir dir_, keys_;
  std::string path_;
};

constexpr const char* kDefaultsText = R"({
  "memberships": null,
  "enableDiscovery": true,
  "autoUpdate": true,
  "logLevel": "info"
}
)";

TEST_F(ConfigFileTest, MissingFileIsCreatedWithTheFourDefaultKeys) {
  auto [cfg, err] = Load(path_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(read(), kDefaultsText);
  if (kPosixModes) {
    EXPECT_EQ(dir_.Mode("ORV-Meshway/config.json"), 0600u);
  }
  auto [again, err2] = Load(path_);
  ASSERT_FALSE(err2);
  EXPECT_TRUE(again.Memberships.empty());
  EXPECT_TRUE(again.EnableDiscovery);
  EXPECT_TRUE(again.UpdatesAutomatically());
  EXPECT_FALSE(again.InsecureTLS);
  EXPECT_EQ(again.LogLevel, "info");
  EXPECT_EQ(read(), kDefaultsText);  // loading does not rewrite
}

TEST_F(ConfigFileTest, SaveWritesEveryFieldInOrderWithCredentialsSealed) {
  Config cfg = Defaults();
  cfg.Memberships.push_back(
      {"https://a.example/", "INV-1", "n1", "tok<1>", "seg", "ORV-Meshway", true});
  cfg.Memberships.push_back({"b.example", "", "", "", "", "", false});
  cfg.MembershipsNull = false;
  cfg.HWID = "host-<pc>&";
  cfg.EnableDiscovery = false;
  cfg.AutoUpdate = false;
  cfg.InsecureTLS = true;
  cfg.LogLevel = "debug";
  ASSERT_FALSE(Save(path_, cfg));
  std::string text = read();
  // Credentials never reach the disk in the clear.
  EXPECT_EQ(text.find("INV-1"), std::string::npos);
  // The whole token: a bare "tok" may turn up in the sealed text's base64 by chance.
  EXPECT_EQ(text.find("tok<1>"), std::string::npos);

  auto decoded = Decode(text, path_);
  ASSERT_TRUE(decoded.has_value());
  std::string invite = decoded->Memberships[0].Invite, token = decoded->Memberships[0].NodeToken;
  EXPECT_TRUE(IsSealed(invite));
  EXPECT_TRUE(IsSealed(token));
  EXPECT_EQ(text, R"({
  "memberships": [
    {
      "server": "https://a.example",
      "invite": ")" + invite +
                      R"(",
      "nodeId": "n1",
      "nodeToken": ")" +
                      token + R"(",
      "segmentId": "seg",
      "adapter": "ORV-Meshway",
      "disabled": true
    },
    {
      "server": "b.example",
      "adapter": "ORV-Meshway 2"
    }
  ],
  "hwid": "host-\u003cpc\u003e\u0026",
  "enableDiscovery": false,
  "autoUpdate": false,
  "insecureTls": true,
  "logLevel": "debug"
}
)");
  auto [back, err] = Load(path_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back.Memberships[0].NodeToken, "tok<1>");
  EXPECT_EQ(back.Memberships[0].Invite, "INV-1");
  EXPECT_EQ(back.Memberships[1].Adapter, "ORV-Meshway 2");
}

TEST_F(ConfigFileTest, LegacyPlainTokenLoadsAndIsSealedByTheNextSave) {
  write(R"({"server":"https://old.example","nodeToken":"plain-token","nodeId":"n9",
            "segmentId":"s","invite":"I","adapterName":"My Card","enableDiscovery":false})");
  auto [cfg, err] = Load(path_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(cfg.Memberships.size(), 1u);
  EXPECT_EQ(cfg.Memberships[0],
            (Membership{"https://old.example", "I", "n9", "plain-token", "s", "My Card", false}));
  ASSERT_FALSE(Save(path_, cfg));
  std::string text = read();
  EXPECT_EQ(text.find("plain-token"), std::string::npos);
  EXPECT_EQ(text.find("adapterName"), std::string::npos);
  EXPECT_NE(text.find("\"memberships\": ["), std::string::npos);
  auto [back, err2] = Load(path_);
  ASSERT_FALSE(err2);
  EXPECT_EQ(back.Memberships[0].NodeToken, "plain-token");
}

TEST_F(ConfigFileTest, SealedValueThatCannotBeOpenedFailsLoad) {
  Config cfg = Defaults();
  cfg.Add("h", "inv", "seg");
  cfg.Memberships[0].NodeToken = "secret";
  ASSERT_FALSE(Save(path_, cfg));
  std::string before = read();
  auto expectRefused = [&](const std::string& want) {
    auto [got, err] = Load(path_);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("a stored credential cannot be unsealed on this machine"))
        << err.Message();
    EXPECT_EQ(read(), want);  // nothing rewritten
  };
  {
    SCOPED_TRACE("damaged sealed value");
    std::string damaged = before;
    size_t at = damaged.find("orvsealed:");
    ASSERT_NE(at, std::string::npos);
    at += std::string_view("orvsealed:").size() + 20;
    damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
    ASSERT_FALSE(WriteFile(path_, damaged, 0600));
    expectRefused(damaged);
    ASSERT_FALSE(WriteFile(path_, before, 0600));
  }
#ifndef _WIN32
  {
    SCOPED_TRACE("sealed on another machine");
    TempDir otherKeys;
    SetMachineKeyPath(JoinPath(otherKeys.path(), "machine.key"));
    // A machine that already has a key of its own.
    ASSERT_TRUE(Seal("x").has_value());
    expectRefused(before);
  }
#endif
}

TEST_F(ConfigFileTest, DamagedOrForeignFilesAreRefusedAndLeftAlone) {
  struct Case {
    const char* label;
    const char* text;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"truncated", R"({"memberships": [)", "invalid JSON: "},
      {"not json", "hello", "invalid JSON: "},
      {"empty", "", "invalid JSON: "},
      {"array", "[]", "json: cannot read array into the settings"},
      {"wrong type", R"({"logLevel": 5})", R"(json: cannot read number into field "logLevel")"},
      {"membership wrong type", R"({"memberships": [1]})",
       "json: cannot read number into a membership"},
      {"relay section", R"({"relay": {}, "auth": {}})", ""},
      {"publicUrl only", R"({"publicUrl": "x"})", ""},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto [cfg, err] = Load(path_);
    ASSERT_TRUE(err) << c.label;
    std::string want = c.wantPrefix;
    if (want.empty()) {
      std::string key = std::string(c.label) == "relay section" ? "auth" : "publicUrl";
      want = path_ + " is a server configuration, not a client one (it has a \"" + key +
             "\" section); point the client at its own file with -config";
      EXPECT_EQ(err.Message(), want) << c.label;
    } else {
      EXPECT_TRUE(err.Message().starts_with(want)) << c.label << ": " << err.Message();
    }
    EXPECT_EQ(read(), c.text) << c.label;
  }
}

// Saving writes a new file and renames it over the old one, never rewriting the old one in place:
// a crash or a full disk half-way through must not cost the memberships and their credentials.
TEST_F(ConfigFileTest, SaveReplacesTheFileWholeInsteadOfRewritingIt) {
  Config cfg = Defaults();
  cfg.Add("a.example", "INV-A", "");
  ASSERT_FALSE(Save(path_, cfg));
  std::string before = read();
  // A second name for the old file shows what happens to it: a rewrite in place changes it too.
  std::string other = JoinPath(DirName(path_), "config.before");
  std::error_code ec;
  std::filesystem::create_hard_link(path_, other, ec);
  ASSERT_FALSE(ec) << ec.message();
  cfg.Add("b.example", "INV-B", "");
  ASSERT_FALSE(Save(path_, cfg));
  EXPECT_EQ(ReadFile(other).value_or("<missing>"), before);
  EXPECT_EQ(Load(path_).first.Memberships.size(), 2u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(DirName(path_))) {
    // The writers' lock file stays by design (a reader that repairs the file's rules takes it).
    if (e.path().filename() != "config.json.lock") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.before", "config.json"}))
      << "a temporary file was left behind";
}

#ifndef _WIN32
// The disk fills up in the middle of a save (a file size limit plays the full disk): the save
// fails and the old file is still whole.
TEST_F(ConfigFileTest, ASaveThatRunsOutOfSpaceLeavesTheOldFileWhole) {
  Config cfg = Defaults();
  cfg.Add("a.example", "INV-A", "");
  ASSERT_FALSE(Save(path_, cfg));
  std::string before = read();
  for (int i = 0; i < 20; ++i) cfg.Add("host" + std::to_string(i) + ".example", "INV", "");
  ASSERT_GT(Encode(cfg).size(), before.size() + 100);

  Error err;
  {
    testing::FileSizeLimit limit(before.size() + 16);
    ASSERT_TRUE(limit.set());
    err = Save(path_, cfg);
  }
  EXPECT_TRUE(err);
  EXPECT_EQ(read(), before);
  EXPECT_EQ(Load(path_).first.Memberships.size(), 1u);
}
#endif

TEST_F(ConfigFileTest, UnwritableFolderIsAnError) {
  // A file where the folder should be: creating the folder fails even for root.
  ASSERT_FALSE(WriteFile(JoinPath(dir_.path(), "ORV-Meshway"), "x", 0600));
  auto [cfg, err] = Load(path_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(cfg.Memberships.empty());
  EXPECT_NE(err.Message().find("ORV-Meshway"), std::string::npos) << err.Message();
}

// Writers in several threads (each with a lock of its own, as separate processes would have) each
// add memberships one edit at a time: every addition survives the others.
TEST_F(ConfigFileTest, ConcurrentEditsKeepEveryChange) {
  // Many writers queue for the lock here, on a slow machine for longer than a user would wait.
  SetSettingsLockWait(std::chrono::seconds(60));
  ScopeExit restoreWait{[] { SetSettingsLockWait(std::chrono::seconds(5)); }};
  constexpr int kWriters = 6, kEach = 5;
  std::vector<std::thread> writers;
  std::vector<Error> errors(kWriters * kEach);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        errors[static_cast<size_t>(w * kEach + i)] = Edit(path_, [&](Config& c) {
          auto [index, err] = c.Add("s" + std::to_string(w) + "-" + std::to_string(i), "code", "");
          return err;
        });
      }
    });
  }
  // Readers beside them always find a whole file, never one with fewer memberships than before.
  std::atomic<bool> writing{true};
  std::vector<std::string> readerFaults(2);
  std::vector<std::thread> readers;
  for (auto& fault : readerFaults) {
    readers.emplace_back([&] {
      size_t seen = 0;
      while (writing && fault.empty()) {
        auto [cfg, err] = Load(path_);
        if (err) {
          fault = err.Message();
        } else if (cfg.Memberships.size() < seen) {
          fault = "a load lost memberships";
        } else {
          seen = cfg.Memberships.size();
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();
  for (const auto& e : errors) ASSERT_FALSE(e) << e.Message();
  for (const auto& fault : readerFaults) EXPECT_EQ(fault, "");
  auto [cfg, err] = Load(path_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(cfg.Memberships.size(), static_cast<size_t>(kWriters * kEach));
  std::vector<std::string> adapters;
  for (const auto& m : cfg.Memberships) adapters.push_back(m.Adapter);
  std::sort(adapters.begin(), adapters.end());
  EXPECT_EQ(std::unique(adapters.begin(), adapters.end()), adapters.end());
}

TEST_F(ConfigFileTest, EditReadsTheFileAfreshAndAFailedChangeSavesNothing) {
  write(R"({"memberships":[{"server":"a.example","adapter":"ORV-Meshway"}],"logLevel":"debug"})");
  // Another writer's change made after this process loaded its copy is kept.
  auto [early, err] = Load(path_);
  ASSERT_FALSE(err);
  ASSERT_FALSE(Edit(path_, [](Config& c) {
    c.Memberships[0].Disabled = true;
    return Error();
  }));
  Config saved;
  ASSERT_FALSE(Edit(
      path_,
      [](Config& c) {
        c.AutoUpdate = false;
        return Error();
      },
      &saved));
  EXPECT_TRUE(saved.Memberships[0].Disabled);
  EXPECT_EQ(saved.AutoUpdate, std::optional<bool>(false));
  EXPECT_EQ(saved.LogLevel, "debug");

  std::string before = read();
  Error refused = Error::New("no such network");
  Error got = Edit(path_, [&](Config& c) {
    c.Memberships.clear();
    return refused;
  });
  EXPECT_TRUE(Is(got, refused));
  EXPECT_EQ(read(), before);
  Config unchanged;
  EXPECT_FALSE(Edit(
      path_,
      [](Config& c) {
        c.HWID = "not stored";
        return ErrUnchanged;
      },
      &unchanged));
  EXPECT_EQ(read(), before);
}

TEST_F(ConfigFileTest, EditOfAMissingFileStartsFromTheDefaults) {
  ASSERT_FALSE(Edit(path_, [](Config& c) {
    EXPECT_TRUE(c.Memberships.empty());
    EXPECT_TRUE(c.MembershipsNull);
    c.AutoUpdate = false;
    return Error();
  }));
  EXPECT_EQ(read(), R"({
  "memberships": null,
  "enableDiscovery": true,
  "autoUpdate": false,
  "logLevel": "info"
}
)");
}

// A writer never waits for good on a lock that another keeps: it gives up after the settings
// lock's wait with a sentence that names the lock file, and changes nothing.
TEST_F(ConfigFileTest, EditGivesUpOnALockHeldTooLong) {
  write(kDefaultsText);
  auto held = FileLock::Acquire(path_ + ".lock");
  ASSERT_TRUE(held) << held.error().Message();
  SetSettingsLockWait(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  Error err = Edit(path_, [](Config& c) {
    c.AutoUpdate = false;
    return Error();
  });
  auto waited = std::chrono::steady_clock::now() - start;
  SetSettingsLockWait(std::chrono::seconds(5));
  EXPECT_TRUE(Is(err, ErrLockHeld)) << err.Message();
  EXPECT_EQ(err.Message(), "the lock file " + path_ +
                               ".lock is held by another program: end that program or try again "
                               "later");
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_EQ(read(), kDefaultsText);
}

TEST(ConfigDecodeTest, KeysIgnoreCaseUnknownKeysAndNulls) {
  auto cfg = Decode(R"({"MEMBERSHIPS":[{"SERVER":"h","Adapter":"A","extra":1}],"LogLevel":null,
                        "autoupdate":null,"future":{"x":1},"EnableDiscovery":false})",
                    "c.json");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_EQ(cfg->Memberships.size(), 1u);
  EXPECT_EQ(cfg->Memberships[0].Server, "h");
  EXPECT_EQ(cfg->Memberships[0].Adapter, "A");
  EXPECT_EQ(cfg->LogLevel, "info");
  EXPECT_FALSE(cfg->AutoUpdate.has_value());
  EXPECT_TRUE(cfg->UpdatesAutomatically());
  EXPECT_FALSE(cfg->EnableDiscovery);
}

TEST(ConfigDecodeTest, AutoUpdateForms) {
  const std::pair<const char*, bool> cases[] = {
      {"{}", true},
      {R"({"autoUpdate":null})", true},
      {R"({"autoUpdate":true})", true},
      {R"({"autoUpdate":false})", false},
  };
  for (const auto& [text, want] : cases) {
    auto cfg = Decode(text, "c.json");
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->UpdatesAutomatically(), want) << text;
  }
  auto absent = Decode(R"({"autoUpdate":null})", "c.json");
  EXPECT_EQ(Encode(*absent).find("autoUpdate"), std::string::npos);
}

TEST(ConfigDecodeTest, LegacyForm) {
  struct Case {
    const char* text;
    size_t count;
    std::string adapter;
  };
  const Case cases[] = {
      {R"({"server":"h","nodeToken":"t"})", 1, "ORV-Meshway"},
      {R"({"nodeToken":"t","adapterName":"Old"})", 1, "Old"},
      {R"({"invite":"only-invite"})", 0, ""},
      {R"({"memberships":[{"server":"new"}],"server":"old","nodeToken":"t"})", 1, "ORV-Meshway"},
  };
  for (const auto& c : cases) {
    auto cfg = Decode(c.text, "c.json");
    ASSERT_TRUE(cfg.has_value()) << c.text;
    Normalize(*cfg);
    ASSERT_EQ(cfg->Memberships.size(), c.count) << c.text;
    if (c.count) {
      EXPECT_EQ(cfg->Memberships[0].Adapter, c.adapter) << c.text;
    }
  }
  auto both = Decode(R"({"memberships":[{"server":"new"}],"server":"old","nodeToken":"t"})", "c");
  EXPECT_EQ(both->Memberships[0].Server, "new");
}

TEST(ConfigNormalizeTest, TrimsDropsAndRenamesAdapters) {
  Config cfg;
  cfg.MembershipsNull = false;
  cfg.Memberships = {
      {" https://a/// ", " inv ", "", "", " seg ", "ORV-Meshway", false},
      {"   ", "", "", "", "x", "Z", false},         // dropped: nothing to reach or prove
      {"b", "", "", "", "", "ORV-Meshway", false},  // duplicate name
      {"", "", "", "tok", "", "", false},           // kept: it has a token
      {"c", "", " id ", " t ", "", "ORV-Meshway 2", false},
  };
  cfg.LogLevel = "";
  Normalize(cfg);
  ASSERT_EQ(cfg.Memberships.size(), 4u);
  EXPECT_EQ(cfg.Memberships[0].Server, "https://a");
  EXPECT_EQ(cfg.Memberships[0].Invite, "inv");
  EXPECT_EQ(cfg.Memberships[0].SegmentID, "seg");
  EXPECT_EQ(cfg.Memberships[1].Adapter, "ORV-Meshway 2");
  EXPECT_EQ(cfg.Memberships[2].Adapter, "ORV-Meshway 3");
  // A later membership that already used a taken name gets the next free one.
  EXPECT_EQ(cfg.Memberships[3].Adapter, "ORV-Meshway 4");
  EXPECT_EQ(cfg.Memberships[3].NodeID, " id ");  // not trimmed
  EXPECT_EQ(cfg.LogLevel, "info");
}

// Blanks and slashes mixed at the end go at once: a second normalisation (the next load) changes
// nothing more.
TEST(ConfigNormalizeTest, NormalizingTwiceChangesNothing) {
  Config cfg;
  cfg.MembershipsNull = false;
  cfg.Memberships = {{"https://a.example/ / ", "", "", "", "", "", false},
                     {"b.example/\t/", "", "", "", "", "", false}};
  Normalize(cfg);
  ASSERT_EQ(cfg.Memberships.size(), 2u);
  EXPECT_EQ(cfg.Memberships[0].Server, "https://a.example");
  EXPECT_EQ(cfg.Memberships[1].Server, "b.example");
  Config again = cfg;
  Normalize(again);
  EXPECT_EQ(again.Memberships, cfg.Memberships);
}

TEST(ConfigAddTest, DuplicatesBySegmentOrInvite) {
  Config cfg;
  cfg.Memberships = {{"vpn.example.com", "INV", "", "", "seg-1", "ORV-Meshway", false}};
  struct Case {
    const char* label;
    const char* server;
    const char* invite;
    const char* segment;
    int index;
    bool dup;
  };
  const Case cases[] = {
      {"same segment, prefixed upper-case host", "https://VPN.EXAMPLE.COM/", "", "seg-1", 0, true},
      {"same invite", "http://vpn.example.com", "INV", "", 0, true},
      {"upper-case prefix differs", "HTTPS://vpn.example.com", "", "seg-1", 1, false},
      {"neither given", "vpn.example.com", "", "", 1, false},
      {"other server", "other.example", "INV", "seg-1", 1, false},
      {"invite differs in case", "vpn.example.com", "inv", "", 1, false},
  };
  for (const auto& c : cases) {
    Config copy = cfg;
    auto [index, err] = copy.Add(c.server, c.invite, c.segment);
    EXPECT_EQ(index, c.index) << c.label;
    EXPECT_EQ(Is(err, ErrAlreadyMember), c.dup) << c.label;
    if (!c.dup) {
      EXPECT_FALSE(err) << c.label;
      EXPECT_EQ(copy.Memberships.back().Adapter, "ORV-Meshway 2") << c.label;
    }
  }
  auto [index, err] = cfg.Add("  ///  ", "x", "y");
  EXPECT_EQ(index, -1);
  EXPECT_EQ(err.Message(), "no server address was given");
  auto [i2, e2] = cfg.Add(" h.example/// ", "i", "s");
  EXPECT_EQ(cfg.Memberships[i2].Server, "h.example");
}

// One comparison serves the engine, join and the membership selectors: blanks, trailing "/", a
// lower-case scheme and letter case (not only ASCII) do not make another server.
TEST(ConfigServerTest, SameServer) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {" https://VPN.example// ", "vpn.example", true},
      {"http://vpn.example", "https://vpn.example/", true},
      {"https://впн.пример", "ВПН.Пример", true},
      {"HTTPS://vpn.example", "vpn.example", false},
      {"vpn.example:8443", "vpn.example", false},
      {"vpn.example/a", "vpn.example/b", false},
      {"https://vpn.example/ /", "vpn.example", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameServer(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(SameServer(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(ConfigAddTest, NextAdapterNameFillsGaps) {
  Config cfg;
  for (const char* name : {"ORV-Meshway", "ORV-Meshway 3", "ORV-Meshway 2"}) {
    cfg.Memberships.push_back({"s", "", "", "", "", name, true});
  }
  EXPECT_EQ(cfg.NextAdapterName(), "ORV-Meshway 4");
  cfg.Memberships.erase(cfg.Memberships.begin());
  EXPECT_EQ(cfg.NextAdapterName(), "ORV-Meshway");
  EXPECT_EQ(FreeAdapterName({"orv-meshway"}), "ORV-Meshway");  // exact comparison
}

TEST(ConfigAddTest, RemovingTheLastMembershipWritesAnEmptyList) {
  Config cfg = Defaults();
  EXPECT_NE(Encode(cfg).find("\"memberships\": null"), std::string::npos);
  cfg.Add("h", "i", "");
  cfg.Remove(5);  // outside: nothing happens
  EXPECT_EQ(cfg.Memberships.size(), 1u);
  EXPECT_TRUE(cfg.Joined() == false);
  cfg.Remove(0);
  EXPECT_NE(Encode(cfg).find("\"memberships\": []"), std::string::npos);
  EXPECT_EQ(cfg.Primary(), Membership{});
}

TEST(ConfigPathTest, StateDirIsTheFolder) {
  EXPECT_EQ(StateDir(JoinPath(JoinPath("base", "ORV-Meshway"), "config.json")),
            JoinPath("base", "ORV-Meshway"));
  EXPECT_TRUE(DefaultPath().ends_with(JoinPath("ORV-Meshway", "config.json")));
}

// Random damage to valid files must give a record or an error, never a crash or a hang.
TEST(ConfigDecodeTest, SurvivesRandomDamage) {
  const std::string seeds[] = {
      kDefaultsText,
      R"({"memberships":[{"server":"h","nodeToken":"orvsealed:AAAA","adapter":"A","disabled":true}],"hwid":"x"})",
      R"({"server":"h","nodeToken":"t","adapterName":"n","autoUpdate":false,"relay":{}})",
  };
  std::mt19937 rng(20261216);
  const char bytes[] = "{}[]\":,\\ntrue0-9e.\x00\xff\xc3";
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[round % 3];
    int edits = 1 + rng() % 4;
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t pos = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[pos] = bytes[rng() % (sizeof bytes - 1)];
          break;
        case 1:
          text.erase(pos, 1 + rng() % 8);
          break;
        default:
          text.insert(pos, 1, bytes[rng() % (sizeof bytes - 1)]);
      }
    }
    auto cfg = Decode(text, "c.json");
    if (cfg) {
      Normalize(*cfg);
      EXPECT_FALSE(Encode(*cfg).empty());
    } else {
      EXPECT_FALSE(cfg.error().Message().empty());
    }
  }
}

}  // namespace
}  // namespace orv::config

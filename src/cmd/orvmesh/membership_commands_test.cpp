#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/filelock.h"
#include "base/text.h"
#include "cmd/orvmesh/command_test_fixture.h"
#include "cmd/orvmesh/commands.h"
#include "net/server.h"

namespace orvmesh {
namespace {

using orv::config::Membership;

// ---------------------------------------------------------------------------------------------
// Naming a membership.

class SelectorTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    seed({{"https://a.example", "", "n1", "T1", "seg-one", "ORV-Meshway", false},
          {"b.example", "", "n2", "T2", "ΣΊΣΥΦΟΣ", "ORV-Meshway 2", false},
          {"https://b.example/", "", "n3", "T3", "", "ORV-Meshway 3", false}});
    writeReport(R"({"state": "connected", "adapter": "ORV-Meshway", "segment": "Büro",
      "segments": [
        {"state": "connected", "adapter": "ORV-Meshway", "segment": "Büro"},
        {"state": "error", "adapter": "ORV-Meshway 2"},
        {"state": "connected", "adapter": "ORV-Meshway 3", "segment": "Lab"}],
      "updatedAt": "2026-12-05T11:04:36Z"})");
  }
  std::string find(const std::string& selector) {
    auto [index, err] = findMembership(o_, selector, load());
    return err ? err.Message() : std::to_string(index);
  }
};

TEST_F(SelectorTest, EveryForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"2", "1"},
      {" +3 ", "2"},
      {"0", "there is no network 0; there are 3"},
      {"4", "there is no network 4; there are 3"},
      {"-1", "there is no network -1; there are 3"},
      {"SEG-ONE", "0"},
      {"σίσυφος", "1"},  // simple case folding: final sigma and capital sigma match
      {"orv-meshway 3", "2"},
      {"  ORV-MESHWAY 2 ", "1"},
      {"http://A.example/", "0"},
      {"BÜRO", "0"},  // the segment name from the report
      {"lab", "2"},
      {"b.example",
       "\"b.example\" matches more than one network; give its number from: orvmesh segments"},
      {"nothing", "no network here is called \"nothing\"; run: orvmesh segments"},
      // Too large for a number: tried as a name.
      {"99999999999999999999",
       "no network here is called \"99999999999999999999\"; run: orvmesh segments"},
  };
  for (const auto& [selector, want] : cases) EXPECT_EQ(find(selector), want) << selector;
}

TEST_F(SelectorTest, SegmentNamesNeedTheReport) {
  std::filesystem::remove(orv::agent::StatusFile(o_.configPath));
  EXPECT_EQ(find("Büro"), "no network here is called \"Büro\"; run: orvmesh segments");
  EXPECT_EQ(find("seg-one"), "0");
  writeReport("{ truncated");
  EXPECT_EQ(find("lab"), "no network here is called \"lab\"; run: orvmesh segments");
}

TEST_F(SelectorTest, OnOffWords) {
  for (const char* w : {"1", "on", "YES", " True "}) EXPECT_EQ(onOffWord(w), true) << w;
  for (const char* w : {"0", "OFF", "no", "false"}) EXPECT_EQ(onOffWord(w), false) << w;
  for (const char* w : {"", "maybe", "y", "2"}) EXPECT_EQ(onOffWord(w), std::nullopt) << w;
}

// ---------------------------------------------------------------------------------------------
// segments / networks

class SegmentsTest : public CommandTest {};

TEST_F(SegmentsTest, WithoutMemberships) {
  ASSERT_EQ(runMain({"segments"}), 0);
  EXPECT_EQ(out_.str(), "this machine has not joined a network\n" + kHint);
}

TEST_F(SegmentsTest, BeforeTheServiceHasRun) {
  seed({{"https://a.example", "CODE", "", "", "", "ORV-Meshway", false},
        {"b.example", "", "n2", "T2", "s2", "ORV-Meshway 2", true}});
  ASSERT_EQ(runMain({"networks"}), 0);
  EXPECT_EQ(out_.str(),
            "1. (not connected yet)\n"
            "     server:  https://a.example\n"
            "     adapter: ORV-Meshway\n"
            "2. (not connected yet)   [off]\n"
            "     server:  b.example\n"
            "     adapter: ORV-Meshway 2\n"
            "     state:   switched off \u2014 turn it back on with: orvmesh network 2 on\n");
}

TEST_F(SegmentsTest, WithTheReport) {
  seed({{"https://a.example", "", "n1", "T1", "s1", "ORV-Meshway", false},
        {"b.example", "", "n2", "T2", "s2", "ORV-Meshway 2", true},
        {"c.example", "", "n3", "T3", "s3", "ORV-Meshway 3", false}});
  writeReport(R"({"state": "connected",
    "segments": [
      {"state": "connected", "adapter": "ORV-Meshway", "segment": "Office", "address": "10.1.0.5/24"},
      {"state": "connected", "adapter": "ORV-Meshway 2", "segment": "Lab", "address": "10.2.0.5/24"},
      {"state": "error", "detail": "dial failed", "adapter": "ORV-Meshway 3"}],
    "updatedAt": "2026-12-05T11:04:36Z"})");
  ASSERT_EQ(runMain({"segments"}), 0);
  const std::string want =
      "1. Office\n"
      "     server:  https://a.example\n"
      "     adapter: ORV-Meshway\n"
      "     address: 10.1.0.5/24\n"
      "     state:   connected\n"
      // Switched off in the settings: that wins over what the report still says.
      "2. Lab   [off]\n"
      "     server:  b.example\n"
      "     adapter: ORV-Meshway 2\n"
      "     address: 10.2.0.5/24\n"
      "     state:   switched off \u2014 turn it back on with: orvmesh network 2 on\n"
      "3. (not connected yet)\n"
      "     server:  c.example\n"
      "     adapter: ORV-Meshway 3\n"
      "     state:   error\n"
      "     detail:  dial failed\n";
  EXPECT_EQ(out_.str(), want);
}

// ---------------------------------------------------------------------------------------------
// leave, against a control server on loopback.

class LeaveTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    auto s = orv::net::HttpServer::Start({}, [this](orv::net::ServerRequest& r) {
      std::unique_lock lk(mu_);
      seen_.push_back(r);
      // What the settings file held while the server was being told.
      seenMemberships_.push_back(orv::config::Load(o_.configPath).first.Memberships.size());
      if (hold_) released_.wait_for(lk, std::chrono::seconds(5), [this] { return !hold_; });
      return orv::net::ServerResponse{
          status_, {}, status_ == 401 ? "{\"error\":\"unknown node\"}" : ""};
    });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    url_ = server_->BaseUrl();
    host_.leaveDeadline = std::chrono::seconds(10);
  }
  void TearDown() override {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    released_.notify_all();
    server_->Close();
    CommandTest::TearDown();
  }
  Membership joined(int n, std::string server = "") {
    return {server.empty() ? url_ : server,
            "",
            "node" + std::to_string(n),
            "TOKEN" + std::to_string(n),
            "seg" + std::to_string(n),
            orv::config::AdapterName(n - 1),
            false};
  }
  std::vector<std::string> tokens() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& r : seen_) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/api/v1/leave");
      out.push_back(orv::net::HeaderValue(r.headers, "Authorization").value_or(""));
    }
    return out;
  }
  std::vector<std::string> adapters(const orv::config::Config& cfg) {
    std::vector<std::string> out;
    for (const auto& m : cfg.Memberships) out.push_back(m.Adapter);
    return out;
  }

  std::unique_ptr<orv::net::HttpServer> server_;
  std::string url_;
  std::mutex mu_;
  std::condition_variable released_;
  std::vector<orv::net::ServerRequest> seen_;
  std::vector<size_t> seenMemberships_;
  int status_ = 204;
  bool hold_ = false;
};

TEST_F(LeaveTest, OneOfThree) {
  seed({joined(1), joined(2), joined(3)}, "HW-1");
  size_t savedAtReset = 99;
  host_.resetAdapter = [&](const std::string& name) {
    calls_.push_back("reset " + name);
    savedAtReset = load().Memberships.size();
    return orv::Error();
  };
  ASSERT_FALSE(leave(o_, "2", io(), host_));
  EXPECT_EQ(tokens(), std::vector<std::string>{"Bearer TOKEN2"});
  EXPECT_EQ(seenMemberships_, std::vector<size_t>{3});  // told before the settings changed
  EXPECT_EQ(savedAtReset, 2u);                          // saved before the adapter was reset
  // The network left takes only its own firewall rules; the others keep theirs.
  EXPECT_EQ(calls_, (std::vector<std::string>{"reset ORV-Meshway 2", "firewall of ORV-Meshway 2",
                                              "restart"}));
  auto cfg = load();
  EXPECT_EQ(adapters(cfg), (std::vector<std::string>{"ORV-Meshway", "ORV-Meshway 3"}));
  EXPECT_EQ(cfg.HWID, "HW-1");
  EXPECT_EQ(out_.str(), "this machine has left the network on " + url_ +
                            "\nit is still a member of 2 other networks\n");
  EXPECT_EQ(err_.str(), "");

  ASSERT_FALSE(leave(o_, "ORV-Meshway 3", io(), host_));
  EXPECT_EQ(out_.str(), "this machine has left the network on " + url_ +
                            "\nit is still a member of one other network\n");
  calls_.clear();
  ASSERT_FALSE(leave(o_, "1", io(), host_));
  EXPECT_EQ(out_.str(), "this machine has left the network on " + url_ + "\n");
  // The last one out removes every rule of ours.
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"reset ORV-Meshway", "firewall ORV-Meshway", "restart"}));
  cfg = load();
  EXPECT_TRUE(cfg.Memberships.empty());
  EXPECT_EQ(cfg.HWID, "");  // the last membership took the machine's identity with it
  EXPECT_EQ(tokens().size(), 3u);
}

TEST_F(LeaveTest, RejectedCredentialsCountAsDone) {
  status_ = 401;
  seed({joined(1), joined(2)});
  ASSERT_FALSE(leave(o_, "1", io(), host_));
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(tokens(), std::vector<std::string>{"Bearer TOKEN1"});
  EXPECT_EQ(adapters(load()), std::vector<std::string>{"ORV-Meshway 2"});
}

TEST_F(LeaveTest, UnreachableServerStillLeaves) {
  auto gone = orv::net::HttpServer::Start(
      {}, [](orv::net::ServerRequest&) { return orv::net::ServerResponse{}; });
  ASSERT_TRUE(gone.has_value());
  std::string deadUrl = (*gone)->BaseUrl();
  (*gone)->Close();
  gone->reset();
  seed({joined(1, deadUrl), joined(2)});
  ASSERT_FALSE(leave(o_, "1", io(), host_));
  EXPECT_TRUE(err_.str().starts_with("warning: could not tell the server: ")) << err_.str();
  EXPECT_EQ(orv::SplitLines(err_.str()).size(), 1u) << err_.str();
  EXPECT_EQ(adapters(load()), std::vector<std::string>{"ORV-Meshway 2"});
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"reset ORV-Meshway", "firewall of ORV-Meshway", "restart"}));
  EXPECT_EQ(out_.str(), "this machine has left the network on " + deadUrl +
                            "\nit is still a member of one other network\n");
}

TEST_F(LeaveTest, AServerThatDoesNotAnswerIsGivenUpAtTheDeadline) {
  hold_ = true;
  host_.leaveDeadline = std::chrono::milliseconds(300);
  seed({joined(1), joined(2)});
  ASSERT_FALSE(leave(o_, "", io(), host_));
  // Both servers were asked within the one deadline; the second found it already spent.
  EXPECT_TRUE(err_.str().starts_with("warning: could not tell the server: ")) << err_.str();
  EXPECT_TRUE(load().Memberships.empty());
  EXPECT_EQ(out_.str(), "this machine has left all 2 of its networks\n");
}

TEST_F(LeaveTest, All) {
  status_ = 500;
  // The second membership never enrolled: there is nothing to tell its server.
  Membership pending = joined(2);
  pending.NodeToken.clear();
  seed({joined(1), pending, joined(3)}, "HW-1");
  hostsErr_ = orv::Error::New("hosts file is locked");
  resetErr_ = orv::Error::New("no such interface");
  ASSERT_FALSE(leave(o_, "", io(), host_));
  // The first failure is reported and the rest are still told.
  EXPECT_EQ(tokens(), (std::vector<std::string>{"Bearer TOKEN1", "Bearer TOKEN3"}));
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"hosts", "firewall ORV-Meshway ORV-Meshway 2 ORV-Meshway 3",
                                      "reset ORV-Meshway", "reset ORV-Meshway 2",
                                      "reset ORV-Meshway 3", "restart"}));
  auto lines = orv::SplitLines(err_.str());
  ASSERT_EQ(lines.size(), 5u) << err_.str();
  EXPECT_TRUE(lines[0].starts_with("warning: could not tell the server: ")) << lines[0];
  EXPECT_EQ(lines[1], "warning: could not tidy the hosts file: hosts file is locked");
  EXPECT_EQ(lines[2], "warning: could not reset the adapter ORV-Meshway: no such interface");
  EXPECT_EQ(out_.str(), "this machine has left all 3 of its networks\n");
  auto cfg = load();
  EXPECT_TRUE(cfg.Memberships.empty());
  EXPECT_EQ(cfg.HWID, "");
  std::string text = orv::ReadFile(o_.configPath).value_or("");
  EXPECT_NE(text.find("\"memberships\": []"), std::string::npos) << text;

  seed({joined(1)});
  ASSERT_FALSE(leave(o_, "", io(), host_));
  EXPECT_EQ(out_.str(), "this machine has left the segment\n");
}

TEST_F(LeaveTest, NothingToLeave) {
  ASSERT_FALSE(leave(o_, "", io(), host_));
  EXPECT_EQ(out_.str(), "this machine is not a member of any segment\n");
  ASSERT_FALSE(leave(o_, "3", io(), host_));
  EXPECT_EQ(out_.str(), "this machine is not a member of any segment\n");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(LeaveTest, ABadSelectorChangesNothing) {
  seed({joined(1), joined(2)});
  const std::string before = orv::ReadFile(o_.configPath).value();
  EXPECT_EQ(leave(o_, "0", io(), host_).Message(), "there is no network 0; there are 2");
  EXPECT_EQ(leave(o_, "5", io(), host_).Message(), "there is no network 5; there are 2");
  // Both memberships are on the same server: its address names neither.
  EXPECT_EQ(
      leave(o_, url_, io(), host_).Message(),
      orv::Quote(url_) + " matches more than one network; give its number from: orvmesh segments");
  EXPECT_EQ(orv::ReadFile(o_.configPath).value(), before);
  EXPECT_TRUE(tokens().empty());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(out_.str(), "");
}

// ---------------------------------------------------------------------------------------------
// network

class NetworkTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    seed({{"https://a.example", "", "n1", "T1", "s1", "ORV-Meshway", false},
          {"b.example", "", "n2", "T2", "s2", "ORV-Meshway 2", false}});
  }
};

TEST_F(NetworkTest, ShowsTheStateWithoutAWord) {
  const std::string before = orv::ReadFile(o_.configPath).value();
  ASSERT_FALSE(setNetwork(o_, "1", "", io(), host_));
  EXPECT_EQ(out_.str(), "on \u2014 this network is in use\n");
  EXPECT_EQ(orv::ReadFile(o_.configPath).value(), before);
  EXPECT_TRUE(calls_.empty());
  ASSERT_FALSE(setNetwork(o_, "2", "off", io(), host_));
  calls_.clear();
  ASSERT_FALSE(setNetwork(o_, "2", "  ", io(), host_));
  EXPECT_EQ(out_.str(), "off \u2014 this network is switched off; the membership is kept\n");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(NetworkTest, OffWords) {
  for (const char* word : {"OFF", "no", "0", " false "}) {
    calls_.clear();
    ASSERT_FALSE(setNetwork(o_, "1", word, io(), host_)) << word;
    EXPECT_TRUE(load().Memberships[0].Disabled) << word;
    EXPECT_FALSE(load().Memberships[1].Disabled) << word;
    EXPECT_EQ(out_.str(),
              "switched off: ORV-Meshway on https://a.example\n"
              "the membership is kept; switch it back on with: orvmesh network 1 on\n")
        << word;
    EXPECT_EQ(calls_, (std::vector<std::string>{"reset ORV-Meshway", "restart"})) << word;
  }
  // The selector is repeated as typed.
  ASSERT_FALSE(setNetwork(o_, "orv-meshway 2", "off", io(), host_));
  EXPECT_EQ(out_.str(),
            "switched off: ORV-Meshway 2 on b.example\n"
            "the membership is kept; switch it back on with: orvmesh network orv-meshway 2 on\n");
}

TEST_F(NetworkTest, OnWords) {
  for (const char* word : {"on", "YES", "1", "true"}) {
    ASSERT_FALSE(setNetwork(o_, "2", "off", io(), host_));
    calls_.clear();
    ASSERT_FALSE(setNetwork(o_, "2", word, io(), host_)) << word;
    EXPECT_FALSE(load().Memberships[1].Disabled) << word;
    EXPECT_EQ(out_.str(), "switched on: ORV-Meshway 2 on b.example\n") << word;
    EXPECT_EQ(calls_, std::vector<std::string>{"restart"}) << word;
  }
}

TEST_F(NetworkTest, AFailedResetIsAWarning) {
  resetErr_ = orv::Error::New("netsh failed");
  ASSERT_FALSE(setNetwork(o_, "1", "off", io(), host_));
  EXPECT_EQ(err_.str(), "warning: could not reset the adapter: netsh failed\n");
  EXPECT_EQ(calls_, (std::vector<std::string>{"reset ORV-Meshway", "restart"}));
  EXPECT_TRUE(load().Memberships[0].Disabled);
}

TEST_F(NetworkTest, Errors) {
  const std::string before = orv::ReadFile(o_.configPath).value();
  EXPECT_EQ(setNetwork(o_, "", "off", io(), host_).Message(),
            "say which network, by its number from: orvmesh segments");
  EXPECT_EQ(setNetwork(o_, "3", "off", io(), host_).Message(),
            "there is no network 3; there are 2");
  EXPECT_EQ(setNetwork(o_, "1", "Maybe ", io(), host_).Message(), "say on or off, not \"Maybe \"");
  EXPECT_EQ(orv::ReadFile(o_.configPath).value(), before);
  EXPECT_TRUE(calls_.empty());

  // Through the front end: one line on standard error and exit code 1.
  EXPECT_EQ(runMain({"network", "1", "maybe"}), 1);
  EXPECT_EQ(err_.str(), "error: say on or off, not \"maybe\"\n");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(orv::ReadFile(o_.configPath).value(), before);
}

// ---------------------------------------------------------------------------------------------
// autoupdate

class AutoUpdateTest : public CommandTest {};

TEST_F(AutoUpdateTest, ShowsAndSets) {
  ASSERT_FALSE(orv::WriteFile(o_.configPath, "{\"memberships\": []}\n", 0644));
  ASSERT_EQ(runMain({"autoupdate"}), 0);
  EXPECT_EQ(out_.str(), "on \u2014 this machine installs a newer client by itself\n");

  ASSERT_EQ(runMain({"autoupdate", " OFF "}), 0);
  EXPECT_EQ(out_.str(), "off \u2014 takes effect when the service restarts\n");
  EXPECT_EQ(load().AutoUpdate, std::optional<bool>(false));
  EXPECT_NE(orv::ReadFile(o_.configPath).value().find("\"autoUpdate\": false"), std::string::npos);
  ASSERT_EQ(runMain({"autoupdate"}), 0);
  EXPECT_EQ(out_.str(), "off \u2014 updates are installed by hand\n");

  ASSERT_EQ(runMain({"autoupdate", "yes"}), 0);
  EXPECT_EQ(out_.str(), "on \u2014 takes effect when the service restarts\n");
  EXPECT_EQ(load().AutoUpdate, std::optional<bool>(true));

  EXPECT_EQ(runMain({"autoupdate", "sometimes"}), 1);
  EXPECT_EQ(err_.str(), "error: say on or off, not \"sometimes\"\n");
  EXPECT_EQ(load().AutoUpdate, std::optional<bool>(true));
}

// Every command that changes the settings does so under the writers' lock (the one a running client
// takes to store credentials): while another writer holds it, the command waits, and then changes
// the file as it finds it.
TEST_F(AutoUpdateTest, CommandsThatChangeTheSettingsWaitForTheWritersLock) {
  seed({{"https://a.example", "CODE-1", "", "", "", "ORV-Meshway", false}});
  struct Case {
    const char* name;
    std::function<orv::Error()> run;
    std::function<bool(const orv::config::Config&)> applied;
  };
  const Case cases[] = {
      {"autoupdate off", [&] { return cmdAutoUpdate(o_, "off", io()); },
       [](const auto& c) { return c.AutoUpdate == std::optional<bool>(false); }},
      {"network 1 off", [&] { return setNetwork(o_, "1", "off", io(), host_); },
       [](const auto& c) { return c.Memberships.at(0).Disabled; }},
      {"join", [&] { return join(o_, "https://b.example", "CODE-2", io(), host_); },
       [](const auto& c) { return c.Memberships.size() == 2; }},
      {"leave 2", [&] { return leave(o_, "2", io(), host_); },
       [](const auto& c) { return c.Memberships.size() == 1 && c.AutoUpdate == false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = orv::FileLock::Acquire(o_.configPath + ".lock");
    ASSERT_TRUE(held) << held.error().Message();
    std::atomic<bool> done{false};
    orv::Error err;
    std::thread command([&] {
      err = c.run();
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load()) << "the command wrote without the lock";
    held->Unlock();
    command.join();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(c.applied(load()));
  }
}

// ---------------------------------------------------------------------------------------------
// cleanup

class CleanupTest : public CommandTest {};

TEST_F(CleanupTest, UndoesLocalChangesAndKeepsTheSettings) {
  seed({{"https://a.example", "", "n1", "T1", "s1", "ORV-Meshway", false},
        {"b.example", "", "n2", "T2", "s2", "ORV-Meshway 2", true}},
       "HW-1");
  const std::string before = orv::ReadFile(o_.configPath).value();
  firewallErr_ = orv::Error::New("netsh: access denied");
  resetErr_ = orv::Error::New("gone");
  ASSERT_FALSE(cleanup(o_, io(), host_));
  EXPECT_EQ(calls_, (std::vector<std::string>{"hosts", "firewall ORV-Meshway ORV-Meshway 2",
                                              "reset ORV-Meshway", "reset ORV-Meshway 2"}));
  EXPECT_EQ(err_.str(),
            "warning: could not remove the firewall rule: netsh: access denied\n"
            "warning: could not reset the adapter ORV-Meshway: gone\n"
            "warning: could not reset the adapter ORV-Meshway 2: gone\n");
  EXPECT_EQ(out_.str(),
            "this machine's network settings were tidied up; its membership was kept\n");
  EXPECT_EQ(orv::ReadFile(o_.configPath).value(), before);
}

TEST_F(CleanupTest, UnreadableSettingsEndSilently) {
  ASSERT_FALSE(orv::WriteFile(o_.configPath, "{\"memberships\": [", 0644));
  EXPECT_EQ(runMain({"cleanup"}), 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  // The other commands report the same file as an error.
  EXPECT_EQ(runMain({"segments"}), 1);
  EXPECT_TRUE(err_.str().starts_with("error: ")) << err_.str();
  EXPECT_EQ(runMain({"leave"}), 1);
  EXPECT_EQ(runMain({"autoupdate"}), 1);
  EXPECT_EQ(runMain({"network", "1"}), 1);
}

}  // namespace
}  // namespace orvmesh

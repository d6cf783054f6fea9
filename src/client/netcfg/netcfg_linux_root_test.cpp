// Host configuration with the real tools, inside the private namespaces the root tests' main made.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include "base/fileio.h"
#include "base/process.h"
#include "client/netcfg/netcfg_internal.h"
#include "client/netcfg/root_test_support.h"
#include "client/tuntap/links_linux.h"
#include "client/tuntap/tuntap.h"
#include "test_support/memory_sink.h"
#include "test_support/tempdir.h"

namespace orv::netcfg {
namespace {

using namespace std::chrono_literals;

Result<ProcessResult> tool(std::vector<std::string> args) {
  return RunProcess(Context::Background(), Command{args[0], {args.begin() + 1, args.end()}}, 10s);
}

// The interface as `ip -j <what> show` describes it ("link" or "address").
nlohmann::json linkInfo(const std::string& dev, const std::string& what = "address") {
  auto r = tool({"ip", "-j", what, "show", "dev", dev});
  EXPECT_TRUE(r && r->exitCode == 0);
  if (!r) return {};
  auto j = nlohmann::json::parse(r->output, nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.empty()) return {};
  return j[0];
}

std::vector<std::string> globalAddresses(const nlohmann::json& info) {
  std::vector<std::string> out;
  if (!info.contains("addr_info")) return out;
  for (const auto& a : info["addr_info"]) {
    if (a.value("scope", "") == "global") {
      out.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
    }
  }
  return out;
}

class NetcfgRootTest : public ::testing::Test {
 protected:
  void SetUp() override { ORV_REQUIRE_ROOT(); }
  void TearDown() override {
    if (!::orv::testing::rootSkipReason().empty()) return;
    (void)tool({"nft", "delete", "table", "inet", std::string(kNftTable)});
    if (auto links = tuntap::ListLinks()) {
      for (const auto& l : *links) {
        if (l.name.starts_with("orvtap")) (void)tool({"ip", "link", "delete", l.name});
      }
    }
  }
};

TEST_F(NetcfgRootTest, ApplyThenReset) {
  auto added = tuntap::InstallAdapter();
  ASSERT_TRUE(added) << added.error().Message();
  auto dev = tuntap::Open(tuntap::OpenOptions{});
  ASSERT_TRUE(dev) << dev.error().Message();

  // A name with spaces, quotes, an apostrophe and non-ASCII letters is one argument to ip.
  const std::string name = "Bob's \"LAN\" Ω; ip link delete orvtap0";
  std::string got = Apply(Logger(), ApplyOptions{"orvtap0", name, "orvtap0",
                                                 Prefix{*ParseIP("10.77.0.5"), 24}, 1380, true});
  EXPECT_EQ(got, name);
  auto info = linkInfo("orvtap0");
  EXPECT_EQ(linkInfo("orvtap0", "link").value("ifalias", ""), name);
  EXPECT_EQ(info.value("mtu", 0), 1380);
  EXPECT_EQ(globalAddresses(info), std::vector<std::string>{"10.77.0.5/24"});
  EXPECT_NE(info["flags"].dump().find("\"UP\""), std::string::npos) << info.dump();

  // Firewall rules are checked only where nftables is installed (without it they are skipped).
  const bool haveNft = tool({"nft", "--version"}).has_value();
  auto listRules = [] { return tool({"nft", "list", "table", "inet", std::string(kNftTable)}); };
  if (haveNft) {
    auto rules = listRules();
    ASSERT_TRUE(rules && rules->exitCode == 0);
    // On this interface only, from the subnet, to the subnet, its broadcast or multicast.
    for (const char* want :
         {"chain in_orvtap0", "iifname \"orvtap0\" ip saddr 10.77.0.0/24 ip daddr {",
          "chain out_orvtap0", "oifname \"orvtap0\" ip saddr 10.77.0.0/24 ip daddr {",
          "255.255.255.255", "224.0.0.0/4"}) {
      EXPECT_NE(rules->output.find(want), std::string::npos) << want << "\n" << rules->output;
    }
  }

  // Again without the identifier, found by its alias: the address and rules are replaced.
  got = Apply(Logger(), ApplyOptions{name, name, "", Prefix{*ParseIP("10.78.1.9"), 16}, 0, false});
  EXPECT_EQ(got, name);
  info = linkInfo("orvtap0");
  EXPECT_EQ(globalAddresses(info), std::vector<std::string>{"10.78.1.9/16"});
  EXPECT_EQ(info.value("mtu", 0), 1380);
  if (haveNft) {
    auto rules = listRules();
    ASSERT_TRUE(rules && rules->exitCode == 0);
    EXPECT_EQ(rules->output.find("10.77.0.0/24"), std::string::npos) << rules->output;
    EXPECT_NE(rules->output.find("ip saddr 10.78.0.0/16 ip daddr {"), std::string::npos);
  }

  // The name in another letter case (Unicode folding) still finds the adapter.
  EXPECT_FALSE(ResetAdapter("BOB'S \"lan\" ω; IP LINK DELETE ORVTAP0"));
  EXPECT_TRUE(globalAddresses(linkInfo("orvtap0")).empty());
  EXPECT_FALSE(ResetAdapter("no such adapter"));

  EXPECT_FALSE(RemoveFirewall());
  if (haveNft) {
    EXPECT_NE(listRules()->exitCode, 0);
  }
  EXPECT_FALSE(RemoveFirewall());  // nothing left to remove is no error
  EXPECT_FALSE((*dev)->Close());
}

// A segment whose range overlaps a network the machine reaches through another interface gets
// neither its address nor a firewall opening, and the log names both; its own earlier address
// is no reason to refuse it.
TEST_F(NetcfgRootTest, ARangeAnotherInterfaceReachesIsRefused) {
  ASSERT_TRUE(tuntap::InstallAdapter());
  auto lan = tool({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
  ASSERT_TRUE(lan && lan->exitCode == 0) << (lan ? lan->output : lan.error().Message());
  ASSERT_EQ(tool({"ip", "address", "add", "192.168.77.1/24", "dev", "lan0"})->exitCode, 0);
  ASSERT_EQ(tool({"ip", "link", "set", "lan1", "up"})->exitCode, 0);
  ASSERT_EQ(tool({"ip", "link", "set", "lan0", "up"})->exitCode, 0);
  auto sink = std::make_shared<MemorySink>();
  const Context bg = Context::Background();
  auto apply = [&](const char* prefix) {
    return Apply(bg, Logger(Level::Debug, sink),
                 ApplyOptions{"orvtap0", "A", "orvtap0", *ParsePrefix(prefix), 0, false});
  };

  EXPECT_EQ(apply("192.168.77.5/24"), "A");
  EXPECT_TRUE(globalAddresses(linkInfo("orvtap0")).empty());
  EXPECT_NE(sink->Text().find("level=ERROR msg=\"refusing the segment's address\" adapter=A "
                              "err=\"the segment's range 192.168.77.0/24 overlaps "
                              "192.168.77.0/24, which this machine already reaches through "
                              "\\\"lan0\\\";"),
            std::string::npos)
      << sink->Text();
  EXPECT_EQ(sink->Text().find("firewall opened"), std::string::npos) << sink->Text();

  // A range of its own is configured; connecting again with it is not refused over the adapter's
  // own route.
  EXPECT_EQ(apply("10.83.0.5/24"), "A");
  EXPECT_EQ(apply("10.83.0.5/24"), "A");
  EXPECT_EQ(globalAddresses(linkInfo("orvtap0")), std::vector<std::string>{"10.83.0.5/24"});
  (void)tool({"ip", "link", "delete", "lan0"});
  StopProfileTasks();
}

// Two memberships: each connect replaces its own rules and leaves the other's; leaving one removes
// only its rules.
TEST_F(NetcfgRootTest, TwoMembershipsKeepTheirRules) {
  if (!tool({"nft", "--version"}).has_value()) GTEST_SKIP() << "nft is not installed";
  ASSERT_TRUE(tuntap::InstallAdapter());
  ASSERT_TRUE(tuntap::InstallAdapter());
  auto listRules = [] {
    auto r = tool({"nft", "list", "table", "inet", std::string(kNftTable)});
    return r && r->exitCode == 0 ? r->output : std::string();
  };
  const Context bg = Context::Background();
  auto apply = [&](const char* name, const char* newName, const char* dev, const char* prefix) {
    Apply(bg, Logger(), ApplyOptions{name, newName, dev, *ParsePrefix(prefix), 0, false});
  };
  apply("orvtap0", "A", "orvtap0", "10.81.0.5/24");
  apply("orvtap1", "B", "orvtap1", "10.82.0.5/24");
  // A connects again (a new link): B's rules survive it.
  apply("A", "A", "orvtap0", "10.81.0.5/24");
  std::string rules = listRules();
  EXPECT_NE(rules.find("iifname \"orvtap0\" ip saddr 10.81.0.0/24"), std::string::npos) << rules;
  EXPECT_NE(rules.find("iifname \"orvtap1\" ip saddr 10.82.0.0/24"), std::string::npos) << rules;
  // A's second connect replaced its rules rather than adding to them.
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = rules.find(what); at != std::string::npos; at = rules.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("iifname \"orvtap0\""), 1u) << rules;

  EXPECT_FALSE(RemoveFirewallFor(bg, "A"));
  rules = listRules();
  EXPECT_EQ(rules.find("10.81.0.0/24"), std::string::npos) << rules;
  EXPECT_NE(rules.find("iifname \"orvtap1\" ip saddr 10.82.0.0/24"), std::string::npos) << rules;
  EXPECT_FALSE(RemoveFirewallFor(bg, "A"));  // nothing left of it is no error
  StopProfileTasks();
}

// A hosts file that is a mount point (as in containers) cannot be renamed over; it is written in
// place instead.
TEST_F(NetcfgRootTest, HostsFileThatCannotBeReplaced) {
  TempDir dir;
  std::string hosts = JoinPath(dir.path(), "hosts");
  std::string source = JoinPath(dir.path(), "source");
  ASSERT_FALSE(WriteFile(hosts, "", 0644));
  ASSERT_FALSE(WriteFile(
      source, "a\n" + std::string(kBeginMarker) + "\nx\n" + std::string(kEndMarker) + "\nb\n",
      0644));
  ASSERT_EQ(::mount(source.c_str(), hosts.c_str(), nullptr, MS_BIND, nullptr), 0);
  EXPECT_FALSE(clearHostsAt(hosts));
  EXPECT_EQ(ReadFile(hosts).value_or(""), "a\nb\n");
  ::umount(hosts.c_str());
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"hosts", "source"}));
  EXPECT_EQ(ReadFile(source).value_or(""), "a\nb\n");
}

}  // namespace
}  // namespace orv::netcfg

#include <gtest/gtest.h>

#include <mutex>

#include "base/text.h"
#include "client/netcfg/netcfg_internal.h"
#include "test_support/memory_sink.h"

namespace orv::netcfg {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

Prefix prefix(const char* addr, int bits) { return Prefix{*ParseIP(addr), bits}; }

// Records every command and answers from a script (success when the script runs out).
class fakeRunner : public tuntap::Runner {
 public:
  Result<ProcessResult> Run(const Command& cmd, Clock::duration limit) override {
    std::lock_guard lock(mu);
    calls.push_back(cmd);
    limits.push_back(limit);
    if (answers.empty()) return ProcessResult{};
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  std::mutex mu;
  std::vector<Command> calls;
  std::vector<Clock::duration> limits;
  std::vector<Result<ProcessResult>> answers;
};

TEST(NetcfgArgsTest, WindowsTools) {
  const struct {
    const char* label;
    Args got;
    Args want;
  } cases[] = {
      {"rename",
       renameArgs("Ethernet 4", "ORV-Meshway 2"),
       {"interface", "set", "interface", "name=Ethernet 4", "newname=ORV-Meshway 2"}},
      {"address /24",
       addressArgs("ORV-Meshway", prefix("10.1.0.5", 24)),
       {"interface", "ip", "set", "address", "name=ORV-Meshway", "static", "10.1.0.5",
        "255.255.255.0"}},
      {"address /0",
       addressArgs("x", prefix("10.1.0.5", 0)),
       {"interface", "ip", "set", "address", "name=x", "static", "10.1.0.5", "0.0.0.0"}},
      {"address /31",
       addressArgs("x", prefix("192.168.7.1", 31)),
       {"interface", "ip", "set", "address", "name=x", "static", "192.168.7.1", "255.255.255.254"}},
      {"mtu",
       mtuArgs("ORV Meshway", 1380),
       {"interface", "ipv4", "set", "subinterface", "ORV Meshway", "mtu=1380", "store=persistent"}},
      {"firewall delete",
       firewallDeleteArgs(),
       {"advfirewall", "firewall", "delete", "rule", "name=ORV-Meshway"}},
      {"firewall in",
       firewallAddArgs(true, prefix("10.1.0.5", 24)),
       {"advfirewall", "firewall", "add", "rule", "name=ORV-Meshway", "dir=in", "action=allow",
        "profile=any", "remoteip=10.1.0.0/24",
        "description=Allows traffic from the ORV-Meshway segment"}},
      {"firewall out",
       firewallAddArgs(false, prefix("172.20.9.200", 20)),
       {"advfirewall", "firewall", "add", "rule", "name=ORV-Meshway", "dir=out", "action=allow",
        "profile=any", "remoteip=172.20.0.0/20",
        "description=Allows traffic to the ORV-Meshway segment"}},
      {"dhcp",
       dhcpArgs("ORV-Meshway"),
       {"interface", "ip", "set", "address", "name=ORV-Meshway", "dhcp"}},
      {"profile",
       profileArgs("Bob's \"LAN\""),
       {"-NoProfile", "-NonInteractive", "-Command",
        "Set-NetConnectionProfile -InterfaceAlias 'Bob''s \"LAN\"' -NetworkCategory Private "
        "-ErrorAction Stop"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.label;
}

TEST(NetcfgArgsTest, LinuxTools) {
  const struct {
    const char* label;
    Args got;
    Args want;
  } cases[] = {
      {"alias",
       ipAliasArgs("orvtap0", "ORV-Meshway 2"),
       {"link", "set", "dev", "orvtap0", "alias", "ORV-Meshway 2"}},
      {"flush", ipFlushArgs("orvtap0"), {"address", "flush", "dev", "orvtap0", "scope", "global"}},
      {"address",
       ipAddressArgs("orvtap0", prefix("10.1.0.5", 24)),
       {"address", "add", "10.1.0.5/24", "dev", "orvtap0"}},
      {"mtu", ipMTUArgs("orvtap1", 1380), {"link", "set", "dev", "orvtap1", "mtu", "1380"}},
      {"up", ipUpArgs("orvtap1"), {"link", "set", "dev", "orvtap1", "up"}},
      {"nft delete",
       nftDeleteArgs(),
       {"add", "table", "inet", "orvmesh", ";", "delete", "table", "inet", "orvmesh"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.label;

  auto join = [](const Args& a) {
    std::string s;
    for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
    return s;
  };
  EXPECT_EQ(join(nftAddArgs(true, prefix("10.1.0.5", 24))),
            "add table inet orvmesh ; add chain inet orvmesh input { type filter hook input "
            "priority 0 ; policy accept ; } ; add rule inet orvmesh input ip saddr 10.1.0.0/24 "
            "accept comment \"Allows traffic from the ORV-Meshway segment\"");
  EXPECT_EQ(nftAddArgs(true, prefix("10.1.0.5", 24)).back(),
            "\"Allows traffic from the ORV-Meshway segment\"");
  EXPECT_EQ(join(nftAddArgs(false, prefix("fd00::1:5", 112))),
            "add table inet orvmesh ; add chain inet orvmesh output { type filter hook output "
            "priority 0 ; policy accept ; } ; add rule inet orvmesh output ip6 daddr fd00::1:0/112 "
            "accept comment \"Allows traffic to the ORV-Meshway segment\"");
}

// Names people type reach the tool as exactly one argument, whatever they hold.
TEST(NetcfgArgsTest, HostileNamesStayOneArgument) {
  for (std::string name : {"two words", "quote\"d", "Bob's", "Сеть Ω", "a;b & c|d", "--help",
                           "name=other", "tab\there", "trailing\\"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(renameArgs(name, name)[3], "name=" + name);
    EXPECT_EQ(renameArgs(name, name).size(), 5u);
    EXPECT_EQ(mtuArgs(name, 1400)[4], name);
    EXPECT_EQ(mtuArgs(name, 1400).size(), 7u);
    EXPECT_EQ(dhcpArgs(name)[4], "name=" + name);
    EXPECT_EQ(ipAliasArgs("orvtap0", name).back(), name);
    // Inside PowerShell's single quotes only a doubled apostrophe is special, so the quoted text
    // between the outer quotes is the name with every apostrophe doubled, and nothing else.
    std::string cmd = profileArgs(name)[3];
    const std::string head = "Set-NetConnectionProfile -InterfaceAlias '";
    const std::string tail = "' -NetworkCategory Private -ErrorAction Stop";
    ASSERT_TRUE(HasPrefix(cmd, head));
    ASSERT_TRUE(cmd.ends_with(tail));
    std::string quoted = cmd.substr(head.size(), cmd.size() - head.size() - tail.size());
    std::string unescaped;
    for (size_t i = 0; i < quoted.size(); ++i) {
      unescaped += quoted[i];
      if (quoted[i] == '\'') {
        ASSERT_LT(i + 1, quoted.size());
        ASSERT_EQ(quoted[i + 1], '\'');
        ++i;
      }
    }
    EXPECT_EQ(unescaped, name);
  }
}

const Timing kFast{50ms, 10, 1ms};

TEST(NetcfgRunTest, ErrorTexts) {
  fakeRunner r;
  EXPECT_FALSE(run(r, kFast, "netsh", {"a"}));
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].program, "netsh");
  EXPECT_EQ(r.calls[0].args, Args{"a"});
  EXPECT_EQ(r.limits[0], 50ms);

  r.answers = {ProcessResult{1, "\r\n  The filename, directory name is incorrect.\r\n\r\n"}};
  Error failed = run(r, kFast, "netsh", {});
  EXPECT_EQ(failed.Message(), "netsh: exit status 1: The filename, directory name is incorrect.");
  EXPECT_EQ(failed.Cause().Message(), "exit status 1");

  r.answers = {Fail(Wrap(ErrProcessTimeout, "waiting"))};
  Error slow = run(r, kFast, "powershell", {});
  EXPECT_EQ(slow.Message(), "powershell: gave up after a minute");
  EXPECT_TRUE(Is(slow, ErrProcessTimeout));

  const Error noStart = Error::New("exec: netsh: No such file or directory");
  r.answers = {Fail(noStart)};
  Error missing = run(r, kFast, "netsh", {});
  EXPECT_EQ(missing.Message(), "netsh: exec: netsh: No such file or directory: ");
  EXPECT_TRUE(Is(missing, noStart));
}

// What the fake host operations were asked to do, one line per call.
class fakeOps : public hostOps {
 public:
  std::vector<std::string> calls;
  Error renameErr, addressErr, mtuErr, netbiosErr, firewallErr;

  Error rename(const std::string& from, const std::string& to) override {
    calls.push_back("rename " + from + " -> " + to);
    return renameErr;
  }
  Error setAddress(const std::string& name, const Prefix& p) override {
    calls.push_back("address " + name + " " + p.String());
    return addressErr;
  }
  Error setMTU(const std::string& name, int mtu) override {
    calls.push_back("mtu " + name + " " + std::to_string(mtu));
    return mtuErr;
  }
  Error enableNetBIOS(const std::string& guid) override {
    calls.push_back("netbios " + guid);
    return netbiosErr;
  }
  Error applyFirewall(const Prefix& p) override {
    calls.push_back("firewall " + p.String());
    return firewallErr;
  }
  void enableDiscovery(const Logger&) override { calls.push_back("discovery"); }
  void startPrivateProfile(const std::string& name, const Logger&) override {
    calls.push_back("profile " + name);
  }
};

struct applied {
  std::string name;
  std::vector<std::string> calls;
  std::string log;
};

applied apply(fakeOps& ops, const ApplyOptions& o) {
  auto sink = std::make_shared<MemorySink>();
  std::string name = applyWith(ops, Logger(Level::Debug, sink), o);
  return {name, ops.calls, sink->Text()};
}

TEST(NetcfgApplyTest, StepsInOrder) {
  fakeOps ops;
  auto a = apply(
      ops, ApplyOptions{"Ethernet 4", "ORV-Meshway", "{G}", prefix("10.1.0.5", 24), 1380, true});
  EXPECT_EQ(a.name, "ORV-Meshway");
  EXPECT_EQ(a.calls, (std::vector<std::string>{
                         "rename Ethernet 4 -> ORV-Meshway", "address ORV-Meshway 10.1.0.5/24",
                         "mtu ORV-Meshway 1380", "netbios {G}", "firewall 10.1.0.5/24", "discovery",
                         "profile ORV-Meshway"}));
  EXPECT_NE(a.log.find("level=INFO msg=\"adapter renamed\" name=ORV-Meshway"), std::string::npos);
  EXPECT_NE(a.log.find("msg=\"adapter address set\" adapter=ORV-Meshway address=10.1.0.5 "
                       "mask=255.255.255.0"),
            std::string::npos);
  EXPECT_NE(a.log.find("msg=\"firewall opened for the segment\" subnet=10.1.0.0/24"),
            std::string::npos);
}

TEST(NetcfgApplyTest, SkippedSteps) {
  const struct {
    const char* label;
    ApplyOptions o;
    std::string name;
    std::vector<std::string> calls;
  } cases[] = {
      {"same name, no prefix, no MTU, no GUID, no discovery",
       {"ORV-Meshway", "ORV-Meshway", "", Prefix{}, 0, false},
       "ORV-Meshway",
       {"profile ORV-Meshway"}},
      {"empty new name keeps the name",
       {"Ethernet 4", "", "", Prefix{}, -5, false},
       "Ethernet 4",
       {"profile Ethernet 4"}},
      {"a name differing only in case is renamed",
       {"orv-meshway", "ORV-Meshway", "", Prefix{}, 0, false},
       "ORV-Meshway",
       {"rename orv-meshway -> ORV-Meshway", "profile ORV-Meshway"}},
      {"a prefix length beyond the address is no prefix",
       {"a", "a", "", prefix("10.1.0.5", 33), 1500, false},
       "a",
       {"mtu a 1500", "profile a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fakeOps ops;
    auto a = apply(ops, c.o);
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.calls, c.calls);
  }
}

TEST(NetcfgApplyTest, FailuresAreLoggedAndWorkGoesOn) {
  fakeOps ops;
  ops.renameErr = Error::New("netsh: exit status 1: no");
  ops.addressErr = Error::New("netsh: exit status 1: bad address");
  ops.mtuErr = Error::New("netsh: exit status 1: bad mtu");
  ops.netbiosErr = Error::New("opening SYSTEM\\x: denied");
  ops.firewallErr = Error::New("netsh: gave up after a minute");
  auto a = apply(
      ops, ApplyOptions{"Ethernet 4", "ORV-Meshway", "{G}", prefix("10.1.0.5", 24), 1380, false});
  EXPECT_EQ(a.name, "Ethernet 4");
  EXPECT_EQ(a.calls, (std::vector<std::string>{"rename Ethernet 4 -> ORV-Meshway",
                                               "address Ethernet 4 10.1.0.5/24",
                                               "mtu Ethernet 4 1380", "netbios {G}",
                                               "firewall 10.1.0.5/24", "profile Ethernet 4"}));
  for (const char* want :
       {"level=WARN msg=\"could not rename the adapter\" from=\"Ethernet 4\" to=ORV-Meshway "
        "err=\"netsh: exit status 1: no\"",
        "level=ERROR msg=\"could not set the adapter address\" adapter=\"Ethernet 4\" "
        "err=\"netsh: exit status 1: bad address\"",
        "level=WARN msg=\"could not set the MTU\" adapter=\"Ethernet 4\"",
        "level=WARN msg=\"could not enable NetBIOS over TCP/IP\" err=",
        "level=WARN msg=\"could not add the firewall rule\" err=\"netsh: gave up after a "
        "minute\""}) {
    EXPECT_NE(a.log.find(want), std::string::npos) << want << "\n" << a.log;
  }
  EXPECT_EQ(a.log.find("level=INFO"), std::string::npos) << a.log;

  // Steps that do not exist on a system are noted at debug only.
  fakeOps absent;
  absent.netbiosErr = errNotApplicable;
  absent.firewallErr = Wrap(errNotApplicable, "nft is not installed");
  auto b = apply(absent, ApplyOptions{"a", "", "{G}", prefix("10.1.0.5", 24), 0, false});
  EXPECT_EQ(b.log.find("WARN"), std::string::npos) << b.log;
  EXPECT_EQ(b.log.find("firewall opened"), std::string::npos) << b.log;
  EXPECT_NE(b.log.find("level=DEBUG msg=\"no firewall rule added\""), std::string::npos) << b.log;
}

TEST(NetcfgProfileTest, RetriesThenGivesUp) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(Level::Debug, sink);
  fakeRunner r;
  for (int i = 0; i < 2; ++i) r.answers.push_back(ProcessResult{1, "not yet"});
  setPrivateProfile(r, kFast, "Bob's LAN", log);
  ASSERT_EQ(r.calls.size(), 3u);
  EXPECT_EQ(r.calls[2].program, "powershell");
  EXPECT_EQ(r.calls[2].args, profileArgs("Bob's LAN"));
  EXPECT_NE(sink->Text().find("level=INFO msg=\"adapter network set to private\" "
                              "adapter=\"Bob's LAN\""),
            std::string::npos);

  fakeRunner never;
  for (int i = 0; i < 20; ++i) never.answers.push_back(ProcessResult{1, "no"});
  auto sink2 = std::make_shared<MemorySink>();
  setPrivateProfile(never, kFast, "x", Logger(Level::Debug, sink2));
  EXPECT_EQ(never.calls.size(), 10u);
  EXPECT_NE(sink2->Text().find("level=WARN msg=\"could not set the adapter's network to private; "
                               "discovery still works through the firewall rule\" adapter=x"),
            std::string::npos);
}

TEST(NetcfgResetTest, UnknownAdapterRunsNothing) {
  fakeRunner r;
  EXPECT_FALSE(resetAdapterWith(r, kFast, ""));
  EXPECT_FALSE(resetAdapterWith(r, kFast, "ORV-Meshway no such adapter 0"));
  EXPECT_TRUE(r.calls.empty());
  EXPECT_FALSE(adapterExists("ORV-Meshway no such adapter 0"));
}

}  // namespace
}  // namespace orv::netcfg

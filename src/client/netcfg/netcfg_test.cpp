#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "client/netcfg/netcfg_internal.h"
#include "test_support/memory_sink.h"

namespace orv::netcfg {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

Prefix prefix(const char* addr, int bits) { return Prefix{*ParseIP(addr), bits}; }

// Records every command and answers from a script (success when the script runs out).
class fakeRunner : public Runner {
 public:
  Error Start(const Command&) override { return Error::New("no program is started here"); }
  Result<ProcessResult> Run(const Context&, const Command& cmd, Clock::duration limit) override {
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
       firewallDeleteArgs(ruleName("ORV-Meshway 2")),
       {"advfirewall", "firewall", "delete", "rule", "name=ORV-Meshway (ORV-Meshway 2)"}},
      {"firewall show",
       firewallShowArgs(ruleName("ORV-Meshway")),
       {"advfirewall", "firewall", "show", "rule", "name=ORV-Meshway (ORV-Meshway)"}},
      {"firewall in: on the adapter, from the subnet, to it, its broadcast or multicast",
       firewallRuleArgs(ruleName("ORV-Meshway"), true, prefix("10.1.0.5", 24), "ORV-Meshway"),
       {"-NoProfile", "-NonInteractive", "-Command",
        "New-NetFirewallRule -DisplayName 'ORV-Meshway (ORV-Meshway)' -Direction Inbound -Action "
        "Allow -Profile Any -InterfaceAlias 'ORV-Meshway' -LocalAddress "
        "'10.1.0.0/24','255.255.255.255','224.0.0.0/4' -RemoteAddress '10.1.0.0/24' -Description "
        "'Allows traffic from the ORV-Meshway segment' -ErrorAction Stop"}},
      {"firewall out: on the adapter, from the subnet, to it, its broadcast or multicast",
       firewallRuleArgs(ruleName("x"), false, prefix("172.20.9.200", 20), "Ethernet 3"),
       {"-NoProfile", "-NonInteractive", "-Command",
        "New-NetFirewallRule -DisplayName 'ORV-Meshway (x)' -Direction Outbound -Action Allow "
        "-Profile Any -InterfaceAlias 'Ethernet 3' -LocalAddress '172.20.0.0/20' -RemoteAddress "
        "'172.20.0.0/20','255.255.255.255','224.0.0.0/4' -Description 'Allows traffic to the "
        "ORV-Meshway segment' -ErrorAction Stop"}},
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
  EXPECT_EQ(join(nftAddArgs("orvtap0", true, prefix("10.1.0.5", 24))),
            "add table inet orvmesh ; add chain inet orvmesh in_orvtap0 { type filter hook input "
            "priority 0 ; policy accept ; } ; add rule inet orvmesh in_orvtap0 iifname "
            "\"orvtap0\" ip saddr 10.1.0.0/24 ip daddr { 10.1.0.0/24, 255.255.255.255, "
            "224.0.0.0/4 } accept comment \"Allows traffic from the ORV-Meshway segment\"");
  EXPECT_EQ(nftAddArgs("orvtap0", true, prefix("10.1.0.5", 24)).back(),
            "\"Allows traffic from the ORV-Meshway segment\"");
  EXPECT_EQ(join(nftAddArgs("orvtap1", false, prefix("fd00::1:5", 112))),
            "add table inet orvmesh ; add chain inet orvmesh out_orvtap1 { type filter hook "
            "output priority 0 ; policy accept ; } ; add rule inet orvmesh out_orvtap1 oifname "
            "\"orvtap1\" ip6 saddr fd00::1:0/112 ip6 daddr { fd00::1:0/112, ff00::/8 } accept "
            "comment \"Allows traffic to the ORV-Meshway segment\"");
  // Only this interface's chains go; the table and the other memberships' chains stay.
  EXPECT_EQ(join(nftDeleteChainsArgs("orv-tap.1")),
            "add table inet orvmesh ; add chain inet orvmesh in_orv_tap_1 { type filter hook "
            "input priority 0 ; policy accept ; } ; flush chain inet orvmesh in_orv_tap_1 ; "
            "delete chain inet orvmesh in_orv_tap_1 ; add chain inet orvmesh out_orv_tap_1 { "
            "type filter hook output priority 0 ; policy accept ; } ; flush chain inet orvmesh "
            "out_orv_tap_1 ; delete chain inet orvmesh out_orv_tap_1");
}

// The text between PowerShell's single quotes as PowerShell reads it, failing on a quote that
// would end the string early: the apostrophe and the four typographic single quotes (U+2018 to
// U+201B) stand for themselves only when doubled.
std::string psUnquote(const std::string& quoted) {
  std::string out;
  for (size_t i = 0; i < quoted.size();) {
    size_t len = 1;
    for (std::string q : {"\u2018", "\u2019", "\u201a", "\u201b"}) {
      if (quoted.compare(i, q.size(), q) == 0) len = q.size();
    }
    std::string ch = quoted.substr(i, len);
    out += ch;
    if (ch == "'" || len == 3) {
      EXPECT_EQ(quoted.substr(i + len, len), ch) << "a quote left single at " << i;
      i += len;
    }
    i += len;
  }
  return out;
}

// What lies between head and tail in text; empty (and a failure) when text is not shaped so.
std::string between(const std::string& text, const std::string& head, const std::string& tail) {
  size_t a = text.find(head);
  size_t b = text.find(tail, a == std::string::npos ? 0 : a + head.size());
  if (a == std::string::npos || b == std::string::npos) {
    ADD_FAILURE() << text;
    return "";
  }
  return text.substr(a + head.size(), b - a - head.size());
}

// Names people type reach the tool as exactly one argument, whatever they hold.
TEST(NetcfgArgsTest, HostileNamesStayOneArgument) {
  for (std::string name : {"two words", "quote\"d", "Bob's", "Сеть Ω", "a;b & c|d", "--help",
                           "name=other", "tab\there", "trailing\\", "Bob\u2019s", "\u2018x\u2019",
                           "\u201a\u201b'", "Bob\u2019'; Remove-Item C:\\ #", "LAN*", "x?[1]`"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(renameArgs(name, name)[3], "name=" + name);
    EXPECT_EQ(renameArgs(name, name).size(), 5u);
    EXPECT_EQ(mtuArgs(name, 1400)[4], name);
    EXPECT_EQ(mtuArgs(name, 1400).size(), 7u);
    EXPECT_EQ(dhcpArgs(name)[4], "name=" + name);
    EXPECT_EQ(ipAliasArgs("orvtap0", name).back(), name);
    // Inside PowerShell's single quotes, the quoted text is the name with each quote doubled.
    Args profile = profileArgs(name);
    ASSERT_EQ(profile.size(), 4u);
    EXPECT_EQ(psUnquote(between(profile[3], "Set-NetConnectionProfile -InterfaceAlias '",
                                "' -NetworkCategory Private -ErrorAction Stop")),
              name);
    // The firewall rule's name is the rule name exactly; the interface alias is a wildcard
    // pattern, in which the pattern characters are escaped with a backtick to stand for
    // themselves.
    Args rule = firewallRuleArgs(ruleName(name), true, prefix("10.1.0.5", 24), name);
    ASSERT_EQ(rule.size(), 4u);
    EXPECT_EQ(psUnquote(between(rule[3], "-DisplayName '", "' -Direction Inbound")),
              ruleName(name));
    std::string pattern =
        psUnquote(between(rule[3], "-InterfaceAlias '", "' -LocalAddress '10.1.0.0/24'"));
    std::string literal;
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (std::string_view("*?[]`").find(pattern[i]) != std::string_view::npos) {
        ASSERT_EQ(pattern[i], '`') << "an unescaped pattern character at " << i;
        ++i;
        ASSERT_LT(i, pattern.size());
      }
      literal += pattern[i];
    }
    EXPECT_EQ(literal, name);
  }
}

const Timing kFast{50ms, 10, 1ms};

const Context kBg = Context::Background();

TEST(NetcfgRunTest, ErrorTexts) {
  fakeRunner r;
  EXPECT_FALSE(run(kBg, r, kFast, "netsh", {"a"}));
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].program, toolPath("netsh"));
  EXPECT_EQ(r.calls[0].args, Args{"a"});
  EXPECT_EQ(r.limits[0], 50ms);

  r.answers = {ProcessResult{1, "\r\n  The filename, directory name is incorrect.\r\n\r\n"}};
  Error failed = run(kBg, r, kFast, "netsh", {});
  EXPECT_EQ(failed.Message(), "netsh: exit status 1: The filename, directory name is incorrect.");
  EXPECT_EQ(failed.Cause().Message(), "exit status 1");

  r.answers = {Fail(Wrap(ErrProcessTimeout, "waiting"))};
  Error slow = run(kBg, r, kFast, "powershell", {});
  EXPECT_EQ(slow.Message(), "powershell: gave up after a minute");
  EXPECT_TRUE(Is(slow, ErrProcessTimeout));

  const Error noStart = Error::New("exec: netsh: No such file or directory");
  r.answers = {Fail(noStart)};
  Error missing = run(kBg, r, kFast, "netsh", {});
  EXPECT_EQ(missing.Message(), "netsh: exec: netsh: No such file or directory: ");
  EXPECT_TRUE(Is(missing, noStart));
}

// What the fake host operations were asked to do, one line per call.
class fakeOps : public hostOps {
 public:
  std::vector<std::string> calls;
  Error renameErr, addressErr, mtuErr, netbiosErr, firewallErr, routesErr;
  std::vector<netRoute> machineRoutes;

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
  Result<std::vector<netRoute>> routes(bool v4) override {
    calls.push_back(v4 ? "routes v4" : "routes v6");
    if (routesErr) return Fail(routesErr);
    return machineRoutes;
  }
  Error applyFirewall(const std::string& membership, const std::string& name,
                      const Prefix& p) override {
    calls.push_back("firewall " + membership + (membership == name ? "" : " on " + name) + " " +
                    p.String());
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
                         "rename Ethernet 4 -> ORV-Meshway", "routes v4",
                         "address ORV-Meshway 10.1.0.5/24", "mtu ORV-Meshway 1380", "netbios {G}",
                         "firewall ORV-Meshway 10.1.0.5/24", "discovery", "profile ORV-Meshway"}));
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
      {"a prefix wider than /8 gets neither an address nor a firewall rule",
       {"a", "a", "", prefix("10.1.0.5", 1), 1500, false},
       "a",
       {"mtu a 1500", "profile a"}},
      {"/8 is configured",
       {"a", "", "", prefix("10.1.0.5", 8), 0, false},
       "a",
       {"routes v4", "address a 10.1.0.5/8", "firewall a 10.1.0.5/8", "profile a"}},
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
  EXPECT_EQ(a.calls, (std::vector<std::string>{
                         "rename Ethernet 4 -> ORV-Meshway", "routes v4",
                         "address Ethernet 4 10.1.0.5/24", "mtu Ethernet 4 1380", "netbios {G}",
                         "firewall ORV-Meshway on Ethernet 4 10.1.0.5/24", "profile Ethernet 4"}));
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

TEST(NetcfgApplyTest, WidePrefixIsRefusedWithAReason) {
  EXPECT_FALSE(CheckSegmentPrefix(prefix("10.0.0.1", 8)));
  EXPECT_FALSE(CheckSegmentPrefix(Prefix{}));
  EXPECT_EQ(CheckSegmentPrefix(prefix("10.0.0.1", 7)).Message(),
            "the segment's prefix /7 is wider than /8 and would open too much of the network to "
            "it");
  fakeOps ops;
  auto a = apply(ops, ApplyOptions{"a", "", "", prefix("10.1.0.5", 0), 0, false});
  EXPECT_NE(a.log.find("level=ERROR msg=\"refusing the segment's address\" adapter=a "
                       "err=\"the segment's prefix /0 is wider than /8"),
            std::string::npos)
      << a.log;
}

// A segment range that overlaps a network the machine reaches through another adapter is refused
// with a sentence naming both; the adapter's own routes (an address left from an earlier run),
// default routes, broadcast and multicast do not count.
TEST(NetcfgRoutesTest, OverlapWithAnotherAdaptersNetwork) {
  const std::vector<netRoute> machine = {
      {prefix("0.0.0.0", 0), "Ethernet", "{E}"},
      {prefix("192.168.1.0", 24), "Ethernet", "{E}"},
      {prefix("192.168.1.7", 32), "Ethernet", "{E}"},
      {prefix("224.0.0.0", 4), "Ethernet", "{E}"},
      {prefix("255.255.255.255", 32), "Ethernet", "{E}"},
      {prefix("10.0.0.0", 8), "Wi-Fi", "{W}"},
      {prefix("100.64.0.7", 32), "VPN", "{V}"},
      {prefix("172.16.5.0", 24), "ORV-Meshway", "{SELF}"},
      {prefix("172.16.6.0", 24), "Ethernet 4", "{OLD-NAME}"},
      {prefix("fd00::", 64), "Ethernet", "{E}"},
  };
  const struct {
    const char* label;
    Prefix segment;
    std::string want;  // empty: allowed
  } cases[] = {
      {"a range of its own", prefix("172.20.0.5", 24), ""},
      {"the LAN itself", prefix("192.168.1.200", 24),
       "the segment's range 192.168.1.0/24 overlaps 192.168.1.0/24, which this machine already "
       "reaches through \"Ethernet\"; the segment needs a range that no other network of this "
       "machine uses"},
      {"covering the LAN", prefix("192.168.0.1", 16), "overlaps 192.168.1.0/24"},
      {"inside a wider network", prefix("10.1.0.5", 24),
       "overlaps 10.0.0.0/8, which this machine "
       "already reaches through \"Wi-Fi\""},
      {"covering one routed host", prefix("100.64.0.1", 24), "overlaps 100.64.0.7/32"},
      {"beside a routed host", prefix("100.64.1.1", 24), ""},
      {"the adapter's own routes, by identifier", prefix("172.16.5.9", 24), ""},
      {"the adapter's own routes, by its name before the rename", prefix("172.16.6.9", 24), ""},
      {"multicast and broadcast are every adapter's", prefix("239.1.0.1", 16), ""},
      {"another family", prefix("fd00::5", 64), "overlaps fd00::/64"},
      {"another family", prefix("fd01::5", 64), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.segment.String());
    Error e = checkSegmentRoutes(c.segment, machine, {"ethernet 4", "ORV-Meshway"}, "{self}");
    if (c.want.empty()) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      EXPECT_NE(e.Message().find(c.want), std::string::npos) << e.Message();
    }
  }
}

TEST(NetcfgRoutesTest, ApplyRefusesAnOverlappingRange) {
  fakeOps ops;
  ops.machineRoutes = {{prefix("192.168.1.0", 24), "eth0", "eth0"}};
  auto a = apply(ops, ApplyOptions{"orvtap0", "ORV-Meshway", "orvtap0", prefix("192.168.1.9", 24),
                                   1400, false});
  // Neither an address nor a firewall opening; the rest goes on.
  EXPECT_EQ(a.calls, (std::vector<std::string>{"rename orvtap0 -> ORV-Meshway", "routes v4",
                                               "mtu ORV-Meshway 1400", "netbios orvtap0",
                                               "profile ORV-Meshway"}));
  EXPECT_NE(a.log.find("level=ERROR msg=\"refusing the segment's address\" adapter=ORV-Meshway "
                       "err=\"the segment's range 192.168.1.0/24 overlaps 192.168.1.0/24, which "
                       "this machine already reaches through \\\"eth0\\\";"),
            std::string::npos)
      << a.log;

  // Routes that cannot be listed are no reason to refuse.
  fakeOps blind;
  blind.routesErr = Error::New("ip: exit status 1: no");
  auto b = apply(blind, ApplyOptions{"a", "", "", prefix("192.168.1.9", 24), 0, false});
  EXPECT_EQ(b.calls, (std::vector<std::string>{"routes v4", "address a 192.168.1.9/24",
                                               "firewall a 192.168.1.9/24", "profile a"}));
  EXPECT_NE(b.log.find("level=WARN msg=\"could not list the machine's routes to check the "
                       "segment's range\" adapter=a err=\"ip: exit status 1: no\""),
            std::string::npos)
      << b.log;
}

TEST(NetcfgRoutesTest, ReadsIpsRoutes) {
  auto routes = parseIpRoutes(
      R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]},)"
      R"({"dst":"192.0.2.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.0.2.2"},)"
      R"({"dst":"10.9.8.7","gateway":"192.0.2.1","dev":"eth0","flags":[]},)"
      R"({"type":"unreachable","dst":"10.66.0.0/16","flags":[]},)"
      R"({"dst":"172.16.0.5/12","dev":"wg0","scope":"link","flags":[]}])");
  ASSERT_TRUE(routes) << routes.error().Message();
  EXPECT_EQ(*routes, (std::vector<netRoute>{{prefix("192.0.2.0", 24), "eth0", "eth0"},
                                            {prefix("10.9.8.7", 32), "eth0", "eth0"},
                                            {prefix("172.16.0.0", 12), "wg0", "wg0"}}));
  EXPECT_EQ(ipRouteArgs(true), (Args{"-j", "-4", "route", "show"}));
  EXPECT_EQ(ipRouteArgs(false), (Args{"-j", "-6", "route", "show"}));
  EXPECT_FALSE(parseIpRoutes("Error: something"));
  EXPECT_FALSE(parseIpRoutes(R"({"dst":"default"})"));
}

// netsh's answers that are failures only in appearance: "No rules match" on a delete, "DHCP is
// already enabled" on a reset. Both exit with 1, like real failures, in the system's language.
TEST(NetcfgHarmlessAnswersTest, TellsThemApartByTheStateAfterwards) {
  const ProcessResult none{1, "\r\nNo rules match the specified criteria.\r\n"};
  const ProcessResult denied{1,
                             "The requested operation requires elevation (Run as administrator)."};
  const ProcessResult found{0, "Rule Name: ORV-Meshway (x)"};
  const struct {
    const char* label;
    std::vector<Result<ProcessResult>> answers;
    std::string err;
    size_t calls;
  } deletes[] = {
      {"deleted", {ProcessResult{0, "Deleted 2 rule(s)."}}, "", 1},
      {"no rule, and none shown afterwards", {none, none}, "", 2},
      {"refused while the rule is still there",
       {denied, found},
       "netsh: exit status 1: The requested operation requires elevation (Run as administrator).",
       2},
      {"refused, and the check cannot run",
       {denied, Fail(Error::New("exec: netsh: not found"))},
       "netsh: exit status 1: The requested operation requires elevation (Run as administrator).",
       2},
      {"netsh cannot start",
       {Fail(Error::New("exec: netsh: not found"))},
       "netsh: exec: netsh: not found: ",
       1},
  };
  for (const auto& c : deletes) {
    SCOPED_TRACE(c.label);
    fakeRunner r;
    r.answers = c.answers;
    EXPECT_EQ(deleteRule(kBg, r, kFast, ruleName("x")).Message(), c.err);
    ASSERT_EQ(r.calls.size(), c.calls);
    EXPECT_EQ(r.calls[0].args, firewallDeleteArgs(ruleName("x")));
    if (c.calls > 1) {
      EXPECT_EQ(r.calls[1].args, firewallShowArgs(ruleName("x")));
    }
  }

  const struct {
    const char* label;
    ProcessResult answer;
    bool dhcpOn;
    std::string err;
  } resets[] = {
      {"switched to DHCP", {0, ""}, false, ""},
      {"on DHCP already", {1, "DHCP is already enabled on this interface."}, true, ""},
      {"refused", {1, "Access is denied."}, false, "netsh: exit status 1: Access is denied."},
  };
  for (const auto& c : resets) {
    SCOPED_TRACE(c.label);
    fakeRunner r;
    r.answers = {c.answer};
    std::vector<std::string> asked;
    Error e = setDhcp(kBg, r, kFast, "ORV-Meshway 2", [&](const std::string& name) {
      asked.push_back(name);
      return c.dhcpOn;
    });
    EXPECT_EQ(e.Message(), c.err);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].args, dhcpArgs("ORV-Meshway 2"));
    // The state is asked only when netsh did not succeed.
    EXPECT_EQ(asked.size(), c.answer.exitCode == 0 ? 0u : 1u);
  }
}

TEST(NetcfgProfileTest, RetriesThenGivesUp) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(Level::Debug, sink);
  fakeRunner r;
  for (int i = 0; i < 2; ++i) r.answers.push_back(ProcessResult{1, "not yet"});
  setPrivateProfile(kBg, r, kFast, "Bob's LAN", log);
  ASSERT_EQ(r.calls.size(), 3u);
  EXPECT_EQ(r.calls[2].program, toolPath("powershell"));
  EXPECT_EQ(r.calls[2].args, profileArgs("Bob's LAN"));
  EXPECT_NE(sink->Text().find("level=INFO msg=\"adapter network set to private\" "
                              "adapter=\"Bob's LAN\""),
            std::string::npos);

  fakeRunner never;
  for (int i = 0; i < 20; ++i) never.answers.push_back(ProcessResult{1, "no"});
  auto sink2 = std::make_shared<MemorySink>();
  setPrivateProfile(kBg, never, kFast, "x", Logger(Level::Debug, sink2));
  EXPECT_EQ(never.calls.size(), 10u);
  EXPECT_NE(sink2->Text().find("level=WARN msg=\"could not set the adapter's network to private; "
                               "discovery still works through the firewall rule\" adapter=x"),
            std::string::npos);
}

// A runner whose every program runs until its context ends, then reports the context's error.
class hangingRunner : public Runner {
 public:
  Error Start(const Command&) override { return Error::New("no program is started here"); }
  Result<ProcessResult> Run(const Context& ctx, const Command&, Clock::duration) override {
    ++runs;
    ctx.Wait();
    return Fail(ctx.Err());
  }
  std::atomic<int> runs{0};
};

// A stop ends the profile step at once: the running tool, and the waits between attempts.
TEST(NetcfgProfileTest, AStopEndsIt) {
  hangingRunner hang;
  auto [ctx, cancel] = Context::WithCancel(kBg);
  std::jthread stopper([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  setPrivateProfile(ctx, hang, Timing{1h, 10, 1h}, "x", Logger());
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(hang.runs, 1);

  fakeRunner failing;
  for (int i = 0; i < 20; ++i) failing.answers.push_back(ProcessResult{1, "no"});
  auto [ctx2, cancel2] = Context::WithCancel(kBg);
  std::jthread stopper2([c = cancel2] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  start = Clock::now();
  setPrivateProfile(ctx2, failing, Timing{1h, 10, 1h}, "x", Logger());
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(failing.calls.size(), 1u);
}

// One task per adapter: a newer one replaces the one before it, a stop ends them all.
TEST(NetcfgProfileTest, OneTaskPerAdapter) {
  taskSet tasks;
  std::atomic<int> running{0}, ended{0};
  auto body = [&](const Context& ctx) {
    ++running;
    ctx.Wait();
    --running;
    ++ended;
  };
  auto waitFor = [&](int n) {
    for (int i = 0; i < 2000 && running != n; ++i) std::this_thread::sleep_for(1ms);
    return running.load();
  };
  tasks.start(kBg, "ORV-Meshway", body);
  tasks.start(kBg, "ORV-Meshway 2", body);
  EXPECT_EQ(waitFor(2), 2);
  tasks.start(kBg, "ORV-Meshway", body);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(waitFor(2), 2);
  EXPECT_EQ(tasks.size(), 2u);

  // The caller's context ends its tasks too.
  auto [ctx, cancel] = Context::WithCancel(kBg);
  tasks.start(ctx, "ORV-Meshway 3", body);
  EXPECT_EQ(waitFor(3), 3);
  cancel();
  EXPECT_EQ(waitFor(2), 2);

  tasks.stopAll();
  EXPECT_EQ(running, 0);
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(NetcfgResetTest, UnknownAdapterRunsNothing) {
  fakeRunner r;
  EXPECT_FALSE(resetAdapterWith(kBg, r, kFast, ""));
  EXPECT_FALSE(resetAdapterWith(kBg, r, kFast, "ORV-Meshway no such adapter 0"));
  EXPECT_TRUE(r.calls.empty());
  EXPECT_FALSE(adapterExists("ORV-Meshway no such adapter 0"));
}

}  // namespace
}  // namespace orv::netcfg

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/fileio.h"
#include "base/text.h"
#include "base/win32.h"
#include "client/netcfg/netcfg_internal.h"

// After windows.h (from win32.h).
#include <shellapi.h>

namespace orv::netcfg {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Records each run as "<program file name> <arguments joined by |>" and answers success.
class recordingRunner : public Runner {
 public:
  Error Start(const Command&) override { return Error::New("no program is started here"); }
  Result<ProcessResult> Run(const Context&, const Command& cmd, Clock::duration) override {
    std::lock_guard lock(mu_);
    programs_.push_back(cmd.program);
    std::string file = cmd.program.substr(cmd.program.find_last_of('\\') + 1);
    calls_.push_back(file + " " + join(cmd.args));
    return ProcessResult{};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> programs() {
    std::lock_guard lock(mu_);
    return programs_;
  }
  static std::string join(const Args& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : "|") + a;
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_, programs_;
};

std::string systemDir() {
  wchar_t buf[MAX_PATH + 1] = {};
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  return Narrow(std::wstring_view(buf, n));
}

TEST(NetcfgWindowsTest, ApplyRunsNetshAndPowerShell) {
  auto runner = std::make_shared<recordingRunner>();
  auto ops = platformOps(Context::Background(), runner, Timing{1s, 10, 1ms}, "");
  ApplyOptions o{"Ethernet 4", "Bob's LAN", "", Prefix{*ParseIP("10.1.0.5"), 24}, 1380, false};
  EXPECT_EQ(applyWith(*ops, Logger(), o), "Bob's LAN");
  // The profile step runs on its own task; wait for it.
  for (int i = 0; i < 500 && runner->calls().size() < 8; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(runner->calls(),
            (std::vector<std::string>{
                "netsh.exe interface|set|interface|name=Ethernet 4|newname=Bob's LAN",
                "netsh.exe interface|ip|set|address|name=Bob's LAN|static|10.1.0.5|255.255.255.0",
                "netsh.exe interface|ipv4|set|subinterface|Bob's LAN|mtu=1380|store=persistent",
                "netsh.exe advfirewall|firewall|delete|rule|name=ORV-Meshway",
                "netsh.exe advfirewall|firewall|delete|rule|name=ORV-Meshway (Bob's LAN)",
                "powershell.exe -NoProfile|-NonInteractive|-Command|New-NetFirewallRule "
                "-DisplayName 'ORV-Meshway (Bob''s LAN)' -Direction Inbound -Action Allow -Profile "
                "Any -InterfaceAlias 'Bob''s LAN' -LocalAddress "
                "'10.1.0.0/24','255.255.255.255','224.0.0.0/4' -RemoteAddress '10.1.0.0/24' "
                "-Description 'Allows traffic from the ORV-Meshway segment' -ErrorAction Stop",
                "powershell.exe -NoProfile|-NonInteractive|-Command|New-NetFirewallRule "
                "-DisplayName 'ORV-Meshway (Bob''s LAN)' -Direction Outbound -Action Allow "
                "-Profile Any -InterfaceAlias 'Bob''s LAN' -LocalAddress '10.1.0.0/24' "
                "-RemoteAddress '10.1.0.0/24','255.255.255.255','224.0.0.0/4' -Description "
                "'Allows traffic to the ORV-Meshway segment' -ErrorAction Stop",
                "powershell.exe -NoProfile|-NonInteractive|-Command|Set-NetConnectionProfile "
                "-InterfaceAlias 'Bob''s LAN' -NetworkCategory Private -ErrorAction Stop"}));
  // The tools are started from the system folder, never found through the search path.
  const std::string sys = systemDir();
  ASSERT_FALSE(sys.empty());
  for (const auto& p : runner->programs()) {
    EXPECT_TRUE(p == JoinPath(sys, "netsh.exe") ||
                p == JoinPath(sys, "WindowsPowerShell\\v1.0\\powershell.exe"))
        << p;
  }
  StopProfileTasks();

  recordingRunner r;
  EXPECT_FALSE(removeFirewallWith(Context::Background(), r, Timing{}, {"ORV-Meshway", "B"}));
  EXPECT_FALSE(
      resetAdapterWith(Context::Background(), r, Timing{}, "ORV-Meshway no such adapter 0"));
  EXPECT_EQ(r.calls(),
            (std::vector<std::string>{
                "netsh.exe advfirewall|firewall|delete|rule|name=ORV-Meshway",
                "netsh.exe advfirewall|firewall|delete|rule|name=ORV-Meshway (ORV-Meshway)",
                "netsh.exe advfirewall|firewall|delete|rule|name=ORV-Meshway (B)"}));
}

// A second membership's connect leaves the first one's rules alone.
TEST(NetcfgWindowsTest, MembershipsKeepTheirOwnRules) {
  auto runner = std::make_shared<recordingRunner>();
  auto ops = platformOps(Context::Background(), runner, Timing{1s, 10, 1ms}, "");
  EXPECT_FALSE(ops->applyFirewall("ORV-Meshway", "ORV-Meshway", Prefix{*ParseIP("10.1.0.5"), 24}));
  size_t first = runner->calls().size();
  EXPECT_FALSE(ops->applyFirewall("ORV-Meshway 2", "Ethernet 5", Prefix{*ParseIP("10.2.0.5"), 24}));
  auto calls = runner->calls();
  for (size_t i = first; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].find("(ORV-Meshway)"), std::string::npos) << calls[i];
  }
  // The rules are named after the membership and hold on its adapter as it is named now.
  EXPECT_NE(calls.back().find("-DisplayName 'ORV-Meshway (ORV-Meshway 2)' -Direction Outbound"),
            std::string::npos)
      << calls.back();
  EXPECT_NE(calls.back().find("-InterfaceAlias 'Ethernet 5' "), std::string::npos) << calls.back();
  EXPECT_EQ(calls.size() - first, 4u);
  recordingRunner r;
  EXPECT_FALSE(removeFirewallForWith(Context::Background(), r, Timing{}, "ORV-Meshway 2"));
  EXPECT_EQ(r.calls(), std::vector<std::string>{"netsh.exe advfirewall|firewall|delete|rule|"
                                                "name=ORV-Meshway (ORV-Meshway 2)"});
}

// The command line netsh receives gives back each argument whole.
TEST(NetcfgWindowsTest, CommandLineKeepsArgumentsWhole) {
  for (std::string name : {"two words", "quote\"d", "Bob's", "Сеть Ω", "a & b | c", "trail\\"}) {
    Command cmd{"netsh", renameArgs(name, name + " 2")};
    std::wstring line = Widen(WindowsCommandLine(cmd));
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 6) << name;
    EXPECT_EQ(Narrow(argv[4]), "name=" + name);
    EXPECT_EQ(Narrow(argv[5]), "newname=" + name + " 2");
    LocalFree(argv);
  }
}

TEST(NetcfgWindowsTest, NetBIOSThroughTheRegistry) {
  std::string base = "Software\\ORV-Meshway-tests\\netbt-" + std::to_string(GetCurrentProcessId());
  UniqueHKey k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Widen(base + "\\Tcpip_{G}").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, k.put(), nullptr),
            ERROR_SUCCESS);
  EXPECT_FALSE(enableNetBIOSAt(true, base, "{G}"));
  DWORD value = 0, size = sizeof value, type = 0;
  EXPECT_EQ(RegQueryValueExW(k.get(), L"NetbiosOptions", nullptr, &type,
                             reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 1u);

  Error missing = enableNetBIOSAt(true, base, "{other}");
  EXPECT_TRUE(HasPrefix(missing.Message(), "opening " + base + "\\Tcpip_{other}: "))
      << missing.Message();
  EXPECT_EQ(missing.Cause().Code(), ERROR_FILE_NOT_FOUND);
  k.reset();
  RegDeleteTreeW(HKEY_CURRENT_USER, Widen(base).c_str());
}

}  // namespace
}  // namespace orv::netcfg

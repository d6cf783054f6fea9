// The pieces behind netcfg.h: the command runner with its error texts, the pure builders of every
// tool's argument list, the platform-independent order of Apply's steps over a platform's host
// operations, and the hosts-file functions with an injectable path. Builders are pure; the rest is
// safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "client/netcfg/netcfg.h"

namespace orv::netcfg {

// Durations the configuration steps use. Tests scale them down.
struct Timing {
  Clock::duration commandLimit = std::chrono::seconds(60);
  int profileAttempts = 10;
  Clock::duration profileRetry = std::chrono::seconds(3);
};

// Where a system tool named by its short name ("netsh", "powershell", "ip") is started from: on
// Windows its full path under the system folder, so that neither the program's folder nor the
// current one is searched; elsewhere the name (found on the service's search path).
std::string toolPath(const std::string& program);

// Runs one system tool (toolPath(program)); a program that ran to its end is a result whatever its
// exit status. Errors: "<program>: gave up after a minute" after the limit; "<program>: <failure>:
// " when it cannot start or ctx ended.
[[nodiscard]] Result<ProcessResult> runTool(const Context& ctx, Runner& runner,
                                            const Timing& timing, const std::string& program,
                                            std::vector<std::string> args);
// runTool's error, or "<program>: exit status N: <output, trimmed>" for a non-zero exit status.
[[nodiscard]] Error run(const Context& ctx, Runner& runner, const Timing& timing,
                        const std::string& program, std::vector<std::string> args);

// The name of the firewall rules earlier versions shared between all memberships, and the name of
// one membership's rules.
inline constexpr std::string_view kRuleName = "ORV-Meshway";
std::string ruleName(const std::string& adapter);

// netsh and PowerShell argument lists (Windows).
std::vector<std::string> renameArgs(const std::string& from, const std::string& to);
std::vector<std::string> addressArgs(const std::string& name, const Prefix& prefix);
std::vector<std::string> mtuArgs(const std::string& name, int mtu);
std::vector<std::string> firewallDeleteArgs(const std::string& rule);
std::vector<std::string> firewallShowArgs(const std::string& rule);
// The segment's firewall rule, made with PowerShell's New-NetFirewallRule, which (unlike netsh)
// can tie it to one interface: the one whose connection name is `alias`. It lets the segment's
// traffic through and nothing else: the far end in the segment's subnet, the near end in it, its
// broadcast or multicast (discovery works; traffic for another address or arriving on another
// interface does not match). Its display name is the rule name netsh deletes by.
std::string firewallRuleCommand(const std::string& rule, bool inbound, const Prefix& prefix,
                                const std::string& alias);
std::vector<std::string> firewallRuleArgs(const std::string& rule, bool inbound,
                                          const Prefix& prefix, const std::string& alias);
std::vector<std::string> dhcpArgs(const std::string& name);
std::string profileCommand(const std::string& name);
std::vector<std::string> profileArgs(const std::string& name);

// ip and nft argument lists (Linux). dev is the kernel interface name.
std::vector<std::string> ipAliasArgs(const std::string& dev, const std::string& alias);
std::vector<std::string> ipFlushArgs(const std::string& dev);
std::vector<std::string> ipAddressArgs(const std::string& dev, const Prefix& prefix);
std::vector<std::string> ipMTUArgs(const std::string& dev, int mtu);
std::vector<std::string> ipUpArgs(const std::string& dev);
// One table of ours; each membership has an input and an output chain in it named after its
// interface, with one rule each that accepts the segment's traffic on that interface.
inline constexpr std::string_view kNftTable = "orvmesh";
std::vector<std::string> nftDeleteArgs();
std::vector<std::string> nftDeleteChainsArgs(const std::string& dev);
std::vector<std::string> nftAddArgs(const std::string& dev, bool inbound, const Prefix& prefix);

// Deletes a netsh firewall rule. netsh exits with 1 both when it fails and when no rule has the
// name; the second is success, told apart by asking for the rule afterwards.
[[nodiscard]] Error deleteRule(const Context& ctx, Runner& runner, const Timing& timing,
                               const std::string& rule);
// Puts an adapter on DHCP with netsh. netsh exits with 1 when the adapter is on DHCP already; that
// is success, told apart by asking dhcpOn afterwards.
[[nodiscard]] Error setDhcp(const Context& ctx, Runner& runner, const Timing& timing,
                            const std::string& name,
                            const std::function<bool(const std::string&)>& dhcpOn);

// Background tasks kept one per key (an adapter): starting one for a key ends and waits for the
// one before it; each ends when its context does. Safe from any thread.
class taskSet {
 public:
  taskSet() = default;
  taskSet(const taskSet&) = delete;
  taskSet& operator=(const taskSet&) = delete;
  ~taskSet() { stopAll(); }
  void start(const Context& parent, const std::string& key,
             std::function<void(const Context&)> body);
  void stopAll();
  size_t size();

 private:
  struct task {
    CancelFunc cancel;
    std::jthread thread;
  };
  std::mutex mu_;
  std::map<std::string, task> tasks_;
};
// The private-profile tasks of this process.
taskSet& profileTasks();

// A network this machine reaches through one of its adapters: a route's destination, and the
// adapter as people know it (its connection name) and as the system does (its identifier: the
// instance GUID on Windows, the kernel name on Linux).
struct netRoute {
  Prefix network;
  std::string adapter;
  std::string id;
  bool operator==(const netRoute&) const = default;
};
// Whether the segment may take its range: an error naming both when it overlaps a network that a
// route reaches through another adapter than the one being configured (known by its names and its
// identifier, any of which may be empty). Default routes, broadcast and multicast destinations do
// not count.
[[nodiscard]] Error checkSegmentRoutes(const Prefix& segment, const std::vector<netRoute>& routes,
                                       const std::vector<std::string>& selfNames,
                                       const std::string& selfID);
// The routes of `ip -j route` (Linux) in the segment's family.
std::vector<std::string> ipRouteArgs(bool v4);
[[nodiscard]] Result<std::vector<netRoute>> parseIpRoutes(std::string_view json);

// Returned by a host operation that does not exist on this system; Apply logs it at debug.
extern const Error errNotApplicable;

// One platform's way of doing each step of Apply.
class hostOps {
 public:
  virtual ~hostOps() = default;
  virtual Error rename(const std::string& from, const std::string& to) = 0;
  virtual Error setAddress(const std::string& name, const Prefix& prefix) = 0;
  virtual Error setMTU(const std::string& name, int mtu) = 0;
  virtual Error enableNetBIOS(const std::string& guid) = 0;
  // The networks the machine's routes reach, each with its adapter, in the family of `v4`.
  virtual Result<std::vector<netRoute>> routes(bool v4) = 0;
  // The rules of the membership whose adapter asked for the name `membership` and is now named
  // `name`, for the segment `prefix`: they hold on that adapter only.
  virtual Error applyFirewall(const std::string& membership, const std::string& name,
                              const Prefix& prefix) = 0;
  virtual void enableDiscovery(const Logger& log) = 0;
  // Starts the private-profile step without waiting for it.
  virtual void startPrivateProfile(const std::string& name, const Logger& log) = 0;
};

// Apply's steps in order over ops.
std::string applyWith(hostOps& ops, const Logger& log, const ApplyOptions& options);

// This platform's host operations over the given runner; ctx ends their tool runs and tasks. guid
// is ApplyOptions::GUID.
std::unique_ptr<hostOps> platformOps(const Context& ctx, std::shared_ptr<Runner> runner,
                                     const Timing& timing, const std::string& guid);
[[nodiscard]] Error resetAdapterWith(const Context& ctx, Runner& runner, const Timing& timing,
                                     const std::string& name);
[[nodiscard]] Error removeFirewallWith(const Context& ctx, Runner& runner, const Timing& timing,
                                       const std::vector<std::string>& adapters);
[[nodiscard]] Error removeFirewallForWith(const Context& ctx, Runner& runner, const Timing& timing,
                                          const std::string& adapter);
// Whether any interface has this name, ignoring case; true when the interfaces cannot be listed.
bool adapterExists(const std::string& name);

// Sets the adapter's network to private with PowerShell, retrying; blocks for the whole time or
// until ctx ends.
void setPrivateProfile(const Context& ctx, Runner& runner, const Timing& timing,
                       const std::string& name, const Logger& log);

// Windows: sets NetbiosOptions=1 under <base>\\Tcpip_<guid>, below HKEY_CURRENT_USER when
// currentUser is set (tests), else HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kNetBTInterfaces =
    "SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces";
[[nodiscard]] Error enableNetBIOSAt(bool currentUser, const std::string& base,
                                    const std::string& guid);

// Hosts file.
extern const std::string_view kBeginMarker;
extern const std::string_view kEndMarker;
std::string stripBlock(std::string_view text);
[[nodiscard]] Error clearHostsAt(const std::string& path);
[[nodiscard]] Error writeHostsFile(const std::string& path, std::string_view bytes);

}  // namespace orv::netcfg

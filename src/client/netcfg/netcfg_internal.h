// The pieces behind netcfg.h: the command runner with its error texts, the pure builders of every
// tool's argument list, the platform-independent order of Apply's steps over a platform's host
// operations, and the hosts-file functions with an injectable path. Builders are pure; the rest is
// safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "client/netcfg/netcfg.h"
#include "client/tuntap/runner.h"

namespace orv::netcfg {

// Durations the configuration steps use. Tests scale them down.
struct Timing {
  Clock::duration commandLimit = std::chrono::seconds(60);
  int profileAttempts = 10;
  Clock::duration profileRetry = std::chrono::seconds(3);
};

// Runs one system tool. Errors: "<program>: gave up after a minute" after the limit;
// "<program>: <failure>: <output, trimmed>" when it cannot start or exits non-zero.
[[nodiscard]] Error run(tuntap::Runner& runner, const Timing& timing, const std::string& program,
                        std::vector<std::string> args);

// The firewall rules' shared name and descriptions.
inline constexpr std::string_view kRuleName = "ORV-Meshway";

// netsh and PowerShell argument lists (Windows).
std::vector<std::string> renameArgs(const std::string& from, const std::string& to);
std::vector<std::string> addressArgs(const std::string& name, const Prefix& prefix);
std::vector<std::string> mtuArgs(const std::string& name, int mtu);
std::vector<std::string> firewallDeleteArgs();
std::vector<std::string> firewallAddArgs(bool inbound, const Prefix& prefix);
std::vector<std::string> dhcpArgs(const std::string& name);
std::string profileCommand(const std::string& name);
std::vector<std::string> profileArgs(const std::string& name);

// ip and nft argument lists (Linux). dev is the kernel interface name.
std::vector<std::string> ipAliasArgs(const std::string& dev, const std::string& alias);
std::vector<std::string> ipFlushArgs(const std::string& dev);
std::vector<std::string> ipAddressArgs(const std::string& dev, const Prefix& prefix);
std::vector<std::string> ipMTUArgs(const std::string& dev, int mtu);
std::vector<std::string> ipUpArgs(const std::string& dev);
inline constexpr std::string_view kNftTable = "orvmesh";
std::vector<std::string> nftDeleteArgs();
std::vector<std::string> nftAddArgs(bool inbound, const Prefix& prefix);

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
  virtual Error applyFirewall(const Prefix& prefix) = 0;
  virtual void enableDiscovery(const Logger& log) = 0;
  // Starts the private-profile step without waiting for it.
  virtual void startPrivateProfile(const std::string& name, const Logger& log) = 0;
};

// Apply's steps in order over ops.
std::string applyWith(hostOps& ops, const Logger& log, const ApplyOptions& options);

// This platform's host operations over the given runner. guid is ApplyOptions::GUID.
std::unique_ptr<hostOps> platformOps(std::shared_ptr<tuntap::Runner> runner, const Timing& timing,
                                     const std::string& guid);
[[nodiscard]] Error resetAdapterWith(tuntap::Runner& runner, const Timing& timing,
                                     const std::string& name);
[[nodiscard]] Error removeFirewallWith(tuntap::Runner& runner, const Timing& timing);
// Whether any interface has this name, ignoring case; true when the interfaces cannot be listed.
bool adapterExists(const std::string& name);

// Sets the adapter's network to private with PowerShell, retrying; blocks for the whole time.
void setPrivateProfile(tuntap::Runner& runner, const Timing& timing, const std::string& name,
                       const Logger& log);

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
[[nodiscard]] Error writeFileAtomic(const std::string& path, std::string_view bytes);

}  // namespace orv::netcfg

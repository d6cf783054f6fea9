// Windows host configuration: netsh for the name, address and MTU and for deleting firewall rules,
// PowerShell for making them (tied to the adapter) and for the network profile, the registry for
// NetBIOS, the service control manager for the discovery services, and the IP helper's tables for
// the routes through other adapters.

// iphlpapi.h needs winsock2.h first.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <cstring>

#include "base/fileio.h"
#include "base/text.h"
#include "base/win32.h"
#include "client/netcfg/netcfg_internal.h"

namespace orv::netcfg {

namespace {

constexpr const wchar_t* kDiscoveryServices[] = {L"FDResPub", L"fdPHost", L"SSDPSRV", L"upnphost"};

void enableDiscoveryServices(const Logger& log) {
  UniqueScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  if (!scm) {
    log.Warn("could not reach the service manager to enable discovery",
             {{"err", FromWin32(GetLastError())}});
    return;
  }
  for (const wchar_t* wname : kDiscoveryServices) {
    std::string name = Narrow(wname);
    UniqueScHandle svc{OpenServiceW(scm.get(), wname, SERVICE_ALL_ACCESS)};
    if (!svc) {
      log.Debug("discovery service is absent", {{"service", name}});
      continue;
    }
    DWORD need = 0;
    QueryServiceConfigW(svc.get(), nullptr, 0, &need);
    std::vector<std::uint8_t> buf(need ? need : 1);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (need && QueryServiceConfigW(svc.get(), cfg, need, &need) &&
        cfg->dwStartType == SERVICE_DEMAND_START) {
      // Only the start type changes; everything else stays as configured.
      if (!ChangeServiceConfigW(svc.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        log.Debug("could not set the service to start automatically",
                  {{"service", name}, {"err", FromWin32(GetLastError())}});
      }
    }
    SERVICE_STATUS status{};
    if (QueryServiceStatus(svc.get(), &status) && status.dwCurrentState == SERVICE_STOPPED) {
      if (!StartServiceW(svc.get(), 0, nullptr)) {
        log.Debug("could not start the discovery service",
                  {{"service", name}, {"err", FromWin32(GetLastError())}});
      } else {
        log.Info("discovery service started", {{"service", name}});
      }
    }
  }
}

// The adapters as the system lists them, or nothing when it cannot.
std::vector<std::uint8_t> adapterList() {
  ULONG size = 16 * 1024;
  std::vector<std::uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC,
                              GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                  GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_ALL_INTERFACES,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return {0};
  if (rc != ERROR_SUCCESS) return {};
  return buf;
}

const IP_ADAPTER_ADDRESSES* findAdapter(const std::vector<std::uint8_t>& list,
                                        const std::string& name) {
  if (list.size() < sizeof(IP_ADAPTER_ADDRESSES)) return nullptr;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list.data()); a; a = a->Next) {
    if (a->FriendlyName && EqualFold(Narrow(a->FriendlyName), name)) return a;
  }
  return nullptr;
}

// The machine's routes in one family, each with the adapter it leaves through (the loopback
// interface's are left out).
Result<std::vector<netRoute>> systemRoutes(bool v4) {
  auto list = adapterList();
  if (list.empty()) return Fail(Error::New("the adapters could not be listed"));
  MIB_IPFORWARD_TABLE2* table = nullptr;
  DWORD rc = GetIpForwardTable2(v4 ? AF_INET : AF_INET6, &table);
  if (rc != NO_ERROR) return Fail(Wrap(FromWin32(rc), "listing the routes"));
  std::vector<netRoute> out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    const SOCKADDR_INET& dst = row.DestinationPrefix.Prefix;
    IPAddr addr;
    if (dst.si_family == AF_INET) {
      std::memcpy(addr.bytes.data(), &dst.Ipv4.sin_addr, 4);
    } else if (dst.si_family == AF_INET6) {
      addr.v4 = false;
      std::memcpy(addr.bytes.data(), &dst.Ipv6.sin6_addr, 16);
    } else {
      continue;
    }
    const IP_ADAPTER_ADDRESSES* a = nullptr;
    if (list.size() >= sizeof(IP_ADAPTER_ADDRESSES)) {
      for (auto* it = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list.data()); it;
           it = it->Next) {
        if ((v4 ? it->IfIndex : it->Ipv6IfIndex) == row.InterfaceIndex) {
          a = it;
          break;
        }
      }
    }
    if (a && a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    Prefix p{addr, row.DestinationPrefix.PrefixLength};
    netRoute r{Prefix{p.Network(), p.bits}, "", ""};
    if (a) {
      r.adapter = a->FriendlyName ? Narrow(a->FriendlyName) : std::string();
      r.id = a->AdapterName ? std::string(a->AdapterName) : std::string();
    } else {
      r.adapter = "interface " + std::to_string(row.InterfaceIndex);
    }
    out.push_back(std::move(r));
  }
  FreeMibTable(table);
  return out;
}

bool dhcpEnabled(const std::string& name) {
  auto list = adapterList();
  const IP_ADAPTER_ADDRESSES* a = findAdapter(list, name);
  return a && (a->Flags & IP_ADAPTER_DHCP_ENABLED);
}

class windowsOps final : public hostOps {
 public:
  windowsOps(Context ctx, std::shared_ptr<Runner> r, Timing t)
      : ctx_(std::move(ctx)), runner_(std::move(r)), timing_(t) {}

  Error rename(const std::string& from, const std::string& to) override {
    return netsh(renameArgs(from, to));
  }
  Error setAddress(const std::string& name, const Prefix& prefix) override {
    return netsh(addressArgs(name, prefix));
  }
  Error setMTU(const std::string& name, int mtu) override { return netsh(mtuArgs(name, mtu)); }
  Error enableNetBIOS(const std::string& guid) override {
    return enableNetBIOSAt(false, std::string(kNetBTInterfaces), guid);
  }
  Result<std::vector<netRoute>> routes(bool v4) override { return systemRoutes(v4); }
  Error applyFirewall(const std::string& membership, const std::string& name,
                      const Prefix& prefix) override {
    // This membership's rules are replaced; other memberships' stay. The wider rules earlier
    // versions shared between all memberships go (their absence is no failure). netsh cannot tie
    // a rule to one interface; PowerShell can, and netsh still deletes the rule by its name.
    std::string rule = ruleName(membership);
    (void)netsh(firewallDeleteArgs(std::string(kRuleName)));
    if (Error e = deleteRule(ctx_, *runner_, timing_, rule)) return e;
    if (Error e = run(ctx_, *runner_, timing_, "powershell",
                      firewallRuleArgs(rule, true, prefix, name))) {
      return e;
    }
    return run(ctx_, *runner_, timing_, "powershell", firewallRuleArgs(rule, false, prefix, name));
  }
  void enableDiscovery(const Logger& log) override { enableDiscoveryServices(log); }
  void startPrivateProfile(const std::string& name, const Logger& log) override {
    profileTasks().start(ctx_, name,
                         [runner = runner_, timing = timing_, name, log](const Context& ctx) {
                           setPrivateProfile(ctx, *runner, timing, name, log);
                         });
  }

 private:
  Error netsh(std::vector<std::string> args) {
    return run(ctx_, *runner_, timing_, "netsh", std::move(args));
  }

  Context ctx_;
  std::shared_ptr<Runner> runner_;
  Timing timing_;
};

}  // namespace

Error enableNetBIOSAt(bool currentUser, const std::string& base, const std::string& guid) {
  std::string path = base + "\\Tcpip_" + guid;
  UniqueHKey key;
  LSTATUS rc = RegOpenKeyExW(currentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE,
                             Widen(path).c_str(), 0, KEY_SET_VALUE, key.put());
  if (rc != ERROR_SUCCESS) {
    Error cause = FromWin32(static_cast<unsigned long>(rc));
    return Error::Wrapped("opening " + path + ": " + cause.Message(), cause);
  }
  DWORD one = 1;
  rc = RegSetValueExW(key.get(), L"NetbiosOptions", 0, REG_DWORD,
                      reinterpret_cast<const BYTE*>(&one), sizeof one);
  return rc == ERROR_SUCCESS ? Error() : FromWin32(static_cast<unsigned long>(rc));
}

std::unique_ptr<hostOps> platformOps(const Context& ctx, std::shared_ptr<Runner> runner,
                                     const Timing& timing, const std::string&) {
  return std::make_unique<windowsOps>(ctx, std::move(runner), timing);
}

std::string toolPath(const std::string& program) {
  wchar_t buf[MAX_PATH + 1] = {};
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  std::string system = (n > 0 && n <= MAX_PATH) ? Narrow(std::wstring_view(buf, n))
                                                : std::string("C:\\Windows\\System32");
  if (program == "powershell") {
    return JoinPath(system, "WindowsPowerShell\\v1.0\\powershell.exe");
  }
  return JoinPath(system, program + ".exe");
}

bool adapterExists(const std::string& name) {
  auto list = adapterList();
  if (list.empty()) return true;  // cannot tell: let the reset run and report
  return findAdapter(list, name) != nullptr;
}

Error resetAdapterWith(const Context& ctx, Runner& runner, const Timing& timing,
                       const std::string& name) {
  if (name.empty() || !adapterExists(name)) return Error();
  return setDhcp(ctx, runner, timing, name, dhcpEnabled);
}

Error removeFirewallForWith(const Context& ctx, Runner& runner, const Timing& timing,
                            const std::string& adapter) {
  return deleteRule(ctx, runner, timing, ruleName(adapter));
}

Error removeFirewallWith(const Context& ctx, Runner& runner, const Timing& timing,
                         const std::vector<std::string>& adapters) {
  Error first = deleteRule(ctx, runner, timing, std::string(kRuleName));
  for (const auto& a : adapters) {
    Error e = deleteRule(ctx, runner, timing, ruleName(a));
    if (!first) first = e;
  }
  return first;
}

}  // namespace orv::netcfg

// Windows host configuration: netsh for the name, address, MTU and firewall rules, the registry for
// NetBIOS, the service control manager for the discovery services and PowerShell for the network
// profile.

// iphlpapi.h needs winsock2.h first.
// clang-format off
#include <winsock2.h>
#include <iphlpapi.h>
// clang-format on

#include <thread>

#include "base/text.h"
#include "base/win32.h"
#include "client/netcfg/netcfg_internal.h"

namespace orv::netcfg {

namespace {

constexpr const wchar_t* kDiscoveryServices[] = {L"FDResPub", L"fdPHost", L"SSDPSRV", L"upnphost"};

struct scHandle {
  SC_HANDLE h = nullptr;
  ~scHandle() {
    if (h) CloseServiceHandle(h);
  }
};

void enableDiscoveryServices(const Logger& log) {
  scHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  if (!scm.h) {
    log.Warn("could not reach the service manager to enable discovery",
             {{"err", FromWin32(GetLastError())}});
    return;
  }
  for (const wchar_t* wname : kDiscoveryServices) {
    std::string name = Narrow(wname);
    scHandle svc{OpenServiceW(scm.h, wname, SERVICE_ALL_ACCESS)};
    if (!svc.h) {
      log.Debug("discovery service is absent", {{"service", name}});
      continue;
    }
    DWORD need = 0;
    QueryServiceConfigW(svc.h, nullptr, 0, &need);
    std::vector<std::uint8_t> buf(need ? need : 1);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (need && QueryServiceConfigW(svc.h, cfg, need, &need) &&
        cfg->dwStartType == SERVICE_DEMAND_START) {
      // Only the start type changes; everything else stays as configured.
      if (!ChangeServiceConfigW(svc.h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        log.Debug("could not set the service to start automatically",
                  {{"service", name}, {"err", FromWin32(GetLastError())}});
      }
    }
    SERVICE_STATUS status{};
    if (QueryServiceStatus(svc.h, &status) && status.dwCurrentState == SERVICE_STOPPED) {
      if (!StartServiceW(svc.h, 0, nullptr)) {
        log.Debug("could not start the discovery service",
                  {{"service", name}, {"err", FromWin32(GetLastError())}});
      } else {
        log.Info("discovery service started", {{"service", name}});
      }
    }
  }
}

class windowsOps final : public hostOps {
 public:
  windowsOps(std::shared_ptr<tuntap::Runner> r, Timing t) : runner_(std::move(r)), timing_(t) {}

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
  Error applyFirewall(const Prefix& prefix) override {
    // The rule name is shared, so this removes every membership's rules, not only this one's.
    (void)netsh(firewallDeleteArgs());
    if (Error e = netsh(firewallAddArgs(true, prefix))) return e;
    return netsh(firewallAddArgs(false, prefix));
  }
  void enableDiscovery(const Logger& log) override { enableDiscoveryServices(log); }
  void startPrivateProfile(const std::string& name, const Logger& log) override {
    std::thread([runner = runner_, timing = timing_, name, log] {
      setPrivateProfile(*runner, timing, name, log);
    }).detach();
  }

 private:
  Error netsh(std::vector<std::string> args) {
    return run(*runner_, timing_, "netsh", std::move(args));
  }

  std::shared_ptr<tuntap::Runner> runner_;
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

std::unique_ptr<hostOps> platformOps(std::shared_ptr<tuntap::Runner> runner, const Timing& timing,
                                     const std::string&) {
  return std::make_unique<windowsOps>(std::move(runner), timing);
}

bool adapterExists(const std::string& name) {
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
  if (rc == ERROR_NO_DATA) return false;
  if (rc != ERROR_SUCCESS) return true;  // cannot tell: let the reset run and report
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->FriendlyName && EqualFold(Narrow(a->FriendlyName), name)) return true;
  }
  return false;
}

Error resetAdapterWith(tuntap::Runner& runner, const Timing& timing, const std::string& name) {
  if (name.empty() || !adapterExists(name)) return Error();
  return run(runner, timing, "netsh", dhcpArgs(name));
}

Error removeFirewallWith(tuntap::Runner& runner, const Timing& timing) {
  return run(runner, timing, "netsh", firewallDeleteArgs());
}

}  // namespace orv::netcfg

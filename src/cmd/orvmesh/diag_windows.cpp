// The Windows side of the diagnostics: ipconfig and netsh for adapters (with their MTU), routes,
// our firewall rules and the system's proxy, and a zip file.
#include "cmd/orvmesh/diag.h"

namespace orvmesh {

const std::string_view kBundleExtension = ".zip";

std::string bundleBytes(const Bundle& b) { return b.Zip(); }

std::vector<DiagTool> diagTools() {
  return {
      {"versions-system.txt", {"cmd", {"/c", "ver"}}},
      {"adapters.txt", {"ipconfig", {"/all"}}},
      {"adapters.txt", {"netsh", {"interface", "ipv4", "show", "subinterfaces"}}},
      {"adapters.txt", {"netsh", {"interface", "ipv6", "show", "subinterfaces"}}},
      {"routes.txt", {"route", {"print"}}},
      {"firewall.txt",
       {"powershell",
        {"-NoProfile", "-NonInteractive", "-Command",
         "Get-NetFirewallRule -DisplayName 'ORV-Meshway*' | ForEach-Object { $_ | Format-List "
         "DisplayName,Enabled,Direction,Action,Profile; $_ | Get-NetFirewallAddressFilter | "
         "Format-List RemoteAddress; $_ | Get-NetFirewallInterfaceFilter | Format-List "
         "InterfaceAlias }"}}},
      {"proxy.txt", {"netsh", {"winhttp", "show", "proxy"}}},
  };
}

}  // namespace orvmesh

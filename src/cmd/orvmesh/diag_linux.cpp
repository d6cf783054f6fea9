// The Linux side of the diagnostics: `ip` for adapters and routes, our nftables table, and a
// tar file in a gzip member.
#include "cmd/orvmesh/diag.h"

namespace orvmesh {

const std::string_view kBundleExtension = ".tar.gz";

std::string bundleBytes(const Bundle& b) { return b.TarGz(); }

std::vector<DiagTool> diagTools() {
  return {
      {"versions-system.txt", {"uname", {"-a"}}},
      {"adapters.txt", {"ip", {"-d", "address", "show"}}},
      {"routes.txt", {"ip", {"-4", "route", "show", "table", "all"}}},
      {"routes.txt", {"ip", {"-6", "route", "show", "table", "all"}}},
      {"routes.txt", {"ip", {"rule", "show"}}},
      {"firewall.txt", {"nft", {"list", "table", "inet", "orvmesh"}}},
  };
}

}  // namespace orvmesh

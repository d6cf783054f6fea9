// On Linux the client runs as the systemd unit "orvmesh.service" when it is installed.
#include "base/process.h"
#include "base/text.h"
#include "cmd/orvmesh/membership.h"

namespace orvmesh {

void restartRunningService(Io io) {
  using namespace std::chrono_literals;
  auto ctx = orv::Context::Background();
  auto active = orv::RunProcess(ctx, {"systemctl", {"is-active", "--quiet", "orvmesh.service"}}, 10s);
  if (!active || active->exitCode != 0) return;  // not installed, not running, or no systemd
  auto r = orv::RunProcess(ctx, {"systemctl", {"restart", "orvmesh.service"}}, 80s);
  if (!r || r->exitCode != 0) {
    std::string why = r ? std::string(orv::TrimSpace(r->output)) : r.error().Message();
    if (auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
    io.err << "warning: could not restart the service: " << why << "\n";
    return;
  }
  io.out << "the service was restarted with the new settings\n";
}

}  // namespace orvmesh

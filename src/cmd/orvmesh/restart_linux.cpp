// On Linux the client runs as the systemd unit "orvmesh.service" when it is installed.
#include "cmd/orvmesh/membership.h"
#include "cmd/orvmesh/service_restart.h"
#include "cmd/orvmesh/service_systemd.h"

namespace orvmesh {

void restartRunningService(Io io) {
  std::string systemctl = systemctlPath();
  if (systemctl.empty()) return;  // no systemd: nothing runs as a service
  restartSystemdService(systemctl, io);
}

}  // namespace orvmesh

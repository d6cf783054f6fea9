// On Linux the client runs as the systemd unit "orvmesh.service" when it is installed.
#include "cmd/orvmesh/membership.h"
#include "cmd/orvmesh/service_restart.h"

namespace orvmesh {

void restartRunningService(Io io) { restartSystemdService("systemctl", io); }

}  // namespace orvmesh

// Running under systemd, and the -service actions against the unit "orvmesh.service".
#include <unistd.h>

#include "base/fileio.h"
#include "cmd/orvmesh/commands.h"
#include "cmd/orvmesh/console.h"
#include "cmd/orvmesh/service.h"
#include "cmd/orvmesh/service_systemd.h"

namespace orvmesh {

// systemd names each run of a unit; a system service's parent is systemd itself. A program started
// from a shell has neither (a shell may pass the variable on, but is not process 1).
bool startedAsService() { return !orv::Getenv("INVOCATION_ID").empty() && ::getppid() == 1; }

orv::Error runService(const options& o) {
  openServiceLog(o.configPath);
  InterruptContext interrupt;
  return run(interrupt.Context(), o.configPath, o.logLevel);
}

orv::Error serviceAction(const std::string& action, const options& o, Io io) {
  SystemdManager systemd;
  return controlService(systemd, action, o, io);
}

}  // namespace orvmesh

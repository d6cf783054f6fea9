// Running under systemd: the unit's process runs the client until systemd stops it.
#include <unistd.h>

#include "base/fileio.h"
#include "cmd/orvmesh/commands.h"
#include "cmd/orvmesh/console.h"
#include "cmd/orvmesh/service_host.h"

namespace orvmesh {

// systemd names each run of a unit; a system service's parent is systemd itself. A program started
// from a shell has neither (a shell may pass the variable on, but is not process 1).
bool startedAsService() { return !orv::Getenv("INVOCATION_ID").empty() && ::getppid() == 1; }

orv::Error runService(const options& o) {
  openServiceLog(o.configPath);
  InterruptContext interrupt;
  return run(interrupt.Context(), o.configPath, o.logLevel);
}

}  // namespace orvmesh

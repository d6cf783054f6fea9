// Running under systemd, and the -service actions against the unit "orvmesh.service".
#include <fcntl.h>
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

namespace {
// The service log on standard output and error; left on the journal when it cannot be opened.
void openServiceLog(const std::string& configPath) {
  std::string path = logFilePath(configPath);
  if (orv::MkdirAll(orv::DirName(path))) return;
  rotateServiceLog(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}
}  // namespace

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

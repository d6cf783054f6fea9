// Restarting a running client service after the settings changed, separated from the service
// manager it talks to: the Windows build drives the service control manager through ServiceControl,
// the Linux build asks systemd. Neither returns an error; problems become warnings on Io's error
// stream. Not thread-safe; one restart at a time.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "cmd/orvmesh/frontend.h"

namespace orvmesh {

enum class ServiceState { Stopped, Running };

// One open service, as the restart sees it.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Whether the service is installed for this very program file.
  virtual bool servesThisCopy() = 0;
  // Whether the service is running; false when the query fails.
  virtual bool isRunning() = 0;
  // Sends the stop control; whether it was accepted.
  virtual bool stop() = 0;
  virtual orv::Error start() = 0;
  // Polls until the state is reached (true) or the limit has passed or a query fails (false).
  virtual bool waitFor(ServiceState wanted, std::chrono::milliseconds limit) = 0;
};

// Restarts the service only when it runs this program file and is running: stop (waiting up to
// 20 s), then at most two attempts of start, wait up to 20 s for running, wait up to 10 s for
// stopped. A failed first start is not reported (the service may be coming up by itself).
void restartService(ServiceControl& svc, Io io);

// The Linux form: restarts "orvmesh.service" through the given systemctl program when that unit
// is active; silent when it is not (or systemd is absent).
void restartSystemdService(const std::string& systemctl, Io io);

}  // namespace orvmesh

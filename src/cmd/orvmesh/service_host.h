// Inside the service: the handler that runs the client while the service manager asks for it
// (the service manager's requests in, the states it reports out), and the service log. The
// system's side of it is in service_host_windows.cpp and service_host_linux.cpp. executeService
// waits on its two queues on the thread the service manager gives it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "cmd/orvmesh/service_actions.h"

namespace orvmesh {

// The handler side. The service manager's requests arrive in a ServiceRequests queue; the
// states the handler reports leave through `report` in order.
enum class ServiceRequest { Stop, Shutdown, Interrogate, Other };

class ServiceRequests {
 public:
  void Post(ServiceRequest r);
  // Waits for the next request; nothing once Wake was called and no request is left.
  std::optional<ServiceRequest> Next();
  void Wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceRequest> queue_;
  bool woken_ = false;
};

struct ServiceStatus {
  int state = kServiceStopped;
  bool acceptsStop = false;  // stop and shutdown
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ServiceHandler {
  std::function<void(const ServiceStatus&)> report;
  // Runs the client until the context ends; called on a task of its own.
  std::function<orv::Error(const orv::Context&)> run;
  // Where "error: <text>" goes when the client ended with an error (the service log).
  std::function<void(std::string_view)> writeError;
  // How long a stop waits for the client to end.
  std::chrono::milliseconds stopWait{kServiceWait};
};

// Reports start-pending, starts the client, reports running, then waits for a stop or shutdown
// request or the client's own end. Returns the exit code for the stopped state: 0 after a stop
// or shutdown or a client that ended without error, 1 after a client that ended with one.
// `finished` tells whether the client's task had ended when this returned.
// The requests are shared with the client's task, which wakes the wait when it ends.
int executeService(ServiceHandler& h, const std::shared_ptr<ServiceRequests>& requests,
                   bool* finished = nullptr);

// The service log: "orvmesh.log" beside the settings file. Whenever it has grown past this size
// (at the service's start or while it runs) it becomes "orvmesh.log.1" (replacing an older one)
// and a new one begins.
inline constexpr std::uintmax_t kServiceLogLimit = 10u << 20;

// Prepares the settings folder (it may be moved aside and made afresh: see config/access.h), then
// opens the service log and sends standard output and error to it for the rest of the process's
// life; the client's logger (newLogger) writes its records there too. A settings folder moved
// aside is told in the log as a warning. When the log cannot be opened, the output stays where it
// is and nothing is reported.
void openServiceLog(const std::string& configPath);
// The open service log, or null outside the service.
std::shared_ptr<orv::LogSink> serviceLogSink();

}  // namespace orvmesh

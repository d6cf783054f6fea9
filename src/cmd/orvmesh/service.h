// The client as a service: the -service actions (install, uninstall, start, stop, restart,
// status) with their texts, and the handler that runs the engine while the service manager asks
// for it. The steps are written once here against a ServiceManager; the Windows build drives the
// service control manager through it, the Linux build systemd. The actions run on the main thread;
// executeService waits on its two queues on the thread the service manager gives it.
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
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "cmd/orvmesh/frontend.h"
#include "cmd/orvmesh/install_place.h"

namespace orvmesh {

// Service states by the service control manager's numbers; systemd's are mapped onto them.
enum : int {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

// "stopped", "starting", ... for the numbers above; "state %d" for any other.
std::string serviceStateWord(int state);

// The arguments the service is started with: "-config" and the absolute settings path when the
// path is not the default one, none otherwise.
[[nodiscard]] orv::Result<std::vector<std::string>> serviceArguments(const std::string& configPath);

// The service's registration as the install action hands it over.
struct ServiceRegistration {
  std::string program;            // absolute path of this program file
  std::vector<std::string> args;  // see serviceArguments
};

// One service manager and the one service of ours in it. Each call is one step of an action;
// errors carry the manager's own text, the actions add the context.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The name the texts show: "ORVMeshway" on Windows, "orvmesh" under systemd.
  virtual std::string serviceName() const = 0;
  // Connects with the rights the actions need (an administrator's).
  virtual orv::Error connect() = 0;
  virtual bool installed() = 0;
  virtual orv::Error create(const ServiceRegistration& reg) = 0;
  // The restarts after a failure: 5 s, 5 s, then 30 s, counted afresh after 60 s without one.
  virtual orv::Error setRestartPolicy() = 0;
  virtual orv::Error remove() = 0;
  virtual orv::Error start() = 0;
  virtual orv::Error stop() = 0;
  virtual orv::Result<int> state() = 0;
  // Polls the state every 300 ms until it is `wanted` (true), the limit passes or a query fails.
  virtual bool waitFor(int wanted, std::chrono::milliseconds limit);
  // The absolute path of the running program file.
  virtual orv::Result<std::string> programPath() = 0;
  // The first place around the program or the settings that someone other than the
  // administrators may change (install_place.h), as the system has them.
  virtual std::optional<WritablePlace> writablePlace(const std::string& program,
                                                     const std::string& configPath) {
    return findWritablePlace(program, configPath);
  }
};

// Recognised through wrapping: no service manager runs on this machine (Linux without systemd).
// Running as an administrator would not help, so the actions do not say to.
extern const orv::Error ErrNoServiceManager;

// The -service action `action` (any letter case) against the manager `m`.
[[nodiscard]] orv::Error controlService(ServiceManager& m, std::string_view action,
                                        const options& o, Io io);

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
  std::chrono::milliseconds stopWait{20000};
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

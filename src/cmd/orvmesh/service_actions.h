// The client's service as an administrator handles it: the -service actions (install, uninstall,
// start, stop, restart, status) with their texts, and the restart after the settings changed.
// The steps are written once here against a ServiceManager; the Windows build drives the service
// control manager through it (scm_windows.cpp), the Linux build systemd (service_systemd.h). What
// runs inside the service is in service_host.h. Main thread only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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

// How long an action waits for the service to stop, and a restart for it to run again; the
// service itself gives the client as long to end when it is asked to stop.
inline constexpr std::chrono::seconds kServiceWait{20};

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
  // Whether the service is registered; an error when the manager could not tell.
  virtual orv::Result<bool> installed() = 0;
  // Whether the installed service runs this very program file: a settings change restarts only
  // such a service (false when it is not installed or the manager could not tell).
  virtual bool servesThisCopy() = 0;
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

// The manager of this system: the service control manager on Windows, systemd on Linux.
std::unique_ptr<ServiceManager> systemServiceManager();

// Restarts the service after the settings changed, only when it runs this program file and is
// running: stop (waiting up to kServiceWait), then at most two attempts of start, wait up to
// kServiceWait for running, wait up to 10 s for stopped. A failed first start is not reported (the
// service may be coming up by itself). Without a service manager, the rights to use it, or a
// service of ours, nothing happens; other problems become warnings on Io's error stream.
void restartService(ServiceManager& m, Io io);

}  // namespace orvmesh

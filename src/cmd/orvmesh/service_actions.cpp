#include "cmd/orvmesh/service_actions.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "base/u8path.h"
#include "client/config/config.h"
#include "cmd/orvmesh/commands.h"
#include "cmd/orvmesh/membership.h"

namespace orvmesh {

using orv::Error;
using namespace std::chrono_literals;

std::string serviceStateWord(int state) {
  switch (state) {
    case kServiceStopped:
      return "stopped";
    case kServiceStartPending:
      return "starting";
    case kServiceStopPending:
      return "stopping";
    case kServiceRunning:
      return "running";
    case kServiceContinuePending:
      return "resuming";
    case kServicePausePending:
      return "pausing";
    case kServicePaused:
      return "paused";
    default:
      return "state " + std::to_string(state);
  }
}

orv::Result<std::vector<std::string>> serviceArguments(const std::string& configPath) {
  if (configPath.empty() || configPath == orv::config::DefaultPath())
    return std::vector<std::string>{};
  std::error_code ec;
  auto abs = std::filesystem::absolute(orv::PathFromUtf8(configPath), ec);
  if (ec) return orv::Fail(Error::New("finding the absolute settings path: " + ec.message()));
  return std::vector<std::string>{"-config", orv::Utf8FromPath(abs)};
}

bool ServiceManager::waitFor(int wanted, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = state();
    if (!st) return false;
    if (*st == wanted) return true;
    std::this_thread::sleep_for(300ms);
  }
  return false;
}

namespace {

Error notInstalled(ServiceManager& m) {
  return Error::New("the service " + m.serviceName() + " is not installed");
}

// Whether the service is installed; an error when the manager could not tell (for an action that
// needs it installed, also when it is not).
orv::Result<bool> lookUp(ServiceManager& m) {
  auto installed = m.installed();
  if (!installed) return orv::Fail(orv::Wrap(installed.error(), "looking up the service"));
  return *installed;
}

Error needInstalled(ServiceManager& m) {
  auto installed = lookUp(m);
  if (!installed) return installed.error();
  return *installed ? Error() : notInstalled(m);
}

Error installService(ServiceManager& m, const options& o, Io io) {
  auto program = m.programPath();
  if (!program) return program.error();
  auto installed = lookUp(m);
  if (!installed) return installed.error();
  if (*installed) return Error::New("the service " + m.serviceName() + " is already installed");
  if (auto place = m.writablePlace(*program, o.configPath)) {
    if (!o.allowWritableInstall) return Error::New(writablePlaceRefusal(*place));
    io.err << "warning: installing the service although " << place->what << " " << place->path
           << " may be changed by others (" << place->why << "), as confirmed\n";
  }
  auto args = serviceArguments(o.configPath);
  if (!args) return args.error();
  if (Error e = m.create({*program, *args})) return orv::Wrap(e, "creating the service");
  if (Error e = m.setRestartPolicy()) {
    io.err << "warning: could not set the restart policy: " << e.Message() << "\n";
  }
  io.out << "service " << m.serviceName() << " installed\n";
  return Error();
}

Error uninstallService(ServiceManager& m, Io io) {
  if (Error e = needInstalled(m)) return e;
  if (auto st = m.state(); st && *st != kServiceStopped) {
    // The removal goes ahead either way: a service still stopping is deleted once it has ended.
    if (!m.stop()) (void)m.waitFor(kServiceStopped, kServiceWait);
  }
  if (Error e = m.remove()) return orv::Wrap(e, "removing the service");
  io.out << "service " << m.serviceName() << " removed\n";
  return Error();
}

Error startService(ServiceManager& m, Io io) {
  if (Error e = needInstalled(m)) return e;
  if (Error e = m.start()) return orv::Wrap(e, "starting the service");
  io.out << "service " << m.serviceName() << " started\n";
  return Error();
}

Error stopService(ServiceManager& m, Io io) {
  if (Error e = needInstalled(m)) return e;
  if (Error e = m.stop()) return orv::Wrap(e, "stopping the service");
  (void)m.waitFor(kServiceStopped, kServiceWait);
  io.out << "service " << m.serviceName() << " stopped\n";
  return Error();
}

Error statusService(ServiceManager& m, Io io) {
  auto installed = lookUp(m);
  if (!installed) return installed.error();
  if (!*installed) {
    io.out << "service " << m.serviceName() << " is not installed\n";
    return Error();
  }
  auto st = m.state();
  if (!st) return st.error();
  io.out << "service " << m.serviceName() << " is " << serviceStateWord(*st) << "\n";
  return Error();
}

}  // namespace

const Error ErrNoServiceManager = Error::New("the service manager is not available");

Error controlService(ServiceManager& m, std::string_view action, const options& o, Io io) {
  if (Error e = m.connect()) {
    if (orv::Is(e, ErrNoServiceManager)) return e;
    return orv::Wrap(e, "connecting to the service manager (run this as administrator)");
  }
  std::string word = orv::AsciiLower(action);
  if (word == "install") return installService(m, o, io);
  if (word == "uninstall" || word == "remove") return uninstallService(m, io);
  if (word == "start") return startService(m, io);
  if (word == "stop") return stopService(m, io);
  if (word == "restart") {
    if (Error e = stopService(m, io)) {
      io.out.flush();
      io.err << "note: " << e.Message() << "\n";
    }
    return startService(m, io);
  }
  if (word == "status") return statusService(m, io);
  return Error::New("unknown service command " + orv::Quote(action) +
                    ": use install, uninstall, start, stop, restart or status");
}

namespace {
constexpr std::string_view kRestarted = "the service was restarted with the new settings\n";
constexpr std::string_view kCouldNot = "warning: could not restart the service: ";
}  // namespace

Error serviceAction(const std::string& action, const options& o, Io io) {
  return controlService(*systemServiceManager(), action, o, io);
}

void restartRunningService(Io io) { restartService(*systemServiceManager(), io); }

void restartService(ServiceManager& m, Io io) {
  if (m.connect()) return;          // no service manager, or not an administrator
  if (!m.servesThisCopy()) return;  // none installed, or one of another copy of the program
  if (auto st = m.state(); !st || *st != kServiceRunning) {
    return;  // a stopped service reads the settings when it next starts
  }
  if (!m.stop()) (void)m.waitFor(kServiceStopped, kServiceWait);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (Error err = m.start(); err && attempt == 2) {
      io.err << kCouldNot << err.Message() << "\n";
      return;
    }
    if (m.waitFor(kServiceRunning, kServiceWait)) {
      io.out << kRestarted;
      return;
    }
    (void)m.waitFor(kServiceStopped, 10s);
  }
  io.err << "warning: the settings were saved but the service did not come back up; start it "
            "with: orvmesh -service start\n";
}

}  // namespace orvmesh

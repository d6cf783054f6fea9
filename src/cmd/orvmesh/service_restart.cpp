#include "cmd/orvmesh/service_restart.h"

#include "base/process.h"
#include "base/text.h"

namespace orvmesh {

using namespace std::chrono_literals;

namespace {
constexpr std::string_view kRestarted = "the service was restarted with the new settings\n";
constexpr std::string_view kCouldNot = "warning: could not restart the service: ";
}  // namespace

void restartService(ServiceControl& svc, Io io) {
  if (!svc.servesThisCopy()) return;  // a service of another copy of the program is left alone
  if (!svc.isRunning()) return;       // a stopped service reads the settings when it next starts
  if (svc.stop()) svc.waitFor(ServiceState::Stopped, 20s);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (orv::Error err = svc.start(); err && attempt == 2) {
      io.err << kCouldNot << err.Message() << "\n";
      return;
    }
    if (svc.waitFor(ServiceState::Running, 20s)) {
      io.out << kRestarted;
      return;
    }
    svc.waitFor(ServiceState::Stopped, 10s);
  }
  io.err << "warning: the settings were saved but the service did not come back up; start it "
            "with: orvmesh -service start\n";
}

void restartSystemdService(const std::string& systemctl, Io io) {
  auto ctx = orv::Context::Background();
  auto runner = orv::SystemRunner();
  auto active = runner->Run(ctx, {systemctl, {"is-active", "--quiet", "orvmesh.service"}}, 10s);
  if (!active || active->exitCode != 0) return;  // not installed, not running, or no systemd
  auto r = runner->Run(ctx, {systemctl, {"restart", "orvmesh.service"}}, 80s);
  if (!r || r->exitCode != 0) {
    std::string why;
    if (!r) {
      why = r.error().Message();
    } else {
      why = std::string(orv::TrimSpace(r->output));
      if (auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
      if (why.empty()) why = "systemctl exited with code " + std::to_string(r->exitCode);
    }
    io.err << kCouldNot << why << "\n";
    return;
  }
  io.out << kRestarted;
}

}  // namespace orvmesh

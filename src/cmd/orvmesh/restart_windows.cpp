// Restarting the running Windows service "ORVMeshway" after the settings changed.
#include <windows.h>

#include <thread>
#include <vector>

#include "base/text.h"
#include "base/win32.h"
#include "cmd/orvmesh/membership.h"
#include "cmd/orvmesh/service_paths.h"
#include "cmd/orvmesh/service_restart.h"

namespace orvmesh {

namespace {
class ScmService final : public ServiceControl {
 public:
  explicit ScmService(SC_HANDLE svc) : svc_(svc) {}

  bool servesThisCopy() override {
    DWORD need = 0;
    QueryServiceConfigW(svc_, nullptr, 0, &need);
    if (need == 0) return false;
    std::vector<char> buf(need);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(svc_, cfg, need, &need) || !cfg->lpBinaryPathName) return false;
    std::string line(orv::TrimSpace(orv::Narrow(cfg->lpBinaryPathName)));
    if (line.empty()) return false;
    std::string self = runningProgramPath();
    if (self.empty()) return false;
    return orv::EqualFold(cleanPath(serviceProgramPath(line)), cleanPath(self));
  }

  bool isRunning() override {
    SERVICE_STATUS st{};
    return QueryServiceStatus(svc_, &st) && st.dwCurrentState == SERVICE_RUNNING;
  }

  bool stop() override {
    SERVICE_STATUS st{};
    return ControlService(svc_, SERVICE_CONTROL_STOP, &st);
  }

  orv::Error start() override {
    if (StartServiceW(svc_, 0, nullptr)) return {};
    return orv::FromWin32(GetLastError());
  }

  bool waitFor(ServiceState wanted, std::chrono::milliseconds limit) override {
    DWORD want = wanted == ServiceState::Running ? SERVICE_RUNNING : SERVICE_STOPPED;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      SERVICE_STATUS st{};
      if (!QueryServiceStatus(svc_, &st)) return false;
      if (st.dwCurrentState == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  }

 private:
  SC_HANDLE svc_;
};
}  // namespace

void restartRunningService(Io io) {
  orv::UniqueScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  if (!scm) return;
  orv::UniqueScHandle svc{OpenServiceW(scm.get(), L"ORVMeshway", SERVICE_ALL_ACCESS)};
  if (!svc) return;
  ScmService control(svc.get());
  restartService(control, io);
}

}  // namespace orvmesh

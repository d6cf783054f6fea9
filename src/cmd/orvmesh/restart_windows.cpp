// Restarting the running Windows service "ORVMeshway" after the settings changed.
#include <windows.h>

#include <thread>

#include "base/text.h"
#include "base/win32.h"
#include "cmd/orvmesh/membership.h"
#include "cmd/orvmesh/service_paths.h"

namespace orvmesh {

namespace {
struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

bool waitFor(SC_HANDLE svc, DWORD wanted, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(svc, &st)) return false;
    if (st.dwCurrentState == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return false;
}

bool servesThisCopy(SC_HANDLE svc) {
  DWORD need = 0;
  QueryServiceConfigW(svc, nullptr, 0, &need);
  if (need == 0) return false;
  std::vector<char> buf(need);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(svc, cfg, need, &need) || !cfg->lpBinaryPathName) return false;
  std::string line(orv::TrimSpace(orv::Narrow(cfg->lpBinaryPathName)));
  if (line.empty()) return false;
  std::string self = runningProgramPath();
  if (self.empty()) return false;
  return orv::EqualFold(cleanPath(serviceProgramPath(line)), cleanPath(self));
}
}  // namespace

void restartRunningService(Io io) {
  using namespace std::chrono_literals;
  ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  if (!scm.h) return;
  ScHandle svc{OpenServiceW(scm.h, L"ORVMeshway", SERVICE_ALL_ACCESS)};
  if (!svc.h || !servesThisCopy(svc.h)) return;
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc.h, &st) || st.dwCurrentState != SERVICE_RUNNING) return;
  if (ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) waitFor(svc.h, SERVICE_STOPPED, 20s);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (!StartServiceW(svc.h, 0, nullptr) && attempt == 2) {
      io.err << "warning: could not restart the service: "
             << orv::FromWin32(GetLastError()).Message() << "\n";
      return;
    }
    if (waitFor(svc.h, SERVICE_RUNNING, 20s)) {
      io.out << "the service was restarted with the new settings\n";
      return;
    }
    waitFor(svc.h, SERVICE_STOPPED, 10s);
  }
  io.err << "warning: the settings were saved but the service did not come back up; start it "
            "with: orvmesh -service start\n";
}

}  // namespace orvmesh

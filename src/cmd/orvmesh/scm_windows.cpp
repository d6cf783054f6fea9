// The service control manager as the -service actions and the restart after a settings change
// drive it.
#include <windows.h>

#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "base/win32.h"
#include "cmd/orvmesh/service_actions.h"
#include "cmd/orvmesh/service_paths.h"
#include "version/names.h"

namespace orvmesh {

using orv::Error;

namespace {

using orv::version::kServiceNameW;

constexpr wchar_t kDisplayName[] = L"ORV-Meshway";
constexpr wchar_t kDescription[] =
    L"Connects this machine to an ORV-Meshway segment, so that the machines in it behave as "
    L"though they shared a local network.";
// REG_MULTI_SZ: each name ends with a NUL, the list with one more.
constexpr wchar_t kDependencies[] = L"Tcpip\0Dhcp\0";

class ScmManager final : public ServiceManager {
 public:
  std::string serviceName() const override { return orv::version::kServiceName; }

  Error connect() override {
    scm_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm_) return orv::FromWin32(GetLastError());
    return Error();
  }

  orv::Result<bool> installed() override {
    if (!svc_) svc_.reset(OpenServiceW(scm_.get(), kServiceNameW, SERVICE_ALL_ACCESS));
    if (svc_) return true;
    DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return false;
    return orv::Fail(orv::FromWin32(code));
  }

  bool servesThisCopy() override {
    if (auto installed = this->installed(); !installed || !*installed) return false;
    DWORD need = 0;
    QueryServiceConfigW(svc_.get(), nullptr, 0, &need);
    if (need == 0) return false;
    std::vector<char> buf(need);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(svc_.get(), cfg, need, &need) || !cfg->lpBinaryPathName) return false;
    std::string line(orv::TrimSpace(orv::Narrow(cfg->lpBinaryPathName)));
    if (line.empty()) return false;
    std::string self = runningProgramPath();
    if (self.empty()) return false;
    return orv::EqualFold(cleanPath(serviceProgramPath(line)), cleanPath(self));
  }

  Error create(const ServiceRegistration& reg) override {
    std::wstring line = orv::Widen(orv::WindowsCommandLine({reg.program, reg.args}));
    orv::UniqueScHandle svc(CreateServiceW(scm_.get(), kServiceNameW, kDisplayName,
                                           SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, line.c_str(),
                                           nullptr, nullptr, kDependencies, nullptr, nullptr));
    if (!svc) return orv::FromWin32(GetLastError());
    SERVICE_DESCRIPTIONW desc{const_cast<wchar_t*>(kDescription)};
    if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
      // Half a registration is not left behind as an installed service.
      Error e = orv::FromWin32(GetLastError());
      DeleteService(svc.get());
      return e;
    }
    svc_ = std::move(svc);
    return Error();
  }

  Error setRestartPolicy() override {
    SC_ACTION actions[3] = {
        {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = 60;
    fa.cActions = 3;
    fa.lpsaActions = actions;
    if (!ChangeServiceConfig2W(svc_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      return orv::FromWin32(GetLastError());
    }
    return Error();
  }

  Error remove() override {
    if (!DeleteService(svc_.get())) return orv::FromWin32(GetLastError());
    return Error();
  }

  Error start() override {
    if (!StartServiceW(svc_.get(), 0, nullptr)) return orv::FromWin32(GetLastError());
    return Error();
  }

  Error stop() override {
    SERVICE_STATUS st{};
    if (!ControlService(svc_.get(), SERVICE_CONTROL_STOP, &st))
      return orv::FromWin32(GetLastError());
    return Error();
  }

  orv::Result<int> state() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(svc_.get(), &st)) return orv::Fail(orv::FromWin32(GetLastError()));
    return static_cast<int>(st.dwCurrentState);
  }

  orv::Result<std::string> programPath() override {
    std::string p = runningProgramPath();
    if (p.empty()) return orv::Fail(orv::LastWin32("finding the path of this program"));
    return p;
  }

 private:
  orv::UniqueScHandle scm_;
  orv::UniqueScHandle svc_;
};

}  // namespace

std::unique_ptr<ServiceManager> systemServiceManager() { return std::make_unique<ScmManager>(); }

}  // namespace orvmesh

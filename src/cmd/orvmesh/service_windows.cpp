// Running under the service control manager as "ORVMeshway", and the -service actions against it.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/fileio.h"
#include "base/process.h"
#include "base/win32.h"
#include "client/agent/netwatch.h"
#include "cmd/orvmesh/commands.h"
#include "cmd/orvmesh/service.h"
#include "cmd/orvmesh/service_paths.h"

namespace orvmesh {

using orv::Error;

namespace {

constexpr wchar_t kServiceName[] = L"ORVMeshway";
constexpr wchar_t kDisplayName[] = L"ORV-Meshway";
constexpr wchar_t kDescription[] =
    L"Connects this machine to an ORV-Meshway segment, so that the machines in it behave as "
    L"though they shared a local network.";
// REG_MULTI_SZ: each name ends with a NUL, the list with one more.
constexpr wchar_t kDependencies[] = L"Tcpip\0Dhcp\0";

class ScmManager final : public ServiceManager {
 public:
  std::string serviceName() const override { return "ORVMeshway"; }

  Error connect() override {
    scm_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm_) return orv::FromWin32(GetLastError());
    return Error();
  }

  bool installed() override {
    if (!svc_) svc_.reset(OpenServiceW(scm_.get(), kServiceName, SERVICE_ALL_ACCESS));
    return svc_.get() != nullptr;
  }

  Error create(const ServiceRegistration& reg) override {
    std::wstring line = orv::Widen(orv::WindowsCommandLine({reg.program, reg.args}));
    orv::UniqueScHandle svc(CreateServiceW(scm_.get(), kServiceName, kDisplayName,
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

// --- running under the service control manager ------------------------------------------------

struct Running {
  options opts;
  std::shared_ptr<ServiceRequests> requests = std::make_shared<ServiceRequests>();
  SERVICE_STATUS_HANDLE status = nullptr;
  DWORD checkPoint = 0;
  bool finished = true;
};
Running* running = nullptr;  // set once before the dispatcher starts

DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_POWEREVENT:
      // Back from sleep: the links are checked at once rather than at their next keep-alive.
      // PBT_APMRESUMEAUTOMATIC comes on every resume, PBT_APMRESUMESUSPEND as well when a user
      // woke the machine; the fold of the engine's watcher makes the pair one event.
      if (eventType == PBT_APMRESUMEAUTOMATIC || eventType == PBT_APMRESUMESUSPEND) {
        orv::agent::NotifyResume();
      }
      return NO_ERROR;
    case SERVICE_CONTROL_STOP:
      running->requests->Post(ServiceRequest::Stop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      running->requests->Post(ServiceRequest::Shutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      running->requests->Post(ServiceRequest::Interrogate);
      return NO_ERROR;
    default:
      running->requests->Post(ServiceRequest::Other);
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void report(int state, bool acceptsStop, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = static_cast<DWORD>(state);
  st.dwControlsAccepted =
      acceptsStop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT : 0;
  st.dwWin32ExitCode = exitCode;
  bool pending = state == kServiceStartPending || state == kServiceStopPending;
  st.dwCheckPoint = pending ? ++running->checkPoint : 0;
  st.dwWaitHint = pending ? 25000 : 0;  // a stop waits up to 20 s for the client
  SetServiceStatus(running->status, &st);
}

void writeStderr(std::string_view text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  running->status = RegisterServiceCtrlHandlerExW(kServiceName, controlHandler, nullptr);
  if (!running->status) return;
  ServiceHandler h;
  h.report = [](const ServiceStatus& s) { report(s.state, s.acceptsStop); };
  h.run = [](const orv::Context& ctx) {
    return run(ctx, running->opts.configPath, running->opts.logLevel);
  };
  h.writeError = writeStderr;
  int code = executeService(h, running->requests, &running->finished);
  report(kServiceStopped, false, static_cast<DWORD>(code));
}

// The parent's program file, when the parent still runs.
std::wstring parentProgram() {
  DWORD self = GetCurrentProcessId(), parent = 0;
  orv::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return L"";
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe)) {
    if (pe.th32ProcessID == self) {
      parent = pe.th32ParentProcessID;
      break;
    }
  }
  if (parent == 0) return L"";
  orv::UniqueHandle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
  if (!proc.valid()) return L"";
  std::wstring buf(MAX_PATH * 2, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!QueryFullProcessImageNameW(proc.get(), 0, buf.data(), &n)) return L"";
  buf.resize(n);
  return buf;
}

}  // namespace

bool startedAsService() {
  // The service control manager starts every service process itself: our parent is then the
  // system's services.exe. A program started from a console or by a user never has it as parent
  // (the manager's process lives from boot to shut-down, so its number is never reused).
  std::wstring parent = parentProgram();
  if (parent.empty()) return false;
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  std::wstring want = std::wstring(sys, n) + L"\\services.exe";
  return CompareStringOrdinal(parent.c_str(), static_cast<int>(parent.size()), want.c_str(),
                              static_cast<int>(want.size()), TRUE) == CSTR_EQUAL;
}

Error runService(const options& o) {
  static Running state;
  state.opts = o;
  running = &state;
  openServiceLog(o.configPath);
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), serviceMain},
                                  {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return orv::LastWin32("running as a service");
  // A client that did not end within the stop's wait is abandoned with the process, before
  // anything it still uses is torn down.
  if (!state.finished) std::_Exit(0);
  return Error();
}

Error serviceAction(const std::string& action, const options& o, Io io) {
  ScmManager scm;
  return controlService(scm, action, o, io);
}

}  // namespace orvmesh

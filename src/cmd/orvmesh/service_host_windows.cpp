// Running under the service control manager: the dispatcher, the control handler and the states
// reported to the manager.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdlib>
#include <memory>

#include "base/win32.h"
#include "client/agent/netwatch.h"
#include "cmd/orvmesh/commands.h"
#include "cmd/orvmesh/service_host.h"
#include "version/names.h"

namespace orvmesh {

using orv::Error;

namespace {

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
  // A stop waits up to kServiceWait for the client; the hint gives the manager some more.
  constexpr std::chrono::milliseconds kHint = kServiceWait + std::chrono::seconds(5);
  st.dwWaitHint = pending ? static_cast<DWORD>(kHint.count()) : 0;
  SetServiceStatus(running->status, &st);
}

void writeStderr(std::string_view text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  running->status =
      RegisterServiceCtrlHandlerExW(orv::version::kServiceNameW, controlHandler, nullptr);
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
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(orv::version::kServiceNameW), serviceMain},
                                  {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return orv::LastWin32("running as a service");
  // A client that did not end within the stop's wait is abandoned with the process, before
  // anything it still uses is torn down.
  if (!state.finished) std::_Exit(0);
  return Error();
}

}  // namespace orvmesh

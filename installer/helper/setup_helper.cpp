// The setup program's helper for what its script language cannot do well: stopping the
// notification-area program in every session and starting it again in the same sessions, and
// stopping the service until its process has ended (so that its file can be replaced).
//
//   orvmesh-setup-helper stop-tray <folder>         ends every <folder>\orvmesh-tray.exe; prints
//                                                   the sessions they ran in ("sessions: 1 3")
//   orvmesh-setup-helper start-tray <exe> [<id>...]  starts <exe> -installed in those sessions;
//                                                   without any, in the helper's own unless it
//                                                   runs as the local system account
//   orvmesh-setup-helper stop-service               stops "ORVMeshway" and waits for its process
//
// A tray in the helper's own session is asked to close (its exit command); one in another
// session cannot be reached by a window message and is ended. Starting in a session: when the
// helper runs as the local system account (the setup started by the service), the program starts
// with the token of the user signed in to that session (WTSQueryUserToken), on that user's
// desktop; otherwise, in the helper's own session only, with the token of the user's shell, so
// that the program does not inherit the setup's elevation; other sessions are left to the
// program's sign-in entry. Exit code 0 on success, 1 on failure, 2 for a wrong command line.
#include <windows.h>
// clang-format off
#include <tlhelp32.h>
#include <userenv.h>
#include <wtsapi32.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include "version/names.h"

namespace {

constexpr wchar_t kTrayExe[] = L"orvmesh-tray.exe";
constexpr const wchar_t* kTrayClass = orv::version::kTrayClassW;
constexpr WPARAM kTrayExitCommand = orv::version::kTrayExitCommand;
constexpr const wchar_t* kService = orv::version::kServiceNameW;

struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) CloseHandle(h);
  }
};
struct ServiceHandle {
  SC_HANDLE h;
  explicit ServiceHandle(SC_HANDLE v) : h(v) {}
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (h) CloseServiceHandle(h);
  }
};

std::wstring lower(std::wstring s) {
  CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

std::wstring imagePath(HANDLE process) {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = MAX_PATH * 2;
  if (!QueryFullProcessImageNameW(process, 0, buf, &n)) return L"";
  return std::wstring(buf, n);
}

DWORD ownSession() {
  DWORD s = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &s);
  return s;
}

struct Tray {
  DWORD pid;
  DWORD session;
};

// The running trays whose program file is `path`.
std::vector<Tray> findTrays(const std::wstring& path) {
  std::vector<Tray> out;
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.h) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap.h, &e); ok; ok = Process32NextW(snap.h, &e)) {
    if (lstrcmpiW(e.szExeFile, kTrayExe) != 0) continue;
    Handle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
    if (!p.h || lower(imagePath(p.h)) != lower(path)) continue;
    DWORD session = 0;
    if (!ProcessIdToSessionId(e.th32ProcessID, &session)) continue;
    out.push_back({e.th32ProcessID, session});
  }
  return out;
}

BOOL CALLBACK askToClose(HWND w, LPARAM pid) {
  DWORD owner = 0;
  GetWindowThreadProcessId(w, &owner);
  wchar_t cls[64];
  if (owner == static_cast<DWORD>(pid) && GetClassNameW(w, cls, 64) > 0 &&
      lstrcmpW(cls, kTrayClass) == 0) {
    PostMessageW(w, WM_COMMAND, kTrayExitCommand, 0);
  }
  return TRUE;
}

int stopTray(const std::wstring& folder) {
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  path += kTrayExe;
  std::vector<Tray> trays = findTrays(path);
  std::set<DWORD> sessions;
  DWORD mine = ownSession();
  for (const Tray& t : trays) {
    sessions.insert(t.session);
    if (t.session == mine) EnumWindows(askToClose, static_cast<LPARAM>(t.pid));
  }
  for (const Tray& t : trays) {
    Handle p(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, t.pid));
    if (!p.h) continue;
    // A tray asked to close removes its icon and ends at once; one that does not, or that runs
    // in another session, is ended.
    if (WaitForSingleObject(p.h, t.session == mine ? 5000 : 0) != WAIT_OBJECT_0) {
      TerminateProcess(p.h, 0);
      WaitForSingleObject(p.h, 10000);
    }
  }
  std::wprintf(L"sessions:");
  for (DWORD s : sessions) std::wprintf(L" %lu", static_cast<unsigned long>(s));
  std::wprintf(L"\n");
  return 0;
}

bool runningAsSystem() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  Handle token(raw);
  char buf[256];
  DWORD n = 0;
  if (!GetTokenInformation(token.h, TokenUser, buf, sizeof buf, &n)) return false;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) {
    return false;
  }
  bool same = EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, system);
  FreeSid(system);
  return same;
}

std::wstring commandLine(const std::wstring& exe) { return L"\"" + exe + L"\" -installed"; }

std::wstring folderOf(const std::wstring& exe) {
  auto slash = exe.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : exe.substr(0, slash);
}

void report(const wchar_t* what, DWORD session) {
  std::fwprintf(stderr, L"%ls in session %lu: error %lu\n", what,
                static_cast<unsigned long>(session), GetLastError());
}

// As the local system account: the signed-in user's token of that session.
bool startAsSessionUser(const std::wstring& exe, DWORD session) {
  HANDLE raw = nullptr;
  if (!WTSQueryUserToken(session, &raw)) {
    report(L"no signed-in user", session);
    return false;
  }
  Handle user(raw);
  HANDLE primaryRaw = nullptr;
  if (!DuplicateTokenEx(user.h, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                        &primaryRaw)) {
    report(L"duplicating the user's token", session);
    return false;
  }
  Handle primary(primaryRaw);
  void* env = nullptr;
  if (!CreateEnvironmentBlock(&env, primary.h, FALSE)) env = nullptr;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  wchar_t desktop[] = L"winsta0\\default";
  si.lpDesktop = desktop;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = commandLine(exe);
  std::wstring dir = folderOf(exe);
  BOOL ok = CreateProcessAsUserW(primary.h, exe.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                                 CREATE_UNICODE_ENVIRONMENT, env, dir.c_str(), &si, &pi);
  if (env) DestroyEnvironmentBlock(env);
  if (!ok) {
    report(L"starting the program", session);
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

// In the helper's own session: with the token of the user's shell when there is one (the setup
// runs elevated; the program must not), else with the helper's own.
bool startInOwnSession(const std::wstring& exe) {
  std::wstring cmd = commandLine(exe);
  std::wstring dir = folderOf(exe);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  DWORD shellPid = 0;
  if (HWND shell = GetShellWindow()) GetWindowThreadProcessId(shell, &shellPid);
  if (shellPid != 0 && shellPid != GetCurrentProcessId()) {
    Handle shell(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shellPid));
    HANDLE raw = nullptr;
    if (shell.h && OpenProcessToken(shell.h, TOKEN_DUPLICATE, &raw)) {
      Handle token(raw);
      HANDLE primaryRaw = nullptr;
      if (DuplicateTokenEx(token.h,
                           TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY |
                               TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                           nullptr, SecurityImpersonation, TokenPrimary, &primaryRaw)) {
        Handle primary(primaryRaw);
        if (CreateProcessWithTokenW(primary.h, 0, exe.c_str(), cmd.data(), 0, nullptr, dir.c_str(),
                                    &si, &pi)) {
          CloseHandle(pi.hThread);
          CloseHandle(pi.hProcess);
          return true;
        }
      }
    }
  }
  wchar_t desktop[] = L"winsta0\\default";
  si.lpDesktop = desktop;
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(),
                      &si, &pi)) {
    report(L"starting the program", ownSession());
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

int startTray(const std::wstring& exe, std::vector<DWORD> sessions) {
  bool system = runningAsSystem();
  DWORD mine = ownSession();
  // No session given: the one of the user who started the setup, unless that is the service.
  if (sessions.empty() && !system) sessions.push_back(mine);
  int rc = 0;
  for (DWORD s : sessions) {
    bool ok;
    if (system && s != mine) {
      ok = startAsSessionUser(exe, s);
    } else if (system) {
      // The services' session: a tray there would be seen by no one.
      continue;
    } else if (s == mine) {
      ok = startInOwnSession(exe);
    } else {
      std::fwprintf(stderr, L"session %lu: left to the sign-in entry (not the system account)\n",
                    static_cast<unsigned long>(s));
      continue;
    }
    if (!ok) rc = 1;
  }
  return rc;
}

int stopService() {
  ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.h) {
    std::fwprintf(stderr, L"connecting to the service manager: error %lu\n", GetLastError());
    return 1;
  }
  ServiceHandle svc(OpenServiceW(scm.h, kService, SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!svc.h) {
    std::wprintf(L"service not installed\n");
    return 0;
  }
  SERVICE_STATUS_PROCESS st{};
  DWORD n = 0;
  auto query = [&] {
    return QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st),
                                sizeof st, &n) != 0;
  };
  if (!query()) return 1;
  Handle process(st.dwProcessId ? OpenProcess(SYNCHRONIZE, FALSE, st.dwProcessId) : nullptr);
  if (st.dwCurrentState != SERVICE_STOPPED) {
    SERVICE_STATUS ignored{};
    ControlService(svc.h, SERVICE_CONTROL_STOP, &ignored);
    for (int i = 0; i < 150 && query() && st.dwCurrentState != SERVICE_STOPPED; ++i) Sleep(200);
    if (st.dwCurrentState != SERVICE_STOPPED) {
      std::fwprintf(stderr, L"the service did not stop within 30 seconds\n");
      return 1;
    }
  }
  // Stopped is reported before the process has ended and let go of its file.
  if (process.h && WaitForSingleObject(process.h, 30000) != WAIT_OBJECT_0) {
    std::fwprintf(stderr, L"the service's process did not end within 30 seconds\n");
    return 1;
  }
  std::wprintf(L"service stopped\n");
  return 0;
}

int usage() {
  std::fwprintf(stderr,
                L"usage: orvmesh-setup-helper stop-tray <folder> | start-tray <exe> [<session>...] "
                L"| stop-service\n");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return usage();
  std::wstring cmd = argv[1];
  if (cmd == L"stop-tray" && argc == 3) return stopTray(argv[2]);
  if (cmd == L"stop-service" && argc == 2) return stopService();
  if (cmd == L"start-tray" && argc >= 3) {
    std::vector<DWORD> sessions;
    for (int i = 3; i < argc; ++i) {
      wchar_t* end = nullptr;
      unsigned long v = std::wcstoul(argv[i], &end, 10);
      if (end == argv[i] || *end != 0) return usage();
      sessions.push_back(static_cast<DWORD>(v));
    }
    return startTray(argv[2], sessions);
  }
  return usage();
}

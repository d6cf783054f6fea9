// shellapi.h builds on the declarations of windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/win32.h"
#include "cmd/orvmesh/console.h"

namespace orvmesh {

std::vector<std::string> programArgs(int, char**) {
  // The narrow argv is in the ANSI code page; the wide command line has every character.
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(orv::Narrow(wargv[i]));
  if (wargv) LocalFree(wargv);
  return out;
}

namespace {
// The console's output code page before prepareConsole changed it; 0 when it did not.
std::atomic<UINT> savedOutputCP{0};
}  // namespace

void prepareConsole() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The console belongs to the user's shell, which goes on after this command: its code page is
  // put back when the program ends.
  UINT before = GetConsoleOutputCP();
  if (before == 0 || before == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) return;
  if (savedOutputCP.exchange(before) == 0) std::atexit(restoreConsole);
}

void restoreConsole() {
  if (UINT cp = savedOutputCP.exchange(0)) SetConsoleOutputCP(cp);
}

struct InterruptContext::State {
  orv::CancelFunc cancel;
  HANDLE stopped = nullptr;  // set when the engine has stopped and the context is released
};

namespace {
std::atomic<InterruptContext::State*> current{nullptr};

BOOL WINAPI onConsoleEvent(DWORD type) {
  InterruptContext::State* s = current.load();
  if (!s) return FALSE;
  s->cancel();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Returning ends the process at once: give the engine time to stop cleanly first.
    WaitForSingleObject(s->stopped, 4500);
  }
  return TRUE;
}
}  // namespace

InterruptContext::InterruptContext() : state_(std::make_unique<State>()) {
  auto [ctx, cancel] = orv::Context::WithCancel(orv::Context::Background());
  ctx_ = ctx;
  state_->cancel = cancel;
  state_->stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  current.store(state_.get());
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptContext::~InterruptContext() {
  SetEvent(state_->stopped);
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  current.store(nullptr);
  CloseHandle(state_->stopped);
}

}  // namespace orvmesh

/*
 * Starts programs with CreateProcessW, handing over only chosen handles. RunProcess ties the
 * program to a job object, then alternates between emptying the output pipe and short waits until
 * the program ends, the time runs out or the context is cancelled. StartDetached uses the same
 * spawn step with null-device streams and does not wait.
 */
#include <vector>

#include "base/process.h"
#include "base/win32.h"

namespace orv {

namespace {

// Starts cmd with exactly the given handles inherited as its standard streams (no other handle of
// this process leaks into it, even when other threads start programs at the same time).
Result<PROCESS_INFORMATION> spawn(const Command& cmd, HANDLE in, HANDLE out, DWORD extraFlags) {
  // Kept in a buffer of our own because CreateProcessW may write to the command line it is given.
  std::wstring line = Widen(WindowsCommandLine(cmd));
  SIZE_T size = 0;
  // This first call only reports the size needed for one attribute, so its result is not looked
  // at.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return Fail(LastWin32("exec: " + cmd.program));
  }
  // The attribute list refers to this array instead of copying it, so it must live until the list
  // is deleted.
  HANDLE inherit[2] = {in, out};
  DWORD count = (in == out) ? 1 : 2;
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 count * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attrs);
    return Fail(LastWin32("exec: " + cmd.program));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // Inheritance has to be on (TRUE) for the handle list to work; the list then narrows it to the
  // streams. EXTENDED_STARTUPINFO_PRESENT makes Windows read the attribute list behind
  // StartupInfo.
  BOOL ok = CreateProcessW(
      nullptr, line.data(), nullptr, nullptr, TRUE,
      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | extraFlags,
      nullptr, nullptr, &si.StartupInfo, &pi);
  // Read at once, since the clean-up call that follows could replace the thread's last error.
  DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return Fail(FromWin32("exec: " + cmd.program, err));
  return pi;
}

// The handle is made inheritable, which a handle must be to go into spawn's list.
HANDLE openNull(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                     nullptr);
}

}  // namespace

// Returns when the program itself ends, even if something it started still holds the pipe. A
// context that has already ended starts nothing.
Result<ProcessResult> RunProcess(const Context& ctx, const Command& cmd, Clock::duration limit) {
  if (Error e = ctx.Err()) return Fail(e);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return Fail(LastWin32("creating a pipe"));
  UniqueHandle readEnd(r), writeEnd(w);
  // CreatePipe made both ends inheritable, but only the write end is meant for the program.
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle nul(openNull(GENERIC_READ));

  // A job object lets a timeout kill the whole tree the program started.
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  // The job is optional: without one the program still runs, but a timeout then ends only the
  // program itself.
  if (job.valid()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info);
  }
  // Started suspended so that it joins the job before running any code; otherwise it could start a
  // child outside the job first.
  auto pi = spawn(cmd, nul.get(), writeEnd.get(), CREATE_SUSPENDED);
  if (!pi) return Fail(pi.error());
  UniqueHandle proc(pi->hProcess), thread(pi->hThread);
  if (job.valid()) AssignProcessToJobObject(job.get(), proc.get());
  ResumeThread(thread.get());
  // With our copy closed, only the program's side keeps the pipe open for writing.
  writeEnd.reset();

  // Drain the pipe with PeekNamedPipe between short waits, so that a grandchild holding the pipe
  // open never keeps us from returning once the program itself has ended.
  std::string output;
  // Asks for no more than is already waiting, so ReadFile does not block. Stops when the pipe is
  // empty or broken.
  auto drain = [&] {
    char buf[8192];
    for (;;) {
      DWORD avail = 0;
      if (!PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return;
      DWORD n = 0;
      if (!::ReadFile(readEnd.get(), buf, avail < sizeof buf ? avail : sizeof buf, &n, nullptr) ||
          n == 0) {
        return;
      }
      output.append(buf, n);
    }
  };

  // A manual-reset event stays set, so a cancellation that comes between two waits is still seen
  // by the next one.
  UniqueHandle cancelEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto reg = ctx.OnCancel([ev = cancelEvent.get()] { SetEvent(ev); });
  auto deadline = Clock::now() + limit;
  // The earlier end wins: a limit of 10 s under a context with 3 s left stops after 3 s.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  HANDLE handles[2] = {proc.get(), cancelEvent.get()};
  Error stopped;
  for (;;) {
    // Emptied on each pass, because a program facing a full pipe would block in its write and
    // never exit.
    drain();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      stopped = ctx.Err() ? ctx.Err() : ErrProcessTimeout;
      break;
    }
    // Waits at most 20 ms so that output keeps moving. The process comes first in the array, and
    // the lowest signalled index is reported, so an exit wins over a simultaneous cancellation.
    DWORD which = WaitForMultipleObjects(2, handles, FALSE,
                                         static_cast<DWORD>(std::min<long long>(left.count(), 20)));
    if (which == WAIT_OBJECT_0) break;
    if (which == WAIT_OBJECT_0 + 1) {
      stopped = ctx.Err() ? ctx.Err() : ErrCanceled;
      break;
    }
    if (which == WAIT_FAILED) {
      stopped = LastWin32("waiting for " + cmd.program);
      break;
    }
  }
  reg.Reset();
  if (stopped) {
    if (job.valid()) TerminateJobObject(job.get(), 1);
    // Covers the case where there is no job or the program could not be added to it.
    TerminateProcess(proc.get(), 1);
    // Termination is asynchronous, so this gives the process up to five seconds to be gone.
    WaitForSingleObject(proc.get(), 5000);
    return Fail(stopped);
  }
  // Picks up what was written between the last pass and the exit.
  drain();
  DWORD code = 0;
  GetExitCodeProcess(proc.get(), &code);
  // Console tools write to a pipe in the OEM code page (the console's default), not in UTF-8.
  return ProcessResult{static_cast<int>(code), DecodeCodePage(output, GetOEMCP())};
}

Result<std::string> ProgramPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(LastWin32("finding the program's path"));
    // A result that fills the buffer was cut short.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    // The buffer doubles from 260 characters through 520 and 1040 up to 33280, and the search
    // gives up if even that is filled.
    if (buf.size() >= 32768) return Fail(Error::New("finding the program's path: too long"));
    buf.resize(buf.size() * 2);
  }
}

// No job is involved and nothing waits, so the program may outlive this process.
Error StartDetached(const Command& cmd) {
  UniqueHandle nulIn(openNull(GENERIC_READ));
  UniqueHandle nulOut(openNull(GENERIC_WRITE));
  auto pi = spawn(cmd, nulIn.get(), nulOut.get(), DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
  if (!pi) return pi.error();
  // Closing these handles only gives up our references; the program keeps running.
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return Error();
}

}  // namespace orv

#include "base/filelock.h"
#include "base/win32.h"

namespace orv {

namespace {

Error lockError(const std::string& path, DWORD code) {
  Error e = FromWin32(code);
  return Error::Wrapped("lock " + path + ": " + e.Message(), e);
}

Error lockError(const std::string& path, const Error& cause) {
  return Error::Wrapped("lock " + path + ": " + cause.Message(), cause);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A lock file for SYSTEM and the Administrators only. A new one is created with those rules; one
// found with others (made by an older build, or by someone else) gets them through the handle it
// is locked with, so that nobody else can open it again. Nothing here follows a link: a link or a
// file with a second name found in its place is deleted through its own handle and made afresh.
Result<UniqueHandle> openPrivate(const std::string& path) {
  auto rules = MakeSecurityDescriptor(StateAccessSddl(StateAccess::Private));
  if (!rules) return Fail(lockError(path, rules.error()));
  EnableTakeOverPrivileges();
  SECURITY_ATTRIBUTES sa{sizeof sa, rules->get(), FALSE};
  const DWORD access =
      GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC | WRITE_OWNER | DELETE;
  std::wstring wpath = Widen(path);
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueHandle h(CreateFileW(
        wpath.c_str(), access, kShareAll, &sa, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
        nullptr));
    if (!h.valid()) return Fail(lockError(path, GetLastError()));
    if (GetLastError() != ERROR_ALREADY_EXISTS) return h;  // made just now, with the rules
    auto facts = FactsOf(h.get(), path);
    if (!facts) return Fail(lockError(path, facts.error()));
    if (facts->Link() || facts->Directory() || facts->links > 1) {
      if (Error e = DeleteByHandle(h.get(), path)) return Fail(lockError(path, e));
      continue;
    }
    auto sd = ReadSecurity(h.get(), path);
    if (sd && IsSystemOrAdministrators(sd->Owner()) && DaclMatches(*sd, *rules)) return h;
    if (Error e = SetSecurity(h.get(), path, &*rules)) return Fail(lockError(path, e));
    return h;
  }
  return Fail(lockError(path, ERROR_ALREADY_EXISTS));
}

}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& path, LockOptions opts) {
  UniqueHandle h;
  if (opts.administratorsOnly) {
    auto opened = openPrivate(path);
    if (!opened) return Fail(opened.error());
    h = std::move(*opened);
  } else {
    // Shared for reading and writing so that every writer can open it; the byte-range lock is
    // what excludes.
    h.reset(CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                        nullptr));
    if (!h.valid()) return Fail(lockError(path, GetLastError()));
  }
  Error err = filelock_internal::waitForLock(path, opts.wait, [&]() -> Result<bool> {
    OVERLAPPED ov{};
    if (LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
      return true;
    }
    DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
    return Fail(lockError(path, code));
  });
  if (err) return Fail(err);
  return FileLock(reinterpret_cast<intptr_t>(h.release()));
}

void FileLock::Unlock() {
  if (h_ == kNone) return;
  HANDLE h = reinterpret_cast<HANDLE>(h_);
  OVERLAPPED ov{};
  UnlockFileEx(h, 0, 1, 0, &ov);
  CloseHandle(h);
  h_ = kNone;
}

}  // namespace orv

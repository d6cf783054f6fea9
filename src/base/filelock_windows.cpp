#include "base/filelock.h"
#include "base/win32.h"

namespace orv {

Result<FileLock> FileLock::Acquire(const std::string& path) {
  // Shared for reading and writing so that every writer can open it; the byte-range lock is what
  // excludes.
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    Error e = FromWin32(GetLastError());
    return Fail(Error::Wrapped("lock " + path + ": " + e.Message(), e));
  }
  OVERLAPPED ov{};
  if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov)) {
    Error e = FromWin32(GetLastError());
    return Fail(Error::Wrapped("lock " + path + ": " + e.Message(), e));
  }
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

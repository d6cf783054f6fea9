#include "base/logfile.h"
#include "base/win32.h"
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>

namespace orv::logfile_internal {

Result<intptr_t> openAppend(const std::string& path) {
  // Shared for deleting too, so that the file can be moved aside while it is open.
  HANDLE h =
      CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastWin32("open " + path));
  return reinterpret_cast<intptr_t>(h);
}

void writeAll(intptr_t h, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(h), data.data(), static_cast<DWORD>(data.size()), &n,
                     nullptr) ||
        n == 0) {
      return;
    }
    data.remove_prefix(n);
  }
}

std::uintmax_t sizeOf(intptr_t h) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(h), &size)) return 0;
  return static_cast<std::uintmax_t>(size.QuadPart);
}

void closeHandle(intptr_t h) {
  if (h != -1 && h != 0) CloseHandle(reinterpret_cast<HANDLE>(h));
}

void redirectStandardStreams(intptr_t h) {
  // The C runtime's descriptors 1 and 2 get handles of their own to the file (the runtime closes
  // them when they are replaced); the process's standard handles are then set to this one.
  HANDLE self = GetCurrentProcess(), dup = nullptr;
  if (DuplicateHandle(self, reinterpret_cast<HANDLE>(h), self, &dup, 0, FALSE,
                      DUPLICATE_SAME_ACCESS)) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_APPEND | _O_BINARY);
    if (fd >= 0) {
      _dup2(fd, 1);
      _dup2(fd, 2);
      _close(fd);
    } else {
      CloseHandle(dup);
    }
  }
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(h));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(h));
}

}  // namespace orv::logfile_internal

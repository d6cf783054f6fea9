#include "base/win32.h"
#include "client/selfupdate/selfupdate_internal.h"

namespace orv::selfupdate {

Error makePrivateDir(const std::string& path) {
  // Fails when the folder exists; the new folder inherits the temporary folder's access rules.
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) return LastWin32("mkdir " + path);
  return Error();
}

Error writeNewFile(const std::string& path, std::string_view data) {
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return LastWin32("open " + path);
  Error writeErr;
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(h.get(), data.data(), chunk, &n, nullptr)) {
      writeErr = LastWin32("write " + path);
      break;
    }
    data.remove_prefix(n);
  }
  Error closeErr;
  if (!CloseHandle(h.release())) closeErr = LastWin32("close " + path);
  return joinErrors(writeErr, closeErr);
}

std::string systemTempDir() {
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring dir(buf, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return Narrow(dir);
}

}  // namespace orv::selfupdate

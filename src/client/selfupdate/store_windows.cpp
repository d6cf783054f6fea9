// The Windows headers need windows.h before them: the order below is kept as written.
// clang-format off
#include "base/win32.h"

#include <sddl.h>
#include "client/selfupdate/selfupdate_internal.h"
// clang-format on

namespace orv::selfupdate {

namespace {
// "S-1-5-21-…" of the user this process runs as; empty when it is LocalSystem or unknown.
std::string userSidUnlessSystem() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  BYTE buf[512];
  DWORD size = sizeof buf;
  BOOL ok = GetTokenInformation(token, TokenUser, buf, size, &size);
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
  if (!ok || IsWellKnownSid(sid, WinLocalSystemSid)) return "";
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}
}  // namespace

Error makePrivateDir(const std::string& path) {
  // Protected from the temporary folder's rules (under LocalSystem: "users may create files"),
  // so no one can plant a library beside the installer that then runs as SYSTEM.
  std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (std::string user = userSidUnlessSystem(); !user.empty()) {
    sddl += "(A;OICI;FA;;;" + user + ")";
  }
  auto sd = MakeSecurityDescriptor(sddl);
  if (!sd) return sd.error();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  // Fails when the folder exists.
  if (!CreateDirectoryW(Widen(path).c_str(), &sa)) return LastWin32("mkdir " + path);
  return Error();
}

Result<intptr_t> openHeld(const std::string& path) {
  // Reading only is shared: no one may write, rename or delete the package while it is held, and
  // the system's loader (which opens it for reading and running) still can.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastWin32("open " + path));
  return reinterpret_cast<intptr_t>(h);
}

Result<std::string> readHeld(intptr_t handle, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle), buf, sizeof buf, &n, nullptr)) {
      return Fail(LastWin32("read " + path));
    }
    if (n == 0) return out;
    out.append(buf, n);
  }
}

void closeHeld(intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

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

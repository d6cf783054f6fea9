#include <windows.h>

#include <cstdio>

#include "base/win32.h"
#include "client/agent/platform.h"
#include "client/selfupdate/pe_version.h"

namespace orv::agent {

std::string_view platformWord() { return "windows"; }

const bool kRemoveStartedPackage = true;

Result<std::string> packageVersion(const std::string& path) {
  return selfupdate::PackageVersion(path);
}

std::string hostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return "";
  return Narrow(std::wstring_view(buf, n));
}

std::string machineID() {
  UniqueHKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) == ERROR_SUCCESS) {
    wchar_t buf[128];
    DWORD size = sizeof buf, type = 0;
    if (RegQueryValueExW(key.get(), L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(buf),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
      std::wstring guid(buf, size / sizeof(wchar_t));
      while (!guid.empty() && guid.back() == L'\0') guid.pop_back();
      if (!guid.empty()) return "win-" + Narrow(guid);
    }
  }
  return "host-" + hostName();
}

std::string nativeStack() {
  void* frames[62];
  USHORT n = CaptureStackBackTrace(0, 62, frames, nullptr);
  std::string out;
  char line[64];
  for (USHORT i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "    %p\n", frames[i]);
    out += line;
  }
  return out;
}

}  // namespace orv::agent

/*
 * Answers the three platform questions from Windows: the system name from the registry, memory and
 * processor times from system calls. The name's raw values go through the shared windowsName. A
 * failed call ends in a plain fallback: "Windows", zeros or nullopt.
 */
#include "base/win32.h"
#include "client/sysinfo/sysinfo_internal.h"

namespace orv::sysinfo {

namespace {

// Asks for the size in bytes first, then reads into a buffer one character larger: 12 bytes give
// 12 / 2 + 1 = 7 characters. A value that outgrows the buffer between the calls fails the second
// one and gives nullopt.
std::optional<std::string> stringValue(HKEY key, const wchar_t* name) {
  DWORD size = 0;
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, buf.data(), &got) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Cuts the text at its first null, so the terminator and spare room do not end up in the result.
  buf.resize(wcsnlen(buf.data(), buf.size()));
  return Narrow(buf);
}

// The high half is widened before the shift, which a 32-bit value could not hold: high 1, low 5
// gives 4294967301.
uint64_t ticks(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

std::string osName() {
  UniqueHKey key;
  // The 64-bit view, so that a 32-bit build would read the same values as the system's tools.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) {
    return "Windows";
  }
  auto product = stringValue(key.get(), L"ProductName");
  if (!product || product->empty()) return "Windows";
  return windowsName(product, stringValue(key.get(), L"CurrentBuildNumber"),
                     stringValue(key.get(), L"DisplayVersion"));
}

Memory memory() {
  MEMORYSTATUSEX st{};
  static_assert(sizeof st == 64);
  // The call fails unless the structure's size is filled in first.
  st.dwLength = sizeof st;
  if (!GlobalMemoryStatusEx(&st)) return {};
  return {st.ullTotalPhys, st.ullAvailPhys};
}

std::optional<CpuTimes> systemTimes() {
  FILETIME idle, kernel, user;
  if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  // Kernel time includes the idle time.
  return CpuTimes{ticks(idle), ticks(kernel) + ticks(user)};
}

}  // namespace orv::sysinfo

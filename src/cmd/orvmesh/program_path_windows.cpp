#include <windows.h>

#include "base/win32.h"
#include "cmd/orvmesh/service_paths.h"

namespace orvmesh {

std::string runningProgramPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return orv::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace orvmesh

// Installing one more TAP-Windows6 adapter with the driver's installer tool from beside the
// program.
#include "base/fileio.h"
#include "base/win32.h"
#include "client/tuntap/tap_internal.h"

namespace orv::tuntap {

Result<std::string> programDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(LastWin32("finding the program's path"));
    if (n < buf.size()) {
      buf.resize(n);
      return DirName(Narrow(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

Result<Adapter> InstallAdapter(const Context& ctx) {
  InstallTiming timing;
  return installWith(
      ctx, ListAdapters,
      [&]() -> Result<bool> {
        auto dir = programDir();
        if (!dir) return Fail(dir.error());
        return runInstallTool(ctx, *SystemRunner(), *dir, timing.toolLimit);
      },
      timing);
}

Result<Adapter> InstallAdapter() { return InstallAdapter(Context::Background()); }

}  // namespace orv::tuntap

// Installing one more TAP-Windows6 adapter with the driver's installer tool from beside the
// program.
#include "base/fileio.h"
#include "base/win32.h"
#include "client/tuntap/tap_internal.h"

namespace orv::tuntap {

Result<Adapter> InstallAdapter(const Context& ctx) {
  InstallTiming timing;
  return installWith(
      ctx, ListAdapters,
      [&]() -> Result<bool> {
        auto self = ProgramPath();
        if (!self) return Fail(self.error());
        return runInstallTool(ctx, *SystemRunner(), DirName(*self), timing.toolLimit);
      },
      timing);
}

Result<Adapter> InstallAdapter() { return InstallAdapter(Context::Background()); }

}  // namespace orv::tuntap

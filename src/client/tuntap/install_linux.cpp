// Installing one more Linux adapter: a new persistent TAP interface with the lowest free number.
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/fileio.h"
#include "client/tuntap/links_linux.h"
#include "client/tuntap/tap_internal.h"

namespace orv::tuntap {

namespace {

// Creates the lowest-numbered adapter name not taken by any interface, as a persistent TAP.
Error createAdapter() {
  auto links = ListLinks();
  if (!links) return links.error();
  std::set<std::string> taken;
  for (const auto& l : *links) taken.insert(l.name);
  int n = 0;
  while (taken.contains(AdapterKernelName(n))) ++n;
  std::string name = AdapterKernelName(n);
  auto fd = AttachTap(name, static_cast<short>(IFF_TUN_EXCL));
  if (!fd) return Wrap(fd.error(), "installing the adapter: creating " + name);
  int rc = ::ioctl(*fd, TUNSETPERSIST, 1);
  int err = errno;
  ::close(*fd);
  if (rc < 0) return Wrap(FromErrno(err), "installing the adapter: keeping " + name);
  return Error();
}

}  // namespace

Result<Adapter> InstallAdapter(const Context& ctx) {
  return installWith(
      ctx, ListAdapters,
      []() -> Result<bool> {
        if (Error e = createAdapter()) return Fail(e);
        return false;
      },
      InstallTiming{});
}

Result<Adapter> InstallAdapter() { return InstallAdapter(Context::Background()); }

}  // namespace orv::tuntap

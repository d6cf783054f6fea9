/*
 * Lists the machine's virtual adapters or installs one more, reporting progress and result as text
 * on io.out. The decision sits in installAdapter, which gets the listing and the installation as
 * callables; cmdInstallAdapter passes in the real ones. The listing runs first because its result
 * decides whether to install and later gives the new total.
 */
#include "cmd/orvmesh/adapter_command.h"

#include <fmt/format.h>

#include "cmd/orvmesh/commands.h"

namespace orvmesh {

orv::Error installAdapter(bool add, Io io, const ListAdaptersFn& list,
                          const InstallAdapterFn& install) {
  auto adapters = list();
  if (!adapters) return adapters.error();
  if (adapters->empty() || add) {
    io.out << "installing a virtual network adapter...\n";
    // Flushed so that the line is visible while the installation runs.
    io.out.flush();
    auto added = install();
    if (!added && orv::Is(added.error(), orv::tuntap::ErrRestartNeeded)) {
      io.out << added.error().Message() << "\n";
      return orv::Error();
    }
    if (!added) {
      return orv::Error::Wrapped(added.error().Message() + " (run this as administrator)",
                                 added.error());
    }
    io.out << fmt::format("adapter installed: {}  ({})\n", added->Name, added->GUID);
    // The list was taken before the installation, hence the + 1: two listed adapters are reported
    // as 3.
    io.out << fmt::format("this machine now has {}\n", adapters->size() + 1);
    if (added->RestartNeeded) io.out << "Windows must restart to finish the installation\n";
    return orv::Error();
  }
  io.out << fmt::format("{} virtual adapter(s) are installed:\n", adapters->size());
  for (const auto& a : *adapters) io.out << fmt::format("  {}  ({})\n", a.Name, a.GUID);
  io.out << "\nAdd another with:  orvmesh install-adapter -add\n";
  io.out << "One is needed for each network this machine belongs to.\n";
  return orv::Error();
}

orv::Error cmdInstallAdapter(bool add, Io io) {
  return installAdapter(add, io, orv::tuntap::ListAdapters,
                        [] { return orv::tuntap::InstallAdapter(orv::Context::Background()); });
}

}  // namespace orvmesh

#include "cmd/orvmesh/update_install.h"

#include <iterator>

#include "base/text.h"
#include "client/config/access.h"
#include "client/config/config.h"
#include "client/selfupdate/selfupdate.h"
#include "cmd/orvmesh/commands.h"

namespace orvmesh {

using orv::Error;
namespace selfupdate = orv::selfupdate;

orv::Result<std::string> installPackage(const std::string& source, const std::string& signature,
                                        const packageInstall& how) {
  if (source.empty()) return orv::Fail(Error::New("no update package was given"));
  // Refused before anything is copied.
  if (orv::TrimSpace(signature).empty()) return orv::Fail(selfupdate::ErrNotSigned);
  if (Error e = selfupdate::PreparePackagesDir(how.packagesDir)) {
    return orv::Fail(orv::Wrap(e, "preparing the update folder"));
  }
  auto copy = selfupdate::Import(source, how.packagesDir);
  if (!copy) return orv::Fail(orv::Wrap(copy.error(), "copying the update"));
  Error started;
  {
    // What starts is what was checked: the copy, held unchangeable from its check to its start.
    auto held = selfupdate::Hold(*copy, signature);
    if (!held) {
      selfupdate::Cleanup(*copy);
      return orv::Fail(orv::Wrap(held.error(), "checking the update"));
    }
    orv::Command cmd{
        *copy,
        {std::begin(selfupdate::kInstallerSwitches), std::end(selfupdate::kInstallerSwitches)}};
    started = how.start(cmd);
  }
  if (started) {
    selfupdate::Cleanup(*copy);
    return orv::Fail(orv::Wrap(started, "starting the installer"));
  }
  // The copy stays while the installer runs from it; the client's next update check removes it.
  return *copy;
}

Error cmdUpdateInstall(const options& o, const std::string& package, const std::string& signature,
                       Io io) {
  // The package folder lives in the settings folder, which must be the machine's protected one.
  if (Error e = orv::config::PrepareSettingsFolder(o.configPath, true)) return e;
  packageInstall how{
      selfupdate::PackagesDir(orv::config::StateDir(o.configPath)),
      [](const orv::Command& c) { return orv::SystemRunner()->Start(c); },
  };
  auto started = installPackage(package, signature, how);
  if (!started) return started.error();
  io.out << "the update's installer was started: " << *started << "\n";
  return Error();
}

}  // namespace orvmesh

// The client as the systemd unit "orvmesh.service": the unit file the install action writes, and
// the service manager the -service actions drive through systemctl. Paths are fields so that tests
// can point them at a folder and a stand-in systemctl.
#pragma once

#include <string>
#include <string_view>

#include "cmd/orvmesh/service_actions.h"

namespace orvmesh {

inline constexpr std::string_view kSystemdUnit = "orvmesh.service";

// systemctl by its full path ("/usr/bin/systemctl", else "/bin/systemctl"); empty when neither
// exists.
std::string systemctlPath();

// The unit file for a registration.
std::string systemdUnitFile(const ServiceRegistration& reg);
// One ExecStart word, quoted and escaped so that systemd reads back exactly `arg`.
std::string systemdWord(std::string_view arg);

struct SystemdPaths {
  std::string unitDir = "/etc/systemd/system";
  std::string systemctl = systemctlPath();
  // Present while systemd runs the machine.
  std::string runtimeDir = "/run/systemd/system";
  bool needRoot = true;
};

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(SystemdPaths paths = {}) : paths_(std::move(paths)) {}

  std::string serviceName() const override { return "orvmesh"; }
  orv::Error connect() override;
  orv::Result<bool> installed() override;
  // systemd has one client unit per machine, whichever copy of the program it runs (the package's
  // unit runs /usr/bin/orvmesh): a settings change restarts it whenever it runs.
  bool servesThisCopy() override { return true; }
  orv::Error create(const ServiceRegistration& reg) override;
  orv::Error setRestartPolicy() override { return {}; }  // written into the unit
  orv::Error remove() override;
  orv::Error start() override;
  orv::Error stop() override;
  orv::Result<int> state() override;
  orv::Result<std::string> programPath() override;

 private:
  std::string unitPath() const;
  orv::Result<std::string> systemctl(std::initializer_list<std::string> args);
  SystemdPaths paths_;
};

}  // namespace orvmesh

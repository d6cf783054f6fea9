#include "cmd/orvmesh/service_systemd.h"

#include <unistd.h>

#include "base/fileio.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/orvmesh/service_paths.h"

namespace orvmesh {

using orv::Error;
using namespace std::chrono_literals;

std::string systemctlPath() {
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

std::string systemdWord(std::string_view arg) {
  bool quote = arg.empty() || arg.find_first_of(" \t\n\"'\\;") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    switch (c) {
      case '%':
        out += "%%";
        break;  // specifiers
      case '$':
        out += "$$";
        break;  // variable expansion
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

std::string systemdUnitFile(const ServiceRegistration& reg) {
  std::string exec = systemdWord(reg.program);
  for (const auto& a : reg.args) exec += " " + systemdWord(a);
  return "# Written by \"orvmesh -service install\"; \"orvmesh -service uninstall\" removes it.\n"
         "# Connects this machine to an ORV-Meshway segment, so that the machines in it behave as\n"
         "# though they shared a local network.\n"
         "[Unit]\n"
         "Description=ORV-Meshway\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         exec +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=5s\n"
         "RestartPreventExitStatus=1\n"
         "TimeoutStopSec=" +
         std::to_string(kServiceWait.count()) +
         "s\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string SystemdManager::unitPath() const { return orv::JoinPath(paths_.unitDir, kSystemdUnit); }

orv::Result<std::string> SystemdManager::systemctl(std::initializer_list<std::string> args) {
  auto r = orv::SystemRunner()->Run(orv::Context::Background(), {paths_.systemctl, args}, 60s);
  if (!r) return orv::Fail(r.error());
  std::string out(orv::TrimSpace(r->output));
  if (r->exitCode != 0) {
    std::string why = out.substr(0, out.find('\n'));
    if (why.empty()) why = "systemctl exited with code " + std::to_string(r->exitCode);
    return orv::Fail(Error::New(why));
  }
  return out;
}

Error SystemdManager::connect() {
  if (!orv::IsDirectory(paths_.runtimeDir) || paths_.systemctl.empty()) {
    return Error::Wrapped(
        ErrNoServiceManager.Message() + ": systemd is not running on this machine",
        ErrNoServiceManager);
  }
  if (paths_.needRoot && ::geteuid() != 0) return Error::New("permission denied");
  return Error();
}

orv::Result<bool> SystemdManager::installed() { return orv::FileExists(unitPath()); }

Error SystemdManager::create(const ServiceRegistration& reg) {
  if (Error e = orv::WriteFileAtomic(unitPath(), systemdUnitFile(reg), 0644)) return e;
  auto reload = systemctl({"daemon-reload"});
  if (reload) reload = systemctl({"enable", std::string(kSystemdUnit)});
  if (!reload) {
    // A unit that systemd did not take is not left behind as "installed".
    (void)orv::RemoveFile(unitPath());
    (void)systemctl({"daemon-reload"});
    return reload.error();
  }
  return Error();
}

Error SystemdManager::remove() {
  if (auto r = systemctl({"disable", std::string(kSystemdUnit)}); !r) return r.error();
  if (Error e = orv::RemoveFile(unitPath())) return e;
  // The unit file is gone: systemd forgets the unit at its next reload if this one fails.
  (void)systemctl({"daemon-reload"});
  return Error();
}

Error SystemdManager::start() {
  auto r = systemctl({"start", "--no-block", std::string(kSystemdUnit)});
  return r ? Error() : r.error();
}

Error SystemdManager::stop() {
  auto st = state();
  if (!st) return st.error();
  if (*st == kServiceStopped) return Error::New("the service is not running");
  auto r = systemctl({"stop", "--no-block", std::string(kSystemdUnit)});
  return r ? Error() : r.error();
}

orv::Result<int> SystemdManager::state() {
  auto r = systemctl({"show", "--property=ActiveState", "--value", std::string(kSystemdUnit)});
  if (!r) return orv::Fail(r.error());
  const std::string& s = *r;
  if (s == "active" || s == "reloading" || s == "refreshing") return kServiceRunning;
  if (s == "activating") return kServiceStartPending;
  if (s == "deactivating") return kServiceStopPending;
  if (s == "inactive" || s == "failed") return kServiceStopped;
  return orv::Fail(Error::New("systemd reports the state " + orv::Quote(s)));
}

orv::Result<std::string> SystemdManager::programPath() {
  std::string p = runningProgramPath();
  if (p.empty()) return orv::Fail(Error::New("cannot find the path of this program"));
  return p;
}

std::unique_ptr<ServiceManager> systemServiceManager() {
  return std::make_unique<SystemdManager>();
}

}  // namespace orvmesh

// The leave and cleanup commands: tell the servers, forget the memberships, and undo what the
// client changed on the host.
#include <fmt/format.h>

#include "base/scope.h"
#include "client/agent/agent.h"
#include "client/netcfg/netcfg.h"
#include "cmd/orvmesh/commands.h"
#include "cmd/orvmesh/membership.h"
#include "cmd/orvmesh/membership_ops.h"
#include "net/url.h"

namespace orvmesh {

using orv::Error;

HostOps realHost() {
  HostOps h;
  h.resetAdapter = [](const std::string& name) { return orv::netcfg::ResetAdapter(name); };
  h.removeFirewall = [](const std::vector<std::string>& adapters) {
    return orv::netcfg::RemoveFirewall(orv::Context::Background(), adapters);
  };
  h.removeFirewallFor = [](const std::string& adapter) {
    return orv::netcfg::RemoveFirewallFor(orv::Context::Background(), adapter);
  };
  h.clearHosts = [] { return orv::netcfg::ClearHosts(); };
  h.restartService = [](Io io) { restartRunningService(io); };
  return h;
}

void undoLocalChanges(const orv::config::Config& cfg, Io io, const HostOps& host) {
  if (Error e = host.clearHosts()) {
    io.err << "warning: could not tidy the hosts file: " << e.Message() << "\n";
  }
  std::vector<std::string> adapters;
  for (const auto& m : cfg.Memberships) adapters.push_back(m.Adapter);
  if (Error e = host.removeFirewall(adapters)) {
    io.err << "warning: could not remove the firewall rule: " << e.Message() << "\n";
  }
  for (const auto& m : cfg.Memberships) {
    if (Error e = host.resetAdapter(m.Adapter)) {
      io.err << fmt::format("warning: could not reset the adapter {}: {}\n", m.Adapter,
                            e.Message());
    }
  }
}

Error leave(const options& o, const std::string& selector, Io io, const HostOps& host) {
  auto [cfg, err] = orv::config::Load(o.configPath);
  if (err) return err;
  if (cfg.Memberships.empty()) {
    io.out << "this machine is not a member of any segment\n";
    return Error();
  }
  // The Agent is not run; it only carries each membership's credentials to its server.
  auto agent = orv::agent::Agent::New(o.configPath, newLogger(cfg.LogLevel), cfg);
  if (!agent) return agent.error();
  auto [ctx, cancel] = orv::Context::WithTimeout(orv::Context::Background(), host.leaveDeadline);
  orv::ScopeExit cancelOnReturn{cancel};

  if (!selector.empty()) {
    auto [index, findErr] = findMembership(o, selector, cfg);
    if (findErr) return findErr;
    if (Error e = (*agent)->LeaveOne(ctx, index)) {
      io.err << "warning: could not tell the server: " << e.Message() << "\n";
    }
    orv::config::Membership removed = cfg.Memberships[static_cast<size_t>(index)];
    // Removed from the file as it is now (a running client may have stored credentials since).
    if (Error e = orv::config::Edit(
            o.configPath,
            [&](orv::config::Config& now) {
              for (size_t i = 0; i < now.Memberships.size(); ++i) {
                if (now.Memberships[i].Adapter != removed.Adapter) continue;
                now.Remove(static_cast<int>(i));
                break;
              }
              if (now.Memberships.empty()) now.HWID.clear();
              return Error();
            },
            &cfg)) {
      return e;
    }
    if (Error e = host.resetAdapter(removed.Adapter)) {
      io.err << "warning: could not reset the adapter: " << e.Message() << "\n";
    }
    // The other networks keep their rules; the last one out takes every rule of ours.
    Error fw = cfg.Memberships.empty() ? host.removeFirewall({removed.Adapter})
                                       : host.removeFirewallFor(removed.Adapter);
    if (fw) io.err << "warning: could not remove the firewall rule: " << fw.Message() << "\n";
    io.out << "this machine has left the network on " << orv::net::WithoutUserInfo(removed.Server)
           << "\n";
    size_t remaining = cfg.Memberships.size();
    if (remaining == 1) {
      io.out << "it is still a member of one other network\n";
    } else if (remaining > 1) {
      io.out << fmt::format("it is still a member of {} other networks\n", remaining);
    }
    io.out.flush();
    host.restartService(io);
    return Error();
  }

  if (Error e = (*agent)->Leave(ctx)) {
    io.err << "warning: could not tell the server: " << e.Message() << "\n";
  }
  orv::config::Config before = cfg;
  if (Error e = orv::config::Edit(o.configPath, [&](orv::config::Config& now) {
        before = now;
        now.Memberships.clear();
        now.MembershipsNull = false;
        now.HWID.clear();
        return Error();
      })) {
    return e;
  }
  undoLocalChanges(before, io, host);
  if (before.Memberships.size() == 1) {
    io.out << "this machine has left the segment\n";
  } else {
    io.out << fmt::format("this machine has left all {} of its networks\n",
                          before.Memberships.size());
  }
  io.out.flush();
  host.restartService(io);
  return Error();
}

Error cleanup(const options& o, Io io, const HostOps& host) {
  auto [cfg, err] = orv::config::Load(o.configPath);
  // Settings that cannot be read leave nothing known to tidy; the command stays quiet.
  if (err) return Error();
  undoLocalChanges(cfg, io, host);
  io.out << "this machine's network settings were tidied up; its membership was kept\n";
  return Error();
}

Error cmdLeave(const options& o, const std::string& selector, Io io) {
  return leave(o, selector, io, realHost());
}

Error cmdCleanup(const options& o, Io io) { return cleanup(o, io, realHost()); }

}  // namespace orvmesh

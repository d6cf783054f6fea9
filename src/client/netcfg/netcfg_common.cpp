#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "client/netcfg/netcfg_internal.h"

namespace orv::netcfg {

const Error errNotApplicable = Error::New("does not apply on this system");

Error run(tuntap::Runner& runner, const Timing& timing, const std::string& program,
          std::vector<std::string> args) {
  auto res = runner.Run(Command{program, std::move(args)}, timing.commandLimit);
  if (!res) {
    if (Is(res.error(), ErrProcessTimeout)) {
      return Error::Wrapped(program + ": gave up after a minute", res.error());
    }
    return Error::Wrapped(fmt::format("{}: {}: ", program, res.error().Message()), res.error());
  }
  if (res->exitCode != 0) {
    Error status = Error::New(fmt::format("exit status {}", res->exitCode));
    return Error::Wrapped(
        fmt::format("{}: {}: {}", program, status.Message(), TrimSpace(res->output)), status);
  }
  return Error();
}

std::vector<std::string> renameArgs(const std::string& from, const std::string& to) {
  return {"interface", "set", "interface", "name=" + from, "newname=" + to};
}

std::vector<std::string> addressArgs(const std::string& name, const Prefix& prefix) {
  return {"interface",     "ip", "set", "address", "name=" + name, "static", prefix.addr.String(),
          prefix.Netmask()};
}

std::vector<std::string> mtuArgs(const std::string& name, int mtu) {
  return {"interface",       "ipv4", "set", "subinterface", name, fmt::format("mtu={}", mtu),
          "store=persistent"};
}

std::vector<std::string> firewallDeleteArgs() {
  return {"advfirewall", "firewall", "delete", "rule", fmt::format("name={}", kRuleName)};
}

std::vector<std::string> firewallAddArgs(bool inbound, const Prefix& prefix) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          fmt::format("name={}", kRuleName),
          inbound ? "dir=in" : "dir=out",
          "action=allow",
          "profile=any",
          "remoteip=" + prefix.MaskedString(),
          inbound ? "description=Allows traffic from the ORV-Meshway segment"
                  : "description=Allows traffic to the ORV-Meshway segment"};
}

std::vector<std::string> dhcpArgs(const std::string& name) {
  return {"interface", "ip", "set", "address", "name=" + name, "dhcp"};
}

std::string profileCommand(const std::string& name) {
  std::string escaped;
  for (char c : name) {
    escaped += c;
    if (c == '\'') escaped += '\'';
  }
  return fmt::format(
      "Set-NetConnectionProfile -InterfaceAlias '{}' -NetworkCategory Private -ErrorAction Stop",
      escaped);
}

std::vector<std::string> profileArgs(const std::string& name) {
  return {"-NoProfile", "-NonInteractive", "-Command", profileCommand(name)};
}

std::vector<std::string> ipAliasArgs(const std::string& dev, const std::string& alias) {
  return {"link", "set", "dev", dev, "alias", alias};
}

std::vector<std::string> ipFlushArgs(const std::string& dev) {
  // Global addresses only: the link-local address the kernel manages stays.
  return {"address", "flush", "dev", dev, "scope", "global"};
}

std::vector<std::string> ipAddressArgs(const std::string& dev, const Prefix& prefix) {
  return {"address", "add", prefix.String(), "dev", dev};
}

std::vector<std::string> ipMTUArgs(const std::string& dev, int mtu) {
  return {"link", "set", "dev", dev, "mtu", std::to_string(mtu)};
}

std::vector<std::string> ipUpArgs(const std::string& dev) {
  return {"link", "set", "dev", dev, "up"};
}

// nft reads its arguments as one script; ";" separates commands. Adding the table before deleting
// it makes the delete succeed whether or not the table existed.
std::vector<std::string> nftDeleteArgs() {
  std::string t(kNftTable);
  return {"add", "table", "inet", t, ";", "delete", "table", "inet", t};
}

std::vector<std::string> nftAddArgs(bool inbound, const Prefix& prefix) {
  std::string chain = inbound ? "input" : "output";
  std::string script = fmt::format(
      "add table inet {0} ; "
      "add chain inet {0} {1} {{ type filter hook {1} priority 0 ; policy accept ; }} ; "
      "add rule inet {0} {1} {2} {3} {4} accept comment",
      kNftTable, chain, prefix.addr.v4 ? "ip" : "ip6", inbound ? "saddr" : "daddr",
      prefix.MaskedString());
  // One argument per word; the comment, in nft's quotes, stays one.
  std::vector<std::string> args;
  for (size_t start = 0; start < script.size();) {
    size_t end = std::min(script.find(' ', start), script.size());
    args.push_back(script.substr(start, end - start));
    start = end + 1;
  }
  args.push_back(inbound ? "\"Allows traffic from the ORV-Meshway segment\""
                         : "\"Allows traffic to the ORV-Meshway segment\"");
  return args;
}

std::string applyWith(hostOps& ops, const Logger& log, const ApplyOptions& o) {
  std::string name = o.Name;
  if (!o.NewName.empty() && o.NewName != o.Name) {
    if (Error e = ops.rename(o.Name, o.NewName)) {
      log.Warn("could not rename the adapter", {{"from", o.Name}, {"to", o.NewName}, {"err", e}});
    } else {
      log.Info("adapter renamed", {{"name", o.NewName}});
      name = o.NewName;
    }
  }
  if (o.Prefix.Valid()) {
    if (Error e = ops.setAddress(name, o.Prefix)) {
      log.Error("could not set the adapter address", {{"adapter", name}, {"err", e}});
    } else {
      log.Info(
          "adapter address set",
          {{"adapter", name}, {"address", o.Prefix.addr.String()}, {"mask", o.Prefix.Netmask()}});
    }
  }
  if (o.MTU > 0) {
    if (Error e = ops.setMTU(name, o.MTU)) {
      log.Warn("could not set the MTU", {{"adapter", name}, {"err", e}});
    }
  }
  if (!o.GUID.empty()) {
    if (Error e = ops.enableNetBIOS(o.GUID); Is(e, errNotApplicable)) {
      log.Debug("NetBIOS over TCP/IP does not apply on this system");
    } else if (e) {
      log.Warn("could not enable NetBIOS over TCP/IP", {{"err", e}});
    }
  }
  if (o.Prefix.Valid()) {
    if (Error e = ops.applyFirewall(o.Prefix); Is(e, errNotApplicable)) {
      log.Debug("no firewall rule added", {{"reason", e}});
    } else if (e) {
      log.Warn("could not add the firewall rule", {{"err", e}});
    } else {
      log.Info("firewall opened for the segment", {{"subnet", o.Prefix.MaskedString()}});
    }
  }
  if (o.Discovery) ops.enableDiscovery(log);
  ops.startPrivateProfile(name, log);
  return name;
}

void setPrivateProfile(tuntap::Runner& runner, const Timing& timing, const std::string& name,
                       const Logger& log) {
  for (int attempt = 0; attempt < timing.profileAttempts; ++attempt) {
    if (!run(runner, timing, "powershell", profileArgs(name))) {
      log.Info("adapter network set to private", {{"adapter", name}});
      return;
    }
    std::this_thread::sleep_for(timing.profileRetry);
  }
  log.Warn(
      "could not set the adapter's network to private; discovery still works through the firewall "
      "rule",
      {{"adapter", name}});
}

std::string Apply(const Logger& log, const ApplyOptions& options) {
  return applyWith(*platformOps(tuntap::SystemRunner(), Timing{}, options.GUID), log, options);
}

Error ResetAdapter(const std::string& name) {
  return resetAdapterWith(*tuntap::SystemRunner(), Timing{}, name);
}

Error RemoveFirewall() { return removeFirewallWith(*tuntap::SystemRunner(), Timing{}); }

}  // namespace orv::netcfg

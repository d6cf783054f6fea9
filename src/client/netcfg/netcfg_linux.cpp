// Linux host configuration with iproute2: the interface alias plays the connection name, and the
// address, MTU and link state are set on the kernel interface behind it. The segment's firewall
// rules live in an nftables table of our own when nft is installed. NetBIOS, discovery services and
// network profiles have no counterpart here.
#include <fmt/format.h>
#include <unistd.h>

#include "base/fileio.h"
#include "base/text.h"
#include "client/netcfg/netcfg_internal.h"
#include "client/tuntap/links_linux.h"

namespace orv::netcfg {

namespace {

bool haveProgram(const std::string& name) {
  std::string path = Getenv("PATH");
  path += ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && ::access(JoinPath(dir, name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The kernel name of the interface people know as `name`: the one with that alias, else the one
// with that kernel name, else one of either in another letter case. The name itself when none
// matches, so the tool reports the missing interface.
std::string kernelName(const std::string& name) {
  auto links = tuntap::ListLinks();
  if (!links) return name;
  for (const auto& l : *links) {
    if (l.alias == name) return l.name;
  }
  for (const auto& l : *links) {
    if (l.name == name) return l.name;
  }
  for (const auto& l : *links) {
    if (EqualFold(l.alias, name) || EqualFold(l.name, name)) return l.name;
  }
  return name;
}

class linuxOps final : public hostOps {
 public:
  linuxOps(Context ctx, std::shared_ptr<Runner> r, Timing t, std::string guid)
      : ctx_(std::move(ctx)), runner_(std::move(r)), timing_(t), guid_(std::move(guid)) {}

  Error rename(const std::string& from, const std::string& to) override {
    return ip(ipAliasArgs(dev(from), to));
  }
  Error setAddress(const std::string& name, const Prefix& prefix) override {
    std::string d = dev(name);
    if (Error e = ip(ipFlushArgs(d))) return e;
    if (Error e = ip(ipAddressArgs(d, prefix))) return e;
    return ip(ipUpArgs(d));
  }
  Error setMTU(const std::string& name, int mtu) override { return ip(ipMTUArgs(dev(name), mtu)); }
  Error enableNetBIOS(const std::string&) override { return errNotApplicable; }
  Result<std::vector<netRoute>> routes(bool v4) override {
    auto res = runTool(ctx_, *runner_, timing_, "ip", ipRouteArgs(v4));
    if (!res) return Fail(res.error());
    if (res->exitCode != 0) {
      return Fail(
          Error::New(fmt::format("ip: exit status {}: {}", res->exitCode, TrimSpace(res->output))));
    }
    auto routes = parseIpRoutes(res->output);
    // People know an interface by its alias where it has one (the connection name).
    if (auto links = tuntap::ListLinks(); routes && links) {
      for (auto& r : *routes) {
        for (const auto& l : *links) {
          if (l.name == r.id && !l.alias.empty()) r.adapter = l.alias;
        }
      }
    }
    return routes;
  }
  Error applyFirewall(const std::string&, const std::string& name, const Prefix& prefix) override {
    if (!haveProgram("nft")) return Wrap(errNotApplicable, "nft is not installed");
    // The chains are the interface's, and their rules hold on it alone: this membership's are
    // replaced, the others' stay.
    std::string d = dev(name);
    if (Error e = run(ctx_, *runner_, timing_, "nft", nftDeleteChainsArgs(d))) return e;
    if (Error e = run(ctx_, *runner_, timing_, "nft", nftAddArgs(d, true, prefix))) return e;
    return run(ctx_, *runner_, timing_, "nft", nftAddArgs(d, false, prefix));
  }
  void enableDiscovery(const Logger& log) override {
    log.Debug("network discovery services do not apply on this system");
  }
  void startPrivateProfile(const std::string& name, const Logger& log) override {
    log.Debug("network profiles do not apply on this system", {{"adapter", name}});
  }

 private:
  // The adapter's identifier is its kernel name; without one, the name is looked up.
  std::string dev(const std::string& name) const {
    return guid_.empty() ? kernelName(name) : guid_;
  }
  Error ip(std::vector<std::string> args) {
    return run(ctx_, *runner_, timing_, "ip", std::move(args));
  }

  Context ctx_;
  std::shared_ptr<Runner> runner_;
  Timing timing_;
  std::string guid_;
};

}  // namespace

std::unique_ptr<hostOps> platformOps(const Context& ctx, std::shared_ptr<Runner> runner,
                                     const Timing& timing, const std::string& guid) {
  return std::make_unique<linuxOps>(ctx, std::move(runner), timing, guid);
}

std::string toolPath(const std::string& program) { return program; }

bool adapterExists(const std::string& name) {
  auto links = tuntap::ListLinks();
  if (!links) return true;
  for (const auto& l : *links) {
    if (EqualFold(l.name, name) || EqualFold(l.alias, name)) return true;
  }
  return false;
}

Error resetAdapterWith(const Context& ctx, Runner& runner, const Timing& timing,
                       const std::string& name) {
  if (name.empty() || !adapterExists(name)) return Error();
  return run(ctx, runner, timing, "ip", ipFlushArgs(kernelName(name)));
}

Error removeFirewallForWith(const Context& ctx, Runner& runner, const Timing& timing,
                            const std::string& adapter) {
  if (!haveProgram("nft")) return Error();
  return run(ctx, runner, timing, "nft", nftDeleteChainsArgs(kernelName(adapter)));
}

// Every membership's chains live in the one table: it goes as a whole.
Error removeFirewallWith(const Context& ctx, Runner& runner, const Timing& timing,
                         const std::vector<std::string>&) {
  if (!haveProgram("nft")) return Error();
  return run(ctx, runner, timing, "nft", nftDeleteArgs());
}

}  // namespace orv::netcfg

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "client/netcfg/netcfg_internal.h"

namespace orv::netcfg {

const Error errNotApplicable = Error::New("does not apply on this system");

Result<ProcessResult> runTool(const Context& ctx, Runner& runner, const Timing& timing,
                              const std::string& program, std::vector<std::string> args) {
  auto res = runner.Run(ctx, Command{toolPath(program), std::move(args)}, timing.commandLimit);
  if (!res) {
    if (Is(res.error(), ErrProcessTimeout)) {
      return Fail(Error::Wrapped(program + ": gave up after a minute", res.error()));
    }
    return Fail(
        Error::Wrapped(fmt::format("{}: {}: ", program, res.error().Message()), res.error()));
  }
  return res;
}

Error run(const Context& ctx, Runner& runner, const Timing& timing, const std::string& program,
          std::vector<std::string> args) {
  auto res = runTool(ctx, runner, timing, program, std::move(args));
  if (!res) return res.error();
  if (res->exitCode != 0) {
    Error status = Error::New(fmt::format("exit status {}", res->exitCode));
    return Error::Wrapped(
        fmt::format("{}: {}: {}", program, status.Message(), TrimSpace(res->output)), status);
  }
  return Error();
}

std::string ruleName(const std::string& adapter) {
  return fmt::format("{} ({})", kRuleName, adapter);
}

Error CheckSegmentPrefix(const Prefix& prefix) {
  if (prefix.Valid() && prefix.bits < 8) {
    return Error::New(fmt::format(
        "the segment's prefix /{} is wider than /8 and would open too much of the network to it",
        prefix.bits));
  }
  return Error();
}

Error deleteRule(const Context& ctx, Runner& runner, const Timing& timing,
                 const std::string& rule) {
  auto del = runTool(ctx, runner, timing, "netsh", firewallDeleteArgs(rule));
  if (!del) return del.error();
  if (del->exitCode == 0) return Error();
  Error failed =
      Error::New(fmt::format("netsh: exit status {}: {}", del->exitCode, TrimSpace(del->output)));
  // "No rules match" is the same exit status as a refusal, in the system's language: a rule that
  // is not there afterwards makes it a success.
  auto show = runTool(ctx, runner, timing, "netsh", firewallShowArgs(rule));
  if (show && show->exitCode != 0) return Error();
  return failed;
}

Error setDhcp(const Context& ctx, Runner& runner, const Timing& timing, const std::string& name,
              const std::function<bool(const std::string&)>& dhcpOn) {
  auto res = runTool(ctx, runner, timing, "netsh", dhcpArgs(name));
  if (!res) return res.error();
  if (res->exitCode == 0 || dhcpOn(name)) return Error();
  return Error::New(
      fmt::format("netsh: exit status {}: {}", res->exitCode, TrimSpace(res->output)));
}

void taskSet::start(const Context& parent, const std::string& key,
                    std::function<void(const Context&)> body) {
  task old;
  {
    std::lock_guard lock(mu_);
    if (auto it = tasks_.find(key); it != tasks_.end()) {
      old = std::move(it->second);
      tasks_.erase(it);
    }
  }
  old.cancel();
  if (old.thread.joinable()) old.thread.join();
  auto [ctx, cancel] = Context::WithCancel(parent);
  task t{cancel, std::jthread([ctx, body = std::move(body)] { body(ctx); })};
  std::lock_guard lock(mu_);
  tasks_.emplace(key, std::move(t));
}

void taskSet::stopAll() {
  std::map<std::string, task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (auto& [key, t] : all) t.cancel();
  for (auto& [key, t] : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

size_t taskSet::size() {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

taskSet& profileTasks() {
  static taskSet tasks;
  return tasks;
}

void StopProfileTasks() { profileTasks().stopAll(); }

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

std::vector<std::string> firewallDeleteArgs(const std::string& rule) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + rule};
}

std::vector<std::string> firewallShowArgs(const std::string& rule) {
  return {"advfirewall", "firewall", "show", "rule", "name=" + rule};
}

namespace {
// The segment's subnet, and the addresses its broadcasts and multicasts go to.
std::string segmentAndGroups(const Prefix& prefix) {
  return prefix.MaskedString() + (prefix.addr.v4 ? ",255.255.255.255,224.0.0.0/4" : ",ff00::/8");
}
}  // namespace

namespace {
// A text as a single-quoted PowerShell string. PowerShell ends one at any of five quote characters:
// the apostrophe and the typographic ones U+2018, U+2019, U+201A and U+201B. Each is doubled to
// stand for itself.
std::string psQuote(const std::string& text) {
  std::string escaped;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      escaped += "''";
      continue;
    }
    if (i + 2 < text.size() && text.compare(i, 2, "\xE2\x80") == 0) {
      unsigned char third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        std::string quote = text.substr(i, 3);
        escaped += quote + quote;
        i += 2;
        continue;
      }
    }
    escaped += text[i];
  }
  return "'" + escaped + "'";
}

// A name where PowerShell expects a wildcard pattern: its pattern characters stand for themselves.
std::string wildcardLiteral(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '`') out += '`';
    out += c;
  }
  return out;
}

std::string psList(const std::string& commaSeparated) {
  std::string out;
  for (size_t start = 0; start <= commaSeparated.size();) {
    size_t end = std::min(commaSeparated.find(',', start), commaSeparated.size());
    if (!out.empty()) out += ",";
    out += psQuote(commaSeparated.substr(start, end - start));
    start = end + 1;
  }
  return out;
}
}  // namespace

std::string firewallRuleCommand(const std::string& rule, bool inbound, const Prefix& prefix,
                                const std::string& alias) {
  // The near end: what this machine receives on (in) or sends from (out); the far end likewise.
  std::string nearEnd = inbound ? segmentAndGroups(prefix) : prefix.MaskedString();
  std::string farEnd = inbound ? prefix.MaskedString() : segmentAndGroups(prefix);
  return fmt::format(
      "New-NetFirewallRule -DisplayName {} -Direction {} -Action Allow -Profile Any "
      "-InterfaceAlias {} -LocalAddress {} -RemoteAddress {} -Description {} -ErrorAction Stop",
      psQuote(rule), inbound ? "Inbound" : "Outbound", psQuote(wildcardLiteral(alias)),
      psList(nearEnd), psList(farEnd),
      psQuote(inbound ? "Allows traffic from the ORV-Meshway segment"
                      : "Allows traffic to the ORV-Meshway segment"));
}

std::vector<std::string> firewallRuleArgs(const std::string& rule, bool inbound,
                                          const Prefix& prefix, const std::string& alias) {
  return {"-NoProfile", "-NonInteractive", "-Command",
          firewallRuleCommand(rule, inbound, prefix, alias)};
}

std::vector<std::string> dhcpArgs(const std::string& name) {
  return {"interface", "ip", "set", "address", "name=" + name, "dhcp"};
}

std::string profileCommand(const std::string& name) {
  return fmt::format(
      "Set-NetConnectionProfile -InterfaceAlias {} -NetworkCategory Private -ErrorAction Stop",
      psQuote(name));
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

namespace {
// A chain of the membership on interface dev: "in_orvtap0", "out_orvtap0" (characters nft would not
// take in a name become "_").
std::string nftChain(const std::string& dev, bool inbound) {
  std::string name = inbound ? "in_" : "out_";
  for (char c : dev) name += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name;
}

std::string nftChainDecl(const std::string& dev, bool inbound) {
  return fmt::format("add chain inet {} {} {{ type filter hook {} priority 0 ; policy accept ; }}",
                     kNftTable, nftChain(dev, inbound), inbound ? "input" : "output");
}

std::vector<std::string> words(const std::string& script) {
  std::vector<std::string> out;
  for (size_t start = 0; start < script.size();) {
    size_t end = std::min(script.find(' ', start), script.size());
    out.push_back(script.substr(start, end - start));
    start = end + 1;
  }
  return out;
}
}  // namespace

// Adding a chain before flushing and deleting it makes the delete succeed whether or not it
// existed (a chain must be empty to be deleted).
std::vector<std::string> nftDeleteChainsArgs(const std::string& dev) {
  std::string script = fmt::format("add table inet {}", kNftTable);
  for (bool inbound : {true, false}) {
    std::string chain = nftChain(dev, inbound);
    script += fmt::format(" ; {0} ; flush chain inet {1} {2} ; delete chain inet {1} {2}",
                          nftChainDecl(dev, inbound), kNftTable, chain);
  }
  return words(script);
}

std::vector<std::string> nftAddArgs(const std::string& dev, bool inbound, const Prefix& prefix) {
  const char* family = prefix.addr.v4 ? "ip" : "ip6";
  std::string groups = prefix.addr.v4 ? "255.255.255.255, 224.0.0.0/4" : "ff00::/8";
  // Only on the membership's own interface, from the subnet, to the subnet, its broadcast or
  // multicast: in both directions the sender is a member and the receiver is the segment.
  std::string script = fmt::format(
      "add table inet {0} ; {1} ; add rule inet {0} {2} {3} \"{4}\" {5} saddr {6} {5} daddr {{ "
      "{6}, {7} }} accept comment",
      kNftTable, nftChainDecl(dev, inbound), nftChain(dev, inbound),
      inbound ? "iifname" : "oifname", dev, family, prefix.MaskedString(), groups);
  // One argument per word; the comment, in nft's quotes, stays one.
  std::vector<std::string> args = words(script);
  args.push_back(inbound ? "\"Allows traffic from the ORV-Meshway segment\""
                         : "\"Allows traffic to the ORV-Meshway segment\"");
  return args;
}

namespace {
// Destinations that every adapter routes and no segment takes over: the default route, the
// limited broadcast and multicast (IPv4 224.0.0.0/4 and up, IPv6 ff00::/8).
bool sharedDestination(const Prefix& p) {
  if (p.bits == 0) return true;
  return p.addr.v4 ? p.addr.bytes[0] >= 224 : p.addr.bytes[0] == 0xff;
}
}  // namespace

Error checkSegmentRoutes(const Prefix& segment, const std::vector<netRoute>& routes,
                         const std::vector<std::string>& selfNames, const std::string& selfID) {
  for (const auto& r : routes) {
    if (!r.network.Valid() || r.network.addr.v4 != segment.addr.v4) continue;
    if (sharedDestination(r.network)) continue;
    if (!selfID.empty() && EqualFold(r.id, selfID)) continue;
    bool self = false;
    for (const auto& n : selfNames) self = self || (!n.empty() && EqualFold(r.adapter, n));
    if (self || !segment.Overlaps(r.network)) continue;
    return Error::New(fmt::format(
        "the segment's range {} overlaps {}, which this machine already reaches through {}; the "
        "segment needs a range that no other network of this machine uses",
        segment.MaskedString(), r.network.MaskedString(), Quote(r.adapter)));
  }
  return Error();
}

std::vector<std::string> ipRouteArgs(bool v4) { return {"-j", v4 ? "-4" : "-6", "route", "show"}; }

Result<std::vector<netRoute>> parseIpRoutes(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(Wrap(doc.error(), "reading the routes"));
  if (!doc->is_array()) return Fail(Error::New("reading the routes: not a list"));
  std::vector<netRoute> out;
  for (const auto& entry : *doc) {
    std::string dst, dev;
    if (json::Get(entry, "dst", dst) || json::Get(entry, "dev", dev)) continue;
    // Routes that lead nowhere (unreachable, blackhole) name no interface.
    if (dev.empty() || dev == "lo" || dst.empty() || dst == "default") continue;
    // A host route names its address alone.
    if (dst.find('/') == std::string::npos)
      dst += dst.find(':') == std::string::npos ? "/32" : "/128";
    auto p = ParsePrefix(dst);
    if (!p) continue;
    out.push_back({Prefix{p->Network(), p->bits}, dev, dev});
  }
  return out;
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
  // A prefix wider than /8 would make the adapter on-link for much of the Internet and open the
  // firewall to it: neither is configured.
  Prefix segment = o.Prefix;
  if (Error e = CheckSegmentPrefix(segment)) {
    log.Error("refusing the segment's address", {{"adapter", name}, {"err", e}});
    segment = Prefix{};
  }
  // A range the machine already reaches through another adapter would take that network over for
  // the segment, and the segment's firewall opening would apply to it.
  if (segment.Valid()) {
    if (auto routes = ops.routes(segment.addr.v4); !routes) {
      log.Warn("could not list the machine's routes to check the segment's range",
               {{"adapter", name}, {"err", routes.error()}});
    } else if (Error e = checkSegmentRoutes(segment, *routes, {o.Name, o.NewName}, o.GUID)) {
      log.Error("refusing the segment's address", {{"adapter", name}, {"err", e}});
      segment = Prefix{};
    }
  }
  if (segment.Valid()) {
    if (Error e = ops.setAddress(name, segment)) {
      log.Error("could not set the adapter address", {{"adapter", name}, {"err", e}});
    } else {
      log.Info(
          "adapter address set",
          {{"adapter", name}, {"address", segment.addr.String()}, {"mask", segment.Netmask()}});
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
  if (segment.Valid()) {
    // The rules belong to the membership, which is known by the adapter name it asked for.
    const std::string& membership = o.NewName.empty() ? o.Name : o.NewName;
    if (Error e = ops.applyFirewall(membership, name, segment); Is(e, errNotApplicable)) {
      log.Debug("no firewall rule added", {{"reason", e}});
    } else if (e) {
      log.Warn("could not add the firewall rule", {{"err", e}});
    } else {
      log.Info("firewall opened for the segment", {{"subnet", segment.MaskedString()}});
    }
  }
  if (o.Discovery) ops.enableDiscovery(log);
  ops.startPrivateProfile(name, log);
  return name;
}

void setPrivateProfile(const Context& ctx, Runner& runner, const Timing& timing,
                       const std::string& name, const Logger& log) {
  for (int attempt = 0; attempt < timing.profileAttempts; ++attempt) {
    if (!run(ctx, runner, timing, "powershell", profileArgs(name))) {
      log.Info("adapter network set to private", {{"adapter", name}});
      return;
    }
    if (!ctx.SleepFor(timing.profileRetry)) return;
  }
  log.Warn(
      "could not set the adapter's network to private; discovery still works through the firewall "
      "rule",
      {{"adapter", name}});
}

std::string Apply(const Context& ctx, const Logger& log, const ApplyOptions& options) {
  return applyWith(*platformOps(ctx, SystemRunner(), Timing{}, options.GUID), log, options);
}

std::string Apply(const Logger& log, const ApplyOptions& options) {
  return Apply(Context::Background(), log, options);
}

Error ResetAdapter(const Context& ctx, const std::string& name) {
  return resetAdapterWith(ctx, *SystemRunner(), Timing{}, name);
}

Error ResetAdapter(const std::string& name) { return ResetAdapter(Context::Background(), name); }

Error RemoveFirewallFor(const Context& ctx, const std::string& adapter) {
  return removeFirewallForWith(ctx, *SystemRunner(), Timing{}, adapter);
}

Error RemoveFirewall(const Context& ctx, const std::vector<std::string>& adapters) {
  return removeFirewallWith(ctx, *SystemRunner(), Timing{}, adapters);
}

Error RemoveFirewall() { return RemoveFirewall(Context::Background(), {}); }

}  // namespace orv::netcfg

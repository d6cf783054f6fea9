#include "client/agent/autoupdate.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "base/text.h"
#include "base/timefmt.h"
#include "client/agent/agent.h"
#include "client/agent/api.h"
#include "client/agent/background.h"
#include "client/agent/platform.h"
#include "client/agent/tasks.h"
#include "client/agent/timing.h"
#include "client/selfupdate/pe_version.h"
#include "client/selfupdate/selfupdate.h"
#include "version/version.h"

namespace orv::agent {

namespace {

constexpr const char* kSwitchedOff = "switched off for this machine";
constexpr const char* kInsecureOff =
    "switched off while server certificates are not checked (insecureTls)";
constexpr const char* kInsecureRefusal =
    "not installing updates while server certificates are not checked (insecureTls)";

// A part of a version as a number: an optionally signed decimal integer, else 0.
long long versionPart(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto p = s.find('.');
    parts.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return parts;
    s.remove_prefix(p + 1);
  }
}

// No error when the package carries no version of its own (the platform's packages have none)
// or a version newer than `have`.
Error packageNotNewer(Agent& a, const std::string& path, std::string_view have) {
  auto carried = a.hooks().packageVersion(path);
  if (!carried) return Wrap(carried.error(), "reading the package's version");
  if (carried->empty()) return Error();
  return selfupdate::RequireNewer(*carried, have, newerVersion);
}

}  // namespace

bool newerVersion(std::string_view offered, std::string_view own) {
  auto a = splitDots(offered), b = splitDots(own);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    long long x = i < a.size() ? versionPart(a[i]) : 0;
    long long y = i < b.size() ? versionPart(b[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

void startAutoUpdate(Agent& a, const Context& ctx) {
  if (!a.settings().UpdatesAutomatically()) {
    a.log().Info("automatic updates are switched off for this machine");
    a.setUpdateStatus(ZeroTime(), "", "", "", kSwitchedOff);
    return;
  }
  // Without certificate checks anyone on the path could offer an old signed package as newer.
  if (a.settings().InsecureTLS) {
    a.log().Info("automatic updates are switched off while server certificates are not checked");
    a.setUpdateStatus(ZeroTime(), "", "", "", kInsecureOff);
    return;
  }
  // The task holds the Agent, so it may finish its last request after Run has returned; it ends
  // with the run's context or when the program stops its background tasks.
  std::shared_ptr<Agent> keep = a.shared_from_this();
  bool started = startBackground([keep, ctx](const Context& stop) {
    auto [watchCtx, cancel] = Context::WithCancel(ctx);
    {
      auto stopping = stop.OnCancel([cancel] { cancel(); });
      watchForUpdates(*keep, watchCtx);
    }
    cancel();
  });
  if (!started) a.log().Warn("automatic updates could not start: no task could be started");
}

void watchForUpdates(Agent& a, const Context& ctx) {
  TaskScope task("automatic updates");
  task.Doing("waiting for the first update check");
  if (!ctx.SleepFor(a.timing().updateFirst)) return;
  for (;;) {
    task.Doing("checking for an update");
    if (Error e = updateOnce(a, ctx)) {
      a.log().Info("automatic update did not happen", {Attr("err", e)});
      a.setUpdateStatus(Now(), "", "", e.Message(), "");
    }
    task.Doing("waiting for the next update check");
    if (!ctx.SleepFor(a.timing().updateEvery)) return;
  }
}

Result<proto::UpdateInfo> fetchUpdate(Agent& a, const Context& ctx, std::string_view server) {
  // A bare host name is reached over https, as the API client does.
  auto base = baseURLOf(server);
  if (!base) return Fail(base.error());
  net::HttpRequest r = selfupdate::OfferRequest(*base, platformWord());
  r.headers.emplace_back("User-Agent", std::string(kUserAgent));
  r.headers.emplace_back("Accept", "application/json");
  r.stopAfterJsonValue = true;
  // However the server answers (slowly, in pieces, never finishing), a check ends in time.
  auto [checkCtx, cancel] = Context::WithTimeout(ctx, a.timing().updateCheck);
  auto resp = a.http().Do(checkCtx, r);
  cancel();
  if (!resp) return Fail(resp.error());
  return selfupdate::DecodeOffer(*resp);
}

Error updateOnce(Agent& a, const Context& ctx) {
  config::Config cfg = a.settings();
  if (cfg.Memberships.empty()) return Error();
  std::string server = config::TrimServer(cfg.Primary().Server);
  if (server.empty()) return Error();

  // Packages live in the state folder, where only SYSTEM and the Administrators may write: no one
  // else can put a library beside a setup program that runs as SYSTEM, or a link among the
  // leftovers that are removed. Those of earlier runs (a failed start, a crash) go before anything
  // new comes.
  const std::string packages = selfupdate::PackagesDir(config::StateDir(a.cfgPath()));
  Error packagesReady = selfupdate::PreparePackagesDir(packages);
  if (!packagesReady) selfupdate::RemoveLeftovers(packages);
  auto info = fetchUpdate(a, ctx, server);
  if (!info) return info.error();
  a.setUpdateStatus(Now(), info->Version, "", "", "");
  if (!info->Available) return Error();
  std::string have = version::ReportedVersion();
  if (!newerVersion(info->Version, have)) return Error();
  a.log().Info("a newer client is available", {Attr("have", have), Attr("found", info->Version)});

  if (cfg.InsecureTLS) return Error::New(kInsecureRefusal);
  if (packagesReady) return Wrap(packagesReady, "preparing the update folder");
  taskDoing("downloading the update");
  auto [downloadCtx, cancelDownload] = Context::WithTimeout(ctx, a.timing().updateDownload);
  auto path = selfupdate::Download(downloadCtx, a.http(), *info, {packages});
  cancelDownload();
  if (!path) {
    return Error::Wrapped(fmt::format("update {} refused or not downloaded: {}", info->Version,
                                      path.error().Message()),
                          path.error());
  }
  Error started, refused;
  {
    // Held open from its last check until it has started: what starts is what was checked.
    auto held = selfupdate::Hold(*path, info->Signature);
    if (!held) {
      selfupdate::Cleanup(*path);
      return Error::Wrapped(fmt::format("update {} refused or not downloaded: {}", info->Version,
                                        held.error().Message()),
                            held.error());
    }
    // The offered version is the server's unsigned word; the one inside the signed package is
    // what would install, so an old package offered as newer goes no further.
    refused = packageNotNewer(a, held->Path(), have);
    if (!refused) {
      Command cmd{
          *path,
          {std::begin(selfupdate::kInstallerSwitches), std::end(selfupdate::kInstallerSwitches)}};
      started = a.hooks().startInstaller(cmd);
    }
  }
  if (refused) {
    selfupdate::Cleanup(*path);
    return Error::Wrapped(
        fmt::format("update {} refused or not downloaded: {}", info->Version, refused.Message()),
        refused);
  }
  // Let go first: a package still held cannot be removed.
  if (started) {
    selfupdate::Cleanup(*path);
    return Error::Wrapped("starting the installer: " + started.Message(), started);
  }
  a.log().Info("installing the update", {Attr("version", info->Version), Attr("installer", *path)});
  a.setUpdateStatus(Now(), info->Version, info->Version, "", "");
  if (kRemoveStartedPackage) selfupdate::Cleanup(*path);
  return Error();
}

}  // namespace orv::agent

#include "cmd/orvmesh-tray/update.h"

#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "client/selfupdate/selfupdate.h"
#include "cmd/orvmesh-tray/menu_model.h"
#include "cmd/orvmesh-tray/networks_model.h"
#include "cmd/orvmesh-tray/update_check.h"
#include "cmd/orvmesh-tray/win32.h"
#include "net/http.h"
#include "proto/proto.h"
#include "version/version.h"

namespace orv::tray {

namespace {

using namespace std::chrono_literals;

constexpr auto kAskLimit = 20s;
constexpr auto kDownloadLimit = 900s;
constexpr size_t kOfferLimit = 65536;

std::string reportServer(App& a) {
  std::lock_guard lock(a.mu);
  return a.status.Overall.Server;
}

int updateBox(App& a, std::string_view message, UINT flags) {
  return messageBox(a.hwnd, message, text("updateTitle"), flags);
}

void checkForUpdate(App& a) {
  std::string server = reportServer(a);
  if (TrimRight(server, '/').empty()) {
    updateBox(a, text("updateNoServer"), MB_ICONWARNING);
    return;
  }
  auto info = fetchUpdate(server, kAskLimit);
  if (!info) {
    updateBox(a, format(text("updateFailed"), {info.error()}), MB_ICONERROR);
    return;
  }
  std::string own = version::ReportedVersion();
  if (!info->Available || !newerThan(info->Version, own)) {
    updateBox(a, format(text("updateNone"), {own}), MB_ICONINFORMATION);
    return;
  }
  if (updateBox(a, format(text("updateFound"), {info->Version, own}), MB_YESNO | MB_ICONQUESTION) !=
      IDYES) {
    return;
  }
  auto client = net::HttpClient::New({});
  if (!client) {
    updateBox(a, format(text("updateDownloadFailed"), {client.error()}), MB_ICONERROR);
    return;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDownloadLimit);
  auto path = selfupdate::Download(ctx, **client, *info);
  cancel();
  if (!path) {
    updateBox(a, format(text("updateDownloadFailed"), {path.error()}), MB_ICONERROR);
    return;
  }
  Error started;
  {
    // What starts is what was checked: the package is held unchangeable until it has started.
    auto held = selfupdate::Hold(*path, info->Signature);
    started = held ? runElevatedNoWait(*path, selfupdate::InstallerParameters()) : held.error();
  }
  if (started) {
    selfupdate::Cleanup(*path);
    updateBox(a, format(text("updateStartFailed"), {started}), MB_ICONERROR);
    return;
  }
  // The tray ends so that the setup package can replace it.
  PostMessageW(a.hwnd, WM_COMMAND, kCmdExit, 0);
}

}  // namespace

Result<proto::UpdateInfo> fetchUpdate(std::string_view server, Clock::duration limit,
                                      net::HttpClient* client) {
  std::string base(TrimRight(server, '/'));
  if (base.empty()) return Fail(Error::New("no server"));
  std::shared_ptr<net::HttpClient> own;
  if (!client) {
    auto made = net::HttpClient::New({});
    if (!made) return Fail(made.error());
    own = *made;
    client = own.get();
  }
  net::HttpRequest r;
  r.url = base + "/api/v1/update?platform=windows";
  r.maxBody = kOfferLimit;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  auto resp = client->Do(ctx, r);
  cancel();
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Error::New(resp->statusText));
  auto v = json::ParseFirst(resp->body);
  if (!v) return Fail(v.error());
  proto::UpdateInfo info;
  if (Error e = proto::Decode(*v, info)) return Fail(e);
  return info;
}

std::optional<std::string> UpdateAnnouncer::Announce(const proto::UpdateInfo& info,
                                                     std::string_view own) {
  if (!info.Available || !newerThan(info.Version, own) || info.Version == announced_) {
    return std::nullopt;
  }
  announced_ = info.Version;
  return info.Version;
}

void watchForUpdates(App& a, const Context& stop) {
  UpdateAnnouncer announcer;
  if (!stop.SleepFor(a.firstUpdateCheck)) return;
  for (;;) {
    std::string server = reportServer(a);
    if (!TrimRight(server, '/').empty()) {
      auto info = fetchUpdate(server, kAskLimit);
      if (info) {
        if (auto version = announcer.Announce(*info, version::ReportedVersion())) {
          balloon(a, text("updateTitle"), format(text("updateNone2"), {*version}), NIIF_INFO);
        }
      }
    }
    if (!stop.SleepFor(a.updateEvery)) return;
  }
}

void startUpdateWatcher(App& a) {
  std::thread([&a] { watchForUpdates(a, Context::Background()); }).detach();
}

void startUpdateCheck(App& a) {
  std::thread([&a] { checkForUpdate(a); }).detach();
}

}  // namespace orv::tray

#include "cmd/orvmesh-tray/update.h"

#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "base/text.h"
#include "base/win32.h"
#include "client/selfupdate/pe_version.h"
#include "client/selfupdate/selfupdate.h"
#include "cmd/orvmesh-tray/menu_model.h"
#include "cmd/orvmesh-tray/networks_model.h"
#include "cmd/orvmesh-tray/tray_win32.h"
#include "cmd/orvmesh-tray/update_check.h"
#include "net/http.h"
#include "proto/proto.h"
#include "version/version.h"

namespace orv::tray {

namespace {

using namespace std::chrono_literals;

constexpr auto kAskLimit = 20s;
constexpr auto kDownloadLimit = 900s;

std::string reportServer(App& a) {
  std::lock_guard lock(a.mu);
  return a.status.Overall.Server;
}

int updateBox(App& a, std::string_view message, UINT flags) {
  return messageBox(a.hwnd, message, text("updateTitle"), flags);
}

// Runs the client's update step elevated (the system asks), hidden, and waits for it: its exit
// code says whether the installer started. A declined prompt is the system's error.
Error runUpdateStep(App& a, const std::string& exe, const std::string& params) {
  DWORD code = 0;
  if (Error e = runElevatedForExitCode(exe, params, &code, a.hwnd)) return e;
  if (code != 0) {
    return Error::New(
        "the client refused or could not start it (orvmesh update-install ended with "
        "exit code " +
        std::to_string(code) + ")");
  }
  return Error();
}

}  // namespace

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
  std::string own(ownVersion());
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
  // The download is the tray's own, in the user's temporary folder; it never runs from there.
  auto path = selfupdate::Download(ctx, **client, *info, {selfupdate::UserTempDir(), true});
  cancel();
  if (!path) {
    updateBox(a, format(text("updateDownloadFailed"), {path.error()}), MB_ICONERROR);
    return;
  }
  // The offered version is not signed: the package's own decides whether it goes further.
  Error started = packageIsNewer(*path);
  // The user's other programs may write beside it there, and a library put beside a setup program
  // runs elevated with it: the client's elevated step copies it into its own protected folder,
  // checks it again there and starts it from there.
  if (!started)
    started = runUpdateStep(a, clientExe(a), updateInstallParameters(*path, info->Signature));
  selfupdate::Cleanup(*path);
  if (started) {
    updateBox(a, format(text("updateStartFailed"), {started}), MB_ICONERROR);
    return;
  }
  // The tray ends so that the setup package can replace it.
  PostMessageW(a.hwnd, WM_COMMAND, kCmdExit, 0);
}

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
  net::HttpRequest r = selfupdate::OfferRequest(base, "windows");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  auto resp = client->Do(ctx, r);
  cancel();
  if (!resp) return Fail(resp.error());
  return selfupdate::DecodeOffer(*resp);
}

std::string updateInstallParameters(std::string_view package, std::string_view signature) {
  return "update-install -signature " + WindowsQuotedArgument(TrimSpace(signature)) + " " +
         WindowsQuotedArgument(package);
}

std::string_view ownVersion() { return version::kVersion; }

Error packageIsNewer(const std::string& path) {
  auto carried = selfupdate::PackageVersion(path);
  if (!carried) return Wrap(carried.error(), "reading the package's version");
  return selfupdate::RequireNewer(*carried, ownVersion(), newerThan);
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
        if (auto version = announcer.Announce(*info, ownVersion())) {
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

// The tray's update check as the watcher and the menu item use it: one request for the server's
// offer, and the watcher's rule of announcing each offered version once. Safe from any thread
// (an UpdateAnnouncer belongs to the one task that uses it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "proto/proto.h"

namespace orv::net {
class HttpClient;
}

namespace orv::tray {

// GET <server>/api/v1/update?platform=windows (trailing "/" of the server removed), without
// authentication, within `limit`, reading at most 64 KiB of the answer. Errors: "no server" for an
// empty address, the transport's error, the status line for a status other than 200, the decoding
// error. `client` is a default one when null.
[[nodiscard]] Result<proto::UpdateInfo> fetchUpdate(std::string_view server, Clock::duration limit,
                                                    net::HttpClient* client = nullptr);

// The parameters of the client's elevated update step for a package the tray downloaded and
// checked: update-install -signature <signature> <package>, the signature without surrounding
// white space, each value quoted by the Windows command-line rules.
std::string updateInstallParameters(std::string_view package, std::string_view signature);

// The programs' own version, the version stamp's: what offers and packages are compared with.
std::string_view ownVersion();

// After a package's signature check: no error when the version it carries in its own bytes is
// newer than ownVersion(); else the reason (the unreadable version, or selfupdate::ErrNotNewer).
[[nodiscard]] Error packageIsNewer(const std::string& path);

// Which offers the watcher announces: an available version newer than the own one, each version
// once per run.
class UpdateAnnouncer {
 public:
  // The version to announce, or nothing.
  std::optional<std::string> Announce(const proto::UpdateInfo& info, std::string_view own);

 private:
  std::string announced_;
};

}  // namespace orv::tray

// The update module's inner parts, open to its tests: the download with its trust anchor and
// storage place given explicitly, and the platform's file creation. Not for other modules.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/selfupdate/selfupdate.h"
#include "net/http.h"
#include "proto/proto.h"

namespace orv::selfupdate {

inline constexpr std::string_view kDirPrefix = "orvmesh-update-";
inline constexpr int64_t kSlack = 1 << 20;               // read beyond a known size
inline constexpr int64_t kUnknownSizeLimit = 128 << 20;  // read when the size is unknown

// The digits and points of version, in order; "update" when there are none.
std::string safeVersion(std::string_view version);

// Whether packages signed by `releaseKey` may be installed: not when it is the public test key
// and the build was not configured to allow that.
[[nodiscard]] Error checkReleaseKey(std::string_view releaseKey, std::string_view testKey,
                                    bool testKeyAllowed);

// Verify against the given base64 public key instead of the built-in one.
[[nodiscard]] Error verifyWith(std::string_view releaseKey, std::string_view data,
                               std::string_view signature);

struct Place {
  std::string releaseKey;  // base64 Ed25519 public key
  std::string tempRoot;    // where package folders are made
};
[[nodiscard]] Result<std::string> download(const Context& ctx, net::HttpClient& client,
                                           const proto::UpdateInfo& info, const Place& place);

// Hold against the given base64 public key.
[[nodiscard]] Result<HeldPackage> holdWith(std::string_view releaseKey, const std::string& path,
                                           std::string_view signature);
// RemoveLeftovers in the given folder.
void removeLeftoversIn(const std::string& tempRoot);

// Platform parts. makePrivateDir creates a folder that must not exist yet: owner-only where the
// platform has modes; on Windows protected, for SYSTEM, the Administrators and (when it is not
// SYSTEM) the user running this, so that no one else can put a file beside the package.
// writeNewFile creates a file that must not exist yet, mode 0700 where the platform has modes, and
// writes data: a failure to create is returned as it is; failures to write and to close are joined,
// the write failure first.
[[nodiscard]] Error makePrivateDir(const std::string& path);
[[nodiscard]] Error writeNewFile(const std::string& path, std::string_view data);
// Both failures on two lines, or the one that happened.
Error joinErrors(const Error& first, const Error& second);
// The system's temporary folder.
std::string systemTempDir();
// Opens path for reading with nobody else allowed to write or delete it; -1 (and the error) when it
// cannot. closeHeld releases it.
[[nodiscard]] Result<intptr_t> openHeld(const std::string& path);
[[nodiscard]] Result<std::string> readHeld(intptr_t handle, const std::string& path);
void closeHeld(intptr_t handle);

}  // namespace orv::selfupdate

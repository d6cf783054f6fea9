// The update module's inner parts, open to its tests: the download with its trust anchor and
// storage place given explicitly, and the platform's file creation. Not for other modules.
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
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
  std::string dir;         // where package folders are made
  bool userMayWrite = false;
};
[[nodiscard]] Result<std::string> download(const Context& ctx, net::HttpClient& client,
                                           const proto::UpdateInfo& info, const Place& place);

// Hold against the given base64 public key.
[[nodiscard]] Result<HeldPackage> holdWith(std::string_view releaseKey, const std::string& path,
                                           std::string_view signature);

// Checks of a package's contents beyond its signature: called by Hold with the bytes held, once
// their signature has been found good, and before the package may start. An error refuses the
// package. No such check is made so far.
[[nodiscard]] Error checkVerifiedPackage(std::string_view bytes);

// The name an imported package takes: the source's own name when it is one Download gives
// ("orvmesh-setup-" and digits and points, ".exe"), else "orvmesh-setup-update.exe".
std::string importedName(std::string_view sourcePath);

// Platform parts. makePrivateDir creates a folder that must not exist yet: owner-only where the
// platform has modes; on Windows protected, for SYSTEM, the Administrators and (`userMayWrite`,
// when it is not SYSTEM) the user running this, so that no one else can put a file beside the
// package. writeNewFile creates a file that must not exist yet, mode 0700 where the platform has
// modes, and writes data: a failure to create is returned as it is; failures to write and to close
// are joined, the write failure first.
[[nodiscard]] Error makePrivateDir(const std::string& path, bool userMayWrite);
[[nodiscard]] Error writeNewFile(const std::string& path, std::string_view data);
// Both failures on two lines, or the one that happened.
Error joinErrors(const Error& first, const Error& second);
// The temporary folder of the user running this.
std::string systemTempDir();
// Opens path for reading with nobody else allowed to write or delete it; -1 (and the error) when it
// cannot. readHeld reads it whole, failing beyond `limit` bytes; closeHeld releases it.
[[nodiscard]] Result<intptr_t> openHeld(const std::string& path);
[[nodiscard]] Result<std::string> readHeld(intptr_t handle, const std::string& path,
                                           size_t limit = SIZE_MAX);
void closeHeld(intptr_t handle);

// Removes the entry at path (a folder with what is in it) without ever following a link: a link
// (a junction or symbolic link) is removed itself, a file with several names loses this one only,
// and only folders are descended. On other systems an entry that another user owns is left
// alone, with the folders that hold it, and so is everything in a folder this process does not
// own. Failures are ignored: what cannot go stays.
void removeTree(const std::string& path);
// What removeTree makes of an entry, by the attributes its own handle reports (Windows): a reparse
// point (junction, symbolic link, also one that is a folder) is a link, removed itself; a folder
// is descended; anything else is a file, of which this one name goes.
enum class EntryKind { Link, Folder, File };
EntryKind entryKind(unsigned long attributes);
// Removes, as removeTree does, the entries named "orvmesh-update-…" in dir, when dir is a real
// folder (not a link) of this process's.
void removeLeftoversIn(const std::string& dir);

}  // namespace orv::selfupdate

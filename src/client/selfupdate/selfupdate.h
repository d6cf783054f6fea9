// Update packages: fetching a new version's setup package from the address a control server
// offered, proving that it was signed with the release key built into the program (plain Ed25519
// over the whole file), and storing it in a new private folder for the caller to run. Nothing is
// written to disk before the signature has been checked, and a package without a signature is
// refused before any request is made. It never runs a package and never decides whether an update
// is wanted: the caller does both.
//
// Thread safety: every operation may be called from any thread, also at the same time; concurrent
// downloads use separate folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "proto/proto.h"

namespace orv::selfupdate {

// Recognised through wrapping.
extern const Error ErrNotSigned;            // "the update is not signed"
extern const Error ErrKeyDamaged;           // "the built-in update key is damaged"
extern const Error ErrSignatureUnreadable;  // "the update's signature is not readable"
extern const Error ErrSignatureMismatch;    // "the update's signature does not match — …"

// The control server's offer, asked for the same way by the engine and the tray: a GET of
// <base>/api/v1/update?platform=<platform> without authentication, reading at most 64 KiB of the
// answer. `base` is the server address as the caller resolved it (no trailing "/"); the caller
// adds its own headers and time limit.
net::HttpRequest OfferRequest(std::string_view base, std::string_view platform);

// The offer in an answer to OfferRequest: the status line as the error for a status other than
// 200, else the first JSON value of the body decoded as an UpdateInfo.
[[nodiscard]] Result<proto::UpdateInfo> DecodeOffer(const net::HttpResponse& resp);

// The engine's package folder: "updates" in the state folder beside the settings file, which only
// SYSTEM and the Administrators (root elsewhere) may change.
std::string PackagesDir(std::string_view stateDir);

// Makes the package folder ready: creates it for SYSTEM and the Administrators only (on other
// systems owner-only, 0700), or takes the folder that is there when it is a real folder whose owner
// may be trusted, putting its access rules right through an open handle. A link found in its place
// (a junction, a symbolic link) is removed itself, never what it points at, and a fresh folder
// made. A folder someone else owns is refused. Call before Download, Import and RemoveLeftovers.
[[nodiscard]] Error PreparePackagesDir(const std::string& dir);

// Where Download stores a package: a new folder inside `dir`, for SYSTEM and the Administrators
// only, or (`userMayWrite`) also for the user running this, for a program that runs without
// elevation and keeps the package in the user's own temporary folder.
struct Storage {
  std::string dir;
  bool userMayWrite = false;
};

// The temporary folder of the user running this (the system's for SYSTEM).
std::string UserTempDir();

// Downloads info.URL with the caller's client (its TLS settings, proxy and time limits apply; ctx
// cancels), checks the package's length against info.Size when that is 1 or more, verifies its
// signature and stores it as "orvmesh-setup-<version>.exe" (owner-only permissions) in a new
// folder "orvmesh-update-…" in `where`. Returns the file's path. On any failure nothing is left on
// disk.
[[nodiscard]] Result<std::string> Download(const Context& ctx, net::HttpClient& client,
                                           const proto::UpdateInfo& info, const Storage& where);

// Copies a package that a program without elevation downloaded (`source`, at most the download
// limit for an unknown size) into a new folder "orvmesh-update-…" in the package folder, for
// SYSTEM and the Administrators only, under the same file name. Returns the copy's path. Nothing
// is checked here: Hold checks the copy. On failure nothing is left in the package folder.
[[nodiscard]] Result<std::string> Import(const std::string& source, const std::string& packagesDir);

// No error when signature (standard base64, surrounding white space ignored) is the release key's
// Ed25519 signature of data.
[[nodiscard]] Error Verify(std::string_view data, std::string_view signature);

// Removes the folder that holds a path Download or Import returned, with everything in it, without
// ever following a link: a junction or symbolic link inside is removed itself, a hard link loses
// only that name. Failures (a package still running) are ignored; a path outside such a folder is
// left alone.
void Cleanup(const std::string& path);

// A stored package held open so that nobody can change, replace or remove it (on Windows: read
// access, only reading shared), its signature checked once more over the bytes read through the
// hold. Start the package while holding it, then let it go. Move-only.
class HeldPackage {
 public:
  HeldPackage(HeldPackage&& o) noexcept : path_(std::move(o.path_)), handle_(o.handle_) {
    o.handle_ = -1;
  }
  HeldPackage& operator=(HeldPackage&&) = delete;
  HeldPackage(const HeldPackage&) = delete;
  ~HeldPackage();
  const std::string& Path() const { return path_; }

 private:
  friend Result<HeldPackage> holdWith(std::string_view, const std::string&, std::string_view);
  HeldPackage(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  intptr_t handle_;
};

// Opens and holds the package Download or Import stored at path and checks its signature again
// (Verify's errors), then whatever else a package must pass before it may run.
[[nodiscard]] Result<HeldPackage> Hold(const std::string& path, std::string_view signature);

// The setup package's four switches, in order: a silent install that shows no message boxes, does
// not restart the machine and starts the notification-area program again afterwards. They are the
// Windows setup program's; the engine's update flow that passes them is common code, run by the
// tests on both systems, so they live in this common header.
inline constexpr const char* kInstallerSwitches[] = {"/VERYSILENT", "/SUPPRESSMSGBOXES",
                                                     "/NORESTART", "/RESTARTTRAY=1"};
// The same switches as one command-line tail, for a start that takes its parameters as text.
std::string InstallerParameters();

// Removes the package folders ("orvmesh-update-…") that earlier runs left in the package folder,
// as Cleanup does; nothing else there is touched, and nothing at all when the folder is a link.
// Failures (a package still running) are ignored. Call when checking for an update, before any
// download of this run.
void RemoveLeftovers(const std::string& packagesDir);

}  // namespace orv::selfupdate

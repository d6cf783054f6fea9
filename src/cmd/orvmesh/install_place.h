// Whether the service is being installed from a place that only the administrators (root) can
// change. The service runs as SYSTEM (root): a program file, a folder beside it or a settings
// folder that anyone else may change would let them run what they like with those rights. The
// judgement looks at the program file, its folder, every folder above it, and a settings folder
// other than the default one (or the nearest folder above it that exists) with the folders above
// that. Pure apart from reading the places' owners and rules; thread-safe.
#pragma once

#include <optional>
#include <string>

namespace orvmesh {

// How a place is used, which decides what someone else may not do to it.
enum class PlaceRole {
  File,    // the program file: no writing, deleting, or changing its rules or owner
  Folder,  // the program's folder or the settings folder: nothing added, removed or changed
  Above,   // a folder above one of those: nothing in it removed or renamed, its rules unchanged
};

struct WritablePlace {
  std::string what;  // "the program", "the program's folder", "the folder", "the settings folder"
  std::string path;
  std::string why;  // "Authenticated Users may change it", "it belongs to user id 1000", …
};

// The first place someone other than the administrators may change, if any. `configPath` empty
// or the default settings path: the settings folder is not looked at (the client keeps that one
// itself). `trustedOwner` is for tests on Linux (root's user id, 0, otherwise); Windows ignores it.
std::optional<WritablePlace> findWritablePlace(const std::string& program,
                                               const std::string& configPath,
                                               unsigned trustedOwner = 0);

// The refusal: names the place and says to install from the system's place for programs, or to
// confirm with -allow-writable-install.
std::string writablePlaceRefusal(const WritablePlace& place);

}  // namespace orvmesh

// The version resource of a Windows program, read from the program's bytes: the numbers of its
// fixed file information and the texts of its string tables. Pure byte parsing with every offset
// checked against the buffer, so it runs on any system and a damaged or hostile file ends in an
// error, never in a read outside the bytes. Used on update packages after their signature check,
// whose version then comes from signed bytes rather than from the server's unsigned offer.
// Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::selfupdate {

struct VersionResource {
  // The four numbers of the fixed information's file and product versions, when it has them.
  std::optional<std::array<uint16_t, 4>> fileVersion, productVersion;
  // The first string table's texts by key ("ProductVersion", "ProductName", "FileDescription"...).
  std::map<std::string, std::string> strings;
};

// The version resource (type 16) of the program image `image` (PE32 or PE32+), the first one found.
[[nodiscard]] Result<VersionResource> ReadVersionResource(std::string_view image);

// The program's product version as a dotted text: the fixed information's product version
// ("1.0.77", a fourth part only when it is not 0), else the "ProductVersion" text.
[[nodiscard]] Result<std::string> ProgramVersion(std::string_view image);

// The version of the setup package stored at `path` (ProgramVersion of its bytes). Read it after
// the signature check, while the package is held, so that the version is the signed one.
[[nodiscard]] Result<std::string> PackageVersion(const std::string& path);

// A signed package that is not newer than the running program: its message reads "the signed
// package is version <carried>, which is not newer than this version <own>". Recognised through
// wrapping.
extern const Error ErrNotNewer;
// No error when `carried` (the package's own version) is newer than `own` by `newer` (a is newer
// than b); else the ErrNotNewer refusal.
using VersionOrder = bool (*)(std::string_view a, std::string_view b);
[[nodiscard]] Error RequireNewer(std::string_view carried, std::string_view own,
                                 VersionOrder newer);

// "1.0.77" for {1, 0, 77, 0}; "1.0.77.5" for {1, 0, 77, 5}.
std::string DottedVersion(const std::array<uint16_t, 4>& v);

}  // namespace orv::selfupdate

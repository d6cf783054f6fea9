// The version stamp: the version of this build and the time it was built, both fixed by the build.
// Read-only; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/timefmt.h"

namespace orv::version {

extern const char* const kVersion;    // "1.0.77"
extern const char* const kBuildTime;  // RFC 3339, or empty when the build did not set it
// The release-signing public key (Ed25519, base64) update packages must be signed with: the
// ORV_RELEASE_KEY build setting.
extern const char* const kReleaseKey;
// The public test key of the source tree (its private half is published), and whether this build
// was configured to trust it (builds for tests and the demo only).
extern const char* const kTestReleaseKey;
extern const bool kTestKeyAllowed;

// The build time and true when it is set and valid RFC 3339; else the zero time and false.
std::pair<Time, bool> Built();
// "1.0.77 (built 2026-12-05 08:04:36 UTC)", or the version alone without a valid build time.
std::string String();

// The version the engine reports to servers and writes into its reports: "dev" until the program
// sets it (the front end sets it to kVersion first thing). Safe from any thread.
std::string ReportedVersion();
void SetReportedVersion(std::string v);

// The same two operations for any stamp (the build's own go through these).
std::pair<Time, bool> BuiltFrom(std::string_view buildTime);
std::string StringFrom(std::string_view version, std::string_view buildTime);

}  // namespace orv::version

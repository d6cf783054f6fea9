// Sealing of stored credentials with the machine's data-protection facility: DPAPI in the
// local-machine scope on Windows; AES-256-GCM under a random machine key in a root-only file on
// Linux. A sealed value is a marker followed by standard base64. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::config {

extern const std::string_view kSealedMarker;

bool IsSealed(std::string_view stored);
// marker + base64(sealed bytes). Empty stays empty.
[[nodiscard]] Result<std::string> Seal(std::string_view plain);
// A value without the marker is returned as it is (a plain credential of an earlier version).
[[nodiscard]] Result<std::string> Unseal(std::string_view stored);

// Linux: where the machine key lives; tests point it at a folder of their own. Ignored on Windows.
void SetMachineKeyPath(std::string path);

}  // namespace orv::config

// The platform's sealing of raw bytes, behind seal.h. Internal to the module.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::config {

[[nodiscard]] Result<std::string> sealBytes(std::string_view plain);
[[nodiscard]] Result<std::string> unsealBytes(std::string_view sealed);

}  // namespace orv::config

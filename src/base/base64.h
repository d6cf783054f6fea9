// Standard base64 (RFC 4648 alphabet with "=" padding). Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv {

std::string Base64Encode(std::string_view data);
// Strict: the standard alphabet, padding required, no white space. Empty on bad input.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace orv

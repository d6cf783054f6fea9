// std::filesystem paths to and from the UTF-8 text every other part of the program uses. A path
// made from a plain std::string, and its string(), go through the ANSI code page on Windows, which
// loses (or refuses) every character outside it: a Cyrillic folder on a Western system, a CJK one
// on a Russian system. These go through UTF-8 on every platform. Pure; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orv {

inline std::filesystem::path PathFromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace orv

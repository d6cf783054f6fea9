#include "cmd/orvmesh/service_paths.h"

#include <vector>

namespace orvmesh {

std::string serviceProgramPath(std::string_view line) {
  if (line.starts_with('"')) {
    auto close = line.find('"', 1);
    if (close == std::string_view::npos) return std::string(line);
    return std::string(line.substr(1, close - 1));
  }
  return std::string(line.substr(0, line.find(' ')));
}

std::string cleanPath(std::string_view path) {
  std::string_view prefix;
  if (path.size() >= 2 && path[1] == ':') {
    prefix = path.substr(0, 2);
    path.remove_prefix(2);
  }
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  bool rooted = !path.empty() && isSep(path[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !isSep(path[j])) ++j;
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  out.append(prefix);
  if (rooted) out.push_back('\\');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('\\');
    out.append(parts[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace orvmesh

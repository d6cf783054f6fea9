// Tidying the hosts file. Lines of any length are kept whole: a hosts file is the machine's, and a
// line too long to judge is still never cut or dropped unless it lies inside the block.
#include "base/fileio.h"
#include "base/text.h"
#include "client/netcfg/netcfg_internal.h"

namespace orv::netcfg {

const std::string_view kBeginMarker =
    "# BEGIN ORV-Meshway \xE2\x80\x94 managed automatically, do not edit";
const std::string_view kEndMarker = "# END ORV-Meshway";

std::string HostsPath() {
  std::string root = Getenv("SystemRoot");
  if (root.empty()) return "/etc/hosts";
  return JoinPath(JoinPath(JoinPath(JoinPath(root, "System32"), "drivers"), "etc"), "hosts");
}

std::string stripBlock(std::string_view text) {
  std::string out;
  bool inside = false;
  bool first = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = TrimSpace(line);
    if (HasPrefix(trimmed, kBeginMarker)) {
      inside = true;
    } else if (trimmed == kEndMarker) {
      inside = false;
    } else if (!inside) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
  }
  return out;
}

Error writeHostsFile(const std::string& path, std::string_view bytes) {
  constexpr unsigned kMode = 0644;
  Error err = WriteSystemFile(path, bytes, kMode);
  // Someone made it read-only on purpose: say so; it was not changed.
  if (Is(err, ErrReadOnlyFile)) {
    return Error::Wrapped("the hosts file " + path + " is read-only; it was left unchanged", err);
  }
  return err;
}

Error clearHostsAt(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) {
    if (Is(content.error(), ErrNotExist)) return Error();
    return content.error();
  }
  if (content->find(kBeginMarker) == std::string::npos) return Error();
  std::string stripped = stripBlock(*content);
  size_t end = stripped.find_last_not_of("\r\n");
  stripped.resize(end == std::string::npos ? 0 : end + 1);
  stripped += '\n';
  if (stripped == *content) return Error();
  return writeHostsFile(path, stripped);
}

Error ClearHosts() { return clearHostsAt(HostsPath()); }

}  // namespace orv::netcfg

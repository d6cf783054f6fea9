#include "base/fileio.h"
#include "client/sysinfo/sysinfo_internal.h"

namespace orv::sysinfo {

std::string osName() {
  // /usr/lib/os-release is the fallback the format defines for systems without /etc/os-release.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = ReadFile(path);
    if (!text) continue;
    if (auto name = prettyName(*text)) return *name;
  }
  return "Linux";
}

Memory memory() {
  auto text = ReadFile("/proc/meminfo");
  if (!text) return {};
  return meminfoMemory(*text);
}

std::optional<CpuTimes> systemTimes() {
  auto text = ReadFile("/proc/stat");
  if (!text) return std::nullopt;
  return procStatTimes(*text);
}

}  // namespace orv::sysinfo

// The pieces of Collect, split so that tests can feed them made-up system answers. Not for other
// modules. The platform files supply osName, memory and systemTimes; the rest is shared.
//
// Thread safety: cpuSampler guards its sample with its own lock; everything else is stateless.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orv::sysinfo {

// The value of the leading decimal digits of text; 0 when it does not start with one.
uint64_t atoi(std::string_view text);
// text with its leading `from` replaced by `to`; text itself when it does not start with `from`.
std::string replacePrefix(std::string_view text, std::string_view from, std::string_view to);

// The Windows name from the version key's values (nullopt: the value could not be read):
// "Windows 10" reads "Windows 11" from build 22000 on, and the display version is appended.
std::string windowsName(const std::optional<std::string>& productName,
                        const std::optional<std::string>& buildNumber,
                        const std::optional<std::string>& displayVersion);

// PRETTY_NAME of an os-release text, unquoted; nullopt when it has none or it is empty.
std::optional<std::string> prettyName(std::string_view osRelease);

struct Memory {
  uint64_t total = 0;
  uint64_t available = 0;
};
// Total and available memory from a /proc/meminfo text, in bytes; zeros when MemTotal is missing.
Memory meminfoMemory(std::string_view meminfo);

// Processor times in any one unit: idle, and the total of every state including idle.
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};
// The aggregate "cpu" line of a /proc/stat text; nullopt when it is missing or malformed.
std::optional<CpuTimes> procStatTimes(std::string_view stat);

// Processor load between successive samples. A failed sample (nullopt) reports 0 and keeps the
// previous sample, so that the next good one measures from the last good one.
class cpuSampler {
 public:
  float next(const std::optional<CpuTimes>& now);

 private:
  std::mutex mu_;
  CpuTimes prev_;  // prev_.total == 0: no sample yet
};

// Platform parts.
std::string osName();
Memory memory();
std::optional<CpuTimes> systemTimes();

}  // namespace orv::sysinfo

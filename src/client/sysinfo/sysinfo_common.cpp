#include <chrono>

#include "base/text.h"
#include "client/sysinfo/sysinfo.h"
#include "client/sysinfo/sysinfo_internal.h"

namespace orv::sysinfo {

namespace {
cpuSampler& processSampler() {
  static cpuSampler s;
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

uint64_t atoi(std::string_view text) {
  uint64_t n = 0;
  for (char c : text) {
    if (!isDigit(c)) break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::string replacePrefix(std::string_view text, std::string_view from, std::string_view to) {
  if (!text.starts_with(from)) return std::string(text);
  return std::string(to) + std::string(text.substr(from.size()));
}

std::string windowsName(const std::optional<std::string>& productName,
                        const std::optional<std::string>& buildNumber,
                        const std::optional<std::string>& displayVersion) {
  if (!productName || productName->empty()) return "Windows";
  std::string name = *productName;
  // Windows 11 still calls itself "Windows 10" in ProductName; its builds start at 22000.
  if (buildNumber && atoi(*buildNumber) >= 22000) {
    name = replacePrefix(name, "Windows 10", "Windows 11");
  }
  if (displayVersion && !displayVersion->empty()) name += " " + *displayVersion;
  return name;
}

std::optional<std::string> prettyName(std::string_view osRelease) {
  for (const std::string& raw : SplitLines(osRelease)) {
    std::string_view line = TrimSpace(raw);
    constexpr std::string_view key = "PRETTY_NAME=";
    if (!line.starts_with(key)) continue;
    std::string_view v = line.substr(key.size());
    std::string out;
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      char q = v.front();
      v = v.substr(1, v.size() - 2);
      for (size_t i = 0; i < v.size(); ++i) {
        // Shell rules: inside double quotes a backslash escapes only these characters.
        if (q == '"' && v[i] == '\\' && i + 1 < v.size() &&
            std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos) {
          ++i;
        }
        out += v[i];
      }
    } else {
      out = std::string(v);
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

Memory meminfoMemory(std::string_view meminfo) {
  std::optional<uint64_t> total, available;
  uint64_t free = 0, buffers = 0, cached = 0;
  for (const std::string& raw : SplitLines(meminfo)) {
    std::string_view line = raw;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    uint64_t kib = atoi(TrimSpace(line.substr(colon + 1)));
    if (key == "MemTotal") total = kib * 1024;
    if (key == "MemAvailable") available = kib * 1024;
    if (key == "MemFree") free = kib * 1024;
    if (key == "Buffers") buffers = kib * 1024;
    if (key == "Cached") cached = kib * 1024;
  }
  if (!total) return {};
  // Kernels before 3.14 have no MemAvailable; free plus caches is the usual estimate there.
  return {*total, available ? *available : free + buffers + cached};
}

std::optional<CpuTimes> procStatTimes(std::string_view stat) {
  for (const std::string& raw : SplitLines(stat)) {
    std::string_view line = raw;
    if (!line.starts_with("cpu ")) continue;
    // user nice system idle iowait irq softirq steal [guest guest_nice]; guest time is already
    // counted in user and nice.
    uint64_t f[8] = {};
    size_t n = 0;
    std::string_view rest = TrimSpace(line.substr(4));
    while (n < 8 && !rest.empty()) {
      size_t len = 0;
      while (len < rest.size() && isDigit(rest[len])) ++len;
      if (len == 0) return std::nullopt;
      f[n++] = atoi(rest.substr(0, len));
      rest = TrimSpace(rest.substr(len));
    }
    if (n < 4) return std::nullopt;
    CpuTimes t;
    t.idle = f[3] + f[4];
    for (uint64_t v : f) t.total += v;
    return t;
  }
  return std::nullopt;
}

float cpuSampler::next(const std::optional<CpuTimes>& now) {
  if (!now) return 0;
  uint64_t dTotal, dIdle;
  {
    std::lock_guard lk(mu_);
    if (prev_.total == 0) {
      prev_ = *now;
      return 0;
    }
    dTotal = now->total - prev_.total;
    dIdle = now->idle - prev_.idle;
    prev_ = *now;
  }
  if (dTotal == 0 || dTotal < dIdle) return 0;
  return 100.0f * static_cast<float>(dTotal - dIdle) / static_cast<float>(dTotal);
}

proto::SysInfo Collect() {
  proto::SysInfo info;
  info.OSName = osName();
  info.At = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  Memory m = memory();
  if (m.total != 0) {
    info.MemTotal = m.total;
    if (m.available <= m.total) info.MemUsed = m.total - m.available;
  }
  info.CPUPct = processSampler().next(systemTimes());
  return info;
}

}  // namespace orv::sysinfo

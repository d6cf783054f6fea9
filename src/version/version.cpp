#include "version/version.h"

#include <mutex>

namespace orv::version {

std::pair<Time, bool> BuiltFrom(std::string_view buildTime) {
  if (buildTime.empty()) return {ZeroTime(), false};
  auto t = ParseRFC3339(buildTime);
  if (!t) return {ZeroTime(), false};
  return {*t, true};
}

std::string StringFrom(std::string_view version, std::string_view buildTime) {
  auto [t, ok] = BuiltFrom(buildTime);
  std::string out(version);
  if (ok) out += " (built " + FormatDateTimeZone(t) + ")";
  return out;
}

namespace {
std::mutex reportedMu;
std::string reported = "dev";
}  // namespace

std::string ReportedVersion() {
  std::lock_guard lk(reportedMu);
  return reported;
}

void SetReportedVersion(std::string v) {
  std::lock_guard lk(reportedMu);
  reported = std::move(v);
}

std::pair<Time, bool> Built() { return BuiltFrom(kBuildTime); }

std::string String() { return StringFrom(kVersion, kBuildTime); }

}  // namespace orv::version

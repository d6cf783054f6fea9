#include <windows.h>

#include <string_view>

#include "base/localzone.h"
#include "base/text.h"
#include "base/win32.h"

namespace orv {

namespace {

struct KnownZone {
  const char* key;
  const char* std;
  const char* dst;
};

// Abbreviations by the zone's key name (the registry key under Time Zones, which is the same on
// every Windows whatever its language); other zones use the capitals of their key name.
const KnownZone kKnown[] = {
    {"UTC", "UTC", "UTC"},
    {"GMT Standard Time", "GMT", "BST"},
    {"Greenwich Standard Time", "GMT", "GMT"},
    {"W. Europe Standard Time", "CET", "CEST"},
    {"Central Europe Standard Time", "CET", "CEST"},
    {"Central European Standard Time", "CET", "CEST"},
    {"Romance Standard Time", "CET", "CEST"},
    {"E. Europe Standard Time", "EET", "EEST"},
    {"FLE Standard Time", "EET", "EEST"},
    {"GTB Standard Time", "EET", "EEST"},
    {"Kaliningrad Standard Time", "EET", "EET"},
    {"Russian Standard Time", "MSK", "MSK"},
    {"Russia Time Zone 3", "SAMT", "SAMT"},
    {"Ekaterinburg Standard Time", "YEKT", "YEKT"},
    {"Omsk Standard Time", "OMST", "OMST"},
    {"N. Central Asia Standard Time", "NOVT", "NOVT"},
    {"North Asia Standard Time", "KRAT", "KRAT"},
    {"North Asia East Standard Time", "IRKT", "IRKT"},
    {"Yakutsk Standard Time", "YAKT", "YAKT"},
    {"Vladivostok Standard Time", "VLAT", "VLAT"},
    {"Magadan Standard Time", "MAGT", "MAGT"},
    {"Russia Time Zone 11", "PETT", "PETT"},
    {"Israel Standard Time", "IST", "IDT"},
    {"South Africa Standard Time", "SAST", "SAST"},
    {"Eastern Standard Time", "EST", "EDT"},
    {"Central Standard Time", "CST", "CDT"},
    {"Mountain Standard Time", "MST", "MDT"},
    {"US Mountain Standard Time", "MST", "MST"},
    {"Pacific Standard Time", "PST", "PDT"},
    {"Alaskan Standard Time", "AKST", "AKDT"},
    {"Hawaiian Standard Time", "HST", "HST"},
    {"Atlantic Standard Time", "AST", "ADT"},
    {"Newfoundland Standard Time", "NST", "NDT"},
    {"Tokyo Standard Time", "JST", "JST"},
    {"Korea Standard Time", "KST", "KST"},
    {"China Standard Time", "CST", "CST"},
    {"India Standard Time", "IST", "IST"},
    {"AUS Eastern Standard Time", "AEST", "AEDT"},
    {"E. Australia Standard Time", "AEST", "AEST"},
    {"Cen. Australia Standard Time", "ACST", "ACDT"},
    {"W. Australia Standard Time", "AWST", "AWST"},
    {"New Zealand Standard Time", "NZST", "NZDT"},
};

std::string capitals(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') out += c;
  }
  return out;
}

}  // namespace

void LocalZoneAt(std::chrono::sys_seconds t, int& offset, std::string& abbrev) {
  long long secs = t.time_since_epoch().count();
  // FILETIME counts 100-ns steps since 1601-01-01.
  ULONGLONG ft = static_cast<ULONGLONG>(secs + 11644473600LL) * 10000000ULL;
  FILETIME utc{static_cast<DWORD>(ft), static_cast<DWORD>(ft >> 32)};
  SYSTEMTIME st, local;
  TIME_ZONE_INFORMATION tz{};
  offset = 0;
  abbrev = "UTC";
  if (!FileTimeToSystemTime(&utc, &st)) return;
  DYNAMIC_TIME_ZONE_INFORMATION dyn{};
  if (GetDynamicTimeZoneInformation(&dyn) == TIME_ZONE_ID_INVALID) return;
  if (!GetTimeZoneInformationForYear(st.wYear, &dyn, &tz)) return;
  if (!SystemTimeToTzSpecificLocalTime(&tz, &st, &local)) return;
  FILETIME lft;
  if (!SystemTimeToFileTime(&local, &lft)) return;
  ULONGLONG l = (static_cast<ULONGLONG>(lft.dwHighDateTime) << 32) | lft.dwLowDateTime;
  offset = static_cast<int>((static_cast<long long>(l) - static_cast<long long>(ft)) / 10000000LL);
  // Daylight time is in force when the offset differs from the standard one.
  bool daylight = offset != -(tz.Bias + tz.StandardBias) * 60;
  // The key name, not StandardName: that one is translated ("RTZ 2 (зима)" for Moscow).
  abbrev = WindowsZoneAbbreviation(Narrow(dyn.TimeZoneKeyName), daylight);
}

std::string WindowsZoneAbbreviation(std::string_view keyName, bool daylight) {
  for (const auto& k : kKnown) {
    if (keyName == k.key) return daylight ? k.dst : k.std;
  }
  // "UTC+12", "UTC-02": zones without a name of their own are shown by their offset.
  if (keyName.starts_with("UTC")) return "";
  std::string name(keyName);
  if (daylight) {
    if (size_t at = name.find("Standard"); at != std::string::npos) {
      name.replace(at, 8, "Daylight");
    }
  }
  return capitals(name);
}

}  // namespace orv

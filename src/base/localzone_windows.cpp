#include <windows.h>

#include <cstring>
#include <cwchar>

#include "base/localzone.h"
#include "base/text.h"

namespace orv {

namespace {

struct KnownZone {
  const wchar_t* name;
  const char* std;
  const char* dst;
};

// Abbreviations for common Windows zone names; other zones use the capitals of their name.
const KnownZone kKnown[] = {
    {L"UTC", "UTC", "UTC"},
    {L"Coordinated Universal Time", "UTC", "UTC"},
    {L"GMT Standard Time", "GMT", "BST"},
    {L"Greenwich Standard Time", "GMT", "GMT"},
    {L"W. Europe Standard Time", "CET", "CEST"},
    {L"Central Europe Standard Time", "CET", "CEST"},
    {L"Central European Standard Time", "CET", "CEST"},
    {L"Romance Standard Time", "CET", "CEST"},
    {L"E. Europe Standard Time", "EET", "EEST"},
    {L"FLE Standard Time", "EET", "EEST"},
    {L"GTB Standard Time", "EET", "EEST"},
    {L"Russian Standard Time", "MSK", "MSK"},
    {L"Eastern Standard Time", "EST", "EDT"},
    {L"Central Standard Time", "CST", "CDT"},
    {L"Mountain Standard Time", "MST", "MDT"},
    {L"Pacific Standard Time", "PST", "PDT"},
    {L"Tokyo Standard Time", "JST", "JST"},
    {L"China Standard Time", "CST", "CST"},
    {L"India Standard Time", "IST", "IST"},
};

std::string capitals(const wchar_t* name) {
  std::string out;
  for (const wchar_t* p = name; *p; ++p) {
    if (*p >= L'A' && *p <= L'Z') out += static_cast<char>(*p);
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
  if (!GetTimeZoneInformationForYear(st.wYear, nullptr, &tz)) return;
  if (!SystemTimeToTzSpecificLocalTime(&tz, &st, &local)) return;
  FILETIME lft;
  if (!SystemTimeToFileTime(&local, &lft)) return;
  ULONGLONG l = (static_cast<ULONGLONG>(lft.dwHighDateTime) << 32) | lft.dwLowDateTime;
  offset = static_cast<int>((static_cast<long long>(l) - static_cast<long long>(ft)) / 10000000LL);
  // Daylight time is in force when the offset differs from the standard one.
  bool daylight = offset != -(tz.Bias + tz.StandardBias) * 60;
  for (const auto& k : kKnown) {
    if (std::wcscmp(k.name, tz.StandardName) == 0) {
      abbrev = daylight ? k.dst : k.std;
      return;
    }
  }
  abbrev = capitals(daylight ? tz.DaylightName : tz.StandardName);
  if (abbrev.empty()) abbrev.clear();
}

}  // namespace orv

// Points in time with the zone they are shown in, and their text forms (RFC 3339 in three
// precisions, RFC 1123, the "2006-01-02 15:04:05 MST" form). The zero time is 0001-01-01 00:00:00
// UTC. Pure functions apart from Now/InLocal, which read the machine's zone; all thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

struct Time {
  std::chrono::sys_seconds sec{std::chrono::sys_days{std::chrono::January / 1 / 1}};
  uint32_t nsec = 0;
  int offset = 0;    // seconds east of UTC used when showing the time
  std::string zone;  // the zone's abbreviation ("UTC", "CET"); empty shows the offset as +hhmm

  bool IsZero() const;
  // The same instant shown in UTC.
  Time UTC() const;
  std::chrono::sys_time<std::chrono::nanoseconds> Instant() const;  // only for years 1678..2261
  bool operator==(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  auto operator<=>(const Time& o) const {
    if (auto c = sec <=> o.sec; c != 0) return c;
    return nsec <=> o.nsec;
  }
};

Time ZeroTime();
// Now in the machine's own zone.
Time Now();
// An instant shown in the machine's zone at that instant.
Time InLocal(std::chrono::sys_time<std::chrono::nanoseconds> t);
Time InUTC(std::chrono::sys_time<std::chrono::nanoseconds> t);

enum class Frac { None, Millis, NanoTrimmed };
// "2006-01-02T15:04:05Z07:00": "Z" for a zero offset, else +hh:mm.
std::string FormatRFC3339(const Time& t, Frac frac);
// "Mon, 02 Jan 2006 15:04:05 MST".
std::string FormatRFC1123(const Time& t);
// "2006-01-02 15:04:05 MST".
std::string FormatDateTimeZone(const Time& t);
// The abbreviation, or +hhmm when the time has none.
std::string ZoneText(const Time& t);

// Parses "2006-01-02T15:04:05[.frac](Z|+hh:mm)". The result keeps the written offset; "Z" gives
// UTC.
std::optional<Time> ParseRFC3339(std::string_view s);

}  // namespace orv

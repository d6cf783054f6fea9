// The machine's time zone at an instant: its offset from UTC and its abbreviation. Internal to
// base; one implementation per platform.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orv {

void LocalZoneAt(std::chrono::sys_seconds t, int& offset, std::string& abbrev);

// Windows: the abbreviation of a zone known by its key name ("Russian Standard Time" gives MSK),
// the capitals of the key name for a zone not in the table ("Standard" read as "Daylight" while
// daylight time is in force). Empty when the name has no capitals (a sign and four digits are
// shown then).
std::string WindowsZoneAbbreviation(std::string_view keyName, bool daylight);

}  // namespace orv

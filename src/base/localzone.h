// The machine's time zone at an instant: its offset from UTC and its abbreviation. Internal to
// base; one implementation per platform.
#pragma once

#include <chrono>
#include <string>

namespace orv {

void LocalZoneAt(std::chrono::sys_seconds t, int& offset, std::string& abbrev);

}  // namespace orv

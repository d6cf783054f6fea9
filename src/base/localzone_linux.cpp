#include <ctime>

#include "base/localzone.h"

namespace orv {

void LocalZoneAt(std::chrono::sys_seconds t, int& offset, std::string& abbrev) {
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) {
    offset = 0;
    abbrev = "UTC";
    return;
  }
  offset = static_cast<int>(tm.tm_gmtoff);
  abbrev = tm.tm_zone ? tm.tm_zone : "";
  // A zone whose abbreviation is only its offset ("+03") is shown as +hhmm.
  if (!abbrev.empty() && (abbrev[0] == '+' || abbrev[0] == '-')) abbrev.clear();
}

}  // namespace orv

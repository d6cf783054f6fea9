// What the tray makes of a status report: the overall state by severity, the icon for a state, the
// tooltip, the one-line state text of a network, the balloon a change of state calls for, and the
// rule that calls an old report stale. Pure functions over copies of the report; the texts come
// from the chosen language (texts.h). Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "client/agent/status.h"

namespace orv::tray {

// Severity of a state word: 0 connected, 1 joining or connecting, 2 waiting for approval, 3 not
// configured, 5 blocked, 4 anything else (error, switched off, "", unknown words).
int rank(std::string_view state);

// The worst state of the report's networks (the earliest among equals), or the top-level state
// when the report lists none.
std::string overall(const agent::Status& s);

struct IconSpec {
  std::string_view name;  // "connected", "waiting", "offline" or "blocked"
  uint8_t red, green, blue;
};
IconSpec iconSpecFor(std::string_view state);

// "ORV-Meshway — <state>", for a connected machine with the segment and address on a second line,
// or with two or more networks "ORV-Meshway" and "networks: N of M connected" on two lines.
std::string tooltip(const agent::Status& s);

// One line of text for a network's state and detail (menu and networks window).
std::string stateLine(const agent::SegmentStatus& s);

// A UTF-8 text of more than `limit` code points cut to its first limit-1 followed by "…" (U+2026);
// a shorter one unchanged.
std::string shortenCodePoints(std::string_view text, size_t limit);

struct Balloon {
  std::string title;
  std::string text;
  unsigned flags;  // 1 information, 2 warning, 3 error
};
// The balloon shown when the overall state goes from `before` to `after` (none when `before` is
// empty or the state did not change); `s` is the new report, whose top-level entry fills the texts.
std::optional<Balloon> balloonFor(std::string_view before, std::string_view after,
                                  const agent::Status& s);

// Seconds after which a report counts as old.
inline constexpr int kStaleSeconds = 120;
// True when the report carries a time and that time lies more than kStaleSeconds before `now`.
bool tooOld(const agent::Status& s, const Time& now);
// A running service whose report nobody rewrites: a report without a connected network is only
// rewritten when a state changes, so while the service is running such a report is not stale.
bool quietButRunning(const agent::Status& s, int serviceState);
// Marks every state of the report "error" with the detail "The service is not responding".
void markStale(agent::Status& s);

}  // namespace orv::tray

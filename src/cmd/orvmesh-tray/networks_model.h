// What the networks window, the join window and the tray's update check decide, as plain data: the
// rows and their texts, the selection kept across refills, button widths, the client command lines
// they start, the join window's checks and the version order. Pure; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/agent/status.h"

namespace orv::tray {

// The networks window's rows for a report: its segments; when it has none, its top-level entry
// alone unless that says nothing is configured.
std::vector<agent::SegmentStatus> networkRows(const agent::Status& s);

// "☑  Office — connected · 10.20.0.2": the mark (☐ for a network switched off), the segment's
// name (the server when it has none), the state line, and the address when there is one.
std::string rowText(const agent::SegmentStatus& row);

// The name the leave confirmation gives a row: its segment, else its server.
std::string rowName(const agent::SegmentStatus& row);

// The row to select after a refill: the one selected before when it still exists, else the first,
// else none (-1).
int keptSelection(int before, size_t rows);

// A button wide enough for the widest of its texts: that width plus 28 pixels, at least 90.
int buttonWidth(const std::function<int(std::string_view)>& textWidth,
                const std::vector<std::string>& texts);

// The client commands, for the row at `index` (from 0) of the window's list: "network N on|off"
// (on for a network switched off) and "leave N", N counted from 1.
std::string toggleCommand(int index, const agent::SegmentStatus& row);
std::string leaveCommand(int index);

// The join window's check of its two fields (white space around them already removed): the text
// key of the warning to show and the field to correct, or an empty key when both are fine.
struct JoinProblem {
  std::string textKey;  // "settingsNoServer", "settingsBadServer", "settingsNoInvite" or empty
  bool inviteField = false;
};
JoinProblem checkJoin(std::string_view server, std::string_view invite);

// join -server "<server>" -invite "<invite>", each value quoted by the Windows command-line rules
// so that the client receives it unchanged.
std::string joinCommand(std::string_view server, std::string_view invite);

// Whether version a is newer than b: parts split at ".", compared as decimal integers from the
// first; a part that is not a number, or is missing, counts as 0.
bool newerThan(std::string_view a, std::string_view b);

}  // namespace orv::tray

#include "cmd/orvmesh-tray/networks_model.h"

#include <algorithm>
#include <charconv>

#include "base/process.h"
#include "cmd/orvmesh-tray/state.h"

namespace orv::tray {

namespace {

constexpr std::string_view kSwitchedOff = "switched off";

bool switchedOff(const agent::SegmentStatus& row) { return row.State == kSwitchedOff; }

// A version part as a number; anything but decimal digits (or an empty part) counts as 0.
unsigned long long versionNumber(std::string_view part) {
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return n;
}

std::vector<std::string_view> versionParts(std::string_view v) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = v.find('.');
    parts.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

}  // namespace

std::vector<agent::SegmentStatus> networkRows(const agent::Status& s) {
  if (!s.Segments.empty()) return s.Segments;
  if (s.Overall.State.empty() || s.Overall.State == "not configured") return {};
  return {s.Overall};
}

std::string rowName(const agent::SegmentStatus& row) {
  return row.Segment.empty() ? row.Server : row.Segment;
}

std::string rowText(const agent::SegmentStatus& row) {
  std::string text = (switchedOff(row) ? "\u2610" : "\u2611");
  text += "  " + rowName(row) + " \u2014 " + stateLine(row);
  if (!row.Address.empty()) text += " \u00b7 " + row.Address;
  return text;
}

int keptSelection(int before, size_t rows) {
  if (before >= 0 && static_cast<size_t>(before) < rows) return before;
  return rows > 0 ? 0 : -1;
}

int buttonWidth(const std::function<int(std::string_view)>& textWidth,
                const std::vector<std::string>& texts) {
  int widest = 0;
  for (const auto& t : texts) widest = std::max(widest, textWidth(t));
  return std::max(widest + 28, 90);
}

std::string toggleCommand(int index, const agent::SegmentStatus& row) {
  return "network " + std::to_string(index + 1) + (switchedOff(row) ? " on" : " off");
}

std::string leaveCommand(int index) { return "leave " + std::to_string(index + 1); }

JoinProblem checkJoin(std::string_view server, std::string_view invite) {
  if (server.empty()) return {"settingsNoServer", false};
  if (!server.starts_with("https://") && !server.starts_with("http://")) {
    return {"settingsBadServer", false};
  }
  if (invite.empty()) return {"settingsNoInvite", true};
  return {};
}

std::string joinCommand(std::string_view server, std::string_view invite) {
  return "join -server " + WindowsQuotedArgument(server) + " -invite " +
         WindowsQuotedArgument(invite);
}

bool newerThan(std::string_view a, std::string_view b) {
  auto pa = versionParts(a), pb = versionParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    unsigned long long x = i < pa.size() ? versionNumber(pa[i]) : 0;
    unsigned long long y = i < pb.size() ? versionNumber(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace orv::tray

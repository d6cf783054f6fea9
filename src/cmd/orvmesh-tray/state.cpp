/*
 * Turns a status report into what the tray shows. State words are ranked by severity, and the
 * worst rank among the networks becomes the overall state, which picks the tooltip text for a
 * machine with fewer than two networks. Balloons compare two states passed in by the caller, so
 * nothing is remembered between calls. Two of the staleness helpers only judge a report, while the
 * last overwrites its states with the error state, after which the other functions treat it like a
 * failed connection.
 */
#include "cmd/orvmesh-tray/state.h"

#include "base/text.h"
#include "cmd/orvmesh-tray/texts.h"

namespace orv::tray {

int rank(std::string_view state) {
  if (state == agent::kStateConnected) return 0;
  if (state == agent::kStateJoining || state == agent::kStateConnecting) return 1;
  if (state == agent::kStateWaiting) return 2;
  if (state == agent::kStateNotConfigured) return 3;
  // Blocked ranks above the fallback 4, so an error or an unknown word in another network cannot
  // hide it. iconSpecFor switches on these numbers, so renumbering has to be done in both places.
  if (state == agent::kStateBlocked) return 5;
  return 4;
}

std::string overall(const agent::Status& s) {
  if (s.Segments.empty()) return s.Overall.State;
  const std::string* worst = &s.Segments.front().State;
  for (const auto& seg : s.Segments) {
    // The strict comparison keeps the earliest of equals: "error" followed by "switched off", both
    // rank 4, stays "error".
    if (rank(seg.State) > rank(*worst)) worst = &seg.State;
  }
  return *worst;
}

IconSpec iconSpecFor(std::string_view state) {
  switch (rank(state)) {
    case 0:
      return {"connected", 63, 185, 80};
    case 1:
    case 2:
      return {"waiting", 210, 153, 34};
    case 5:
      return {"blocked", 248, 81, 73};
    default:
      return {"offline", 139, 148, 163};
  }
}

std::string tooltip(const agent::Status& s) {
  if (s.Segments.size() >= 2) {
    int connected = 0;
    for (const auto& seg : s.Segments) connected += seg.State == agent::kStateConnected;
    return format("%s\n%s", {kProduct, format(text("tipNetworks"),
                                              {connected, static_cast<int>(s.Segments.size())})});
  }
  std::string state = overall(s);
  if (state == agent::kStateConnected) {
    return format("%s — %s\n%s · %s",
                  {kProduct, text("stateConnected"), s.Overall.Segment, s.Overall.Address});
  }
  // Joining, connecting, error and unknown words match no branch below and keep this key.
  std::string_view key = "stateOffline";
  if (state.empty()) {
    key = "stateUnknown";
  } else if (state == agent::kStateBlocked) {
    key = "stateBlocked";
  } else if (state == agent::kStateNotConfigured) {
    key = "stateNotConfigured";
  } else if (state == agent::kStateWaiting) {
    key = "stateWaiting";
  }
  return format("%s — %s", {kProduct, text(key)});
}

std::string shortenCodePoints(std::string_view s, size_t limit) {
  size_t count = 0;
  size_t cut = 0;  // byte offset after limit-1 code points
  for (size_t i = 0; i < s.size();) {
    DecodeUtf8(s, i);
    ++count;
    // With limit 90, cut is noted after code point 89 and used only once a 91st is decoded, so a
    // text of exactly 90 comes back whole.
    if (count == limit - 1) cut = i;
    if (count > limit) return std::string(s.substr(0, cut)) + "…";
  }
  return std::string(s);
}

std::string stateLine(const agent::SegmentStatus& s) {
  const std::string& st = s.State;
  if (st.empty()) return text("stateUnknown");
  if (st == agent::kStateError) {
    if (s.Detail.empty()) return text("stateOffline");
    return text("stateOffline") + ": " + shortenCodePoints(s.Detail, 90);
  }
  if (st == agent::kStateBlocked) return text("stateBlocked") + ": " + s.Detail;
  if (st == agent::kStateConnected) return text("stateConnected");
  if (st == agent::kStateNotConfigured) return text("stateNotConfigured");
  if (st == agent::kStateWaiting) return text("stateWaiting");
  return text("stateOffline");
}

std::optional<Balloon> balloonFor(std::string_view before, std::string_view after,
                                  const agent::Status& s) {
  // An empty earlier state means there is nothing to compare with, so a first reading raises no
  // balloon.
  if (before.empty() || before == after) return std::nullopt;
  if (after == agent::kStateBlocked) {
    return Balloon{text("balloonBlockedTitle"), s.Overall.Detail, 3};
  }
  if (after == agent::kStateConnected) {
    return Balloon{text("balloonConnectedTitle"),
                   format(text("balloonConnectedText"), {s.Overall.Segment, s.Overall.Address}), 1};
  }
  if ((after == agent::kStateError || after == agent::kStateWaiting) &&
      before == agent::kStateConnected) {
    return Balloon{text("balloonLostTitle"), text("balloonLostText"), 2};
  }
  return std::nullopt;
}

bool tooOld(const agent::Status& s, const Time& now) {
  if (s.UpdatedAt.IsZero()) return false;
  // Whole seconds decide first; nanoseconds matter only when the difference is exactly 120.
  return now.sec - s.UpdatedAt.sec > std::chrono::seconds(kStaleSeconds) ||
         (now.sec - s.UpdatedAt.sec == std::chrono::seconds(kStaleSeconds) &&
          now.nsec > s.UpdatedAt.nsec);
}

bool quietButRunning(const agent::Status& s, int serviceState) {
  if (serviceState != 2) return false;
  // The top level is checked separately because a report may list no networks.
  if (s.Overall.State == agent::kStateConnected) return false;
  for (const auto& seg : s.Segments) {
    if (seg.State == agent::kStateConnected) return false;
  }
  return true;
}

void markStale(agent::Status& s) {
  std::string detail = text("serviceStopped");
  s.Overall.State = std::string(agent::kStateError);
  s.Overall.Detail = detail;
  for (auto& seg : s.Segments) {
    seg.State = std::string(agent::kStateError);
    seg.Detail = detail;
  }
}

}  // namespace orv::tray

// The status report: what the running client publishes in "status.json" beside the settings file
// for the commands and the tray to read. Records, their exact JSON form and the file's place. The
// engine writes the report (atomically, by renaming a complete temporary file over it); everything
// else only reads it. Values are plain data.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace orv::agent {

// State words.
inline constexpr std::string_view kStateNotConfigured = "not configured";
inline constexpr std::string_view kStateSwitchedOff = "switched off";
inline constexpr std::string_view kStateJoining = "joining";
inline constexpr std::string_view kStateWaiting = "waiting for approval";
inline constexpr std::string_view kStateBlocked = "blocked";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateError = "error";

struct Peer {
  std::string Name;
  std::string Address;
  bool Online = false;
  bool operator==(const Peer&) const = default;
};

struct SegmentStatus {
  std::string State;
  std::string Detail;
  std::string Server;
  std::string Name;
  std::string Segment;
  std::string SegmentID;
  std::string Address;
  std::string MAC;
  std::string Adapter;
  std::vector<Peer> Peers;
  Time ConnectedAt = ZeroTime();
  bool operator==(const SegmentStatus&) const = default;
};

struct UpdateStatus {
  Time CheckedAt = ZeroTime();
  std::string Offered;
  std::string Installing;
  std::string Err;
  std::string Off;
  bool operator==(const UpdateStatus&) const = default;
};

struct Status {
  SegmentStatus Overall;  // written as the top-level members
  std::vector<SegmentStatus> Segments;
  Time UpdatedAt = ZeroTime();
  UpdateStatus Updates;
};

// The report's path: the settings file's folder joined with "status.json".
std::string StatusFile(std::string_view configPath);

// The file text: indented JSON with a final line feed.
std::string EncodeStatus(const Status& s);
// Reads a report written by EncodeStatus (or by an older or newer client: unknown keys are
// ignored, absent ones stay empty).
[[nodiscard]] Result<Status> DecodeStatus(std::string_view text);

// Writes the report so that a reader sees either the old or the new file, never a mixture.
[[nodiscard]] Error WriteStatus(const std::string& configPath, const Status& s);
// Reads and decodes the report at StatusFile(configPath).
[[nodiscard]] Result<Status> ReadStatus(const std::string& configPath);

}  // namespace orv::agent

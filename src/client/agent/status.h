// The status report: what the running client publishes in "status.json" beside the settings file
// for the commands and the tray to read. Records, their exact JSON form and the file's place. The
// engine writes the report (atomically, by renaming a complete temporary file over it); everything
// else only reads it. Values are plain data.
#pragma once

#include <cstdint>
#include <optional>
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

// A membership's traffic since the client started, written by the engine beside its state (older
// readers ignore it). "In" is from the relay to the adapter, "out" the other way.
struct TrafficStatus {
  uint64_t FramesIn = 0;
  uint64_t BytesIn = 0;
  uint64_t FramesOut = 0;
  uint64_t BytesOut = 0;
  // Frames dropped: shorter than an Ethernet header, longer than the adapter takes, refused by
  // the adapter when written, and for want of room in a queue on the way.
  uint64_t DroppedShort = 0;
  uint64_t DroppedLong = 0;
  uint64_t DroppedRefused = 0;
  uint64_t DroppedBacklog = 0;
  // Relay connections after the first.
  uint64_t Reconnects = 0;
  std::string LastError;
  Time LastErrorAt = ZeroTime();
  // The wait before the next attempt while the session waits in back-off; 0 otherwise.
  int64_t RetryDelayMs = 0;
  // The relay's last keep-alive round trip in milliseconds; negative when none was measured.
  double RelayRttMs = -1;
  uint64_t Dropped() const { return DroppedShort + DroppedLong + DroppedRefused + DroppedBacklog; }
  bool operator==(const TrafficStatus&) const = default;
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
  std::optional<TrafficStatus> Traffic;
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

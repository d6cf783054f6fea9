// The JSON records exchanged with a control server: enrolment, the node's configuration, the
// control messages of the relay socket, the machine facts, the adapter report and the update offer,
// with their codec. The records are plain data; values may be copied freely between threads and
// nothing here keeps state, so there is no thread-safety contract beyond that of the values.
//
// Encoding writes compact JSON with keys in field order and leaves out only the keys that may be
// left out when empty (empty text, 0, false, an empty list, an absent object); a nested segment
// object is always written in full. Decoding matches keys without regard to letter case, ignores
// keys the record lacks and leaves a field untouched when its key is absent; null leaves a plain
// field (and the segment object) untouched too, but empties a list or an optional object. A value
// of the wrong type is an error naming the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orv::proto {

// The protocol number a client announces when it enrols.
inline constexpr int kProtocolVersion = 1;

// Paths of the control server's API, appended to a membership's base address.
inline constexpr std::string_view kEnrollPath = "/api/v1/enroll";
inline constexpr std::string_view kConfigPath = "/api/v1/config";
inline constexpr std::string_view kAdapterPath = "/api/v1/adapter";
inline constexpr std::string_view kLeavePath = "/api/v1/leave";
inline constexpr std::string_view kStreamPath = "/api/v1/stream";    // relay WebSocket
inline constexpr std::string_view kForwardPath = "/api/v1/forward";  // takes "?session="
inline constexpr std::string_view kUpdatePath = "/api/v1/update";    // takes "?platform="

// The state of a node on the server. Only two words mean something to a client; every other word,
// the empty text included, lets the node connect. The text is kept as received so that a server's
// own word survives a decode and re-encode.
using NodeState = std::string;
inline constexpr std::string_view kStatePending = "pending";  // not approved yet; poll again
inline constexpr std::string_view kStateBlocked = "blocked";  // refused; the reason is shown
// A word for an approved node, for a server that needs one; any other word but the two above does.
inline constexpr std::string_view kStateApproved = "approved";

inline bool IsPending(std::string_view state) { return state == kStatePending; }
inline bool IsBlocked(std::string_view state) { return state == kStateBlocked; }
inline bool MayConnect(std::string_view state) { return !IsPending(state) && !IsBlocked(state); }

// Kinds of control messages (the "t" key).
inline constexpr std::string_view kControlPeers = "peers";      // server → client
inline constexpr std::string_view kControlForward = "forward";  // server → client
inline constexpr std::string_view kControlBye = "bye";          // server → client
inline constexpr std::string_view kControlSysInfo = "sysinfo";  // client → server

// Sent to enrol with an invitation code, or without one to ask to be let back in.
struct EnrollRequest {
  int Protocol = 0;
  std::string Invite;  // always written, also when empty
  std::string Name;    // host name
  std::string Platform;
  std::string Version;
  std::string HWID;
  std::string HWIDLegacy;  // omitted when empty
  std::string Segment;     // omitted when empty: the segment identifier when asking back in
  std::string Previous;    // omitted when empty: the former node identifier
  bool Forgotten = false;  // omitted when false
  bool operator==(const EnrollRequest&) const = default;
};

// The server's answer to an enrolment; every key is always written.
struct EnrollResponse {
  std::string NodeID;
  std::string NodeToken;  // a credential: never log it
  std::string SegmentID;
  std::string Segment;  // display name
  NodeState State;
  bool operator==(const EnrollResponse&) const = default;
};

// A segment; every key is always written, so an empty one is still a full object.
struct SegmentInfo {
  std::string ID;
  std::string Name;
  std::string CIDR;
  // Prefix length of the node's address; out of range for the address family means none.
  int Prefix = 0;
  bool operator==(const SegmentInfo&) const = default;
};

// Another node of a segment; every key is always written.
struct PeerInfo {
  std::string NodeID;
  std::string Name;
  std::string Address;
  std::string MAC;
  bool Online = false;
  bool operator==(const PeerInfo&) const = default;
};

// The node's configuration. "protocol", "state" and "segment" are always written; the rest are
// omitted when empty.
struct NodeConfig {
  int Protocol = 0;
  NodeState State;
  std::string Reason;
  std::string NodeID;
  std::string Name;
  SegmentInfo Segment;
  std::string Address;
  std::string MAC;
  int MTU = 0;
  std::vector<PeerInfo> Peers;
  int PollSeconds = 0;
  bool operator==(const NodeConfig&) const = default;
};

// Machine facts; every key is omitted when empty.
struct SysInfo {
  std::string OSName;
  uint64_t MemTotal = 0;  // bytes
  uint64_t MemUsed = 0;   // bytes
  float CPUPct = 0;       // percent, written in the shortest single-precision form
  int64_t At = 0;         // seconds since 1970-01-01 UTC
  bool operator==(const SysInfo&) const = default;
};

// One control message on the relay socket. "t" and "segment" are always written; "sys" only when
// present; everything else is omitted when empty.
struct Control {
  std::string Type;
  std::string Reason;
  std::vector<PeerInfo> Peers;
  SegmentInfo Segment;
  std::string MAC;
  std::string Address;
  int MTU = 0;
  std::string Session;
  int Port = 0;
  std::optional<SysInfo> Sys;
  bool operator==(const Control&) const = default;
};

// The adapter's identity, reported after it is opened. "mac" is always written.
struct AdapterReport {
  std::string MAC;  // six lower-case two-digit hex bytes joined by ":"
  int MTU = 0;
  std::string Version;
  bool operator==(const AdapterReport&) const = default;
};

// The server's update offer. Everything but "signature" is always written.
struct UpdateInfo {
  std::string Version;
  std::string URL;
  int64_t Size = 0;
  bool Available = false;
  std::string Signature;
  bool operator==(const UpdateInfo&) const = default;
};

// Compact JSON text of a record.
std::string Encode(const EnrollRequest&);
std::string Encode(const EnrollResponse&);
std::string Encode(const SegmentInfo&);
std::string Encode(const PeerInfo&);
std::string Encode(const NodeConfig&);
std::string Encode(const SysInfo&);
std::string Encode(const Control&);
std::string Encode(const AdapterReport&);
std::string Encode(const UpdateInfo&);

// The same, as one value of a larger document being written.
void Write(json::Writer&, const EnrollRequest&);
void Write(json::Writer&, const EnrollResponse&);
void Write(json::Writer&, const SegmentInfo&);
void Write(json::Writer&, const PeerInfo&);
void Write(json::Writer&, const NodeConfig&);
void Write(json::Writer&, const SysInfo&);
void Write(json::Writer&, const Control&);
void Write(json::Writer&, const AdapterReport&);
void Write(json::Writer&, const UpdateInfo&);

// A fresh record from one JSON text. Invalid JSON, a text that is neither an object nor null, and
// a value of the wrong type are errors.
[[nodiscard]] Result<EnrollRequest> DecodeEnrollRequest(std::string_view text);
[[nodiscard]] Result<EnrollResponse> DecodeEnrollResponse(std::string_view text);
[[nodiscard]] Result<SegmentInfo> DecodeSegmentInfo(std::string_view text);
[[nodiscard]] Result<PeerInfo> DecodePeerInfo(std::string_view text);
[[nodiscard]] Result<NodeConfig> DecodeNodeConfig(std::string_view text);
[[nodiscard]] Result<SysInfo> DecodeSysInfo(std::string_view text);
[[nodiscard]] Result<Control> DecodeControl(std::string_view text);
[[nodiscard]] Result<AdapterReport> DecodeAdapterReport(std::string_view text);
[[nodiscard]] Result<UpdateInfo> DecodeUpdateInfo(std::string_view text);

// Decodes an already parsed value onto `out`: present keys replace fields and absent ones leave
// them as they are (pass a fresh record for the wire's meaning); a list that is present replaces
// the whole list. A null value leaves `out` untouched. On error `out` may hold the fields decoded
// before it.
[[nodiscard]] Error Decode(const json::Value&, EnrollRequest&);
[[nodiscard]] Error Decode(const json::Value&, EnrollResponse&);
[[nodiscard]] Error Decode(const json::Value&, SegmentInfo&);
[[nodiscard]] Error Decode(const json::Value&, PeerInfo&);
[[nodiscard]] Error Decode(const json::Value&, NodeConfig&);
[[nodiscard]] Error Decode(const json::Value&, SysInfo&);
[[nodiscard]] Error Decode(const json::Value&, Control&);
[[nodiscard]] Error Decode(const json::Value&, AdapterReport&);
[[nodiscard]] Error Decode(const json::Value&, UpdateInfo&);

}  // namespace orv::proto

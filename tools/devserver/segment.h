// The segments a development server runs, as given in a JSON file or on the command line, and the
// IPv4 arithmetic behind their address pools. Plain values and pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::devserver {

enum class Approval { Auto, Admin };

struct Segment {
  std::string id;
  std::string name;
  std::string cidr;  // normalised: the network address and the prefix length
  int mtu = 1400;
  int pollSeconds = 5;
  std::vector<std::string> invites;
  Approval approval = Approval::Admin;

  uint32_t network = 0;  // host byte order
  int prefix = 0;
};

// A parsed IPv4 network: the address with the host bits cleared, and the prefix length.
struct Ipv4Net {
  uint32_t network = 0;
  int prefix = 0;
};

[[nodiscard]] std::optional<uint32_t> ParseIpv4(std::string_view text);
std::string FormatIpv4(uint32_t addr);
// "10.1.2.3/24" (host bits are cleared); the prefix must lie in 0..32.
[[nodiscard]] Result<Ipv4Net> ParseCidr(std::string_view text);

// Host addresses of a network in order, skipping the network and broadcast addresses; empty for
// /31 and /32. `index` counts from 0.
uint64_t HostCount(const Ipv4Net& net);
uint32_t HostAddress(const Ipv4Net& net, uint64_t index);

// The MAC address the server hands to a node: locally administered, unicast, "02:00:" followed by
// the node's IPv4 address, so that it is unique within a segment and predictable.
std::string MacForAddress(uint32_t addr);
// Six two-digit hexadecimal bytes separated by ":" or "-", in lower case and ":" form; nullopt
// when the text is not one.
[[nodiscard]] std::optional<std::string> NormaliseMac(std::string_view text);

// Checks and completes a segment (CIDR, identifier, limits). Errors name the segment.
[[nodiscard]] Error Validate(Segment& s);
// A list of segments: each valid, identifiers and invitation codes unique across the list.
[[nodiscard]] Error ValidateAll(std::vector<Segment>& segments);

// The JSON file: {"segments": [{"id", "name", "cidr", "mtu", "pollSeconds", "invites",
// "approval"}]} or the bare list. Keys match without regard to case.
[[nodiscard]] Result<std::vector<Segment>> ParseSegmentsJson(std::string_view text);
// One segment from "id=lab,name=Lab,cidr=10.77.0.0/24,mtu=1400,poll=5,invite=code,approval=auto";
// invite may repeat.
[[nodiscard]] Result<Segment> ParseSegmentFlag(std::string_view spec);

const char* ApprovalName(Approval a);

}  // namespace orv::devserver

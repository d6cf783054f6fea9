// The network interfaces of the calling thread's network namespace, read over rtnetlink (so the
// answer is right even where /sys shows another namespace). Linux only. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orv::tuntap {

struct Link {
  int index = 0;
  std::string name;   // kernel name
  std::string alias;  // empty when none is set
  std::string kind;   // link kind ("tun", "veth", ...); empty for plain devices
  int tunType = 0;    // IFF_TUN or IFF_TAP for kind "tun"
};

[[nodiscard]] Result<std::vector<Link>> ListLinks();

// Whether the link is one of our adapters: a TAP interface named "orvtap" and a number.
bool IsOurAdapter(const Link& l);
// The number in an adapter name ("orvtap12" → 12); -1 when the name has none.
int AdapterNumber(const std::string& kernelName);
// "orvtap<n>".
std::string AdapterKernelName(int n);

}  // namespace orv::tuntap

// The network interfaces of the calling thread's network namespace, read over rtnetlink (so the
// answer is right even where /sys shows another namespace). Linux only. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

struct ifreq;

namespace orv::tuntap {

struct Link {
  int index = 0;
  std::string name;   // kernel name
  std::string alias;  // empty when none is set
  std::string kind;   // link kind ("tun", "veth", ...); empty for plain devices
  int tunType = 0;    // IFF_TUN or IFF_TAP for kind "tun"
};

[[nodiscard]] Result<std::vector<Link>> ListLinks();

// Puts an interface name into ifr (zeroing the rest); refuses names the kernel cannot take.
[[nodiscard]] Error SetIfName(ifreq& ifr, const std::string& name);

// Attaches a new file (non-blocking, close-on-exec) to the TAP interface `name` with IFF_NO_PI and
// extraFlags, creating the interface when it does not exist. A single-queue TAP interface takes one
// file at a time: a second attach fails with EBUSY.
[[nodiscard]] Result<int> AttachTap(const std::string& name, short extraFlags);

// Whether the link is one of our adapters: a TAP interface named "orvtap" and a number.
bool IsOurAdapter(const Link& l);
// The number in an adapter name ("orvtap12" → 12); -1 when the name has none.
int AdapterNumber(const std::string& kernelName);
// "orvtap<n>".
std::string AdapterKernelName(int n);

}  // namespace orv::tuntap

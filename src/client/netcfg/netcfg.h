// Host network configuration for a virtual adapter: its connection name, address, MTU, NetBIOS,
// the segment's firewall rules, network discovery and the private network profile; the undo
// operations the membership commands use; and tidying the old managed block out of the hosts file.
//
// Thread safety: every function may be called from any thread. Apply changes machine-wide state,
// so callers serialise it (the engine holds its adapter lock); it returns after every step but the
// network-profile one, which runs on a task of its own.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netaddr.h"

namespace orv::netcfg {

struct ApplyOptions {
  std::string Name;     // the adapter's current connection name
  std::string NewName;  // the name it should have; empty for no rename
  std::string GUID;     // the adapter's identifier (tuntap::AdapterGUID); may be empty
  orv::Prefix Prefix;   // the membership's address and prefix length; unset when !Prefix.Valid()
  int MTU = 0;          // 0 or less leaves the MTU alone
  bool Discovery = false;
};

// Configures the adapter. Failures are logged and the next step runs. Returns the adapter's final
// connection name: NewName when the rename worked or was not needed, Name otherwise. ctx ends every
// tool run at once, and also ends the private-profile task this starts for the adapter (one per
// adapter: a later Apply for the same adapter replaces it). A prefix wider than /8 is refused
// (logged; no address and no firewall rule).
std::string Apply(const Context& ctx, const Logger& log, const ApplyOptions& options);
// The same without a way to stop it early.
std::string Apply(const Logger& log, const ApplyOptions& options);

// Whether a segment's prefix may be configured: no error for /8 or narrower; "the segment's
// prefix /N is wider than /8 and would open too much of the network to it" otherwise.
[[nodiscard]] Error CheckSegmentPrefix(const orv::Prefix& prefix);

// Ends every private-profile task Apply started and waits for them (bounded by the tool's own end
// on cancellation). Call before the program's end.
void StopProfileTasks();

// Puts a named adapter back on automatic addressing; nothing to do (and no error) when no
// interface has that name in any letter case, nor when it is on automatic addressing already.
[[nodiscard]] Error ResetAdapter(const Context& ctx, const std::string& name);
[[nodiscard]] Error ResetAdapter(const std::string& name);

// Deletes the firewall rules of one membership (by its adapter name), leaving the others'. No
// error when it has none.
[[nodiscard]] Error RemoveFirewallFor(const Context& ctx, const std::string& adapter);

// Deletes the firewall rules of the given memberships and the rules earlier versions shared
// between all memberships. On Linux every membership's rules go (they live in one table of ours).
// No error for rules that do not exist.
[[nodiscard]] Error RemoveFirewall(const Context& ctx, const std::vector<std::string>& adapters);
// Only the shared rules of earlier versions (and on Linux every rule of ours).
[[nodiscard]] Error RemoveFirewall();

// The system's hosts file: under %SystemRoot% when that is set, else /etc/hosts.
std::string HostsPath();

// Removes the block this client once managed from the hosts file, keeping every other line.
[[nodiscard]] Error ClearHosts();

}  // namespace orv::netcfg

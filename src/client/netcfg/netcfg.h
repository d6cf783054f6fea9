// Host network configuration for a virtual adapter: its connection name, address, MTU, NetBIOS,
// the segment's firewall rules, network discovery and the private network profile; the undo
// operations the membership commands use; and tidying the old managed block out of the hosts file.
//
// Thread safety: every function may be called from any thread. Apply changes machine-wide state,
// so callers serialise it (the engine holds its adapter lock); it returns after every step but the
// network-profile one, which runs on a task of its own.
#pragma once

#include <string>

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
// connection name: NewName when the rename worked or was not needed, Name otherwise.
std::string Apply(const Logger& log, const ApplyOptions& options);

// Puts a named adapter back on automatic addressing; nothing to do (and no error) when no
// interface has that name in any letter case.
[[nodiscard]] Error ResetAdapter(const std::string& name);

// Deletes the segment firewall rules of every membership.
[[nodiscard]] Error RemoveFirewall();

// The system's hosts file: under %SystemRoot% when that is set, else /etc/hosts.
std::string HostsPath();

// Removes the block this client once managed from the hosts file, keeping every other line.
[[nodiscard]] Error ClearHosts();

}  // namespace orv::netcfg

// The membership commands (join, leave, network, segments, cleanup, autoupdate) and the status
// display, with the machine-touching steps passed in so the commands can run against fakes. The
// cmd* handlers of commands.h call these with realHost(). Each command runs once on the main
// thread; nothing here is shared between threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "client/agent/status.h"
#include "client/config/config.h"
#include "cmd/orvmesh/frontend.h"

namespace orvmesh {

// What the commands change outside the settings file.
struct HostOps {
  std::function<orv::Error(const std::string& adapter)> resetAdapter;
  // Every firewall rule of ours: those of the memberships whose adapters are named, and any
  // shared by all memberships.
  std::function<orv::Error(const std::vector<std::string>& adapters)> removeFirewall;
  // Only the rules of the membership whose adapter is named; other memberships keep theirs.
  std::function<orv::Error(const std::string& adapter)> removeFirewallFor;
  std::function<orv::Error()> clearHosts;
  std::function<void(Io)> restartService;
  // One limit for every server request of a leave.
  std::chrono::milliseconds leaveDeadline = std::chrono::seconds(30);
};

// The real operations: netcfg's undo steps and restartRunningService.
HostOps realHost();

// The index (0-based) of the one membership the selector names: its number, segment ID, adapter
// name, server address, or the segment name the running client last reported.
[[nodiscard]] std::pair<int, orv::Error> findMembership(const options& o,
                                                        const std::string& selector,
                                                        const orv::config::Config& cfg);
// The status report's segments by adapter name; empty when there is no readable report.
std::map<std::string, orv::agent::SegmentStatus> liveSegments(const options& o);

// An on/off word: true for on, false for off, nullopt for anything else (including empty).
std::optional<bool> onOffWord(std::string_view word);

[[nodiscard]] orv::Error join(const options& o, const std::string& server, const std::string& code,
                              Io io, const HostOps& host);
[[nodiscard]] orv::Error leave(const options& o, const std::string& selector, Io io,
                               const HostOps& host);
[[nodiscard]] orv::Error setNetwork(const options& o, const std::string& selector,
                                    const std::string& word, Io io, const HostOps& host);
[[nodiscard]] orv::Error cleanup(const options& o, Io io, const HostOps& host);
// Tidies the hosts file, removes the firewall rules and resets every membership's adapter; each
// failure is a warning and the next step still runs.
void undoLocalChanges(const orv::config::Config& cfg, Io io, const HostOps& host);

// The status display.
void printSegment(const orv::agent::SegmentStatus& s, Io io);
void printUpdates(const orv::agent::UpdateStatus& u, Io io);
// The status display's traffic line: "1.2 GB in, 0.8 GB out, 0 dropped · relay 23 ms".
std::string trafficLine(const orv::agent::TrafficStatus& t);
// A number of bytes for people: "512 B", "1.2 kB", "3.4 GB" (powers of 1000).
std::string byteCount(uint64_t n);
// The join hint, for a machine that has not joined a network; prints nothing once it has.
void printNextSteps(const options& o, Io io);
// A report time in the zone it was recorded in, with the machine's own abbreviation when that
// zone is the machine's.
std::string reportTime(const orv::Time& t);
// s padded on the right with spaces to `width` characters (not bytes).
std::string padRight(std::string_view s, size_t width);
// A text that came from a server or a file, safe to print on a terminal: control characters (C0,
// DEL, C1), the characters that reorder text and invalid UTF-8 are written as escapes ("\n",
// "\x1b", "\u009b"); everything else, backslashes included, prints as it is.
std::string printable(std::string_view s);

}  // namespace orvmesh

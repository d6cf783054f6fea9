// Watching for the moments when the relay links may have lost their way without noticing: the
// machine woke up from sleep, an address or a route changed, the wall clock jumped against the
// monotonic one (a suspend the system did not report, or the time being set). The platform's
// watcher reports raw events; the Agent folds the events of one second into one and then has
// every live link send its keep-alive at once and every session waiting in back-off try again.
//
// Thread safety: WatchNetwork runs on the task that calls it and calls the sink from that task or
// from the system's notification threads (Windows), possibly at the same time. NotifyResume may be
// called from any thread. ClockJump is used by one task.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace orv::agent {

struct NetEvent {
  // "resume", "address change", "interface change", "route change", "clock jump".
  std::string reason;
  // The interface the change concerns: its name (Linux) or its GUID in braces (Windows); empty
  // for events of the whole machine (resume, clock jump) and where the system does not say.
  std::string iface;
};
using NetEventSink = std::function<void(const NetEvent&)>;

// Runs the platform's watcher until ctx ends. Where the system's notifications cannot be had the
// clock check still runs (and the failure is reported once through `problem`).
void WatchNetwork(const Context& ctx, const NetEventSink& sink,
                  const std::function<void(std::string_view problem)>& problem);

// The machine has resumed from sleep (the Windows service's power event): delivered as a "resume"
// event to every running WatchNetwork.
void NotifyResume();

// Finds jumps of the wall clock against the monotonic clock between two looks: more than
// `threshold` apart either way. The first look only sets the base.
class ClockJump {
 public:
  explicit ClockJump(std::chrono::steady_clock::duration threshold) : threshold_(threshold) {}
  bool Look(std::chrono::system_clock::time_point wall, std::chrono::steady_clock::time_point mono);

 private:
  std::chrono::steady_clock::duration threshold_;
  std::optional<
      std::pair<std::chrono::system_clock::time_point, std::chrono::steady_clock::time_point>>
      last_;
};

// Whether an event concerns only one of this client's own adapters: `own` holds the names and
// GUIDs of the adapters the links have open; on Linux every "orvtap" interface is ours as well.
// Events of the whole machine are never own.
bool OwnAdapterEvent(const NetEvent& e, const std::vector<std::string>& own);

}  // namespace orv::agent

// What the platforms' network watchers share: the registration for resume notifications and the
// clock check's figures.
#pragma once

#include <chrono>
#include <list>
#include <string_view>

#include "client/agent/netwatch.h"

namespace orv::agent {

// A watcher's sink, registered for NotifyResume while the watcher runs. The sink must outlive it.
class ResumeListener {
 public:
  explicit ResumeListener(const NetEventSink& sink);
  ~ResumeListener();
  ResumeListener(const ResumeListener&) = delete;
  ResumeListener& operator=(const ResumeListener&) = delete;

 private:
  std::list<const NetEventSink*>::iterator it_;
};

// How often the wall clock is compared with the monotonic one, and the difference that counts as
// a jump: well above what a busy machine's scheduling delays make of one look.
inline constexpr std::chrono::seconds kClockLook{1};
inline constexpr std::chrono::seconds kClockJumpThreshold{3};

// The Linux TAP interfaces this client makes are all named so ("orvtap0", "orvtap1", ...).
inline constexpr std::string_view kOwnInterfacePrefix = "orvtap";

}  // namespace orv::agent

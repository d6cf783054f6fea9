/*
 * Keeps one mutex-guarded list of the running watchers' sinks for resume events, and holds the
 * stateful clock comparison and the own-adapter test.
 */
#include <list>
#include <mutex>

#include "base/text.h"
#include "client/agent/netwatch.h"
#include "client/agent/netwatch_internal.h"

namespace orv::agent {

namespace {
std::mutex resumeMu;
std::list<const NetEventSink*> resumeSinks;
}  // namespace

ResumeListener::ResumeListener(const NetEventSink& sink) {
  std::lock_guard lk(resumeMu);
  resumeSinks.push_back(&sink);
  it_ = std::prev(resumeSinks.end());
}

ResumeListener::~ResumeListener() {
  std::lock_guard lk(resumeMu);
  // A std::list iterator stays valid while other listeners come and go, so it_ still marks this
  // entry.
  resumeSinks.erase(it_);
}

void NotifyResume() {
  // Under the lock, so that a watcher that is ending waits for the call into its sink.
  std::lock_guard lk(resumeMu);
  for (const NetEventSink* sink : resumeSinks) (*sink)(NetEvent{"resume", ""});
}

bool ClockJump::Look(std::chrono::system_clock::time_point wall,
                     std::chrono::steady_clock::time_point mono) {
  auto prev = last_;
  // The base moves on every look, so one jump is reported once and slow drift never adds up.
  last_ = {wall, mono};
  if (!prev) return false;
  // Wall +10 s against monotonic +1 s gives 9 s, a jump at a 3 s threshold.
  auto drift = (wall - prev->first) - (mono - prev->second);
  return drift > threshold_ || drift < -threshold_;
}

bool OwnAdapterEvent(const NetEvent& e, const std::vector<std::string>& own) {
  if (e.iface.empty()) return false;
  // Matches even when own is empty.
  if (e.iface.starts_with(kOwnInterfacePrefix)) return true;
  for (const auto& name : own) {
    if (!name.empty() && EqualFold(name, e.iface)) return true;
  }
  return false;
}

}  // namespace orv::agent

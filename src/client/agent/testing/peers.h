// The tests' way to the engine's private steps: to drive one step alone, or to put a session in a
// state that only its own task reaches otherwise.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/agent/agent.h"
#include "client/agent/session.h"

namespace orv::agent {

struct SessionTestPeer {
  [[nodiscard]] static Error Enroll(session& s, const Context& ctx) { return s.enroll(ctx); }
  static void SetState(session& s, std::string_view state, std::string_view detail) {
    s.setState(state, detail);
  }
  static void ReplaceStatus(session& s, const SegmentStatus& st) { s.replaceStatus(st); }
  static void Claim(session& s, const Prefix& p) { s.claim(p); }
};

struct AgentTestPeer {
  static bool AlreadyIn(const Agent& a, const session* asking, std::string_view server,
                        std::string_view segmentID) {
    return a.alreadyIn(asking, server, segmentID);
  }
  static std::string SubnetClash(const Agent& a, const session* asking, const Prefix& prefix) {
    return a.subnetClash(asking, prefix);
  }
  static std::vector<std::string> OtherAdapters(const Agent& a, const session* asking) {
    return a.otherAdapters(asking);
  }
  static void SyncHosts(Agent& a) { a.syncHosts(); }
  static bool CheckSessions(Agent& a, std::chrono::system_clock::time_point now,
                            const std::vector<std::shared_ptr<session>>& sessions) {
    return a.checkSessions(now, sessions);
  }
  static std::mutex& AdapterMu(Agent& a) { return a.adapterMu(); }
};

}  // namespace orv::agent

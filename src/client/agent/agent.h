// The client engine's supervisor. An Agent owns the in-memory settings, one session per membership,
// the shared HTTP client, the automatic-update state and the locks that keep them consistent. Run
// starts every session as a task of its own together with the machine-facts, watchdog, status
// refresh and update tasks, and returns when all sessions have ended. Within a running client the
// Agent is the only writer of the settings file.
//
// Thread safety: every operation may be called from any task. Lock order: adapterMu or enrolMu,
// then the settings file's lock, then mu, then a session's own lock; no operation takes mu while
// holding a session's lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/timefmt.h"
#include "client/agent/hooks.h"
#include "client/agent/status.h"
#include "client/agent/timing.h"
#include "client/config/config.h"
#include "net/http.h"

namespace orv::agent {

class session;

// What an Agent runs with besides its settings: the outside operations and the durations. The
// defaults are the real client's; tests hand it fakes and a scaled table.
struct AgentOptions {
  Hooks hooks = DefaultHooks();
  Timing timing;
  // How far a retry's wait may stray from its figure either way, as a share of it.
  double retryJitter = 0.1;
};

// The engine's already-member error (Add of the settings has one of its own).
extern const Error ErrAlreadyMember;

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  [[nodiscard]] static Result<std::shared_ptr<Agent>> New(std::string cfgPath, Logger log,
                                                          config::Config cfg,
                                                          AgentOptions options = {});
  ~Agent();

  // Runs until ctx ends or every session has given up. Never fails.
  Error Run(const Context& ctx);
  agent::Status Status() const;
  [[nodiscard]] Error Leave(const Context& ctx);
  [[nodiscard]] Error LeaveOne(const Context& ctx, int index);

  config::Config settings() const;
  // The update task's report of its last check.
  void setUpdateStatus(Time checkedAt, std::string offered, std::string installing, std::string err,
                       std::string off);

  const Logger& log() const { return log_; }
  net::HttpClient& http() const { return *http_; }
  const std::string& cfgPath() const { return cfgPath_; }
  const Hooks& hooks() const { return options_.hooks; }
  const Timing& timing() const { return options_.timing; }
  double retryJitter() const { return options_.retryJitter; }
  // The network may have changed: every session is kicked (session::kick).
  void wake(std::string_view reason);
  std::vector<std::shared_ptr<session>> sessions() const;
  UpdateStatus updates() const;

 private:
  // What the sessions need of the Agent, and the watchdog's steps.
  friend class session;
  friend struct AgentTestPeer;

  void writeStatusFile();
  // Stores the credentials of the card's membership (invitation, node, token, segment) and, when
  // given, the machine identifier, changing nothing else in the settings file: whatever a command
  // changed meanwhile stays. A membership no longer in the file (left meanwhile) stays gone.
  [[nodiscard]] Error remember(const std::string& card, const std::string& machineID,
                               const config::Membership& m);
  // An enrolment's result, stored as one step with the check that no other membership already
  // holds its segment: on a duplicate the asking membership is removed from the settings and
  // ErrAlreadyMember returned. Otherwise the session takes the new membership (even when saving
  // fails, whose error is returned).
  [[nodiscard]] Error storeEnrolment(session& asking, const std::string& machineID,
                                     const config::Membership& next);
  bool alreadyIn(const session* asking, std::string_view server, std::string_view segmentID) const;
  std::string subnetClash(const session* asking, const Prefix& prefix) const;
  std::vector<std::string> otherAdapters(const session* asking) const;
  void syncHosts();
  std::mutex& adapterMu() { return adapterMu_; }

  // Watchdog.
  bool checkSessions(std::chrono::system_clock::time_point now,
                     const std::vector<std::shared_ptr<session>>& sessions);
  void writeWatchdogFile(const session& s, const std::string& reason, const SegmentStatus& snap);

  Agent() = default;
  void watch(const Context& stop, const std::vector<std::shared_ptr<session>>& sessions);
  void reportSysInfo(const Context& ctx, const std::vector<std::shared_ptr<session>>& sessions);
  void refreshStatus(const Context& ctx);
  // Runs the network watcher and wakes the sessions, the events of one wakeFold as one.
  void watchChanges(const Context& ctx);
  // The names and GUIDs of the adapters the links have open.
  std::vector<std::string> ownAdapters() const;

  std::string cfgPath_;
  Logger log_;
  AgentOptions options_;
  std::shared_ptr<net::HttpClient> http_;
  // Guards cfg_, sessions_ (the list; each session guards its own state) and updates_.
  mutable std::shared_mutex mu_;
  config::Config cfg_;
  std::vector<std::shared_ptr<session>> sessions_;
  UpdateStatus updates_;
  // Held by a link from its subnet check until its adapter is open and the host side configured,
  // so that two links never take the same adapter or overlapping subnets.
  std::mutex adapterMu_;
  // Held by storeEnrolment from its duplicate check until it has stored the segment joined.
  std::mutex enrolMu_;
  // Guards tidiedHosts_: the old hosts-file block is cleared once per run.
  std::mutex hostsMu_;
  bool tidiedHosts_ = false;
  // Serialises building and writing the report, so that the file always ends up holding the
  // latest report and never an older one written late.
  std::mutex statusWriteMu_;
};

// The watchdog report's path: the settings file's folder joined with "watchdog.txt".
std::string WatchdogFile(std::string_view configPath);

}  // namespace orv::agent

// One membership's state machine: enrol, fetch the node's configuration, wait while pending or
// blocked, otherwise connect the relay link; retry with a short back-off until the client stops.
// It publishes each change of state in the status report and keeps the watchdog's clocks.
//
// Thread safety: only the session's own task runs run/once/enroll/fetchConfig/connect. Other tasks
// read it through membership(), snapshot(), subnet() and the atomic fields. mu guards m, status and
// prefix and is never held across I/O or while taking the Agent's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "client/agent/api.h"
#include "client/agent/hooks.h"
#include "client/agent/status.h"
#include "client/agent/timing.h"
#include "client/config/config.h"
#include "client/tuntap/tuntap.h"
#include "net/frame_link.h"
#include "net/websocket.h"
#include "proto/proto.h"

namespace orv::agent {

class Agent;

class session {
 public:
  session(Agent& agent, config::Membership m);

  // The session's task: attempts with back-off until ctx ends.
  void run(const Context& ctx);
  // Tells the server this node leaves (nothing when it never joined).
  [[nodiscard]] Error leave(const Context& ctx);

  config::Membership membership() const;
  void setMembership(const config::Membership& m);
  SegmentStatus snapshot() const;

  // The relay link, the default of the replaceable connect hook.
  Attempt connectRelay(const Context& ctx, const proto::NodeConfig& cfg);
  void sendSysInfo(const Context& ctx, const proto::SysInfo& info);
  // The subnet the live link claimed, if any.
  std::optional<Prefix> subnet() const;

  // Watchdog clocks.
  void alive() { alive(std::chrono::system_clock::now()); }
  void failing(bool flag) { failing(flag, std::chrono::system_clock::now()); }
  void alive(std::chrono::system_clock::time_point at);
  void failing(bool flag, std::chrono::system_clock::time_point at);
  std::string verdict(std::chrono::system_clock::time_point now) const;
  // A parked session has stopped trying on purpose (switched off, no server address, or a second
  // membership of a segment this machine is in already) and only waits for the client to stop:
  // the watchdog leaves it out, so a session that will never connect again does not count as
  // stuck.
  bool parked() const { return parked_.load(); }
  void park() { parked_.store(true); }

  const std::string& card() const { return card_; }
  const Logger& log() const { return log_; }
  Agent& agent() const { return agent_; }

  // Relay messages dropped because no adapter takes them as a frame (empty, or longer than one).
  uint64_t droppedFrames() const { return droppedFrames_.load(); }

  // The network may have changed under the link (a resume, an address or route change): a session
  // waiting in back-off tries again at once, a live link sends its keep-alive now. Any task.
  void kick();
  // The names (and GUID) of the adapter the link has open, if any.
  std::vector<std::string> ifaces() const;

  // The traffic counters (the frame path updates them).
  net::LinkCounters& counters() { return counters_; }

  // The live relay connection, if any.
  std::shared_ptr<net::WebSocket> conn() const { return conn_.load(); }

 private:
  friend struct SessionTestPeer;

  const Hooks& hooks() const;
  const Timing& timing() const;

  // One attempt: enrol when needed, fetch the configuration, wait or connect.
  Attempt once(const Context& ctx);
  [[nodiscard]] Error enroll(const Context& ctx);
  [[nodiscard]] Result<proto::NodeConfig> fetchConfig(const Context& ctx);
  void setState(std::string_view state, std::string_view detail);

  // API access through the membership's server and credential. The answer's body is read into
  // *response when it is given.
  enum class Credential { None, NodeToken };
  [[nodiscard]] Result<std::string> baseURL() const;
  [[nodiscard]] Error call(const Context& ctx, std::string_view method, std::string_view path,
                           const std::optional<std::string>& body, std::string* response,
                           Credential credential);

  // The relay link's steps. connect goes through the replaceable hook.
  Attempt connect(const Context& ctx, const proto::NodeConfig& cfg);
  [[nodiscard]] Result<std::shared_ptr<net::WebSocket>> dialRelay(const Context& ctx);
  [[nodiscard]] Error pump(const Context& ctx, net::WebSocket& ws, tuntap::Device& dev);
  // The frame path on the connection's event loop, for devices that offer their handle.
  [[nodiscard]] Error pumpOnLoop(const Context& ctx, net::WebSocket& ws, tuntap::Device& dev,
                                 const tuntap::LoopHandleSource& handle);
  void noteDroppedMessage(size_t size, uint64_t dropped);
  [[nodiscard]] Error handleControl(std::string_view bytes);
  void claim(const Prefix& p);
  void setConn(std::shared_ptr<net::WebSocket> c) { conn_.store(std::move(c)); }
  // Replaces the whole status (a connection came up) or only the peers.
  void replaceStatus(const SegmentStatus& s);
  void setPeers(std::vector<Peer> peers);
  void noteError(const Error& e);
  void setIfaces(std::vector<std::string> names);
  // Waits out a back-off of d; a kick since the count was `start` ends it early. False when ctx
  // ended.
  uint64_t kicks();
  bool backOff(const Context& ctx, std::chrono::steady_clock::duration d, uint64_t start);

  Agent& agent_;
  std::string card_;
  Logger log_;
  // Guards m_, status_ and prefix_; never held across I/O or while taking the Agent's lock.
  mutable std::shared_mutex mu_;
  config::Membership m_;
  SegmentStatus status_;
  Prefix prefix_;
  std::vector<std::string> ifaces_;
  // Kicks so far; a back-off ends when the count moves.
  std::mutex kickMu_;
  std::condition_variable kickCv_;
  uint64_t kicks_ = 0;
  net::KeepAliveNudge nudge_;
  // The traffic of every link of this session since the client started, and the figures around
  // it; the status report reads them (snapshot).
  net::LinkCounters counters_;
  std::atomic<uint64_t> connections_{0};
  std::atomic<int64_t> retryDelayMs_{0};
  std::string lastError_;  // guarded by mu_
  Time lastErrorAt_ = ZeroTime();
  std::atomic<std::shared_ptr<net::WebSocket>> conn_;
  std::atomic<int64_t> lastAlive_{0};
  std::atomic<int64_t> failingSince_{0};
  std::atomic<bool> parked_{false};
  std::atomic<uint64_t> droppedFrames_{0};
  // Credentials held in memory that the settings file does not have yet (a save failed); saved
  // again at the start of every attempt. Only the session's own task uses these.
  bool unsaved_ = false;
  std::string unsavedID_;
  void rememberNow(const std::string& machineID);
  void saveUnsaved();
};

// Encodes a control record and writes it as one text message.
[[nodiscard]] Error writeControl(const Context& ctx, net::WebSocket& ws, const proto::Control& c);

// The MTU a link uses: the server's when it lies in 576..1500, else 1400.
int linkMTU(int serverMTU);

// The time a retry waits after `attempts` attempts since the last connection.
std::chrono::steady_clock::duration retryDelay(const Timing& t, int attempts);
// d spread by up to ±spread of itself: `unit` in [0, 1) picks the point, 0.5 gives d. The clients
// a restarting server drops then come back spread over a second or two, not in the same moment.
std::chrono::steady_clock::duration Jittered(std::chrono::steady_clock::duration d, double spread,
                                             double unit);

}  // namespace orv::agent

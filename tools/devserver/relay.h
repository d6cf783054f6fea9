// The relay: one learning Ethernet switch per segment over the members' WebSocket connections.
// It learns each source MAC address on the connection it came from, sends a unicast frame to the
// connection that owns its destination, and floods broadcast, multicast and unknown destinations
// to every other member of the segment; a frame never goes back to its sender. Frames shorter than
// an Ethernet header or longer than 1518 bytes are dropped and counted. Frames are switched on the
// connections' event loop (net/loop_socket.h) as they are read, straight into each receiver's next
// write, one write per batch; a receiver whose connection has a backlog keeps further frames in a
// bounded ring (frame_ring.h), and what does not fit is dropped and counted, so a slow member loses
// frames instead of stalling the others. Control messages wait beside the ring and go out before
// the frames in it.
//
// Thread-safe. Serve blocks the caller for the connection's life (its thread handles the
// connection's text messages and its close); every other operation may be called from any thread.
// Hooks are called without any of the relay's locks held, never on the event loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "net/websocket.h"
#include "proto/proto.h"

namespace orv::devserver {

struct FrameCounters {
  uint64_t framesIn = 0;  // valid frames received from the member
  uint64_t bytesIn = 0;
  uint64_t framesOut = 0;  // frames written to the member
  uint64_t bytesOut = 0;
  uint64_t dropped = 0;  // frames for the member dropped because its queue was full
  uint64_t bad = 0;      // frames from the member dropped for their size
};

class Relay {
 public:
  struct Options {
    // Frames per receiver that may wait for its connection's backlog to clear; beyond them
    // frames for it are dropped and counted.
    size_t queueFrames = 256;
    // Learned MAC addresses per segment; beyond it unknown sources are not learned (their
    // frames still flow, flooded).
    size_t maxMacsPerSegment = 4096;
    // How long a goodbye may take to go out before the connection is cut.
    Clock::duration byeGrace = std::chrono::seconds(2);
  };
  struct Hooks {
    // A member of the segment connected or disconnected.
    std::function<void(const std::string& segment)> membersChanged;
    // A "sysinfo" message arrived from the node.
    std::function<void(const std::string& node, const proto::SysInfo&)> sysInfo;
  };

  Relay(Options options, Logger log, const std::vector<std::string>& segments, Hooks hooks);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Carries the node's connection until it ends. A newer connection of the same node replaces
  // an older one. Returns at once (closing the socket) after Shutdown.
  void Serve(const std::string& node, const std::string& segment,
             std::shared_ptr<net::WebSocket> ws);

  bool Online(const std::string& node) const;
  // Queues a control message for the node's connection; false when the node is not connected
  // or its queue does not take it. `peers` lets a newer list replace a waiting one.
  bool Send(const std::string& node, const proto::Control& msg, bool peers = false);
  // Queues one message exactly as given (any size or content) for the node's connection; false
  // when the node is not connected or its queue does not take it.
  bool SendRaw(const std::string& node, std::string data, bool binary);
  // Sends "bye" with the reason and closes the connection, waiting at most the grace for the
  // goodbye to go out. False when the node is not connected.
  bool Disconnect(const std::string& node, const std::string& reason);
  // Says goodbye to every member at once and refuses new connections; returns when every
  // connection has ended or been cut.
  void Shutdown(const std::string& reason);

  FrameCounters Counters(const std::string& node) const;
  void ForgetCounters(const std::string& node);

  struct Member;
  struct Switch;

 private:
  // The node's current connection, or null.
  std::shared_ptr<Member> connected(const std::string& node) const;
  // On the sender's event loop.
  void handleFrame(Switch& sw, Member& m, std::string_view frame);
  void handleText(Member& m, std::string_view text);
  void finishMember(const std::shared_ptr<Member>& m, const std::string& reason);
  // Waits at most until `until` for the goodbye to go out; cuts the connection past it.
  void awaitGoodbye(Member& m, Clock::time_point until);

  Options opts_;
  Logger log_;
  Hooks hooks_;
  std::map<std::string, std::unique_ptr<Switch>> switches_;  // fixed at construction

  mutable std::mutex mu_;  // guards the fields below
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Member>> conns_;
  struct Stats;
  std::map<std::string, std::shared_ptr<Stats>> stats_;
  std::vector<std::shared_ptr<Member>> serving_;  // every running Serve, replaced ones included
  std::condition_variable servingCv_;
};

}  // namespace orv::devserver

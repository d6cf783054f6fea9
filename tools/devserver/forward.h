// Terminal forwards. For each forward the administrator opens, the server makes a TCP listener on
// the loopback address (the operator's endpoint, for an SSH client) and a session identifier that
// travels to the node in a "forward" control message. When the node opens its forward socket for
// that session, the first operator connection on the listener and the socket are bridged byte for
// byte (binary messages on the socket) until either side ends. A node that cannot reach its SSH
// server answers with one text message "refused: …", which is recorded as the session's state.
// A session nobody uses expires; each session carries one terminal.
//
// Thread-safe. Serve runs on the caller's thread (the forward socket's request) plus one thread
// of its own for the operator-to-node direction.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "net/websocket.h"

namespace orv::devserver {

class Forwarder {
 public:
  struct Options {
    // How long a session waits for the node's socket and for the operator's connection.
    Clock::duration sessionTimeout = std::chrono::minutes(2);
  };
  struct Session {
    std::string id;
    std::string node;
    int port = 22;
    std::string listen;  // "127.0.0.1:<port>"
    // "waiting", "connected", "ended", "expired", or the node's "refused: …" text.
    std::string state;
  };

  Forwarder(Options options, Logger log);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  [[nodiscard]] Result<Session> Open(const std::string& node, int port);
  // Drops a session that could not be announced to its node.
  void Cancel(const std::string& id);
  // Whether the session is waiting for this node's socket.
  bool Expects(const std::string& id, const std::string& node);
  // Bridges the node's socket for the session until either side ends.
  void Serve(const std::string& id, std::shared_ptr<net::WebSocket> ws);
  std::vector<Session> Sessions();
  // Ends every session: listeners closed, operator connections cut.
  void Shutdown();

  struct Entry;

 private:
  void purgeLocked();

  Options opts_;
  Logger log_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Entry>> sessions_;
  std::vector<std::string> order_;  // ids by age, for trimming the finished ones
};

}  // namespace orv::devserver

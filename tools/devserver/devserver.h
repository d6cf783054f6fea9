// The development control server: enrolment and configuration of nodes, the relay, terminal
// forwards, the update offer and an administrator's API, over one HTTP(S) listener. Node API
// under "/api/v1/", the administrator's under "/admin/v1/" (only when an admin token was given),
// packages under "/downloads/". State changes are saved to the state file, when there is one,
// as they happen.
//
// Start and Stop may be called from any thread; the server runs on threads of its own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "devserver/forward.h"
#include "devserver/relay.h"
#include "devserver/segment.h"
#include "devserver/store.h"
#include "net/server.h"

namespace orv::devserver {

struct Options {
  std::string listen = "127.0.0.1:8080";
  std::string tlsCert;
  std::string tlsKey;
  std::vector<Segment> segments;
  std::string adminToken;  // empty: no admin API
  std::string statePath;   // empty: nothing is saved
  // Limits on what clients send.
  size_t maxBodyBytes = 64u << 10;
  size_t maxMessageBytes = 64u << 10;
  // The largest message the administrator may have sent to a node.
  size_t maxSendBytes = 4u << 20;
  // The relay.
  size_t queueFrames = 256;
  Clock::duration byeGrace = std::chrono::seconds(2);
  Clock::duration closeTimeout = std::chrono::seconds(2);
  Clock::duration forwardTimeout = std::chrono::minutes(2);
};

class DevServer {
 public:
  // Loads the state file (a missing one is an empty state), then listens.
  [[nodiscard]] static Result<std::unique_ptr<DevServer>> Start(Options options, Logger log);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Says goodbye to every connected node and stops listening. Harmless when repeated.
  void Stop();

  std::string BaseUrl() const;
  std::string Address() const;

  DevServer(Options options, Logger log);

 private:
  net::ServerResponse handle(net::ServerRequest& req);

  // Node API (node_api.cpp).
  net::ServerResponse enroll(net::ServerRequest& req);
  net::ServerResponse config(const Node& node);
  net::ServerResponse adapter(net::ServerRequest& req, const Node& node);
  net::ServerResponse leave(const Node& node);
  net::ServerResponse update(net::ServerRequest& req);
  net::ServerResponse download(std::string_view path);
  net::ServerResponse stream(net::ServerRequest& req, const Node& node);
  net::ServerResponse forwardSocket(net::ServerRequest& req, const Node& node);

  // Administrator's API (admin_api.cpp).
  net::ServerResponse admin(net::ServerRequest& req);
  net::ServerResponse adminNode(net::ServerRequest& req, std::string_view id,
                                std::string_view action);
  net::ServerResponse adminUpdate(net::ServerRequest& req);
  std::string nodeJson(const Node& n);

  // Sends every connected member of the segment its current peer list.
  void broadcastPeers(const std::string& segment);
  void save();
  std::string publicBase(const net::ServerRequest& req) const;

  Options opts_;
  Logger log_;
  Store store_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<Forwarder> forwarder_;
  std::unique_ptr<net::HttpServer> http_;
  std::mutex peersMu_;  // one peer broadcast at a time, so the last one sent is the newest
  std::mutex saveMu_;
  std::mutex stopMu_;
  bool stopped_ = false;
};

}  // namespace orv::devserver

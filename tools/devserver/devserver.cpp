/*
 * Builds the server from its parts and routes each HTTP request to a handler. Start validates the
 * segments, loads the saved state and only then opens the listener, so no request is served from a
 * half-loaded store. Requests enter through handle, which checks the node's token, the method and
 * the body size before a node API handler runs. The relay reports back through hooks: a change of
 * members sends out new peer lists, and system information goes into the store. Stop winds the
 * parts down once and saves the state last.
 */
#include "devserver/devserver.h"

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/text.h"
#include "devserver/http_util.h"

namespace orv::devserver {

namespace {

// Bodies larger than the server's own limit are refused by the HTTP layer with a plain-text 413;
// this one is only a backstop above the handlers' JSON-answered limit.
constexpr size_t kHttpBodyCeiling = 1u << 20;

std::vector<std::string> segmentIds(const std::vector<Segment>& segments) {
  std::vector<std::string> ids;
  for (const auto& s : segments) ids.push_back(s.id);
  return ids;
}

}  // namespace

// Builds everything but the listener, which Start adds. The hooks hold this, so the object must
// stay at one address while the relay exists.
DevServer::DevServer(Options options, Logger log)
    : opts_(std::move(options)), log_(std::move(log)), store_(opts_.segments) {
  Relay::Options ro;
  ro.queueFrames = opts_.queueFrames;
  ro.byeGrace = opts_.byeGrace;
  Relay::Hooks hooks;
  hooks.membersChanged = [this](const std::string& segment) { broadcastPeers(segment); };
  hooks.sysInfo = [this](const std::string& node, const proto::SysInfo& sys) {
    store_.SetSysInfo(node, sys);
  };
  relay_ = std::make_unique<Relay>(ro, log_, segmentIds(opts_.segments), std::move(hooks));
  forwarder_ = std::make_unique<Forwarder>(Forwarder::Options{opts_.forwardTimeout}, log_);
}

// On any failure the half-built server is destroyed with http_ still unset. Stop then returns
// early without saving, so a state file that could not be loaded is not overwritten.
Result<std::unique_ptr<DevServer>> DevServer::Start(Options options, Logger log) {
  if (Error e = ValidateAll(options.segments)) return Fail(e);
  if (options.segments.empty()) return Fail(Error::New("no segment is configured"));
  auto s = std::make_unique<DevServer>(std::move(options), std::move(log));
  if (!s->opts_.statePath.empty()) {
    auto text = ReadFile(s->opts_.statePath);
    if (text) {
      int dropped = 0;
      if (Error e = s->store_.LoadJson(*text, &dropped)) {
        return Fail(Wrap(e, fmt::format("reading the state file {}", s->opts_.statePath)));
      }
      if (dropped > 0) {
        s->log_.Warn("dropped nodes of segments that are no longer configured",
                     {{"count", dropped}});
      }
      s->log_.Info("loaded the state",
                   {{"file", s->opts_.statePath}, {"nodes", s->store_.Nodes().size()}});
    } else if (!Is(text.error(), ErrNotExist)) {
      return Fail(Wrap(text.error(), "reading the state file"));
    }
  }
  net::ServerOptions so;
  so.address = s->opts_.listen;
  so.certFile = s->opts_.tlsCert;
  so.keyFile = s->opts_.tlsKey;
  // With the defaults this is 1 MiB, while handle refuses above 64 KiB. A body of 100,000 bytes
  // therefore still reaches handle and gets its 413 from there. A larger maxBodyBytes raises the
  // ceiling with it.
  so.maxBodyBytes = std::max(kHttpBodyCeiling, s->opts_.maxBodyBytes);
  // The handler keeps a plain pointer. It stays valid when the unique_ptr is returned, since the
  // object itself does not move.
  DevServer* self = s.get();
  auto http =
      net::HttpServer::Start(so, [self](net::ServerRequest& req) { return self->handle(req); });
  if (!http) return Fail(http.error());
  s->http_ = std::move(*http);
  for (const auto& seg : s->opts_.segments) {
    s->log_.Info("serving segment", {{"segment", seg.id},
                                     {"name", seg.name},
                                     {"cidr", seg.cidr},
                                     {"mtu", seg.mtu},
                                     {"approval", ApprovalName(seg.approval)}});
  }
  s->log_.Info("listening", {{"address", s->http_->BaseUrl()},
                             {"admin", s->opts_.adminToken.empty() ? "off" : "on"}});
  return s;
}

DevServer::~DevServer() { Stop(); }

void DevServer::Stop() {
  {
    // The lock covers only the flag, not the shutdown work. A second caller returns at once,
    // perhaps before the first has finished.
    std::lock_guard lk(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (!http_) return;
  log_.Info("stopping");
  // The relay goes first, while the HTTP server is still up, so that the goodbye can reach the
  // nodes.
  relay_->Shutdown("the server is stopping");
  forwarder_->Shutdown();
  http_->Close();
  save();
}

std::string DevServer::BaseUrl() const { return http_->BaseUrl(); }
std::string DevServer::Address() const { return http_->Address(); }

// Gives the base address as the client sees it: the scheme follows from whether a certificate is
// set, the host from the Host header. A header that is missing, empty or holds a space, control
// character or URL delimiter is passed over for the listen address; "a/b" is, "devbox:8080" is
// not.
std::string DevServer::publicBase(const net::ServerRequest& req) const {
  std::string scheme = opts_.tlsCert.empty() ? "http://" : "https://";
  auto host = net::HeaderValue(req.headers, "Host");
  bool usable = host && !host->empty();
  if (usable) {
    for (char c : *host) {
      if (c <= ' ' || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@') usable = false;
    }
  }
  return scheme + (usable ? *host : opts_.listen);
}

void DevServer::save() {
  if (opts_.statePath.empty()) return;
  // The snapshot is taken under the lock too. Otherwise a slow writer could replace a newer file
  // with an older state.
  std::lock_guard lk(saveMu_);
  if (Error e = WriteFileAtomic(opts_.statePath, store_.SaveJson(), 0600, ".devserver-")) {
    log_.Warn("could not save the state", {{"file", opts_.statePath}, {"err", e}});
  }
}

// Offline nodes are listed but get no message. With A and B online and C offline, A is sent B and
// C, B is sent A and C, and C nothing.
void DevServer::broadcastPeers(const std::string& segment) {
  std::lock_guard lk(peersMu_);
  std::vector<proto::PeerInfo> all;
  for (const auto& n : store_.NodesOf(segment)) {
    if (n.state != proto::kStateApproved) continue;
    all.push_back(proto::PeerInfo{n.id, n.name, n.address, n.mac, relay_->Online(n.id)});
  }
  for (const auto& self : all) {
    if (!self.Online) continue;
    proto::Control msg;
    msg.Type = proto::kControlPeers;
    for (const auto& p : all) {
      if (p.NodeID != self.NodeID) msg.Peers.push_back(p);
    }
    relay_->Send(self.NodeID, msg, true);
  }
}

net::ServerResponse DevServer::handle(net::ServerRequest& req) {
  std::string path(TargetPath(req.target));
  // Wrapped in a lambda so that each early return still passes through the log line below.
  auto respond = [&]() -> net::ServerResponse {
    // Admin requests leave before the node token and body size checks, so admin has to make its
    // own.
    if (HasPrefix(path, "/admin/")) return admin(req);
    if (HasPrefix(path, "/downloads/")) {
      if (req.method != "GET" && req.method != "HEAD") {
        auto r = ErrorResponse(405, "method not allowed");
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
      }
      return download(path);
    }
    struct Route {
      std::string_view path;
      std::string_view method;
      // True when the request must carry a known node's token. Handlers that are passed *node
      // below rely on it, since node is empty otherwise.
      bool token;
    };
    static constexpr Route kRoutes[] = {
        {proto::kEnrollPath, "POST", false}, {proto::kConfigPath, "GET", true},
        {proto::kAdapterPath, "POST", true}, {proto::kLeavePath, "POST", true},
        {proto::kUpdatePath, "GET", false},  {proto::kStreamPath, "GET", true},
        {proto::kForwardPath, "GET", true},
    };
    const Route* route = nullptr;
    for (const auto& r : kRoutes) {
      if (r.path == path) route = &r;
    }
    if (!route) return ErrorResponse(404, "not found");
    // The credential is checked before anything else about the request is looked at.
    std::optional<Node> node;
    if (route->token) {
      node = store_.ByToken(BearerToken(req));
      if (!node) return ErrorResponse(401, "the node token is not known");
    }
    if (req.method != route->method) {
      auto r = ErrorResponse(405, "method not allowed");
      r.headers.emplace_back("Allow", std::string(route->method));
      return r;
    }
    if (req.body.size() > opts_.maxBodyBytes)
      return ErrorResponse(413, "the request body is too large");
    // A new route needs a line here as well as a row in the table; without it the request falls
    // through to forwardSocket.
    if (path == proto::kEnrollPath) return enroll(req);
    if (path == proto::kConfigPath) return config(*node);
    if (path == proto::kAdapterPath) return adapter(req, *node);
    if (path == proto::kLeavePath) return leave(*node);
    if (path == proto::kUpdatePath) return update(req);
    if (path == proto::kStreamPath) return stream(req, *node);
    return forwardSocket(req, *node);
  };
  net::ServerResponse resp = respond();
  log_.Debug("request", {{"method", req.method},
                         {"path", path},
                         {"status", resp.status},
                         {"remote", req.remoteAddress}});
  return resp;
}

}  // namespace orv::devserver

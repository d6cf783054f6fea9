// The node-facing half of the API: what a client calls with its invitation code or node token.
#include <fmt/format.h>

#include "base/fileio.h"
#include "base/text.h"
#include "devserver/devserver.h"
#include "devserver/http_util.h"

namespace orv::devserver {

// save() and the broadcast come before the answer, so the node receives its token only after
// save() has returned. The log entry names the node but leaves out the token, which is its
// credential for later calls.
net::ServerResponse DevServer::enroll(net::ServerRequest& req) {
  auto r = proto::DecodeEnrollRequest(req.body);
  if (!r)
    return ErrorResponse(400, "the enrolment request is not readable: " + r.error().Message());
  auto result = store_.Enroll(*r);
  if (!result) {
    log_.Info("enrolment refused", {{"name", r->Name},
                                    {"segment", r->Segment},
                                    {"reason", result.error().message},
                                    {"remote", req.remoteAddress}});
    return ErrorResponse(result.error().status, result.error().message);
  }
  const Node& n = result->node;
  const Segment* seg = store_.FindSegment(n.segment);
  log_.Info("node enrolled", {{"node", n.id},
                              {"segment", n.segment},
                              {"name", n.name},
                              {"state", n.state},
                              {"how", result->how},
                              {"address", n.address}});
  save();
  broadcastPeers(n.segment);
  // seg is null when the store has no segment of that id; the id then stands in for the name.
  proto::EnrollResponse resp{n.id, n.token, n.segment, seg ? seg->name : n.segment, n.state};
  return JsonResponse(200, proto::Encode(resp));
}

net::ServerResponse DevServer::config(const Node& node) {
  // The token is looked up again here, so a node the store no longer knows gets 401.
  auto c = store_.ConfigFor(node.token);
  if (!c) return ErrorResponse(401, "the node token is not known");
  // Whether a peer is online is known to the relay, so it is filled in here. p has to be a
  // reference, or the flag would be set on a copy and lost.
  for (auto& p : c->Peers) p.Online = relay_->Online(p.NodeID);
  return JsonResponse(200, proto::Encode(*c));
}

net::ServerResponse DevServer::adapter(net::ServerRequest& req, const Node& node) {
  auto r = proto::DecodeAdapterReport(req.body);
  if (!r) return ErrorResponse(400, "the adapter report is not readable: " + r.error().Message());
  auto mac = NormaliseMac(r->MAC);
  if (!mac)
    return ErrorResponse(
        400, fmt::format("the adapter report's MAC address {} is not valid", Quote(r->MAC)));
  char low = (*mac)[1];  // the group bit is the lowest bit of the first byte
  // The second hex digit holds the low four bits of the first byte, and the arithmetic relies on
  // lower-case digits. '3' gives 3 and 'b' gives 11, both odd, so the address is a group address
  // and refused; 'a' gives 10 and passes.
  if (((low <= '9' ? low - '0' : low - 'a' + 10) & 1) != 0) {
    return ErrorResponse(400, fmt::format("the MAC address {} is not a unicast address", *mac));
  }
  if (r->MTU < 0 || r->MTU > 65535)
    return ErrorResponse(400, "the adapter report's MTU is out of range");
  bool changed = store_.SetAdapter(node.id, *mac, r->MTU, r->Version);
  log_.Info("node reported its adapter",
            {{"node", node.id}, {"mac", *mac}, {"mtu", r->MTU}, {"version", r->Version}});
  save();
  // save() runs for each accepted report, the broadcast only when SetAdapter says that something
  // changed, so a node repeating its report does not disturb its segment.
  if (changed) broadcastPeers(node.segment);
  return NoContent();
}

// Leaving twice is no error: when Forget finds nothing the answer is the same 204. node is still
// read after Forget, so the caller must not pass a reference to the very entry that Forget
// removes.
net::ServerResponse DevServer::leave(const Node& node) {
  if (!store_.Forget(node.id)) return NoContent();
  log_.Info("node left the segment", {{"node", node.id}, {"segment", node.segment}});
  relay_->Disconnect(node.id, "this node left the segment");
  relay_->ForgetCounters(node.id);
  save();
  broadcastPeers(node.segment);
  return NoContent();
}

net::ServerResponse DevServer::update(net::ServerRequest& req) {
  std::string platform = QueryParam(req.target, "platform").value_or("");
  proto::UpdateInfo info;
  // A platform without an offer is no error: the answer is still 200, with info as it was
  // constructed.
  if (auto o = store_.Offer(platform)) {
    info.Version = o->version;
    info.URL = fmt::format("{}/downloads/{}/{}", publicBase(req), EscapePathSegment(o->platform),
                           EscapePathSegment(o->fileName));
    info.Size = o->size;
    info.Available = true;
    info.Signature = o->signature;
  }
  return JsonResponse(200, proto::Encode(info));
}

net::ServerResponse DevServer::download(std::string_view path) {
  // "/downloads/<platform>/<file name>", both escaped as the offer wrote them.
  std::string_view rest = path.substr(std::string_view("/downloads/").size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return ErrorResponse(404, "not found");
  // Platform words are letters, digits, ".", "-" and "_" (the administrator's API checks), so
  // their escaped form is the word itself.
  std::optional<UpdateOffer> offer = store_.Offer(rest.substr(0, slash));
  std::string_view filePart = rest.substr(slash + 1);
  // The escaped forms are compared and nothing is decoded, so the path must arrive still escaped.
  // For a file "setup 1.exe" only "setup%201.exe" matches; "%2f" in place of "%2F" would not. The
  // request has to match the name, but the file read below is the offer's own packagePath.
  if (!offer || EscapePathSegment(offer->fileName) != filePart)
    return ErrorResponse(404, "not found");
  auto bytes = ReadFile(offer->packagePath);
  if (!bytes) {
    log_.Warn("could not read the update package",
              {{"file", offer->packagePath}, {"err", bytes.error()}});
    return ErrorResponse(500, "the package cannot be read");
  }
  net::ServerResponse r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.body = std::move(*bytes);
  return r;
}

net::ServerResponse DevServer::stream(net::ServerRequest& req, const Node& node) {
  // The state is checked before the upgrade, so a node that may not connect gets an HTTP status
  // with a reason, not a socket that closes.
  if (proto::IsPending(node.state)) {
    return ErrorResponse(403, "this node is waiting for the administrator's approval");
  }
  if (proto::IsBlocked(node.state)) return ErrorResponse(403, "this node is blocked");
  if (!req.IsWebSocketUpgrade())
    return ErrorResponse(400, "this address takes a WebSocket connection");
  net::WsOptions wo;
  wo.readLimit = opts_.maxMessageBytes;
  wo.closeTimeout = opts_.closeTimeout;
  auto ws = req.AcceptWebSocket(wo);
  if (!ws) {
    log_.Info("relay connection failed", {{"node", node.id}, {"err", ws.error()}});
    return ErrorResponse(400, ws.error().Message());
  }
  relay_->Serve(node.id, node.segment, *ws);
  return {};
}

net::ServerResponse DevServer::forwardSocket(net::ServerRequest& req, const Node& node) {
  std::string session = QueryParam(req.target, "session").value_or("");
  // Expects also compares the node, so another node's session gets the same 404 as an unknown one.
  if (session.empty() || !forwarder_->Expects(session, node.id)) {
    return ErrorResponse(404, "there is no such terminal session");
  }
  if (!req.IsWebSocketUpgrade())
    return ErrorResponse(400, "this address takes a WebSocket connection");
  net::WsOptions wo;
  // 1,048,576 bytes, fixed here, whereas stream takes its limit from the options.
  wo.readLimit = 1u << 20;
  wo.closeTimeout = opts_.closeTimeout;
  auto ws = req.AcceptWebSocket(wo);
  if (!ws) {
    log_.Info("terminal socket failed", {{"node", node.id}, {"err", ws.error()}});
    return ErrorResponse(400, ws.error().Message());
  }
  // Holds this request's thread until either side of the bridge ends. The upgrade has replaced the
  // HTTP answer, so an empty response follows.
  forwarder_->Serve(session, *ws);
  return {};
}

}  // namespace orv::devserver

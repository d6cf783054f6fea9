// The administrator's API: listings, approval, blocking, forgetting, goodbyes, the update offer
// and terminal forwards. Reached only with the admin token given at start.
#include <fmt/format.h>

#include "base/fileio.h"
#include "base/json.h"
#include "base/text.h"
#include "devserver/devserver.h"
#include "devserver/http_util.h"

namespace orv::devserver {

namespace {

constexpr std::string_view kPrefix = "/admin/v1/";

net::ServerResponse methodNotAllowed(std::string_view allow) {
  auto r = ErrorResponse(405, "method not allowed");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

// The request's JSON object; an empty body is an empty object.
Result<json::Value> bodyObject(const std::string& body) {
  if (TrimSpace(body).empty()) return json::Value::object();
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error::New("the request body must be a JSON object"));
  return v;
}

bool platformWordOk(std::string_view p) {
  if (p.empty() || p.size() > 32) return false;
  for (char c : p) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string DevServer::nodeJson(const Node& n) {
  FrameCounters fc = relay_->Counters(n.id);
  json::Writer w(false);
  w.BeginObject()
      .Key("id")
      .String(n.id)
      .Key("segment")
      .String(n.segment)
      .Key("name")
      .String(n.name)
      .Key("state")
      .String(n.state)
      .Key("reason")
      .String(n.reason)
      .Key("address")
      .String(n.address)
      .Key("mac")
      .String(n.mac)
      .Key("mtu")
      .Int(n.mtu)
      .Key("platform")
      .String(n.platform)
      .Key("version")
      .String(n.version)
      .Key("hwid")
      .String(n.hwid)
      .Key("online")
      .Bool(relay_->Online(n.id))
      .Key("sysinfo");
  if (n.sys) {
    proto::Write(w, *n.sys);
  } else {
    w.Null();
  }
  w.Key("frames")
      .BeginObject()
      .Key("in")
      .Uint(fc.framesIn)
      .Key("bytesIn")
      .Uint(fc.bytesIn)
      .Key("out")
      .Uint(fc.framesOut)
      .Key("bytesOut")
      .Uint(fc.bytesOut)
      .Key("dropped")
      .Uint(fc.dropped)
      .Key("bad")
      .Uint(fc.bad)
      .EndObject()
      .EndObject();
  return w.Take();
}

net::ServerResponse DevServer::admin(net::ServerRequest& req) {
  if (opts_.adminToken.empty()) return ErrorResponse(404, "not found");
  if (!ConstantTimeEqual(BearerToken(req), opts_.adminToken)) {
    return ErrorResponse(401, "the admin token is not valid");
  }
  if (req.body.size() > opts_.maxBodyBytes)
    return ErrorResponse(413, "the request body is too large");
  std::string_view path = TargetPath(req.target);
  if (!HasPrefix(path, kPrefix)) return ErrorResponse(404, "not found");
  std::string_view rest = path.substr(kPrefix.size());

  if (rest == "segments" || rest == "nodes") {
    if (req.method != "GET") return methodNotAllowed("GET");
    json::Writer w(true);
    if (rest == "nodes") {
      w.BeginObject().Key("nodes").BeginArray();
      for (const auto& n : store_.Nodes()) w.Raw(nodeJson(n));
      w.EndArray().EndObject();
    } else {
      w.BeginObject().Key("segments").BeginArray();
      for (const auto& s : store_.Segments()) {
        w.BeginObject()
            .Key("id")
            .String(s.id)
            .Key("name")
            .String(s.name)
            .Key("cidr")
            .String(s.cidr)
            .Key("mtu")
            .Int(s.mtu)
            .Key("pollSeconds")
            .Int(s.pollSeconds)
            .Key("approval")
            .String(ApprovalName(s.approval))
            .Key("nodes")
            .BeginArray();
        for (const auto& n : store_.NodesOf(s.id)) w.Raw(nodeJson(n));
        w.EndArray().EndObject();
      }
      w.EndArray().EndObject();
    }
    return JsonResponse(200, w.Take());
  }
  if (HasPrefix(rest, "nodes/")) {
    std::string_view idAndAction = rest.substr(6);
    size_t slash = idAndAction.find('/');
    std::string_view id = idAndAction.substr(0, slash);
    std::string_view action =
        slash == std::string_view::npos ? std::string_view() : idAndAction.substr(slash + 1);
    return adminNode(req, id, action);
  }
  if (rest == "forwards") {
    if (req.method != "GET") return methodNotAllowed("GET");
    json::Writer w(true);
    w.BeginObject().Key("forwards").BeginArray();
    for (const auto& s : forwarder_->Sessions()) {
      w.BeginObject()
          .Key("session")
          .String(s.id)
          .Key("node")
          .String(s.node)
          .Key("port")
          .Int(s.port)
          .Key("listen")
          .String(s.listen)
          .Key("state")
          .String(s.state)
          .EndObject();
    }
    w.EndArray().EndObject();
    return JsonResponse(200, w.Take());
  }
  if (rest == "update") return adminUpdate(req);
  return ErrorResponse(404, "not found");
}

net::ServerResponse DevServer::adminNode(net::ServerRequest& req, std::string_view id,
                                         std::string_view action) {
  auto node = store_.ById(id);
  if (!node) return ErrorResponse(404, fmt::format("there is no node {}", Quote(id)));
  if (action.empty()) {
    if (req.method != "GET") return methodNotAllowed("GET");
    return JsonResponse(200, nodeJson(*node));
  }
  if (req.method != "POST") return methodNotAllowed("POST");
  auto body = bodyObject(req.body);
  if (!body) return ErrorResponse(400, "the request is not readable: " + body.error().Message());
  std::string reason;
  if (Error e = json::Get(*body, "reason", reason)) return ErrorResponse(400, e.Message());
  std::string nodeId(id);

  if (action == "approve") {
    store_.Approve(nodeId);
    log_.Info("node approved", {{"node", nodeId}, {"segment", node->segment}});
    save();
    broadcastPeers(node->segment);
  } else if (action == "block") {
    store_.Block(nodeId, reason);
    log_.Info("node blocked", {{"node", nodeId}, {"segment", node->segment}, {"reason", reason}});
    save();
    relay_->Disconnect(nodeId, reason.empty() ? "this node has been blocked"
                                              : "this node has been blocked: " + reason);
    broadcastPeers(node->segment);
  } else if (action == "forget") {
    store_.Forget(nodeId);
    log_.Info("node forgotten", {{"node", nodeId}, {"segment", node->segment}});
    save();
    relay_->Disconnect(nodeId, "this node has been removed from the segment");
    relay_->ForgetCounters(nodeId);
    broadcastPeers(node->segment);
    return JsonResponse(200, nodeJson(*node));
  } else if (action == "bye") {
    if (reason.empty()) reason = "the administrator closed the connection";
    if (!relay_->Disconnect(nodeId, reason)) return ErrorResponse(409, "the node is not connected");
    log_.Info("said goodbye to the node", {{"node", nodeId}, {"reason", reason}});
  } else if (action == "send") {
    // A message as the administrator gives it: "text" as a text message, or "bytes" zero bytes as
    // a binary message ("binary": true) or a text one. For trying how a node copes with what a
    // sound server never sends: oversized frames and messages, text that is not a control.
    std::string text;
    int64_t bytes = -1;
    bool binary = false;
    if (Error e = json::Get(*body, "text", text)) return ErrorResponse(400, e.Message());
    if (Error e = json::Get(*body, "bytes", bytes)) return ErrorResponse(400, e.Message());
    if (Error e = json::Get(*body, "binary", binary)) return ErrorResponse(400, e.Message());
    if (bytes > static_cast<int64_t>(opts_.maxSendBytes))
      return ErrorResponse(400, "the message is too large");
    std::string data =
        bytes >= 0 ? std::string(static_cast<size_t>(bytes), binary ? '\0' : 'x') : text;
    if (!relay_->SendRaw(nodeId, std::move(data), binary))
      return ErrorResponse(409, "the node is not connected");
    log_.Info("sent a message to the node",
              {{"node", nodeId},
               {"binary", binary ? "true" : "false"},
               {"bytes", std::to_string(bytes >= 0 ? bytes : static_cast<int64_t>(text.size()))}});
  } else if (action == "forward") {
    int port = 22;
    if (Error e = json::Get(*body, "port", port)) return ErrorResponse(400, e.Message());
    if (port < 0 || port > 65535) return ErrorResponse(400, "the port is out of range");
    if (!relay_->Online(nodeId)) return ErrorResponse(409, "the node is not connected");
    auto session = forwarder_->Open(nodeId, port);
    if (!session) return ErrorResponse(500, session.error().Message());
    proto::Control msg;
    msg.Type = proto::kControlForward;
    msg.Session = session->id;
    msg.Port = port;
    if (!relay_->Send(nodeId, msg)) {
      forwarder_->Cancel(session->id);
      return ErrorResponse(409, "the node is not connected");
    }
    json::Writer w(true);
    w.BeginObject()
        .Key("session")
        .String(session->id)
        .Key("node")
        .String(nodeId)
        .Key("port")
        .Int(port)
        .Key("listen")
        .String(session->listen)
        .EndObject();
    return JsonResponse(200, w.Take());
  } else {
    return ErrorResponse(404, "not found");
  }
  auto now = store_.ById(id);
  return JsonResponse(200, nodeJson(now ? *now : *node));
}

net::ServerResponse DevServer::adminUpdate(net::ServerRequest& req) {
  auto offerJson = [&](const std::optional<UpdateOffer>& o) {
    json::Writer w(true);
    w.BeginObject();
    if (o) {
      w.Key("platform")
          .String(o->platform)
          .Key("version")
          .String(o->version)
          .Key("package")
          .String(o->packagePath)
          .Key("size")
          .Int(o->size)
          .Key("signature")
          .String(o->signature)
          .Key("url")
          .String(fmt::format("{}/downloads/{}/{}", publicBase(req), o->platform,
                              EscapePathSegment(o->fileName)));
    }
    w.EndObject();
    return w.Take();
  };
  std::string platform = QueryParam(req.target, "platform").value_or("windows");
  if (req.method == "GET") return JsonResponse(200, offerJson(store_.Offer(platform)));
  if (req.method == "DELETE") {
    if (!store_.RemoveOffer(platform))
      return ErrorResponse(404, "no update is offered for that platform");
    log_.Info("update offer withdrawn", {{"platform", platform}});
    save();
    return NoContent();
  }
  if (req.method != "PUT" && req.method != "POST")
    return methodNotAllowed("GET, PUT, POST, DELETE");
  auto body = bodyObject(req.body);
  if (!body) return ErrorResponse(400, "the request is not readable: " + body.error().Message());
  UpdateOffer o;
  o.platform = platform;
  for (Error e :
       {json::Get(*body, "platform", o.platform), json::Get(*body, "version", o.version),
        json::Get(*body, "package", o.packagePath), json::Get(*body, "signature", o.signature)}) {
    if (e) return ErrorResponse(400, e.Message());
  }
  if (!platformWordOk(o.platform)) {
    return ErrorResponse(
        400,
        "the platform must be a short word of lower-case letters, digits, \".\", \"-\" and \"_\"");
  }
  if (TrimSpace(o.version).empty()) return ErrorResponse(400, "the offer needs a version");
  if (o.packagePath.empty()) return ErrorResponse(400, "the offer needs a package file");
  auto bytes = ReadFile(o.packagePath);
  if (!bytes) return ErrorResponse(400, "the package cannot be read: " + bytes.error().Message());
  o.size = static_cast<int64_t>(bytes->size());
  o.fileName = baseName(o.packagePath);
  if (o.fileName.empty()) return ErrorResponse(400, "the package path names no file");
  o.signature = std::string(TrimSpace(o.signature));
  if (o.signature.empty()) {
    // A signature file beside the package, as the signing tool writes it.
    if (auto sig = ReadFile(o.packagePath + ".sig")) o.signature = std::string(TrimSpace(*sig));
  }
  store_.SetOffer(o);
  log_.Info("update offered", {{"platform", o.platform},
                               {"version", o.version},
                               {"package", o.packagePath},
                               {"size", o.size},
                               {"signed", !o.signature.empty()}});
  save();
  return JsonResponse(200, offerJson(o));
}

}  // namespace orv::devserver

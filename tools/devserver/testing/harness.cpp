/*
 * Runs a real DevServer inside the test process and talks to it over loopback with the project's
 * own HTTP client. The constructor fills in test settings, starts the server and takes its base
 * URL, from which the request helpers and the relay dialer build their addresses. HTTP helpers go
 * through TryDo, while ReadControl and ReadFrame pull messages from a socket that Relay opened.
 * The server's log goes to a LogLines object that the harness shares, so that it can be searched
 * by a test and printed when one fails.
 */
#include "devserver/testing/harness.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/json.h"

namespace orv::devserver::testing {

Options LabOptions(Approval approval) {
  Options o;
  o.adminToken = kAdminToken;
  o.segments = {LabSegment(approval)};
  return o;
}

Segment LabSegment(Approval approval) {
  Segment s;
  s.id = "lab";
  s.name = "Lab";
  s.cidr = "10.77.0.0/24";
  s.mtu = 1400;
  s.pollSeconds = 7;
  s.invites = {"lab-code"};
  s.approval = approval;
  return s;
}

// The lock is needed because the server may log from its own threads while the test reads.
void LogLines::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  lines_.emplace_back(line);
}

// Returns a copy made under the lock, so the caller can walk it while more lines arrive.
std::vector<std::string> LogLines::Lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

bool LogLines::Has(std::string_view fragment) {
  std::lock_guard lk(mu_);
  for (const auto& l : lines_) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return false;
}

Harness::Harness(Options options) : opts_(std::move(options)) {
  // A setting counts as unset when it equals the default, so a test that asks for exactly the
  // default value gets the test value as well. Port 0 lets the system pick a free port, which
  // keeps parallel runs from colliding.
  if (opts_.listen == Options{}.listen) opts_.listen = "127.0.0.1:0";
  if (opts_.segments.empty()) opts_.segments = {LabSegment()};
  if (opts_.byeGrace == Options{}.byeGrace) opts_.byeGrace = std::chrono::milliseconds(500);
  if (opts_.closeTimeout == Options{}.closeTimeout)
    opts_.closeTimeout = std::chrono::milliseconds(500);
  if (opts_.forwardTimeout == Options{}.forwardTimeout)
    opts_.forwardTimeout = std::chrono::seconds(5);
  auto s = DevServer::Start(opts_, Logger(Level::Debug, logs_));
  // A constructor cannot use ASSERT, so the failure is recorded and server_ stays null; Stop tests
  // for that.
  if (!s) {
    ADD_FAILURE() << "starting the server: " << s.error().Message();
    return;
  }
  server_ = std::move(*s);
  // Read only after the start, because the port is not known until the server listens.
  base_ = server_->BaseUrl();
  net::HttpOptions ho;
  ho.proxy = net::ProxyConfig{};
  ho.insecureTLS = true;
  client_ = *net::HttpClient::New(ho);
}

Harness::~Harness() {
  // Stopping first lets the lines logged during shutdown appear in the dump below.
  Stop();
  // The server's own account of a failed test.
  if (::testing::Test::HasFailure()) {
    for (const auto& l : logs_->Lines()) std::fprintf(stderr, "  server: %s", l.c_str());
  }
}

// A test may call this early, and the destructor calls it again; server_ is kept, so
// DevServer::Stop must accept a second call.
void Harness::Stop() {
  if (server_) server_->Stop();
}

// Leaves a transport error to the caller, for tests that expect one. An empty token or body sends
// no matching header, so a request without credentials is made by leaving the token out.
Result<net::HttpResponse> Harness::TryDo(const std::string& method, const std::string& path,
                                         const std::string& body, const std::string& token) {
  net::HttpRequest req;
  req.method = method;
  req.url = base_ + path;
  req.body = body;
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto r = client_->Do(ctx, req);
  cancel();
  return r;
}

// The return type rules out ASSERT, so a transport error is recorded and a default-constructed
// response returned; the test goes on running.
net::HttpResponse Harness::Do(const std::string& method, const std::string& path,
                              const std::string& body, const std::string& token) {
  auto r = TryDo(method, path, body, token);
  if (!r) {
    ADD_FAILURE() << method << " " << path << ": " << r.error().Message();
    return {};
  }
  return *r;
}

// Sends kAdminToken, the same value LabOptions puts into the server's options.
net::HttpResponse Harness::Admin(const std::string& method, const std::string& path,
                                 const std::string& body) {
  return Do(method, path, body, kAdminToken);
}

// EXPECT does not stop the helper, so the body is decoded even after an error status; one that
// does not decode gives a default-constructed answer.
proto::EnrollResponse Harness::Enroll(const std::string& invite, const std::string& name,
                                      const std::string& hwid) {
  proto::EnrollRequest req;
  req.Protocol = 1;
  req.Invite = invite;
  req.Name = name;
  req.Platform = "windows";
  req.Version = "1.0.77";
  req.HWID = hwid;
  auto r = Do("POST", "/api/v1/enroll", proto::Encode(req));
  EXPECT_EQ(r.status, 200) << r.body;
  auto resp = proto::DecodeEnrollResponse(r.body);
  if (!resp) return {};
  return *resp;
}

proto::NodeConfig Harness::Config(const std::string& token) {
  auto r = Do("GET", "/api/v1/config", "", token);
  EXPECT_EQ(r.status, 200) << r.body;
  auto c = proto::DecodeNodeConfig(r.body);
  if (!c) return {};
  return *c;
}

std::shared_ptr<net::WebSocket> Harness::Relay(const std::string& token,
                                               net::HttpResponse* refused) {
  std::string url = "ws" + base_.substr(4) + "/api/v1/stream";
  net::WsOptions wo;
  wo.closeTimeout = std::chrono::milliseconds(500);
  // The ten seconds bound the handshake only; the socket is used after this context has been
  // cancelled.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  net::HttpResponse answer;
  auto ws = client_->DialWebSocket(ctx, url, {{"Authorization", "Bearer " + token}}, wo, &answer);
  cancel();
  if (!ws) {
    if (refused) *refused = answer;
    return nullptr;
  }
  return *ws;
}

// Takes the first "peers" message off the socket, so a later ReadControl for "peers" waits for the
// next list. When the connection itself is refused it returns nullptr without recording a failure.
std::shared_ptr<net::WebSocket> Harness::RelayReady(const std::string& token) {
  auto ws = Relay(token);
  if (ws && !ReadControl(*ws, "peers")) {
    ADD_FAILURE() << "no peer list after connecting";
    return nullptr;
  }
  return ws;
}

nlohmann::ordered_json Harness::AdminNode(const std::string& id) {
  auto r = Admin("GET", "/admin/v1/nodes/" + id);
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = json::Parse(r.body);
  if (!v) return {};
  return *v;
}

// The limit covers the whole wait and not each message, since the context is made once. Read
// returns an error, which ends the loop, on failure or time out. Skipped messages are gone: a
// frame passed over here will not be seen by a later ReadFrame.
std::optional<proto::Control> ReadControl(net::WebSocket& ws, std::string_view type,
                                          std::chrono::milliseconds limit) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  net::WsMessage msg;
  while (!ws.Read(ctx, msg)) {
    if (msg.type != net::WsMessageType::Text) continue;
    auto c = proto::DecodeControl(msg.data);
    if (c && c->Type == type) {
      cancel();
      return *c;
    }
  }
  cancel();
  return std::nullopt;
}

// The counterpart of ReadControl: text messages read on the way to the frame are dropped.
std::optional<std::string> ReadFrame(net::WebSocket& ws, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  net::WsMessage msg;
  while (!ws.Read(ctx, msg)) {
    if (msg.type == net::WsMessageType::Binary) {
      cancel();
      return msg.data;
    }
  }
  cancel();
  return std::nullopt;
}

// Both addresses must be in the 17-character form "0a:4d:00:00:00:01". The lambda steps three
// characters at a time, from 0 to 15, and turns each pair of digits into one byte, giving six. The
// header is thus 6 + 6 + 2 = 14 bytes, and a short payload is not padded.
std::string EthFrame(const std::string& dst, const std::string& src, std::string_view payload) {
  auto bytes = [](const std::string& mac) {
    std::string out;
    for (size_t i = 0; i < 17; i += 3)
      out += static_cast<char>(std::stoi(mac.substr(i, 2), nullptr, 16));
    return out;
  };
  std::string f = bytes(dst) + bytes(src) + std::string("\x88\xb5", 2);
  f += payload;
  return f;
}

}  // namespace orv::devserver::testing

// Terminal forwards over real sockets: the administrator opens one, the node answers on its
// forward socket, an operator connects to the loopback endpoint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json.h"
#include "devserver/testing/harness.h"

namespace orv::devserver {
namespace {

using testing::Harness;
using testing::LabOptions;
using testing::ReadControl;

// A blocking TCP connection to "127.0.0.1:port".
class Operator {
 public:
  explicit Operator(const std::string& listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // recv gives up after 5 seconds with -1, so a server that sends nothing fails the test instead
    // of hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Operator() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool Write(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads exactly n bytes, or what came before EOF.
  std::string Read(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // The limit n - out.size() leaves bytes past n in the socket for a later Read.
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // True when the server closed the connection.
  bool AtEof() {
    char c;
    // Only an orderly end gives 0. A timeout or a reset gives -1 and a byte still unread gives 1,
    // so a test has to read what it expects before it asks.
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  // Shuts the connection down but keeps the descriptor, which the destructor closes.
  void Close() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::shared_ptr<net::WebSocket> dialForward(Harness& h, const std::string& token,
                                            const std::string& session,
                                            net::HttpResponse* answer = nullptr) {
  auto client = *net::HttpClient::New(net::HttpOptions{.proxy = net::ProxyConfig{}});
  std::string url = "ws" + h.url().substr(4) + "/api/v1/forward?session=" + session;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  net::HttpResponse resp;
  auto ws = client->DialWebSocket(ctx, url, {{"Authorization", "Bearer " + token}},
                                  net::WsOptions{}, &resp);
  cancel();
  if (answer) *answer = resp;
  return ws ? *ws : nullptr;
}

// Polls, as the state changes on the server's side some time after a socket closes: 300 rounds
// with a 10 ms sleep, so at least 3 seconds pass before it gives up with "still open".
std::string forwardState(Harness& h, const std::string& session) {
  for (int i = 0; i < 300; ++i) {
    auto list = json::Parse(h.Admin("GET", "/admin/v1/forwards").body);
    for (const auto& f : (*list)["forwards"]) {
      if (f["session"] == session && f["state"] != "waiting" && f["state"] != "connected") {
        return f["state"].get<std::string>();
      }
    }
    usleep(10000);
  }
  return "still open";
}

TEST(ForwardTest, BridgesTheOperatorAndTheNode) {
  Harness h(LabOptions());
  auto a = h.Enroll("lab-code", "alpha", "win-a");
  auto relay = h.RelayReady(a.NodeToken);
  ASSERT_NE(relay, nullptr);
  // Sent without a body, so the port falls back to 22, which the reply and the control message
  // both have to show.
  auto r = h.Admin("POST", "/admin/v1/nodes/node-1/forward");
  ASSERT_EQ(r.status, 200) << r.body;
  auto opened = *json::Parse(r.body);
  std::string session = opened["session"];
  std::string listen = opened["listen"];
  EXPECT_EQ(listen.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(opened["port"], 22);

  auto req = ReadControl(*relay, "forward");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Session, session);
  EXPECT_EQ(req->Port, 22);

  // The node's SSH server speaks first, before the operator has even connected.
  auto fwd = dialForward(h, a.NodeToken, session);
  ASSERT_NE(fwd, nullptr);
  // WriteBinary returns an error, which tests false when the write worked.
  ASSERT_FALSE(
      fwd->WriteBinary(Context::Background(), std::string_view("SSH-2.0-OpenSSH_9.6\r\n")));
  Operator op(listen);
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(op.Read(21), "SSH-2.0-OpenSSH_9.6\r\n");
  ASSERT_TRUE(op.Write("SSH-2.0-client\r\n"));
  std::string got;
  // The bridge carries a byte stream, so the 16 bytes may arrive cut into several messages and are
  // gathered here.
  while (got.size() < 16) {
    auto msg = fwd->Read(Context::Background());
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->type, net::WsMessageType::Binary);
    got += msg->data;
  }
  EXPECT_EQ(got, "SSH-2.0-client\r\n");
  // At no more than 4096 bytes a recv, the operator needs at least 49 calls to read this, so the
  // bytes have to stay in order over many partial reads.
  std::string bulk(200000, 'z');
  ASSERT_FALSE(fwd->WriteBinary(Context::Background(), std::string_view(bulk)));
  EXPECT_EQ(op.Read(bulk.size()), bulk);

  // The operator hangs up: the node's socket is closed normally.
  op.Close();
  auto end = fwd->Read(Context::Background());
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(net::CloseStatus(end.error()), net::kCloseNormal) << end.error().Message();
  // Waiting for "ended" first makes sure that the dial below meets a finished session.
  EXPECT_EQ(forwardState(h, session), "ended");
  // A session carries one terminal.
  net::HttpResponse answer;
  EXPECT_EQ(dialForward(h, a.NodeToken, session, &answer), nullptr);
  EXPECT_EQ(answer.status, 404);
}

TEST(ForwardTest, TheNodeClosingEndsTheOperatorsConnection) {
  Harness h(LabOptions());
  auto a = h.Enroll("lab-code", "alpha", "win-a");
  auto relay = h.RelayReady(a.NodeToken);
  ASSERT_NE(relay, nullptr);
  auto opened = *json::Parse(h.Admin("POST", "/admin/v1/nodes/node-1/forward").body);
  ASSERT_TRUE(opened.contains("session")) << opened.dump();
  auto fwd = dialForward(h, a.NodeToken, opened["session"]);
  ASSERT_NE(fwd, nullptr);
  Operator op(opened["listen"].get<std::string>());
  ASSERT_TRUE(op.ok());
  ASSERT_FALSE(fwd->WriteBinary(Context::Background(), std::string_view("hi")));
  // Reading "hi" proves that the two sides are bridged before the node closes.
  EXPECT_EQ(op.Read(2), "hi");
  (void)fwd->Close(net::kCloseNormal, "");
  EXPECT_TRUE(op.AtEof());
}

TEST(ForwardTest, ARefusalIsRecorded) {
  Harness h(LabOptions());
  auto a = h.Enroll("lab-code", "alpha", "win-a");
  auto relay = h.RelayReady(a.NodeToken);
  ASSERT_NE(relay, nullptr);
  auto opened =
      *json::Parse(h.Admin("POST", "/admin/v1/nodes/node-1/forward", R"({"port": 0})").body);
  ASSERT_TRUE(opened.contains("session")) << opened.dump();
  auto req = ReadControl(*relay, "forward");
  ASSERT_TRUE(req.has_value());
  // An explicit 0 reaches the node as it is and is not replaced by 22.
  EXPECT_EQ(req->Port, 0);
  auto fwd = dialForward(h, a.NodeToken, opened["session"]);
  ASSERT_NE(fwd, nullptr);
  ASSERT_FALSE(fwd->WriteText(Context::Background(),
                              "refused: dial tcp 127.0.0.1:22: connect: connection refused"));
  // No operator connects in this test, so the refusal has to be taken up while the listener is
  // still unused.
  EXPECT_EQ(forwardState(h, opened["session"]),
            "refused: dial tcp 127.0.0.1:22: connect: connection refused");
  EXPECT_TRUE(h.logs()->Has("msg=\"the node refused the terminal session\""));
}

TEST(ForwardTest, OnlyTheNodeTheSessionIsForMayAnswer) {
  Harness h(LabOptions());
  auto a = h.Enroll("lab-code", "alpha", "win-a");
  auto b = h.Enroll("lab-code", "beta", "win-b");
  auto relay = h.RelayReady(a.NodeToken);
  ASSERT_NE(relay, nullptr);
  auto opened = *json::Parse(h.Admin("POST", "/admin/v1/nodes/node-1/forward").body);
  ASSERT_TRUE(opened.contains("session")) << opened.dump();
  net::HttpResponse answer;
  // A valid token of the wrong node gets 404, while an unknown token gets 401. Both attempts come
  // before the right one, because a session carries one terminal.
  EXPECT_EQ(dialForward(h, b.NodeToken, opened["session"], &answer), nullptr);
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(dialForward(h, "not-a-token", opened["session"], &answer), nullptr);
  EXPECT_EQ(answer.status, 401);
  // The session is still there for its node.
  EXPECT_NE(dialForward(h, a.NodeToken, opened["session"]), nullptr);
}

}  // namespace
}  // namespace orv::devserver

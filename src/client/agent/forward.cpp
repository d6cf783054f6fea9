#include "client/agent/forward.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "client/agent/agent.h"
#include "client/agent/api.h"
#include "client/agent/session.h"
#include "client/agent/tasks.h"
#include "client/agent/timing.h"
#include "net/tcp.h"
#include "proto/proto.h"

namespace orv::agent {

namespace {

constexpr size_t kCopyBuffer = 32 << 10;

// The copiers' results. Each copier posts exactly one, and there is room for both, so the copier
// that ends second never waits for a reader.
class resultQueue {
 public:
  void Post(Error e) {
    {
      std::lock_guard lk(mu_);
      results_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  Error First() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !results_.empty(); });
    return results_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Error> results_;
};

}  // namespace

forwardEnv forwardEnvFor(const session& s) {
  config::Membership m = s.membership();
  std::shared_ptr<Agent> agent = s.agent().shared_from_this();
  // The client is the Agent's own; holding the Agent keeps it valid for the forward's life.
  std::shared_ptr<net::HttpClient> http(agent, &agent->http());
  return forwardEnv{m.Server, m.NodeToken, s.log(), std::move(http), std::string(kForwardTarget)};
}

void startForward(const session& s, const std::string& id, int port) {
  if (id.empty()) return;
  startForward(forwardEnvFor(s), id, port);
}

void startForward(forwardEnv env, const std::string& id, int port) {
  if (id.empty()) return;
  if (port != 0 && port != 22) {
    env.log.Warn("refusing a forward to an unexpected port", {Attr("port", port)});
    return;
  }
  std::thread([env = std::move(env), id] {
    TaskScope task("terminal forward");
    task.Doing("forwarding a terminal session");
    if (Error e = forward(env, id)) env.log.Warn("terminal session ended", {Attr("err", e)});
  }).detach();
}

Error forward(const forwardEnv& env, const std::string& id) {
  auto dialled = net::DialTCP(Context::Background(), env.target, timing().forwardConnect);
  if (!dialled) {
    env.log.Warn("no SSH server answered on this machine", {Attr("err", dialled.error())});
    return refuseForward(env, id, dialled.error());
  }
  net::TcpConn& local = **dialled;
  auto opened = dialForward(env, id);
  if (!opened) {
    local.Close();
    return opened.error();
  }
  net::WebSocket& sock = **opened;

  // The stream's own context: nothing outside this forward ends it.
  auto [streamCtx, cancelStream] = Context::WithCancel(Context::Background());
  resultQueue results;
  Error outcome;
  {
    std::jthread toServer([&, ctx = streamCtx] {
      TaskScope task("terminal forward: to the server");
      task.Doing("copying from the SSH server");
      std::vector<uint8_t> buf(kCopyBuffer);
      for (;;) {
        auto n = local.Read(ctx, buf);
        if (!n) {
          results.Post(n.error().SameAs(net::ErrEOF) ? Error() : n.error());
          return;
        }
        if (Error e = sock.WriteBinary(ctx, std::span<const uint8_t>(buf.data(), *n))) {
          results.Post(e);
          return;
        }
      }
    });
    std::jthread toSSH([&, ctx = streamCtx] {
      TaskScope task("terminal forward: to the SSH server");
      task.Doing("copying from the server");
      net::WsMessage msg;
      for (;;) {
        if (Error e = sock.Read(ctx, msg)) {
          results.Post(e);
          return;
        }
        // The stream travels in binary messages only; a text message is not part of it.
        if (msg.type != net::WsMessageType::Binary) {
          results.Post(Error::New("the server sent a text message on the terminal socket"));
          return;
        }
        if (Error e = local.Write(ctx, msg.data)) {
          results.Post(e);
          return;
        }
      }
    });

    Error first = results.First();
    outcome = isExpectedClose(first) ? Error() : first;
    // The socket is closed before the stream's context is cancelled: a read interrupted by the
    // context would drop the connection, and the server would see no normal closure.
    (void)sock.Close(net::kCloseNormal, "");
    cancelStream();
    local.Close();
  }  // the other copier ends on the closed connections; its result stays in the queue
  return outcome;
}

Error refuseForward(const forwardEnv& env, const std::string& id, const Error& cause) {
  auto opened = dialForward(env, id);
  if (!opened) return opened.error();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timing().refusalWrite);
  (void)(*opened)->WriteText(ctx, std::string(kRefusedPrefix) + cause.Message());
  cancel();
  (void)(*opened)->Close(net::kCloseNormal, "");
  return Error();
}

Result<std::shared_ptr<net::WebSocket>> dialForward(const forwardEnv& env, const std::string& id) {
  auto base = baseURLOf(env.server);
  if (!base) return Fail(base.error());
  net::Headers headers = {
      {"Authorization", "Bearer " + env.token},
      {"User-Agent", std::string(kUserAgent)},
      {"Origin", *base},
  };
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timing().forwardDial);
  net::HttpResponse answer;
  auto ws = env.http->DialWebSocket(ctx, wsURL(*base, proto::kForwardPath) + "?session=" + id,
                                    headers, net::WsOptions{}, &answer);
  cancel();
  if (ws) return ws;
  if (answer.status != 0) {
    return Fail(Error::Wrapped("opening the terminal socket: " + ws.error().Message() +
                                   " (server said " + answer.statusText + ")",
                               ws.error()));
  }
  return Fail(Wrap(ws.error(), "opening the terminal socket"));
}

bool isExpectedClose(const Error& err) {
  if (!err || err.SameAs(net::ErrEOF)) return true;
  switch (net::CloseStatus(err)) {
    case net::kCloseNormal:
    case net::kCloseGoingAway:
    case net::kCloseNoStatus:
      return true;
    default:
      break;
  }
  const std::string& text = err.Message();
  for (std::string_view s :
       {"use of closed network connection", "connection reset by peer", "EOF"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

}  // namespace orv::agent

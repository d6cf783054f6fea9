#include "client/agent/forward.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "client/agent/agent.h"
#include "client/agent/api.h"
#include "client/agent/background.h"
#include "client/agent/error_queue.h"
#include "client/agent/session.h"
#include "client/agent/tasks.h"
#include "client/agent/timing.h"
#include "net/tcp.h"
#include "proto/proto.h"

namespace orv::agent {

namespace {

constexpr size_t kCopyBuffer = 32 << 10;

// A forward's end by the program stopping its background tasks: a normal end.
const Error errStopped = Error::New("the client is stopping");

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Forwards running, and refusals being sent because there were too many.
std::mutex slotsMu;
int forwards = 0;
int refusals = 0;
constexpr int kMaxRefusals = 2;

bool takeSlot(int& count, int limit) {
  std::lock_guard lk(slotsMu);
  if (count >= limit) return false;
  ++count;
  return true;
}

void releaseSlot(int& count) {
  std::lock_guard lk(slotsMu);
  --count;
}

}  // namespace

forwardEnv forwardEnvFor(const session& s) {
  config::Membership m = s.membership();
  std::shared_ptr<Agent> agent = s.agent().shared_from_this();
  // The client is the Agent's own; holding the Agent keeps it valid for the forward's life.
  std::shared_ptr<net::HttpClient> http(agent, &agent->http());
  forwardEnv env{m.Server, m.NodeToken, s.log(), std::move(http), std::string(kForwardTarget)};
  env.timing = agent->timing();
  return env;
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
  if (!takeSlot(forwards, kMaxForwards)) {
    env.log.Warn("refusing a terminal session: too many are open", {Attr("open", kMaxForwards)});
    if (!takeSlot(refusals, kMaxRefusals)) return;
    Error why = Error::New("this machine has " + std::to_string(kMaxForwards) +
                           " terminal sessions open already");
    bool started = startBackground([env, id, why](const Context&) {
      TaskScope task("terminal forward refusal");
      // The refusal is a courtesy to the server, which gives up on the session by itself.
      (void)refuseForward(env, id, why);
      releaseSlot(refusals);
    });
    if (!started) releaseSlot(refusals);
    return;
  }
  bool started = startBackground([env, id](const Context& stop) mutable {
    env.stop = stop;
    {
      TaskScope task("terminal forward");
      task.Doing("forwarding a terminal session");
      if (Error e = forward(env, id)) env.log.Warn("terminal session ended", {Attr("err", e)});
    }
    releaseSlot(forwards);
  });
  if (!started) {
    releaseSlot(forwards);
    env.log.Warn("refusing a terminal session: no task could be started");
  }
}

Error forward(const forwardEnv& env, const std::string& id) {
  auto dialled = net::DialTCP(env.stop, env.target, env.timing.forwardConnect);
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
  ErrorQueue results;  // each copier posts exactly one result
  std::atomic<int64_t> lastActive{nowNanos()};
  Error outcome;
  {
    std::jthread toServer, toSSH;
    try {
      toServer = std::jthread([&, ctx = streamCtx] {
        TaskScope task("terminal forward: to the server");
        task.Doing("copying from the SSH server");
        std::vector<uint8_t> buf(kCopyBuffer);
        for (;;) {
          auto n = local.Read(ctx, buf);
          if (!n) {
            results.Post(n.error().SameAs(net::ErrEOF) ? Error() : n.error());
            return;
          }
          lastActive = nowNanos();
          if (Error e = sock.WriteBinary(ctx, std::span<const uint8_t>(buf.data(), *n))) {
            results.Post(e);
            return;
          }
        }
      });
      toSSH = std::jthread([&, ctx = streamCtx] {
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
          lastActive = nowNanos();
          if (Error e = local.Write(ctx, msg.data)) {
            results.Post(e);
            return;
          }
        }
      });
    } catch (const std::system_error& e) {
      results.Post(Error::New(std::string("starting the terminal session: ") + e.what()));
    }
    auto stopping = env.stop.OnCancel([&results] { results.Post(errStopped); });

    // Waits for a copier to end, and meanwhile keeps the socket alive as the relay link does and
    // ends a session that has carried nothing for too long.
    Error first;
    for (;;) {
      if (auto r = results.WaitFor(env.timing.keepAlive)) {
        first = *r;
        break;
      }
      auto idle = std::chrono::nanoseconds(nowNanos() - lastActive.load());
      if (idle >= env.timing.forwardIdle) {
        first = Error::New("nothing was typed or shown for " +
                           FormatDuration(std::chrono::round<std::chrono::seconds>(idle)));
        break;
      }
      if (Error e = sock.Ping(streamCtx, env.timing.pongWait)) {
        first = Wrap(e, "the server stopped answering");
        break;
      }
    }
    stopping.Reset();
    bool stopped = first.SameAs(errStopped);
    outcome = stopped || isExpectedClose(first) ? Error() : first;
    // The socket is closed before the stream's context is cancelled: a read interrupted by the
    // context would drop the connection, and the server would see no normal closure.
    (void)sock.Close(stopped ? net::kCloseGoingAway : net::kCloseNormal, "");
    cancelStream();
    local.Close();
  }  // the other copier ends on the closed connections; its result stays in the queue
  return outcome;
}

Error refuseForward(const forwardEnv& env, const std::string& id, const Error& cause) {
  auto opened = dialForward(env, id);
  if (!opened) return opened.error();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), env.timing.refusalWrite);
  // Best effort: the server may already have given up on the session.
  (void)(*opened)->WriteText(ctx, std::string(kRefusedPrefix) + cause.Message());
  cancel();
  (void)(*opened)->Close(net::kCloseNormal, "");
  return Error();
}

Result<std::shared_ptr<net::WebSocket>> dialForward(const forwardEnv& env, const std::string& id) {
  auto base = baseURLOf(env.server);
  if (!base) return Fail(base.error());
  auto ws = dialSocket(*env.http, env.stop,
                       {.base = *base,
                        .url = wsURL(*base, proto::kForwardPath) + "?session=" + id,
                        .token = env.token,
                        .limit = env.timing.forwardDial,
                        .readLimit = kForwardReadLimit});
  if (!ws) return Fail(Wrap(ws.error(), "opening the terminal socket"));
  return ws;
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

// The relay link: open and configure the adapter, report it, dial the relay WebSocket and pump
// frames both ways with a keep-alive until the link fails or the client stops.
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/scope.h"
#include "base/text.h"
#include "base/wait.h"
#include "client/agent/agent.h"
#include "client/agent/error_queue.h"
#include "client/agent/hooks.h"
#include "client/agent/session.h"
#include "client/agent/tasks.h"
#include "client/agent/timing.h"
#include "net/frame_link.h"
#include "proto/frame.h"
#include "version/version.h"

namespace orv::agent {

namespace {
using proto::kMaxFrame;
using proto::kMinFrame;
constexpr size_t kRelayReadLimit = 1 << 20;

}  // namespace

int linkMTU(int serverMTU) { return serverMTU >= 576 && serverMTU <= 1500 ? serverMTU : 1400; }

Attempt session::connectRelay(const Context& ctx, const proto::NodeConfig& cfg) {
  setState(kStateConnecting, "opening the virtual adapter");
  config::Membership m = membership();

  auto addr = ParseIP(cfg.Address);
  if (!addr) {
    return {false, Error::Wrapped("the server gave an unusable address " + Quote(cfg.Address) +
                                      ": " + addr.error().Message(),
                                  addr.error())};
  }
  Prefix prefix{*addr, -1};
  if (cfg.Segment.Prefix >= 0 && cfg.Segment.Prefix <= addr->BitLen())
    prefix.bits = cfg.Segment.Prefix;
  // A segment as wide as half the Internet would route and admit far more than the segment.
  if (Error e = netcfg::CheckSegmentPrefix(prefix)) return {false, e};

  HardwareAddr mac;
  if (auto parsed = ParseMAC(cfg.MAC)) {
    mac = *parsed;
  } else {
    log_.Warn("the server gave an unusable MAC address",
              {Attr("mac", cfg.MAC), Attr("err", parsed.error())});
  }
  int mtu = linkMTU(cfg.MTU);

  std::unique_lock adapterLock(agent_.adapterMu());
  if (std::string clash = agent_.subnetClash(this, prefix); !clash.empty()) {
    return {false,
            Error::New("this segment uses the subnet " + prefix.MaskedString() +
                       ", which is already in use by " + clash +
                       " on this machine \u2014 the two networks must have different subnets")};
  }
  claim(prefix);
  ScopeExit releaseClaim{[this] { claim(Prefix{}); }};

  auto open = [&] {
    return hooks().openDevice(
        tuntap::OpenOptions{m.Adapter, agent_.otherAdapters(this), mac, mtu, prefix});
  };
  auto dev = open();
  if (!dev &&
      (Is(dev.error(), tuntap::ErrNoAdapter) || Is(dev.error(), tuntap::ErrAllAdaptersBusy))) {
    log_.Info("this segment needs a virtual card of its own; installing one");
    if (auto installed = hooks().installAdapter(ctx); !installed) {
      return {false, Wrap(installed.error(),
                          "this machine needs one more virtual adapter for this segment")};
    }
    dev = open();
  }
  if (!dev) return {false, Wrap(dev.error(), "opening the virtual adapter")};
  tuntap::Device& device = **dev;
  // On every way out; the link's own error is what is reported, not a failure to close.
  ScopeExit closeDevice{[&device] { (void)device.Close(); }};
  // From here on, changes of this adapter (its address, its routes) are the link's own doing.
  setIfaces({device.Name(), tuntap::AdapterGUID(device)});
  ScopeExit forgetIfaces{[this] { setIfaces({}); }};

  std::string name = device.Name();
  std::string guid = tuntap::AdapterGUID(device);
  config::Config settings = agent_.settings();
  std::string finalName = hooks().configureHost(
      ctx, log_,
      netcfg::ApplyOptions{name, m.Adapter, guid, prefix, mtu, settings.EnableDiscovery});
  adapterLock.unlock();

  std::string deviceMAC = FormatMAC(device.MAC());
  if (!deviceMAC.empty()) {
    if (deviceMAC != FormatMAC(mac)) {
      log_.Info("the adapter kept its own MAC address; telling the server",
                {Attr("mac", deviceMAC)});
    }
    proto::AdapterReport report{deviceMAC, mtu, version::ReportedVersion()};
    if (Error e = call(ctx, "POST", proto::kAdapterPath, proto::Encode(report), nullptr,
                       Credential::NodeToken)) {
      return {false, Wrap(e, "registering the adapter with the server")};
    }
  }

  auto ws = dialRelay(ctx);
  if (!ws) return {false, Wrap(ws.error(), "connecting to the relay")};
  net::WebSocket& conn = **ws;
  ScopeExit closeConn{[&conn] { (void)conn.Close(net::kCloseNormal, ""); }};
  conn.SetReadLimit(kRelayReadLimit);
  setConn(*ws);
  ScopeExit emptyConn{[this] { setConn(nullptr); }};

  SegmentStatus st;
  st.State = std::string(kStateConnected);
  st.Server = m.Server;
  st.Name = cfg.Name;
  st.Segment = cfg.Segment.Name;
  st.SegmentID = m.SegmentID;
  st.Address = cfg.Address;
  st.MAC = deviceMAC;
  st.Adapter = finalName;
  st.ConnectedAt = Now();
  connections_.fetch_add(1);
  replaceStatus(st);
  agent_.writeStatusFile();
  log_.Info("connected", {Attr("segment", cfg.Segment.Name), Attr("address", cfg.Address),
                          Attr("adapter", finalName), Attr("mac", deviceMAC), Attr("mtu", mtu)});
  agent_.syncHosts();
  alive();
  failing(false);
  return {true, pump(ctx, conn, device)};
}

Result<std::shared_ptr<net::WebSocket>> session::dialRelay(const Context& ctx) {
  auto base = baseURL();
  if (!base) return Fail(base.error());
  return dialSocket(agent_.http(), ctx,
                    {.base = *base,
                     .url = wsURL(*base, proto::kStreamPath),
                     .token = membership().NodeToken,
                     .extraHeaders = {{"Accept-Language", "en-US,en;q=0.9"}},
                     .limit = timing().relayDial,
                     .readLimit = kRelayReadLimit});
}

void session::noteDroppedMessage(size_t size, uint64_t dropped) {
  log_.Debug("dropped a relay message the adapter cannot take",
             {Attr("size", size), Attr("dropped", dropped)});
}

Error session::pumpOnLoop(const Context& ctx, net::WebSocket& ws, tuntap::Device& dev,
                          const tuntap::LoopHandleSource& handle) {
  // The link's three activities (adapter to relay, relay to adapter, keep-alive) run on the
  // connection's event loop; this task waits for them, the control task acts on what the server
  // says.
  TaskScope task("relay link " + card_);
  task.Doing(
      "carrying frames on the connection's event loop (adapter to relay, relay to "
      "adapter, keep-alive)");
  net::FrameLinkOptions opts;
  opts.minFrame = kMinFrame;
  opts.maxFrame = kMaxFrame;
  opts.maxWrite = net::MaxAdapterFrame(dev.MTU(), kMaxFrame);
  opts.keepAlive = timing().keepAlive;
  opts.pongWait = timing().pongWait;
  opts.sendLimit = timing().frameSend;
  opts.nudge = &nudge_;
  opts.counters = &counters_;
  net::FrameLinkEvents events;
  events.text = [this](std::string_view text) { return handleControl(text); };
  events.alive = [this] {
    alive();
    agent_.writeStatusFile();
  };
  opts.dropCount = &droppedFrames_;
  events.dropped = [this](size_t size, uint64_t n) { noteDroppedMessage(size, n); };
  events.adapterError = [&handle](bool reading, int code) {
    return handle.LoopError(reading, code);
  };
  events.controlTask = [this]() -> std::shared_ptr<void> {
    auto scope = std::make_shared<TaskScope>("relay control " + card_);
    scope->Doing("acting on the server's messages");
    return scope;
  };
  Error first = net::RunFrameLink(ctx, ws, handle.LoopHandle(), opts, events);
  if (first) {
    (void)dev.Close();
    (void)ws.Close(net::kCloseNormal, "");
  } else {
    (void)ws.Close(net::kCloseNormal, "");
    (void)dev.Close();
  }
  return first;
}

Error session::pump(const Context& ctx, net::WebSocket& ws, tuntap::Device& dev) {
  if (const auto* handle = dev.LoopSource()) {
    return pumpOnLoop(ctx, ws, dev, *handle);
  }
  // Devices that offer no handle (stand-ins) are pumped by tasks of their own.
  auto [linkCtx, cancelLink] = Context::WithCancel(ctx);
  // The relay reader ends when the connection is closed, not with the client's context: a read
  // interrupted by a cancellation drops the socket without a closing handshake, and a stopping
  // client closes its link with a normal closure like a failing one does.
  auto [readCtx, cancelRead] = Context::WithCancel(Context::Background());
  ErrorQueue errs;
  // A nudge ends the wait for the next ping.
  struct {
    std::mutex mu;
    std::condition_variable cv;
    bool now = false;
  } nudged;
  nudge_.Attach([&nudged] {
    {
      std::lock_guard lk(nudged.mu);
      nudged.now = true;
    }
    nudged.cv.notify_all();
  });
  ScopeExit detach{[this] { nudge_.Detach(); }};

  std::jthread keepAlive([&, c = linkCtx] {
    TaskScope task("keep-alive " + card_);
    for (;;) {
      task.Doing("waiting for the next ping");
      {
        std::unique_lock lk(nudged.mu);
        Error ctxErr;
        if (CancellableWait(
                lk, nudged.cv, c, Clock::now() + timing().keepAlive, [&] { return nudged.now; },
                &ctxErr) == WaitEnd::ContextDone) {
          return;
        }
        nudged.now = false;
      }
      task.Doing("waiting for the pong");
      auto pinged = Clock::now();
      if (Error e = ws.Ping(c, timing().pongWait)) {
        if (!c.Done()) errs.Post(Wrap(e, "the server stopped answering"));
        return;
      }
      counters_.rttMicros.store(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - pinged).count(),
          std::memory_order_relaxed);
      alive();
      agent_.writeStatusFile();
    }
  });

  std::jthread up([&] {
    TaskScope task("adapter to relay " + card_);
    task.Doing("copying frames from the adapter");
    std::array<uint8_t, kMaxFrame> buf;
    for (;;) {
      auto n = dev.Read(buf);
      if (!n) {
        errs.Post(Wrap(n.error(), "reading from the adapter"));
        return;
      }
      if (*n < kMinFrame) {
        net::LinkCounters::Add(counters_.tooShort);
        continue;
      }
      Error e =
          ws.WriteBinary(linkCtx, std::span<const uint8_t>(buf.data(), *n), timing().frameSend);
      if (e) {
        errs.Post(Wrap(e, "sending to the relay"));
        return;
      }
      net::LinkCounters::Add(counters_.framesOut);
      net::LinkCounters::Add(counters_.bytesOut, *n);
    }
  });

  const size_t maxWrite = net::MaxAdapterFrame(dev.MTU(), kMaxFrame);
  auto drop = [this](size_t size) {
    uint64_t dropped = ++droppedFrames_;
    // The 1st, 2nd, 4th, 8th, ... are logged.
    if ((dropped & (dropped - 1)) == 0) noteDroppedMessage(size, dropped);
  };
  std::jthread down([&, c = readCtx] {
    TaskScope task("relay to adapter " + card_);
    task.Doing("copying messages from the relay");
    net::WsMessage msg;
    for (;;) {
      // A text message that is not valid UTF-8 fails the read, as the WebSocket standard requires,
      // and ends the link; inside valid text, what a record cannot take (unpaired surrogate
      // escapes) becomes U+FFFD when it is decoded.
      if (Error e = ws.Read(c, msg)) {
        errs.Post(Wrap(e, "reading from the relay"));
        return;
      }
      if (msg.type == net::WsMessageType::Text) {
        if (Error e = handleControl(msg.data)) {
          errs.Post(e);
          return;
        }
        continue;
      }
      // What a peer sends that the adapter cannot take is dropped, not the link's end: one member
      // must not cut the others off.
      if (msg.data.size() < kMinFrame || msg.data.size() > maxWrite) {
        net::LinkCounters::Add(msg.data.size() < kMinFrame ? counters_.tooShort
                                                           : counters_.tooLong);
        drop(msg.data.size());
        continue;
      }
      auto w = dev.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data.data()),
                                                  msg.data.size()));
      if (!w) {
        if (net::AdapterRefusedFrame(w.error().Code())) {
          net::LinkCounters::Add(counters_.refused);
          drop(msg.data.size());
          continue;
        }
        errs.Post(Wrap(w.error(), "writing to the adapter"));
        return;
      }
      net::LinkCounters::Add(counters_.framesIn);
      net::LinkCounters::Add(counters_.bytesIn, msg.data.size());
    }
  });

  Error first = errs.Wait(ctx);
  // Stopping the client also ends the tasks' reads with errors of their own; the stop wins.
  if (ctx.Done()) first = Error();
  if (first) {
    (void)dev.Close();
    (void)ws.Close(net::kCloseNormal, "");
    cancelLink();
  } else {
    // The client is stopping. The tasks are joined before returning, so the relay reader and the
    // adapter reader are released here rather than by connect's own closes a moment later.
    (void)ws.Close(net::kCloseNormal, "");
    cancelLink();
    (void)dev.Close();
  }
  cancelRead();
  return first;
}

Error session::handleControl(std::string_view bytes) {
  auto c = proto::DecodeControl(bytes);
  if (!c) return Error();
  if (c->Type == proto::kControlBye) {
    return Error::New("the server closed the connection: " + c->Reason);
  }
  if (c->Type == proto::kControlPeers) {
    std::vector<Peer> peers;
    for (const auto& p : c->Peers) peers.push_back({p.Name, p.Address, p.Online});
    setPeers(std::move(peers));
    agent_.writeStatusFile();
    agent_.syncHosts();
    return Error();
  }
  if (c->Type == proto::kControlForward) {
    if (hooks().startForward) hooks().startForward(*this, c->Session, c->Port);
  }
  return Error();
}

}  // namespace orv::agent

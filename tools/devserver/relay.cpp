#include "devserver/relay.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "devserver/outqueue.h"
#include "proto/frame.h"

namespace orv::devserver {

struct Relay::Stats {
  std::atomic<uint64_t> framesIn{0}, bytesIn{0}, framesOut{0}, bytesOut{0}, dropped{0}, bad{0};
};

struct Relay::Member {
  Member(std::string n, std::string s, std::shared_ptr<net::WebSocket> w, size_t slots,
         std::shared_ptr<Stats> st)
      : node(std::move(n)),
        segment(std::move(s)),
        ws(std::move(w)),
        queue(slots),
        stats(std::move(st)) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    writeCtx = ctx;
    cancelWrites = cancel;
  }
  const std::string node;
  const std::string segment;
  const std::shared_ptr<net::WebSocket> ws;
  OutQueue queue;
  const std::shared_ptr<Stats> stats;
  Context writeCtx;  // cancelling it cuts a write that hangs
  CancelFunc cancelWrites;
  std::thread writer;
  bool attached = false;  // in its switch; guarded by the switch's lock

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool lastWritten = false;  // the writer is past its last write
};

struct Relay::Switch {
  std::shared_mutex mu;
  std::vector<Member*> members;
  std::unordered_map<uint64_t, Member*> macs;
};

namespace {

uint64_t mac48(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

bool isGroup(const char* mac) { return (static_cast<unsigned char>(mac[0]) & 1) != 0; }

}  // namespace

Relay::Relay(Options options, Logger log, const std::vector<std::string>& segments, Hooks hooks)
    : opts_(options), log_(std::move(log)), hooks_(std::move(hooks)) {
  for (const auto& s : segments) switches_.emplace(s, std::make_unique<Switch>());
}

Relay::~Relay() { Shutdown("the server is stopping"); }

void Relay::Serve(const std::string& node, const std::string& segment,
                  std::shared_ptr<net::WebSocket> ws) {
  auto swIt = switches_.find(segment);
  if (swIt == switches_.end()) {
    (void)ws->Close(net::kCloseInternalError, "unknown segment");
    return;
  }
  Switch& sw = *swIt->second;
  std::shared_ptr<Member> m;
  std::shared_ptr<Member> replaced;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)ws->Close(net::kCloseGoingAway, "");
      return;
    }
    auto& st = stats_[node];
    if (!st) st = std::make_shared<Stats>();
    m = std::make_shared<Member>(node, segment, ws, opts_.queueFrames, st);
    auto& slot = conns_[node];
    replaced = slot;
    slot = m;
    serving_.push_back(m);
  }
  if (replaced) {
    log_.Info("a newer connection replaces the node's relay connection", {{"node", node}});
    finishMember(replaced, "this node connected again from elsewhere");
  }
  {
    std::unique_lock lk(sw.mu);
    sw.members.push_back(m.get());
    m->attached = true;
  }
  m->writer = std::thread([this, m] { writerLoop(m); });
  log_.Info("node connected to the relay",
            {{"node", node}, {"segment", segment}, {"remote", ws->RemoteAddress()}});
  if (hooks_.membersChanged) hooks_.membersChanged(segment);

  net::WsMessage msg;
  msg.data.reserve(OutQueue::kFrameMax);
  Error err;
  for (;;) {
    err = ws->Read(Context::Background(), msg);
    if (err) break;
    if (msg.type == net::WsMessageType::Binary) {
      handleFrame(sw, *m, msg.data);
    } else {
      handleText(*m, msg.data);
    }
  }

  {
    std::unique_lock lk(sw.mu);
    std::erase(sw.members, m.get());
    std::erase_if(sw.macs, [&](const auto& kv) { return kv.second == m.get(); });
    m->attached = false;
  }
  bool current;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(node);
    current = it != conns_.end() && it->second == m;
    if (current) conns_.erase(it);
  }
  m->queue.Close();
  m->cancelWrites();
  m->writer.join();
  (void)ws->Close(net::kCloseNormal, "");
  if (net::CloseStatus(err) == net::kCloseNormal) {
    log_.Info("node left the relay", {{"node", node}, {"segment", segment}});
  } else {
    log_.Info("node left the relay", {{"node", node}, {"segment", segment}, {"err", err}});
  }
  if (current && hooks_.membersChanged) hooks_.membersChanged(segment);
  // Last: Shutdown returns, and the relay may go, once no Serve is left.
  std::lock_guard lk(mu_);
  std::erase(serving_, m);
  // Notified under the lock: once it is released the relay may be gone.
  servingCv_.notify_all();
}

void Relay::handleFrame(Switch& sw, Member& m, std::string_view frame) {
  Stats& st = *m.stats;
  if (frame.size() < proto::kMinFrame || frame.size() > proto::kMaxFrame) {
    st.bad.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  st.framesIn.fetch_add(1, std::memory_order_relaxed);
  st.bytesIn.fetch_add(frame.size(), std::memory_order_relaxed);
  const char* p = frame.data();
  uint64_t dst = mac48(p);
  uint64_t src = mac48(p + 6);
  auto deliver = [&](Member* to) {
    if (to->queue.PushFrame(frame) == OutQueue::Push::Full) {
      to->stats->dropped.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::shared_lock lk(sw.mu);
  if (!isGroup(p + 6)) {
    auto it = sw.macs.find(src);
    bool learn = it == sw.macs.end() ? sw.macs.size() < opts_.maxMacsPerSegment : it->second != &m;
    if (learn) {
      // Learned before the frame goes on, so that an answer to it already finds its way back.
      lk.unlock();
      {
        std::unique_lock wl(sw.mu);
        if (m.attached && (sw.macs.contains(src) || sw.macs.size() < opts_.maxMacsPerSegment)) {
          sw.macs[src] = &m;
        }
      }
      lk.lock();
    }
  }
  Member* owner = nullptr;
  if (!isGroup(p)) {
    auto it = sw.macs.find(dst);
    if (it != sw.macs.end()) owner = it->second;
  }
  if (owner == &m) {
    // The destination lives behind the sender itself.
  } else if (owner) {
    deliver(owner);
  } else {
    for (Member* to : sw.members) {
      if (to != &m) deliver(to);
    }
  }
}

void Relay::handleText(Member& m, std::string_view text) {
  auto msg = proto::DecodeControl(text);
  if (!msg) {
    log_.Debug("ignoring a text message that is not a control record", {{"node", m.node}});
    return;
  }
  if (msg->Type == proto::kControlSysInfo && msg->Sys) {
    if (hooks_.sysInfo) hooks_.sysInfo(m.node, *msg->Sys);
    return;
  }
  log_.Debug("ignoring a control message", {{"node", m.node}, {"type", msg->Type}});
}

void Relay::writerLoop(const std::shared_ptr<Member>& m) {
  Error err;
  for (;;) {
    auto item = m->queue.Wait();
    if (item.kind == OutQueue::Kind::End) break;
    if (item.kind == OutQueue::Kind::Text) {
      err = m->ws->WriteText(m->writeCtx, item.data);
    } else if (item.kind == OutQueue::Kind::Binary) {
      err = m->ws->WriteBinary(m->writeCtx, item.data);
    } else {
      err = m->ws->WriteBinary(m->writeCtx, item.data);
      if (!err) {
        m->stats->framesOut.fetch_add(1, std::memory_order_relaxed);
        m->stats->bytesOut.fetch_add(item.data.size(), std::memory_order_relaxed);
      }
    }
    m->queue.Done();
    if (err) break;
  }
  {
    std::lock_guard lk(m->doneMu);
    m->lastWritten = true;
  }
  m->doneCv.notify_all();
  // After a goodbye, or when the connection cannot be written, closing ends the reader too.
  if (m->queue.Finishing() || err) (void)m->ws->Close(net::kCloseNormal, "");
}

bool Relay::waitWriter(Member& m, Clock::time_point until) {
  std::unique_lock lk(m.doneMu);
  return m.doneCv.wait_until(lk, until, [&] { return m.lastWritten; });
}

void Relay::finishMember(const std::shared_ptr<Member>& m, const std::string& reason) {
  proto::Control bye;
  bye.Type = proto::kControlBye;
  bye.Reason = reason;
  m->queue.Finish(proto::Encode(bye));
}

bool Relay::Online(const std::string& node) const {
  std::lock_guard lk(mu_);
  return conns_.contains(node);
}

std::shared_ptr<Relay::Member> Relay::connected(const std::string& node) const {
  std::lock_guard lk(mu_);
  auto it = conns_.find(node);
  return it == conns_.end() ? nullptr : it->second;
}

bool Relay::Send(const std::string& node, const proto::Control& msg, bool peers) {
  auto m = connected(node);
  if (!m) return false;
  return m->queue.PushControl(proto::Encode(msg), peers);
}

bool Relay::SendRaw(const std::string& node, std::string data, bool binary) {
  auto m = connected(node);
  if (!m) return false;
  return m->queue.PushRaw(std::move(data), binary);
}

bool Relay::Disconnect(const std::string& node, const std::string& reason) {
  auto m = connected(node);
  if (!m) return false;
  finishMember(m, reason);
  if (!waitWriter(*m, Clock::now() + opts_.byeGrace)) {
    log_.Warn("the goodbye did not go out in time; cutting the connection", {{"node", node}});
    m->cancelWrites();
  }
  return true;
}

void Relay::Shutdown(const std::string& reason) {
  std::vector<std::shared_ptr<Member>> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all = serving_;
  }
  for (const auto& m : all) finishMember(m, reason);
  auto until = Clock::now() + opts_.byeGrace;
  for (const auto& m : all) {
    if (!waitWriter(*m, until)) m->cancelWrites();
  }
  // Each Serve ends once its socket is closed; wait for them so no member outlives the relay.
  std::unique_lock lk(mu_);
  servingCv_.wait(lk, [&] { return serving_.empty(); });
}

FrameCounters Relay::Counters(const std::string& node) const {
  std::lock_guard lk(mu_);
  auto it = stats_.find(node);
  if (it == stats_.end()) return {};
  const Stats& s = *it->second;
  return FrameCounters{s.framesIn.load(), s.bytesIn.load(), s.framesOut.load(),
                       s.bytesOut.load(), s.dropped.load(), s.bad.load()};
}

void Relay::ForgetCounters(const std::string& node) {
  std::lock_guard lk(mu_);
  stats_.erase(node);
}

}  // namespace orv::devserver

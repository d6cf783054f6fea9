/*
 * Serve carries one connection from start to end: it registers a Member, puts it in its segment's
 * switch, blocks in Member::Run, then takes it out again. Meanwhile the event loops call
 * handleFrame, which learns the source address and hands the frame to Member::Deliver. mu_ guards
 * the relay's own tables and each switch has its own lock; the two are not held together here.
 * Goodbyes are queued on the member, and only Disconnect and Shutdown wait for them.
 */
#include "devserver/relay.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

#include "devserver/relay_member.h"
#include "proto/frame.h"

namespace orv::devserver {

// The pointers are not owning. They stay valid because Serve holds the member and removes it from
// both containers before letting go.
struct Relay::Switch {
  std::shared_mutex mu;
  std::vector<Member*> members;
  std::unordered_map<uint64_t, Member*> macs;
};

namespace {

// Packs six bytes, first byte highest, into the low 48 bits: 02:aa:00:00:00:01 gives
// 0x02aa00000001. The cast keeps bytes above 0x7f from being sign-extended over the others.
uint64_t mac48(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The lowest bit of the first byte marks broadcast and multicast: set in ff and 01, clear in 02.
bool isGroup(const char* mac) { return (static_cast<unsigned char>(mac[0]) & 1) != 0; }

}  // namespace

Relay::Relay(Options options, Logger log, const std::vector<std::string>& segments, Hooks hooks)
    : opts_(options), log_(std::move(log)), hooks_(std::move(hooks)) {
  // The map does not change after this, so Serve searches it without mu_.
  for (const auto& s : segments) switches_.emplace(s, std::make_unique<Switch>());
}

// After an explicit Shutdown this finds serving_ empty and returns at once.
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
    // Checking closed_ and joining serving_ under one lock means that Shutdown either finds this
    // member in its copy or this call sees closed_.
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)ws->Close(net::kCloseGoingAway, "");
      return;
    }
    // Counters belong to the node, so they carry on across reconnects.
    auto& st = stats_[node];
    if (!st) st = std::make_shared<Stats>();
    m = std::make_shared<Member>(*this, sw, node, segment, ws, opts_.queueFrames, st);
    auto& slot = conns_[node];
    replaced = slot;
    slot = m;
    serving_.push_back(m);
  }
  if (replaced) {
    log_.Info("a newer connection replaces the node's relay connection", {{"node", node}});
    // Does not wait: the older Serve winds down on its own thread, and both members may be in the
    // switch for a while.
    finishMember(replaced, "this node connected again from elsewhere");
  }
  {
    std::unique_lock lk(sw.mu);
    sw.members.push_back(m.get());
    m->attached = true;
  }
  m->sock->Attach(m);
  m->ready.store(true);
  log_.Info("node connected to the relay",
            {{"node", node}, {"segment", segment}, {"remote", ws->RemoteAddress()}});
  // Comes after ready is set, so a hook that asks Online sees the new state.
  if (hooks_.membersChanged) hooks_.membersChanged(segment);

  Error err = m->Run();

  {
    std::unique_lock lk(sw.mu);
    // The exclusive lock waits for frames being switched under the shared one; afterwards no
    // switch holds a pointer to this member.
    std::erase(sw.members, m.get());
    std::erase_if(sw.macs, [&](const auto& kv) { return kv.second == m.get(); });
    // Keeps a handleFrame that is between its two locks from learning an address for this member
    // again after the sweep above.
    m->attached = false;
  }
  bool current;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(node);
    // A replaced member finds its successor in the slot, leaves it there and reports no change,
    // since the node is still connected.
    current = it != conns_.end() && it->second == m;
    if (current) conns_.erase(it);
  }
  // Out of the switch first, so that nothing is delivered to the member once it is detached.
  m->sock->Detach();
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
  auto deliver = [&](Member* to) { to->Deliver(m, frame); };
  // Held until delivery is done, so that no receiver leaves the switch and is destroyed meanwhile.
  // Senders on other loops can switch at the same time.
  std::shared_lock lk(sw.mu);
  if (!isGroup(p + 6)) {
    auto it = sw.macs.find(src);
    // Most frames need no exclusive lock: a known address is written only when its owner changes,
    // a new one only while there is room. At the default limit of 4096, address 4097 is not
    // learned, yet a known one can still move.
    bool learn = it == sw.macs.end() ? sw.macs.size() < opts_.maxMacsPerSegment : it->second != &m;
    if (learn) {
      // Learned before the frame goes on, so that an answer to it already finds its way back.
      lk.unlock();
      {
        // A shared lock cannot be upgraded, so the table may have changed in between and the
        // conditions are checked again.
        std::unique_lock wl(sw.mu);
        if (m.attached && (sw.macs.contains(src) || sw.macs.size() < opts_.maxMacsPerSegment)) {
          sw.macs[src] = &m;
        }
      }
      lk.lock();
    }
  }
  // Stays null for group and unknown destinations, which are then flooded.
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

// Runs on the Serve thread without the member's lock, so the hook may take its time without
// holding up the event loop.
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

void Relay::awaitGoodbye(Member& m, Clock::time_point until) {
  std::unique_lock lk(m.mu);
  // byeDone also becomes true when nothing can be sent any more, so a broken connection does not
  // use up the whole grace.
  if (m.cv.wait_until(lk, until, [&] { return m.byeDone; })) return;
  lk.unlock();
  log_.Warn("the goodbye did not go out in time; cutting the connection", {{"node", m.node}});
  m.sock->Drop();
}

void Relay::finishMember(const std::shared_ptr<Member>& m, const std::string& reason) {
  proto::Control bye;
  bye.Type = proto::kControlBye;
  bye.Reason = reason;
  m->Finish(proto::Encode(bye));
}

bool Relay::Online(const std::string& node) const {
  std::lock_guard lk(mu_);
  auto it = conns_.find(node);
  return it != conns_.end() && it->second->ready.load();
}

// Returns shared ownership, so the caller can use the member after mu_ is released even if its
// Serve ends.
std::shared_ptr<Relay::Member> Relay::connected(const std::string& node) const {
  std::lock_guard lk(mu_);
  auto it = conns_.find(node);
  return it == conns_.end() ? nullptr : it->second;
}

bool Relay::Send(const std::string& node, const proto::Control& msg, bool peers) {
  auto m = connected(node);
  if (!m) return false;
  return m->PushControl(proto::Encode(msg), false, peers);
}

bool Relay::SendRaw(const std::string& node, std::string data, bool binary) {
  auto m = connected(node);
  if (!m) return false;
  return m->PushControl(std::move(data), binary, false);
}

// Returns true even if the goodbye had to be cut off. Do not call it on the member's event loop:
// the goodbye is sent there and could not go out during the wait.
bool Relay::Disconnect(const std::string& node, const std::string& reason) {
  auto m = connected(node);
  if (!m) return false;
  finishMember(m, reason);
  awaitGoodbye(*m, Clock::now() + opts_.byeGrace);
  return true;
}

void Relay::Shutdown(const std::string& reason) {
  std::vector<std::shared_ptr<Member>> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Taken from serving_ rather than conns_ to include replaced connections that are still
    // closing.
    all = serving_;
  }
  for (const auto& m : all) finishMember(m, reason);
  // One deadline for all members: with the default grace, ten stuck members take about two seconds
  // together, not twenty.
  auto until = Clock::now() + opts_.byeGrace;
  for (const auto& m : all) awaitGoodbye(*m, until);
  // Each Serve ends once its socket is closed; wait for them so no member outlives the relay.
  std::unique_lock lk(mu_);
  // Must not be reached from a hook that runs inside Serve, as that Serve would wait for itself.
  servingCv_.wait(lk, [&] { return serving_.empty(); });
}

// Each counter is read on its own, so the values may be a few frames apart. An unknown node gives
// zeros.
FrameCounters Relay::Counters(const std::string& node) const {
  std::lock_guard lk(mu_);
  auto it = stats_.find(node);
  if (it == stats_.end()) return {};
  const Stats& s = *it->second;
  return FrameCounters{s.framesIn.load(), s.bytesIn.load(), s.framesOut.load(),
                       s.bytesOut.load(), s.dropped.load(), s.bad.load()};
}

// A connection still running keeps counting into its own Stats, but Counters shows zeros until the
// node connects again.
void Relay::ForgetCounters(const std::string& node) {
  std::lock_guard lk(mu_);
  stats_.erase(node);
}

}  // namespace orv::devserver

#include "client/agent/agent.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/fileio.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/wait.h"
#include "client/agent/autoupdate.h"
#include "client/agent/forward.h"
#include "client/agent/hooks.h"
#include "client/agent/platform.h"
#include "client/agent/session.h"
#include "client/agent/tasks.h"
#include "client/agent/timing.h"
#include "client/sysinfo/sysinfo.h"
#include "net/url.h"

namespace orv::agent {

const Error ErrAlreadyMember = Error::New("this machine is already a member of that segment");

Hooks DefaultHooks() {
  return Hooks{
      .openDevice = [](const tuntap::OpenOptions& o) { return tuntap::Open(o); },
      .installAdapter = [](const Context& ctx) { return tuntap::InstallAdapter(ctx); },
      .configureHost = [](const Context& ctx, const Logger& l,
                          const netcfg::ApplyOptions& o) { return netcfg::Apply(ctx, l, o); },
      .clearHosts = [] { return netcfg::ClearHosts(); },
      .exitProcess = [] { std::_Exit(3); },
      .collectFacts = [] { return sysinfo::Collect(); },
      .connect = [](session& s, const Context& ctx,
                    const proto::NodeConfig& cfg) { return s.connectRelay(ctx, cfg); },
      .startForward = [](session& s, const std::string& id,
                         int port) { startForward(s, id, port); },
      .startAutoUpdate = [](Agent& a, const Context& ctx) { startAutoUpdate(a, ctx); },
      .startInstaller = [](const Command& c) { return SystemRunner()->Start(c); },
      .packageVersion = [](const std::string& path) { return packageVersion(path); },
      .watchNetwork = WatchNetwork,
  };
}

Result<std::shared_ptr<Agent>> Agent::New(std::string cfgPath, Logger log, config::Config cfg,
                                          AgentOptions options) {
  net::HttpOptions opts;
  opts.insecureTLS = cfg.InsecureTLS;
  auto http = net::HttpClient::New(opts);
  if (!http) return Fail(http.error());
  std::shared_ptr<Agent> a(new Agent());
  a->http_ = *http;
  a->cfgPath_ = std::move(cfgPath);
  a->log_ = std::move(log);
  a->cfg_ = std::move(cfg);
  a->options_ = std::move(options);
  for (const auto& m : a->cfg_.Memberships) {
    a->sessions_.push_back(std::make_shared<session>(*a, m));
  }
  return a;
}

Agent::~Agent() = default;

std::vector<std::shared_ptr<session>> Agent::sessions() const {
  std::shared_lock lk(mu_);
  return sessions_;
}

UpdateStatus Agent::updates() const {
  std::shared_lock lk(mu_);
  return updates_;
}

config::Config Agent::settings() const {
  std::shared_lock lk(mu_);
  return cfg_;
}

Error Agent::Run(const Context& ctx) {
  TaskScope task("main");
  auto list = sessions();
  // Helper tasks end with the run even when every session has given up before the client stops.
  auto [runCtx, endRun] = Context::WithCancel(ctx);
  // The report is refreshed on its own too, so a healthy client never looks stale to readers,
  // even with nothing connected.
  std::jthread refresher([this, c = runCtx] { refreshStatus(c); });
  ScopeExit ending{endRun};

  if (list.empty()) {
    log_.Error(
        "this machine has not joined a network; run: orvmesh join -server <url> -invite <code>");
    writeStatusFile();
    task.Doing("no memberships; waiting for the client to stop");
    ctx.Wait();
    return Error();
  }

  if (settings().UpdatesAutomatically()) {
    if (hooks().startAutoUpdate) hooks().startAutoUpdate(*this, runCtx);
  } else {
    log_.Info("automatic updates are switched off for this machine");
    std::unique_lock lk(mu_);
    updates_.Off = "switched off for this machine";
  }
  std::jthread facts([this, c = runCtx, list] { reportSysInfo(c, list); });
  std::jthread changes;
  if (hooks().watchNetwork) changes = std::jthread([this, c = runCtx] { watchChanges(c); });
  log_.Info("running", {Attr("segments", list.size())});
  for (const auto& s : list) s->alive();

  // The watchdog's context is not the run's: when the run's context ends the sessions tear down,
  // and a session stuck in its teardown is just what the watchdog is there to catch. It ends once
  // every session task has been joined.
  auto [stop, closeStop] = Context::WithCancel(Context::Background());
  std::jthread watchdog([this, stop, list] { watch(stop, list); });
  {
    std::vector<std::jthread> tasks;
    for (const auto& s : list) tasks.emplace_back([s, ctx] { s->run(ctx); });
    task.Doing("waiting for the sessions to end");
  }  // joins every session task
  closeStop();
  // Every session has ended, perhaps while the client goes on running (each gave up): the helper
  // tasks end now, before they are joined on the way out.
  endRun();
  return Error();
}

void Agent::refreshStatus(const Context& ctx) {
  TaskScope task("status refresh");
  task.Doing("waiting for the next refresh");
  while (ctx.SleepFor(timing().statusRefresh)) writeStatusFile();
}

std::vector<std::string> Agent::ownAdapters() const {
  std::vector<std::string> out;
  for (const auto& s : sessions()) {
    for (auto& name : s->ifaces()) out.push_back(std::move(name));
  }
  return out;
}

void Agent::wake(std::string_view reason) {
  log_.Info("the network may have changed; checking every link", {Attr("reason", reason)});
  for (const auto& s : sessions()) s->kick();
}

void Agent::watchChanges(const Context& ctx) {
  TaskScope task("network watch");
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> reasons;
  } pending;
  // Called by the watcher's task or the system's threads.
  NetEventSink sink = [this, &pending](const NetEvent& e) {
    // Configuring our own adapters changes addresses and routes too; those say nothing about the
    // way to the servers.
    bool own = OwnAdapterEvent(e, ownAdapters());
    log_.Debug("network change", {Attr("reason", e.reason), Attr("adapter", e.iface),
                                  Attr("ours", own ? "yes" : "no")});
    if (own) return;
    {
      std::lock_guard lk(pending.mu);
      if (std::find(pending.reasons.begin(), pending.reasons.end(), e.reason) ==
          pending.reasons.end()) {
        pending.reasons.push_back(e.reason);
      }
    }
    pending.cv.notify_all();
  };
  std::jthread watcher([this, ctx, &sink] {
    hooks().watchNetwork(ctx, sink, [this](std::string_view problem) {
      log_.Warn("cannot watch the network for changes", {Attr("err", problem)});
    });
  });
  for (;;) {
    task.Doing("waiting for a change of the network");
    std::vector<std::string> reasons;
    {
      std::unique_lock lk(pending.mu);
      Error ctxErr;
      if (CancellableWait(
              lk, pending.cv, ctx, std::nullopt, [&] { return !pending.reasons.empty(); },
              &ctxErr) == WaitEnd::ContextDone) {
        return;
      }
      reasons.swap(pending.reasons);
    }
    std::string joined;
    for (const auto& r : reasons) joined += (joined.empty() ? "" : ", ") + r;
    wake(joined);
    // What comes within the fold is taken together at its end.
    task.Doing("folding the changes of one moment");
    if (!ctx.SleepFor(timing().wakeFold)) return;
  }
}

void Agent::reportSysInfo(const Context& ctx, const std::vector<std::shared_ptr<session>>& list) {
  TaskScope task("machine facts");
  (void)hooks().collectFacts();  // starts the processor-load measurement
  for (;;) {
    task.Doing("waiting for the next report");
    if (!ctx.SleepFor(timing().sysInfoEvery)) return;
    task.Doing("sending the machine's facts");
    proto::SysInfo info = hooks().collectFacts();
    for (const auto& s : list) s->sendSysInfo(ctx, info);
  }
}

agent::Status Agent::Status() const {
  std::vector<std::shared_ptr<session>> list;
  UpdateStatus up;
  {
    std::shared_lock lk(mu_);
    list = sessions_;
    up = updates_;
  }
  agent::Status st;
  st.UpdatedAt = Now();
  for (const auto& s : list) {
    st.Segments.push_back(s->snapshot());
    // Read by other programs and shown to people: no password in the server's address.
    st.Segments.back().Server = net::WithoutUserInfo(st.Segments.back().Server);
  }
  if (!st.Segments.empty()) {
    st.Overall = st.Segments.front();
  } else {
    st.Overall.State = std::string(kStateNotConfigured);
    st.Overall.Detail = "this machine has not joined a network";
  }
  st.Updates = up;
  return st;
}

void Agent::writeStatusFile() {
  std::lock_guard lk(statusWriteMu_);
  // A report for the tray and `status`, written again at the next change or refresh: a write
  // that fails (a full disk, a reader holding the file) must not stop the client.
  (void)WriteStatus(cfgPath_, Status());
}

Error Agent::Leave(const Context& ctx) {
  Error first;
  for (const auto& s : sessions()) {
    Error e = s->leave(ctx);
    if (e && !first) first = e;
  }
  return first;
}

Error Agent::LeaveOne(const Context& ctx, int index) {
  std::shared_lock lk(mu_);
  if (index < 0 || static_cast<size_t>(index) >= sessions_.size()) return Error();
  return sessions_[static_cast<size_t>(index)]->leave(ctx);
}

namespace {
// The card's membership in a settings record: its adapter name on the same server (a membership
// that a later join gave the same name on another server is not this one).
int ownIndex(const config::Config& c, const std::string& card, std::string_view server) {
  for (size_t i = 0; i < c.Memberships.size(); ++i) {
    const auto& m = c.Memberships[i];
    if (m.Adapter == card && config::SameServer(m.Server, server)) return static_cast<int>(i);
  }
  return -1;
}

void storeCredentials(config::Config& c, int index, const std::string& machineID,
                      const config::Membership& from) {
  auto& to = c.Memberships[static_cast<size_t>(index)];
  to.Invite = from.Invite;
  to.NodeID = from.NodeID;
  to.NodeToken = from.NodeToken;
  to.SegmentID = from.SegmentID;
  if (!machineID.empty()) c.HWID = machineID;
}
}  // namespace

Error Agent::remember(const std::string& card, const std::string& machineID,
                      const config::Membership& m) {
  Error err = config::Edit(cfgPath_, [&](config::Config& c) {
    int i = ownIndex(c, card, m.Server);
    if (i < 0) return config::ErrUnchanged;
    storeCredentials(c, i, machineID, m);
    return Error();
  });
  std::unique_lock lk(mu_);
  if (int i = ownIndex(cfg_, card, m.Server); i >= 0) storeCredentials(cfg_, i, machineID, m);
  return err;
}

Error Agent::storeEnrolment(session& asking, const std::string& machineID,
                            const config::Membership& next) {
  // The check and the store are one step, between the sessions of this Agent and, through the
  // settings file's lock, every other writer: another enrolment answered at the same moment either
  // sees this segment stored or has stored its own before this check looks.
  std::lock_guard enrolling(enrolMu_);
  const std::string& card = asking.card();
  bool duplicate = alreadyIn(&asking, next.Server, next.SegmentID);
  Error err = config::Edit(cfgPath_, [&](config::Config& c) {
    int own = ownIndex(c, card, next.Server);
    for (size_t i = 0; i < c.Memberships.size() && !duplicate && !next.SegmentID.empty(); ++i) {
      const auto& m = c.Memberships[i];
      duplicate = static_cast<int>(i) != own && m.SegmentID == next.SegmentID &&
                  config::SameServer(m.Server, next.Server);
    }
    if (own < 0) return config::ErrUnchanged;
    if (duplicate) {
      c.Remove(own);
    } else {
      storeCredentials(c, own, machineID, next);
    }
    return Error();
  });
  if (duplicate) {
    std::unique_lock lk(mu_);
    if (int i = ownIndex(cfg_, card, next.Server); i >= 0) cfg_.Remove(i);
    return ErrAlreadyMember;
  }
  asking.setMembership(next);
  std::unique_lock lk(mu_);
  if (int i = ownIndex(cfg_, card, next.Server); i >= 0) storeCredentials(cfg_, i, machineID, next);
  return err;
}

bool Agent::alreadyIn(const session* asking, std::string_view server,
                      std::string_view segmentID) const {
  if (segmentID.empty()) return false;
  for (const auto& s : sessions()) {
    if (s.get() == asking) continue;
    config::Membership m = s->membership();
    if (m.SegmentID == segmentID && config::SameServer(m.Server, server)) return true;
  }
  return false;
}

std::string Agent::subnetClash(const session* asking, const Prefix& prefix) const {
  for (const auto& s : sessions()) {
    if (s.get() == asking) continue;
    auto theirs = s->subnet();
    if (!theirs || !theirs->Overlaps(prefix)) continue;
    std::string name = s->snapshot().Segment;
    if (name.empty()) name = net::WithoutUserInfo(s->membership().Server);
    return Quote(name) + " (" + theirs->MaskedString() + ")";
  }
  return "";
}

std::vector<std::string> Agent::otherAdapters(const session* asking) const {
  std::vector<std::string> out;
  for (const auto& s : sessions()) {
    if (s.get() == asking) continue;
    std::string a = s->membership().Adapter;
    if (!a.empty()) out.push_back(std::move(a));
  }
  return out;
}

void Agent::syncHosts() {
  std::lock_guard lk(hostsMu_);
  if (tidiedHosts_) return;
  tidiedHosts_ = true;
  if (!hooks().clearHosts) return;
  if (Error e = hooks().clearHosts()) {
    log_.Warn("could not tidy the old block out of the hosts file", {Attr("err", e)});
  }
}

void Agent::setUpdateStatus(Time checkedAt, std::string offered, std::string installing,
                            std::string err, std::string off) {
  {
    std::unique_lock lk(mu_);
    updates_ = UpdateStatus{std::move(checkedAt), std::move(offered), std::move(installing),
                            std::move(err), std::move(off)};
  }
  writeStatusFile();
}

}  // namespace orv::agent

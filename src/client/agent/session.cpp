/*
 * Keeps one network membership alive: it enrols with the server, fetches the node's configuration,
 * hands over to the connect hook, and tries again after a jittered delay. run() drives the loop
 * and once() makes a single pass through those steps, reading the membership afresh so that
 * credentials changed by one step are seen by the next. mu_ guards the membership, status, last
 * error, prefix and interface names, kickMu_ guards the counter that cuts a back-off short, and
 * atomics carry the traffic and health figures. snapshot() and verdict() turn that state into a
 * report.
 */
#include "client/agent/session.h"

#include <random>

#include "base/json.h"
#include "base/text.h"
#include "base/wait.h"
#include "client/agent/agent.h"
#include "client/agent/hooks.h"
#include "client/agent/platform.h"
#include "client/agent/tasks.h"
#include "client/agent/timing.h"
#include "net/url.h"
#include "version/version.h"

namespace orv::agent {

// Zero or a negative count picks the first delay, one the second, and two or more stay on the
// third, so the index cannot leave the three steps.
std::chrono::steady_clock::duration retryDelay(const Timing& t, int attempts) {
  return t.retry[attempts <= 0 ? 0 : (attempts == 1 ? 1 : 2)];
}

std::chrono::steady_clock::duration Jittered(std::chrono::steady_clock::duration d, double spread,
                                             double unit) {
  double factor = 1.0 + spread * (2.0 * unit - 1.0);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d * factor);
}

session::session(Agent& agent, config::Membership m)
    : agent_(agent), card_(m.Adapter), log_(agent.log().With({Attr("card", m.Adapter)})) {
  status_.State = std::string(kStateNotConfigured);
  status_.Server = m.Server;
  status_.SegmentID = m.SegmentID;
  status_.Adapter = m.Adapter;
  // The move comes last because card_, log_ and the status fields above are all copied out of m
  // first.
  m_ = std::move(m);
}

config::Membership session::membership() const {
  std::shared_lock lk(mu_);
  return m_;
}

void session::setMembership(const config::Membership& m) {
  std::unique_lock lk(mu_);
  m_ = m;
}

// The status and last error are copied together under the lock, but the counters are read one by
// one with relaxed loads. Frames and bytes may therefore be a moment apart while traffic flows.
SegmentStatus session::snapshot() const {
  SegmentStatus s;
  TrafficStatus t;
  {
    std::shared_lock lk(mu_);
    s = status_;
    t.LastError = lastError_;
    t.LastErrorAt = lastErrorAt_;
  }
  auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  t.FramesIn = get(counters_.framesIn);
  t.BytesIn = get(counters_.bytesIn);
  t.FramesOut = get(counters_.framesOut);
  t.BytesOut = get(counters_.bytesOut);
  t.DroppedShort = get(counters_.tooShort);
  t.DroppedLong = get(counters_.tooLong);
  t.DroppedRefused = get(counters_.refused);
  t.DroppedBacklog = get(counters_.backlog);
  uint64_t connections = connections_.load();
  // The first connection is not a reconnect, so 3 connections report 2. The test for zero keeps
  // the unsigned subtraction from wrapping round before the first connection.
  t.Reconnects = connections > 0 ? connections - 1 : 0;
  t.RetryDelayMs = retryDelayMs_.load();
  // A negative value means there is no round trip to report, and the field keeps its default. 1234
  // microseconds become 1.234.
  if (int64_t rtt = counters_.rttMicros.load(std::memory_order_relaxed); rtt >= 0) {
    // To the microsecond, in milliseconds.
    t.RelayRttMs = static_cast<double>(rtt) / 1000.0;
  }
  s.Traffic = t;
  return s;
}

void session::noteError(const Error& e) {
  std::unique_lock lk(mu_);
  lastError_ = e.Message();
  lastErrorAt_ = Now();
}

// membership() takes mu_ itself, so it has to be called before the exclusive lock here or the
// thread would block on its own lock. The inner scope drops the lock again before the status file
// is written.
void session::setState(std::string_view state, std::string_view detail) {
  config::Membership m = membership();
  {
    std::unique_lock lk(mu_);
    status_.State = std::string(state);
    status_.Detail = std::string(detail);
    status_.Server = m.Server;
    status_.SegmentID = m.SegmentID;
    status_.Adapter = m.Adapter;
  }
  agent_.writeStatusFile();
}

// Unlike setState(), this changes only the copy in memory and does not write the status file.
void session::replaceStatus(const SegmentStatus& s) {
  std::unique_lock lk(mu_);
  status_ = s;
}

void session::setPeers(std::vector<Peer> peers) {
  std::unique_lock lk(mu_);
  status_.Peers = std::move(peers);
}

void session::setIfaces(std::vector<std::string> names) {
  std::unique_lock lk(mu_);
  ifaces_ = std::move(names);
}

std::vector<std::string> session::ifaces() const {
  std::shared_lock lk(mu_);
  return ifaces_;
}

void session::kick() {
  {
    // The count changes under the same mutex that backOff() waits with, so a kick cannot slip in
    // between its check of the counter and its sleep.
    std::lock_guard lk(kickMu_);
    ++kicks_;
  }
  kickCv_.notify_all();
  nudge_.Now();
}

uint64_t session::kicks() {
  std::lock_guard lk(kickMu_);
  return kicks_;
}

// Returns false only when the context ended; running out of time and being kicked both return
// true, meaning try again. start is a value of kicks() taken earlier, so a kick that came before
// this call ends the wait at once.
bool session::backOff(const Context& ctx, std::chrono::steady_clock::duration d, uint64_t start) {
  std::unique_lock lk(kickMu_);
  Error ctxErr;
  return CancellableWait(
             lk, kickCv_, ctx, Clock::now() + d, [&] { return kicks_ != start; }, &ctxErr) !=
         WaitEnd::ContextDone;
}

std::optional<Prefix> session::subnet() const {
  std::shared_lock lk(mu_);
  if (!prefix_.Valid()) return std::nullopt;
  return prefix_;
}

// Storing a prefix that is not valid has the effect of giving the claim up, since subnet() then
// returns nullopt.
void session::claim(const Prefix& p) {
  std::unique_lock lk(mu_);
  prefix_ = p;
}

const Hooks& session::hooks() const { return agent_.hooks(); }
const Timing& session::timing() const { return agent_.timing(); }

Result<std::string> session::baseURL() const { return baseURLOf(membership().Server); }

// A null response means the body is not asked for. On failure the error is returned and *response
// is left untouched, and the node token goes out only when the caller asks for
// Credential::NodeToken.
Error session::call(const Context& ctx, std::string_view method, std::string_view path,
                    const std::optional<std::string>& body, std::string* response,
                    Credential credential) {
  ApiRequest req;
  req.method = std::string(method);
  req.path = std::string(path);
  req.body = body;
  // The membership is read now, so a credential stored a moment ago is the one sent.
  config::Membership m = membership();
  if (credential == Credential::NodeToken) req.token = m.NodeToken;
  req.wantBody = response != nullptr;
  req.limit = timing().apiCall;
  auto got = callAPI(agent_.http(), ctx, m.Server, req);
  if (!got) return got.error();
  if (response) *response = std::move(*got);
  return Error();
}

namespace {
// Decodes the first JSON value of an answer onto a fresh record.
template <typename T>
Error decodeAnswer(const std::string& body, T& out) {
  auto v = json::ParseFirst(body);
  if (!v) return v.error();
  return proto::Decode(*v, out);
}
}  // namespace

// Loops until the context ends or the server side turns out to be a duplicate membership. The two
// early cases have nothing to retry, so they park the session, which silences verdict(), and hold
// the task until the client stops.
void session::run(const Context& ctx) {
  TaskScope task("session " + card_);
  if (membership().Disabled) {
    park();
    setState(kStateSwitchedOff, "this network is switched off");
    log_.Info("this network is switched off; not connecting");
    task.Doing("switched off; waiting for the client to stop");
    ctx.Wait();
    return;
  }
  if (membership().Server.empty()) {
    park();
    setState(kStateNotConfigured, "no server address is configured");
    task.Doing("no server address; waiting for the client to stop");
    ctx.Wait();
    return;
  }
  int attempts = 0;
  while (!ctx.Done()) {
    alive();
    task.Doing("running an attempt");
    // A change of the network during the attempt (that may be why it failed) ends the back-off
    // after it as well.
    const uint64_t kicked = kicks();
    auto [connected, err] = once(ctx);
    // An attempt cut off by shutdown is not a failure, so this check comes before anything is
    // recorded or shown.
    if (ctx.Done()) return;
    // Only an error without a connection counts as failing. A blocked or pending node returns no
    // error, so it clears the mark: the server did answer.
    failing(err && !connected);
    // Another attempt would meet the same duplicate, so the loop ends here. Parking comes first,
    // so that the silence that follows is not reported as a hang.
    if (Is(err, ErrAlreadyMember)) {
      park();
      log_.Warn("this machine is in that segment already; dropping the second membership",
                {Attr("err", err)});
      setState(kStateError, err.Message());
      return;
    }
    if (err) {
      noteError(err);
      log_.Warn("connection ended", {Attr("err", err)});
      setState(kStateError, err.Message());
    }
    // The counter goes up after each wait, so failures in a row use retry[0], retry[1], then
    // retry[2] from there on. An attempt that had connected starts again at retry[0].
    if (connected) attempts = 0;
    task.Doing("waiting before the next attempt");
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    auto wait = Jittered(retryDelay(timing(), attempts), agent_.retryJitter(),
                         std::uniform_real_distribution<double>(0.0, 1.0)(rng));
    // Stored before the status file is written so that the file shows the delay now running, and
    // set back to zero once the wait is over.
    retryDelayMs_.store(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    agent_.writeStatusFile();
    bool going = backOff(ctx, wait, kicked);
    retryDelayMs_.store(0);
    if (!going) return;
    ++attempts;
  }
}

// An empty machineID keeps the identifier from an earlier save that failed, so that it is not lost
// before saveUnsaved() succeeds.
void session::rememberNow(const std::string& machineID) {
  if (!machineID.empty()) unsavedID_ = machineID;
  unsaved_ = true;
  saveUnsaved();
}

void session::saveUnsaved() {
  if (!unsaved_) return;
  // Passes the membership as it is now, not as it was when the save first failed. On an error the
  // flag stays set and the next attempt tries again.
  if (Error e = agent_.remember(card_, unsavedID_, membership())) {
    log_.Warn("the credentials are still not saved; using them meanwhile", {Attr("err", e)});
    return;
  }
  unsaved_ = false;
  unsavedID_.clear();
}

// The first value of the result says whether a connection was made, the second why the attempt
// ended. Each step must succeed before the next: enrolment if there is none yet, then the
// configuration, then the connection.
Attempt session::once(const Context& ctx) {
  // Credentials that could not be stored are stored now; until then the ones in memory serve,
  // so that a restart does not find the spent invitation and no token.
  saveUnsaved();
  config::Membership m = membership();
  if (!m.Joined()) {
    if (!m.Invite.empty() || !m.SegmentID.empty()) {
      if (Error e = enroll(ctx)) return {false, e};
    } else {
      // The server forgot this node and nothing identifies the segment any more: ask with the
      // machine identifier, then once more as a node asking to be let back in.
      if (Error e = enroll(ctx)) {
        setState(kStateNotConfigured,
                 "the server does not know this machine; waiting to be taken back");
        return {false, e};
      }
      if (Error e = enroll(ctx)) return {false, e};
    }
  }
  auto cfg = fetchConfig(ctx);
  if (!cfg) return {false, cfg.error()};
  if (proto::IsBlocked(cfg->State)) {
    setState(kStateBlocked, cfg->Reason);
    log_.Warn("this node is blocked", {Attr("reason", cfg->Reason)});
    ctx.SleepFor(timing().blockedWait);
    // Returning no error keeps run() from replacing the blocked state and its reason with
    // kStateError. The same holds for the pending case below.
    return {false, Error()};
  }
  if (proto::IsPending(cfg->State)) {
    setState(kStateWaiting, "the administrator has not approved this machine yet");
    log_.Info("waiting for the administrator to approve this machine");
    // The server's figure is a multiple of pollSecond, so 30 waits 30 times that unit; zero or a
    // negative figure uses pendingDefault. A kick does not wake this sleep, but it does end the
    // back-off that follows in run().
    auto wait =
        cfg->PollSeconds > 0 ? timing().pollSecond * cfg->PollSeconds : timing().pendingDefault;
    ctx.SleepFor(wait);
    return {false, Error()};
  }
  return connect(ctx, *cfg);
}

// Sends one of three requests: with an invitation, as a known node naming its segment and previous
// id, or, with neither, marked as forgotten. The membership is replaced only after the answer has
// been checked for credentials.
Error session::enroll(const Context& ctx) {
  config::Membership m = membership();
  bool backIn = m.Invite.empty();
  setState(kStateJoining, backIn ? "asking the server to let this machine back in"
                                 : "presenting the invitation code");

  config::Config settings = agent_.settings();
  std::string id = settings.HWID.empty() ? machineID() : settings.HWID;
  std::string legacy = machineID();

  proto::EnrollRequest req;
  req.Protocol = proto::kProtocolVersion;
  req.Platform = std::string(platformWord());
  req.Invite = m.Invite;
  req.Name = hostName();
  req.Version = version::ReportedVersion();
  req.HWID = id;
  // The second identifier is sent only when a configured HWID differs from the machine's own, so
  // the server can match either one.
  if (legacy != id) req.HWIDLegacy = legacy;
  bool askedWithSegment = false;
  if (backIn && !m.SegmentID.empty()) {
    req.Segment = m.SegmentID;
    req.Previous = m.NodeID;
    askedWithSegment = true;
  } else if (backIn) {
    req.Forgotten = true;
  }

  std::string body;
  if (Error e =
          call(ctx, "POST", proto::kEnrollPath, proto::Encode(req), &body, Credential::None)) {
    return Wrap(e, "joining the segment");
  }
  proto::EnrollResponse resp;
  if (Error e = decodeAnswer(body, resp)) return Wrap(e, "joining the segment");
  // An answer without credentials ({}, null, a proxy's page) must not cost the invitation.
  if (resp.NodeToken.empty() || resp.NodeID.empty()) {
    return Wrap(Error::New("the server's answer has no credentials"), "joining the segment");
  }

  // Works on a copy, so the invitation is still in m if a step fails. It is cleared here because
  // the answer has brought a node token to use in its place.
  config::Membership next = m;
  next.NodeID = resp.NodeID;
  next.NodeToken = resp.NodeToken;
  next.SegmentID = resp.SegmentID;
  next.Invite.clear();
  Error stored = agent_.storeEnrolment(*this, id, next);
  if (Is(stored, ErrAlreadyMember)) {
    // Wrapping ErrAlreadyMember keeps Is() true in run(), which relies on it to stop. User info is
    // stripped from the server address because this text ends up in the log and the status.
    return Error::Wrapped(ErrAlreadyMember.Message() + ": " + Quote(resp.Segment) + " on " +
                              net::WithoutUserInfo(m.Server),
                          ErrAlreadyMember);
  }
  if (stored) {
    // Leaves the save to saveUnsaved() at the start of the next attempt, with the same identifier
    // that was sent to the server.
    unsaved_ = true;
    unsavedID_ = id;
    return Wrap(stored, "saving the credentials");
  }
  unsaved_ = false;
  unsavedID_.clear();
  log_.Info(askedWithSegment ? "asked to be let back in; waiting for the administrator"
                             : "joined the segment",
            {Attr("segment", resp.Segment), Attr("node", resp.NodeID), Attr("state", resp.State)});
  return Error();
}

// A rejection drops the node token and saves that at once, but still returns the error, so this
// attempt ends and a later one can enrol. If the segment is known, NodeID is kept because enroll()
// sends it as Previous; otherwise it is cleared too.
Result<proto::NodeConfig> session::fetchConfig(const Context& ctx) {
  std::string body;
  Error err = call(ctx, "GET", proto::kConfigPath, std::nullopt, &body, Credential::NodeToken);
  if (Is(err, ErrRejected)) {
    config::Membership m = membership();
    if (!m.SegmentID.empty()) {
      log_.Warn("the server no longer knows this machine; asking to be let back in",
                {Attr("segment", m.SegmentID), Attr("node", m.NodeID)});
    } else {
      log_.Warn(
          "the server no longer recognises this machine; the invitation must be entered again");
      m.NodeID.clear();
    }
    m.NodeToken.clear();
    setMembership(m);
    rememberNow("");
  }
  if (err) return Fail(err);
  proto::NodeConfig cfg;
  if (Error e = decodeAnswer(body, cfg)) return Fail(e);
  return cfg;
}

// Leaving is a success when there is nothing to leave: either the machine never joined, or the
// server rejects the token and so no longer knows it. Other errors go back to the caller.
Error session::leave(const Context& ctx) {
  if (!membership().Joined()) return Error();
  Error err = call(ctx, "POST", proto::kLeavePath, std::nullopt, nullptr, Credential::NodeToken);
  if (Is(err, ErrRejected)) return Error();
  return err;
}

Attempt session::connect(const Context& ctx, const proto::NodeConfig& cfg) {
  return hooks().connect(*this, ctx, cfg);
}

Error writeControl(const Context& ctx, net::WebSocket& ws, const proto::Control& c) {
  return ws.WriteText(ctx, proto::Encode(c));
}

// Does nothing without a connection. The write has its own time limit, so a stalled socket cannot
// hold the caller for as long as ctx lives; running into that limit is logged, while a shutdown of
// ctx is not.
void session::sendSysInfo(const Context& ctx, const proto::SysInfo& info) {
  auto c = conn();
  if (!c) return;
  proto::Control msg;
  msg.Type = std::string(proto::kControlSysInfo);
  msg.Sys = info;
  auto [sendCtx, cancel] = Context::WithTimeout(ctx, timing().sysInfoSend);
  Error e = writeControl(sendCtx, *c, msg);
  cancel();
  if (e && !ctx.Done()) log_.Debug("could not send the machine's state", {Attr("err", e)});
}

namespace {
int64_t nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

// Stores nanoseconds since the epoch, where zero stands for no sign of life yet and is skipped by
// verdict().
void session::alive(std::chrono::system_clock::time_point at) { lastAlive_.store(nanos(at)); }

void session::failing(bool flag, std::chrono::system_clock::time_point at) {
  if (!flag) {
    failingSince_.store(0);
    return;
  }
  int64_t expected = 0;
  // The exchange succeeds only from zero, so the time of the first failure in a row is kept. With
  // failures at 100 s, 160 s and 220 s the mark stays at 100 s, and verdict() at 220 s sees 120 s
  // of failing.
  failingSince_.compare_exchange_strong(expected, nanos(at));
}

// An empty string means there is nothing to report. A parked session is idle on purpose and is
// never judged; otherwise a missing sign of life is reported ahead of repeated failures, and each
// must exceed its limit, not just reach it.
std::string session::verdict(std::chrono::system_clock::time_point now) const {
  if (parked_.load()) return "";
  using namespace std::chrono;
  auto since = [&](int64_t t) { return now - system_clock::time_point(nanoseconds(t)); };
  auto rounded = [](system_clock::duration d) { return FormatDuration(round<seconds>(d)); };
  if (int64_t a = lastAlive_.load(); a != 0 && since(a) > timing().noLifeLimit) {
    return "no sign of life for " + rounded(since(a));
  }
  if (int64_t f = failingSince_.load(); f != 0 && since(f) > timing().failingLimit) {
    return "every attempt has failed for " + rounded(since(f));
  }
  return "";
}

}  // namespace orv::agent

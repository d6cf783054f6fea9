#include "integration/engine_fixture.h"

#include <cstdio>

#include "base/fileio.h"
#include "client/config/seal.h"

namespace orv::integration {

void MemorySink::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  text_ += line;
}

std::string MemorySink::Text() {
  std::lock_guard lk(mu_);
  return text_;
}

size_t MemorySink::Count(std::initializer_list<std::string_view> fragments) {
  std::string text = Text();
  size_t count = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    bool all = true;
    for (auto f : fragments) all = all && line.find(f) != std::string_view::npos;
    count += all;
    at = end + 1;
  }
  return count;
}

void Engine::Stop() {
  cancel();
  if (runner.joinable()) runner.join();
}

config::Config Engine::Settings() const {
  auto [cfg, err] = config::Load(cfgPath);
  EXPECT_FALSE(err) << err.Message();
  return cfg;
}

Result<std::unique_ptr<tuntap::Device>> FakeAdapters::Open(const tuntap::OpenOptions& o) {
  // A real adapter takes the MAC address it is asked for; the fake does the same.
  std::shared_ptr<agent::testing::FakeDevice> dev;
  {
    std::lock_guard lk(mu_);
    dev = std::make_shared<agent::testing::FakeDevice>("tap" + std::to_string(devices_++), o.MAC);
    opened_[o.Name].push_back({o, dev});
  }
  cv_.notify_all();
  return agent::testing::SharedDevice(dev);
}

std::string FakeAdapters::Configure(const netcfg::ApplyOptions& o) {
  std::lock_guard lk(mu_);
  configured_.push_back(o);
  return o.NewName;
}

size_t FakeAdapters::Opens(const std::string& adapter) {
  std::lock_guard lk(mu_);
  auto it = opened_.find(adapter);
  return it == opened_.end() ? 0 : it->second.size();
}

std::optional<FakeAdapters::Opened> FakeAdapters::WaitOpened(const std::string& adapter, size_t n,
                                                             std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return opened_[adapter].size() >= n; })) return std::nullopt;
  return opened_[adapter][n - 1];
}

std::vector<netcfg::ApplyOptions> FakeAdapters::Configured() {
  std::lock_guard lk(mu_);
  return configured_;
}

void IntegrationTest::SetUp() {
  agent::Timing t = agent::Timing::Scaled(100);
  // Retries long enough for the watcher to see the state that precedes them.
  for (auto& r : t.retry) r = 200ms;
  t.blockedWait = 300ms;
  t.pollSecond = 10ms;
  t.pendingDefault = 50ms;
  // Limits, not waits: generous, so a loaded machine does not break links.
  t.apiCall = t.relayDial = t.frameSend = t.sysInfoSend = 5s;
  t.pongWait = 3s;
  options_.timing = t;
  config::SetMachineKeyPath(JoinPath(keys_.path(), "machine.key"));

  auto& h = options_.hooks;
  h.openDevice = [this](const tuntap::OpenOptions& o) { return adapters_.Open(o); };
  h.configureHost = [this](const Context&, const Logger&, const netcfg::ApplyOptions& o) {
    return adapters_.Configure(o);
  };
  h.installAdapter = [this](const Context&) -> Result<tuntap::Adapter> {
    ++installs_;
    return Fail(Error::New("no adapter can be installed here"));
  };
  h.clearHosts = [this] {
    ++clearHosts_;
    return Error();
  };
  h.exitProcess = [this] { ++exits_; };
  h.collectFacts = [] {
    proto::SysInfo s;
    s.OSName = "Integration Linux";
    s.MemTotal = 8ull << 30;
    s.MemUsed = 1ull << 30;
    return s;
  };
  h.startForward = [](agent::session&, const std::string&, int) {};
  h.startAutoUpdate = nullptr;
  watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

void IntegrationTest::TearDown() {
  for (Engine* e : engineList()) e->Stop();
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  for (auto& s : servers_) s->Stop();

  std::set<std::string> secrets;
  {
    std::lock_guard lk(mu_);
    secrets = secrets_;
  }
  for (Engine* e : engineList()) {
    std::string log = e->log->Text();
    std::string status = ReadFile(agent::StatusFile(e->cfgPath)).value_or("");
    std::string settings = ReadFile(e->cfgPath).value_or("");
    for (const auto& s : secrets) {
      EXPECT_EQ(log.find(s), std::string::npos) << "the log shows the credential " << s;
      EXPECT_EQ(status.find(s), std::string::npos) << "the status report shows " << s;
      EXPECT_EQ(settings.find(s), std::string::npos) << "the settings hold in the clear " << s;
    }
    if (HasFailure()) std::fprintf(stderr, "engine log (%s):\n%s", e->cfgPath.c_str(), log.c_str());
  }
  EXPECT_EQ(exits_.load(), 0) << "the watchdog restarted the client";
  EXPECT_EQ(installs_.load(), 0) << "an adapter installation was asked for";

  // Servers print their own logs on failure when they go.
  servers_.clear();
  config::SetMachineKeyPath("");
}

Segment IntegrationTest::MakeSegment(std::string id, std::string name, std::string cidr,
                                     std::string invite, Approval approval, int mtu) {
  Segment s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.cidr = std::move(cidr);
  s.mtu = mtu;
  s.pollSeconds = 2;
  s.invites = {std::move(invite)};
  s.approval = approval;
  return s;
}

Harness& IntegrationTest::StartServer(std::vector<Segment> segments) {
  devserver::Options o;
  o.segments = std::move(segments);
  o.adminToken = devserver::testing::kAdminToken;
  o.statePath = JoinPath(state_.path(), "state-" + std::to_string(serverCount_++) + ".json");
  servers_.push_back(std::make_unique<Harness>(o));
  return *servers_.back();
}

Harness& IntegrationTest::RestartServer(Harness& old) {
  std::string address = old.server().Address();
  devserver::Options o = old.options();
  old.Stop();
  o.listen = address;
  for (auto& s : servers_) {
    if (s.get() != &old) continue;
    s = std::make_unique<Harness>(o);
    return *s;
  }
  ADD_FAILURE() << "no such server";
  return old;
}

Engine& IntegrationTest::StartEngineFromText(const std::string& text) {
  auto e = std::make_unique<Engine>();
  e->cfgPath = JoinPath(e->dir.path(), "config.json");
  EXPECT_FALSE(WriteFile(e->cfgPath, text, 0600));
  return launch(std::move(e));
}

Engine& IntegrationTest::StartEngine(config::Config cfg) {
  auto e = std::make_unique<Engine>();
  e->cfgPath = JoinPath(e->dir.path(), "config.json");
  cfg.MembershipsNull = false;
  EXPECT_FALSE(config::Save(e->cfgPath, cfg));
  return launch(std::move(e));
}

Engine& IntegrationTest::launch(std::unique_ptr<Engine> e) {
  // Loaded the way the front end loads it, so credentials are unsealed by the real code.
  auto [cfg, err] = config::Load(e->cfgPath);
  EXPECT_FALSE(err) << err.Message();
  for (const auto& m : cfg.Memberships) {
    AddSecret(m.NodeToken);
    AddSecret(m.Invite);
  }
  auto a = agent::Agent::New(e->cfgPath, Logger(Level::Debug, e->log), cfg, options_);
  EXPECT_TRUE(a.has_value());
  e->agent = *a;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  e->cancel = cancel;
  e->runner = std::thread([agent = e->agent, ctx] { (void)agent->Run(ctx); });
  std::lock_guard lk(mu_);
  engines_.push_back(std::move(e));
  return *engines_.back();
}

config::Membership IntegrationTest::Member(const std::string& server, const std::string& invite,
                                           const std::string& segmentID) {
  config::Membership m;
  m.Server = server;
  m.Invite = invite;
  m.SegmentID = segmentID;
  return m;
}

bool IntegrationTest::Eventually(const std::function<bool()>& cond,
                                 std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool IntegrationTest::WaitStatus(Engine& e, size_t index,
                                 const std::function<bool(const agent::SegmentStatus&)>& pred,
                                 std::chrono::milliseconds limit) {
  return Eventually(
      [&] {
        auto st = e.agent->Status();
        return index < st.Segments.size() && pred(st.Segments[index]);
      },
      limit);
}

bool IntegrationTest::WaitState(Engine& e, size_t index, std::string_view state,
                                std::chrono::milliseconds limit) {
  return WaitStatus(
      e, index, [&](const agent::SegmentStatus& s) { return s.State == state; }, limit);
}

bool IntegrationTest::WaitSeen(Engine& e, size_t index, std::string_view state,
                               std::string_view detail, std::chrono::milliseconds limit) {
  return Eventually(
      [&] {
        std::lock_guard lk(mu_);
        for (const auto& [st, det] : seen_[{&e, index}]) {
          if (st == state && det == detail) return true;
        }
        return false;
      },
      limit);
}

bool IntegrationTest::WaitPeer(Engine& e, size_t index, const std::string& address, bool online) {
  return WaitStatus(e, index, [&](const agent::SegmentStatus& s) {
    for (const auto& p : s.Peers) {
      if (p.Address == address) return p.Online == online;
    }
    return !online;
  });
}

void IntegrationTest::AddSecret(const std::string& s) {
  if (s.empty()) return;
  std::lock_guard lk(mu_);
  secrets_.insert(s);
}

std::vector<Engine*> IntegrationTest::engineList() {
  std::lock_guard lk(mu_);
  std::vector<Engine*> out;
  for (auto& e : engines_) out.push_back(e.get());
  return out;
}

void IntegrationTest::watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    for (Engine* e : engineList()) {
      auto st = e->agent->Status();
      auto cfg = e->agent->settings();
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < st.Segments.size(); ++i) {
        auto& seen = seen_[{e, i}];
        std::pair<std::string, std::string> now{st.Segments[i].State, st.Segments[i].Detail};
        if (seen.empty() || seen.back() != now) seen.push_back(std::move(now));
      }
      for (const auto& m : cfg.Memberships) {
        for (const std::string* s : {&m.NodeToken, &m.Invite}) {
          if (!s->empty()) secrets_.insert(*s);
        }
      }
    }
    std::this_thread::sleep_for(2ms);
  }
}

std::string FrameOfSize(const std::string& dst, const std::string& src, size_t size) {
  std::string f = devserver::testing::EthFrame(dst, src, "");
  f.resize(size);
  for (size_t i = 14; i < size; ++i) f[i] = static_cast<char>('a' + i % 26);
  return f;
}

int64_t FrameCounter(Harness& server, const std::string& node, const std::string& counter) {
  auto n = server.AdminNode(node);
  if (!n.is_object() || !n.contains("frames") || !n["frames"].contains(counter)) return -1;
  return n["frames"][counter].get<int64_t>();
}

}  // namespace orv::integration

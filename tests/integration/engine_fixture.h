// The fixture of the integration tests: real engines (Agents) run against in-process development
// servers over real HTTP and relay WebSockets on the loopback address. Adapters are in-memory fake
// devices and the host configuration is recorded, not applied; the engine's clock runs about a
// hundred times faster. Every wait is a bounded poll.
//
// Every credential the engines held during a test (node tokens, invitation codes) is collected
// while the test runs; when it ends, none may appear in an engine's log, status report or (in the
// clear) settings file.
//
// Thread safety: the fixture's methods run on the test's thread; the hooks it installs and its
// watcher run on the engines' tasks and lock what they share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "client/agent/agent.h"
#include "client/agent/hooks.h"
#include "client/agent/status.h"
#include "client/agent/testing/fake_device.h"
#include "client/agent/timing.h"
#include "client/config/config.h"
#include "devserver/testing/harness.h"
#include "test_support/tempdir.h"

namespace orv::integration {

using namespace std::chrono_literals;
using devserver::Approval;
using devserver::Segment;
using devserver::testing::Harness;

// Log lines kept in memory.
class MemorySink : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::string Text();
  // Lines holding every one of the fragments.
  size_t Count(std::initializer_list<std::string_view> fragments);

 private:
  std::mutex mu_;
  std::string text_;
};

// One client: an Agent over a settings file in a folder of its own, run on a thread.
struct Engine {
  TempDir dir;
  std::string cfgPath;
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();
  std::shared_ptr<agent::Agent> agent;
  CancelFunc cancel;
  std::thread runner;

  // Cancels the run and waits for Run to return. Harmless when repeated.
  void Stop();
  // The settings file as loaded now (credentials unsealed).
  config::Config Settings() const;
};

// The adapters the engines opened, by the membership's adapter name, and the host
// configurations they asked for.
class FakeAdapters {
 public:
  struct Opened {
    tuntap::OpenOptions options;
    std::shared_ptr<agent::testing::FakeDevice> device;
  };

  Result<std::unique_ptr<tuntap::Device>> Open(const tuntap::OpenOptions& o);
  std::string Configure(const netcfg::ApplyOptions& o);

  size_t Opens(const std::string& adapter);
  // The n-th adapter opened for the name (1-based), waiting for it; nullopt after the limit.
  std::optional<Opened> WaitOpened(const std::string& adapter, size_t n,
                                   std::chrono::milliseconds limit = 10s);
  std::vector<netcfg::ApplyOptions> Configured();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Opened>> opened_;
  std::vector<netcfg::ApplyOptions> configured_;
  int devices_ = 0;
};

class IntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A segment of the development server.
  static Segment MakeSegment(std::string id, std::string name, std::string cidr, std::string invite,
                             Approval approval, int mtu = 1400);

  // Starts a server on a free loopback port with the admin API and a state file of its own.
  Harness& StartServer(std::vector<Segment> segments);
  // Stops the server and starts a new one on the same address with the same segments and state
  // file, in its place.
  Harness& RestartServer(Harness& old);

  // Saves the settings and runs an engine over them.
  Engine& StartEngine(config::Config cfg);
  // Runs an engine over a settings file holding exactly this text.
  Engine& StartEngineFromText(const std::string& text);
  static config::Membership Member(const std::string& server, const std::string& invite,
                                   const std::string& segmentID = "");

  // Polls the engine's status of membership `index` until `pred` holds.
  bool WaitStatus(Engine& e, size_t index,
                  const std::function<bool(const agent::SegmentStatus&)>& pred,
                  std::chrono::milliseconds limit = 10s);
  bool WaitState(Engine& e, size_t index, std::string_view state,
                 std::chrono::milliseconds limit = 10s);
  // Waits until the watcher has seen the membership in this state with exactly this detail (the
  // watcher samples every few milliseconds, so states that last one retry delay are seen).
  bool WaitSeen(Engine& e, size_t index, std::string_view state, std::string_view detail,
                std::chrono::milliseconds limit = 10s);
  // Waits until the peer with this address is listed online (or, with online false, is listed
  // offline or not at all).
  bool WaitPeer(Engine& e, size_t index, const std::string& address, bool online = true);

  static bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s);

  // A credential that must never show in the engines' logs, reports or settings in the clear.
  void AddSecret(const std::string& s);

  FakeAdapters adapters_;
  std::atomic<int> clearHosts_{0};
  std::atomic<int> installs_{0};
  std::atomic<int> exits_{0};
  std::vector<std::unique_ptr<Harness>> servers_;

 private:
  Engine& launch(std::unique_ptr<Engine> e);
  void watch(std::stop_token stop);
  std::vector<Engine*> engineList();

  TempDir keys_, state_;
  // What the engines are made with: fake adapters and host steps, and a scaled table.
  agent::AgentOptions options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Engine>> engines_;
  std::map<std::pair<const Engine*, size_t>, std::vector<std::pair<std::string, std::string>>>
      seen_;
  std::set<std::string> secrets_;
  int serverCount_ = 0;
  std::jthread watcher_;
};

// A frame of exactly `size` bytes: as much of an Ethernet header (destination, source, a local
// EtherType) as fits, then a recognisable filler.
std::string FrameOfSize(const std::string& dst, const std::string& src, size_t size);

// The admin listing's frame counter of a node ("in", "bad", ...); -1 when absent.
int64_t FrameCounter(Harness& server, const std::string& node, const std::string& counter);

}  // namespace orv::integration

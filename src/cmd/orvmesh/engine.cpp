// Running the engine for the front end's `run`.
#include <charconv>

#include "base/fileio.h"
#include "client/agent/agent.h"
#include "client/agent/timing.h"
#include "client/netcfg/netcfg.h"
#include "cmd/orvmesh/commands.h"
#include "version/version.h"

namespace orvmesh {

namespace {

// A build for tests (one that trusts the public test key, and so no build anyone ships) takes
// ORVMESH_TEST_UPDATE_WAIT=<seconds> as the automatic update's waits, so that a test sees an
// installed client update itself without waiting minutes.
orv::agent::AgentOptions engineOptions() {
  orv::agent::AgentOptions o;
  if (!orv::version::kTestKeyAllowed) return o;
  std::string v = orv::Getenv("ORVMESH_TEST_UPDATE_WAIT");
  int seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (ec == std::errc() && end == v.data() + v.size() && seconds > 0) {
    o.timing.updateFirst = o.timing.updateEvery = std::chrono::seconds(seconds);
  }
  return o;
}

}  // namespace

orv::Error runEngine(const orv::Context& ctx, const std::string& configPath, const orv::Logger& log,
                     const orv::config::Config& cfg) {
  auto agent = orv::agent::Agent::New(configPath, log, cfg, engineOptions());
  if (!agent) return agent.error();
  orv::Error e = (*agent)->Run(ctx);
  // Background host steps (the network-profile retries) end with the client, not after it.
  orv::netcfg::StopProfileTasks();
  return e;
}

}  // namespace orvmesh

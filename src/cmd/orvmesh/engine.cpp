// Running the engine for the front end's `run`.
#include "client/agent/agent.h"
#include "client/netcfg/netcfg.h"
#include "cmd/orvmesh/commands.h"

namespace orvmesh {

orv::Error runEngine(const orv::Context& ctx, const std::string& configPath, const orv::Logger& log,
                     const orv::config::Config& cfg) {
  auto agent = orv::agent::Agent::New(configPath, log, cfg);
  if (!agent) return agent.error();
  orv::Error e = (*agent)->Run(ctx);
  // Background host steps (the network-profile retries) end with the client, not after it.
  orv::netcfg::StopProfileTasks();
  return e;
}

}  // namespace orvmesh

// Running the engine for the front end's `run`.
#include "client/agent/agent.h"
#include "cmd/orvmesh/commands.h"

namespace orvmesh {

orv::Error runEngine(const orv::Context& ctx, const std::string& configPath,
                     const orv::Logger& log, const orv::config::Config& cfg) {
  auto agent = orv::agent::Agent::New(configPath, log, cfg);
  if (!agent) return agent.error();
  return (*agent)->Run(ctx);
}

}  // namespace orvmesh

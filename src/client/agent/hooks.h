// The engine's replaceable outside operations, each held as a whole in one process-wide table so
// that tests can swap it: opening, installing and configuring adapters, clearing the old hosts-file
// block, restarting the client (the watchdog's exit), taking the machine's facts, running a
// session's relay link, starting terminal forwards and automatic updates. Set them before the
// engine starts; they are only read while it runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "client/netcfg/netcfg.h"
#include "client/tuntap/tuntap.h"
#include "proto/proto.h"

namespace orv::agent {

class Agent;
class session;

struct Hooks {
  // Opening a virtual adapter, installing one more, and configuring the host side of one. The
  // context ends the installer and the host tools at once (a stopping client waits for none).
  std::function<Result<std::unique_ptr<tuntap::Device>>(const tuntap::OpenOptions&)> openDevice;
  std::function<Result<tuntap::Adapter>(const Context&)> installAdapter;
  std::function<std::string(const Context&, const Logger&, const netcfg::ApplyOptions&)>
      configureHost;
  std::function<Error()> clearHosts;
  // Ends the process with exit code 3 by default; no clean-up runs.
  std::function<void()> exitProcess;
  std::function<proto::SysInfo()> collectFacts;
  // Runs a session's relay link for a configuration that allows connecting.
  std::function<std::pair<bool, Error>(session&, const Context&, const proto::NodeConfig&)> connect;
  // Starts a terminal forward the server asked for (returns at once).
  std::function<void(session&, const std::string& id, int port)> startForward;
  // Starts the automatic-update task for a running Agent (returns at once).
  std::function<void(Agent&, const Context&)> startAutoUpdate;
};

Hooks& hooks();

}  // namespace orv::agent

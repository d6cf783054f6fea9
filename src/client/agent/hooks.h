// The engine's replaceable outside operations, handed to an Agent when it is made (tests hand it
// fakes): opening, installing and configuring adapters, clearing the old hosts-file block,
// restarting the client (the watchdog's exit), taking the machine's facts, running a session's
// relay link, starting terminal forwards and automatic updates. Only read while the engine runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "client/agent/netwatch.h"
#include "client/netcfg/netcfg.h"
#include "client/tuntap/tuntap.h"
#include "proto/proto.h"

namespace orv::agent {

class Agent;
class session;

// How one attempt of a session ended: whether its relay link came up (the back-off series then
// starts again), and the error that ended it, if any.
struct Attempt {
  bool connected = false;
  Error err;
};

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
  std::function<Attempt(session&, const Context&, const proto::NodeConfig&)> connect;
  // Starts a terminal forward the server asked for (returns at once).
  std::function<void(session&, const std::string& id, int port)> startForward;
  // Starts the automatic-update task for a running Agent (returns at once).
  std::function<void(Agent&, const Context&)> startAutoUpdate;
  // Starts a checked setup package without waiting for it (the system runner's Start: standard
  // streams on the null device, same account).
  std::function<Error(const Command&)> startInstaller;
  // The version a checked package carries in its own signed bytes (the Windows setup program's
  // version resource); an empty text where the platform's packages carry none.
  std::function<Result<std::string>(const std::string& path)> packageVersion;
  // Watches for resumes, address and route changes and clock jumps until the context ends
  // (WatchNetwork); none: the engine only notices such changes by its keep-alive.
  std::function<void(const Context&, const NetEventSink&,
                     const std::function<void(std::string_view problem)>&)>
      watchNetwork;
};

// The real operations.
Hooks DefaultHooks();

}  // namespace orv::agent

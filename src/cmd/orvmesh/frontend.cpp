#include "cmd/orvmesh/frontend.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/fileio.h"
#include "base/text.h"
#include "client/agent/background.h"
#include "client/config/config.h"
#include "cmd/orvmesh/commands.h"
#include "cmd/orvmesh/console.h"
#include "cmd/orvmesh/flags.h"
#include "cmd/orvmesh/service_host.h"
#include "version/version.h"

namespace orvmesh {

using orv::Error;

bool takesValue(std::string_view arg) {
  if (!arg.starts_with("-") || arg.find('=') != std::string_view::npos) return false;
  while (arg.starts_with("-")) arg.remove_prefix(1);
  return arg != "add" && arg != "version" && arg != "allow-writable-install" && arg != "json";
}

std::pair<std::string, std::vector<std::string>> splitCommand(
    const std::vector<std::string>& args) {
  auto isOption = [](const std::string& a) { return !a.empty() && a[0] == '-'; };
  for (size_t i = 0; i < args.size(); ++i) {
    if (isOption(args[i])) continue;
    if (i > 0 && takesValue(args[i - 1])) continue;
    std::vector<std::string> rest(args.begin(), args.begin() + static_cast<long>(i));
    rest.insert(rest.end(), args.begin() + static_cast<long>(i) + 1, args.end());
    return {args[i], rest};
  }
  return {"", args};
}

std::string usageHead(std::string_view defaultPath) {
  std::string v = orv::version::String();
  return "ORV-Meshway client " + v +
         "\n"
         "\n"
         "Usage:\n"
         "  orvmesh join -server <url> -invite <code>   join a network; run it again to join "
         "another\n"
         "  orvmesh segments                            list the networks this machine is in\n"
         "  orvmesh network <network> [on|off]          switch one network off, or back on\n"
         "  orvmesh                                     run the client in this console\n"
         "  orvmesh status                              show what the running client is doing\n"
         "  orvmesh leave [<network>]                   leave one network, or all of them\n"
         "  orvmesh cleanup                             tidy up but stay a member\n"
         "  orvmesh install-adapter [-add]              install a virtual network adapter\n"
         "  orvmesh -service install|uninstall|start|stop|status\n"
         "  orvmesh update-install -signature <sig> <file>\n"
         "  orvmesh diag [-o <file>]                    gather what support needs into one file\n"
         "\n"
         "A machine may belong to several networks at once, each on its own server, each\n"
         "with its own virtual card, address and netmask. <network> is the number from\n"
         "\"orvmesh segments\", or the segment's name, or the server's address.\n"
         "\n"
         "Settings file: " +
         std::string(defaultPath) +
         "\n"
         "\n"
         "Options:\n";
}

std::string versionLine() { return "orvmesh " + orv::version::String() + "\n"; }

void fail(const Error& err) {
  std::cout.flush();
  std::string line = "error: " + err.Message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

void exitProgram(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // A task left running would otherwise meet the static objects (its task list entry, the
  // reported version, the log's sink) in the middle of their destruction.
  if (orv::agent::abandonedBackgroundTasks() > 0) std::_Exit(code);
  std::exit(code);
}

orv::Logger newLogger(std::string_view level) {
  // In the service, the service log (moved aside while running past its limit); elsewhere the
  // console. Either way a warning said again and again costs a few lines now and then.
  auto sink = serviceLogSink();
  return orv::Logger(orv::ParseLevel(level), sink ? sink : orv::StdoutSink())
      .CoalescingRepeats(orv::kLogRepeatWindow, orv::kLogRepeatBurst);
}

std::string logFilePath(std::string_view configPath) {
  return orv::JoinPath(orv::config::StateDir(configPath), "orvmesh.log");
}

Error run(const orv::Context& ctx, const std::string& configPath, const std::string& logLevel) {
  auto [cfg, err] = orv::config::Load(configPath);
  if (err) return orv::Wrap(err, "reading the settings");
  if (!logLevel.empty()) cfg.LogLevel = logLevel;
  orv::Logger log = newLogger(cfg.LogLevel);
  log.Info("ORV-Meshway client starting",
           {orv::Attr("version", orv::version::kVersion),
            orv::Attr("built", orv::version::kBuildTime), orv::Attr("config", configPath)});
  Error ran = runEngine(ctx, configPath, log, cfg);
  // Terminal forwards and the update watcher may outlive the engine's run: they are told to stop
  // and waited for, so that none is left running while the program ends.
  if (size_t left = orv::agent::StopBackground(std::chrono::seconds(5)); left > 0) {
    log.Warn("some tasks did not end in time", {orv::Attr("tasks", left)});
  }
  return ran;
}

namespace {

// Console mode: the first interrupt or termination request stops the engine.
Error runInConsole(const options& o) {
  InterruptContext interrupt;
  return run(interrupt.Context(), o.configPath, o.logLevel);
}

}  // namespace

int Main(const std::vector<std::string>& args, Io io) {
  orv::version::SetReportedVersion(orv::version::kVersion);

  options o;
  std::string server, invite, service, signature, output;
  bool showVersion = false, add = false;
  FlagSet flags;
  flags.String("config", &o.configPath, "path to the settings file");
  flags.String("log", &o.logLevel, "log level: debug, info, warn or error");
  flags.String("server", &server, "address of the cloud server, for the join command");
  flags.String("invite", &invite, "invitation code, for the join command");
  flags.String("service", &service,
               "manage the Windows service: install, uninstall, start, stop, restart or status");
  flags.String("signature", &signature,
               "the update package's signature, for update-install (which the tray starts): the "
               "package is copied into the settings folder, checked there and started");
  flags.Bool("version", &showVersion, "print the version and exit");
  flags.Bool("add", &add, "add one more virtual adapter, for install-adapter");
  flags.Bool("allow-writable-install", &o.allowWritableInstall,
             "with -service install: install even from a folder that users other than the "
             "administrators may change");
  flags.Bool("json", &o.json,
             "for status and segments: print one JSON document (the keys are in docs/status.md)");
  flags.String("o", &output, "for diag: the file to write the diagnostics to");
  auto usage = [&] { io.err << usageHead(orv::config::DefaultPath()) << flags.Defaults(); };

  auto [command, rest] = splitCommand(args);
  switch (flags.Parse(rest)) {
    case FlagSet::Outcome::Help:
      usage();
      return 0;
    case FlagSet::Outcome::Malformed:
      io.err << flags.Message() << "\n";
      usage();
      return 2;
    case FlagSet::Outcome::Ok:
      break;
  }
  const auto& pos = flags.Positional();
  auto arg = [&](size_t i) { return i < pos.size() ? pos[i] : std::string(); };

  if (showVersion) {
    io.out << versionLine();
    return 0;
  }
  if (o.configPath.empty()) o.configPath = orv::config::DefaultPath();

  auto finish = [&](const Error& err) {
    io.out.flush();
    if (!err) return 0;
    io.err << "error: " << err.Message() << "\n";
    io.err.flush();
    return 1;
  };

  if (!service.empty()) return finish(serviceAction(service, o, io));

  if (command.empty() || command == "run") {
    if (startedAsService()) return finish(runService(o));
    return finish(runInConsole(o));
  }
  if (command == "join") return finish(cmdJoin(o, server, invite, io));
  if (command == "leave") return finish(cmdLeave(o, arg(0), io));
  if (command == "status") return finish(cmdStatus(o, io));
  if (command == "cleanup") return finish(cmdCleanup(o, io));
  if (command == "network") return finish(cmdNetwork(o, arg(0), arg(1), io));
  if (command == "networks" || command == "segments") return finish(cmdSegments(o, io));
  if (command == "autoupdate") return finish(cmdAutoUpdate(o, arg(0), io));
  if (command == "install-adapter") return finish(cmdInstallAdapter(add, io));
  if (command == "diag") return finish(cmdDiag(o, output, io));
  if (command == "update-install") return finish(cmdUpdateInstall(o, arg(0), signature, io));
  return finish(Error::New("unknown command " + orv::Quote(command)));
}

}  // namespace orvmesh

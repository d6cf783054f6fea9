// orvmesh-devserver: runs the development control server until SIGINT or SIGTERM, or runs one
// admin command against a running server.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "devserver/cli.h"
#include "devserver/devserver.h"

int main(int argc, char** argv) {
  using namespace orv;
  using namespace orv::devserver;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = ParseCommandLine(args);
  if (!cl) {
    std::fprintf(stderr, "error: %s\n", cl.error().Message().c_str());
    return 2;
  }
  if (cl->mode == CommandLine::Mode::Help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (cl->mode == CommandLine::Mode::Admin) return RunAdmin(*cl);

  // Block the stop signals before any thread starts, so that only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  Logger log(ParseLevel(cl->logLevel), StdoutSink());
  auto server = DevServer::Start(std::move(cl->options), log);
  if (!server) {
    log.Error("the server did not start", {{"err", server.error()}});
    std::fprintf(stderr, "error: %s\n", server.error().Message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  log.Info("stop signal received", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
  (*server)->Stop();
  return 0;
}

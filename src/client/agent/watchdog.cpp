#include <thread>

#include "base/fileio.h"
#include "base/text.h"
#include "client/agent/agent.h"
#include "client/agent/hooks.h"
#include "client/agent/session.h"
#include "client/agent/tasks.h"
#include "client/agent/timing.h"
#include "net/url.h"
#include "version/version.h"

namespace orv::agent {

namespace {
constexpr size_t kDumpLimit = 1 << 20;
// The settings' own protection: the owner (root) only; on Windows SYSTEM and the Administrators.
constexpr unsigned kPrivateMode = 0600;
}  // namespace

std::string WatchdogFile(std::string_view configPath) {
  return JoinPath(DirName(configPath), "watchdog.txt");
}

void Agent::watch(const Context& stop, const std::vector<std::shared_ptr<session>>& list) {
  TaskScope task("watchdog");
  for (;;) {
    task.Doing("waiting for the next check");
    if (!stop.SleepFor(timing().watchdogTick)) return;
    task.Doing("checking the sessions");
    if (checkSessions(std::chrono::system_clock::now(), list)) return;
  }
}

bool Agent::checkSessions(std::chrono::system_clock::time_point now,
                          const std::vector<std::shared_ptr<session>>& list) {
  for (const auto& s : list) {
    std::string reason = s->verdict(now);
    if (reason.empty()) continue;
    SegmentStatus snap = s->snapshot();
    log_.Error("the connection is stuck; restarting the client",
               {Attr("card", s->card()), Attr("reason", reason), Attr("state", snap.State),
                Attr("detail", snap.Detail)});
    writeWatchdogFile(*s, reason, snap);
    hooks().exitProcess();
    return true;
  }
  return false;
}

void Agent::writeWatchdogFile(const session& s, const std::string& reason,
                              const SegmentStatus& snap) {
  std::string dump = DumpTasks();
  if (dump.size() > kDumpLimit) dump.resize(kDumpLimit);
  std::string text = "ORV-Meshway client " + version::ReportedVersion() + " restarted itself at " +
                     FormatRFC3339(Now(), Frac::None) + "\n";
  text += "card: " + s.card() + "\n";
  text += "server: " + net::WithoutUserInfo(snap.Server) + "\n";
  text += "reason: " + reason + "\n";
  text += "state: " + snap.State + "\n";
  text += "detail: " + snap.Detail + "\n";
  text += "\n";
  text += dump;
  std::string path = WatchdogFile(cfgPath_);
  std::string prev = JoinPath(DirName(cfgPath_), "watchdog.prev.txt");
  // Both reports are private, as the settings are: the stack dump shows what the tasks hold. The
  // report before this one is kept by writing it anew, so that it takes these rules too, whatever
  // an earlier version gave it; failing to keep it must not keep this one from being written.
  if (auto before = ReadFile(path)) (void)WriteFileAtomic(prev, *before, kPrivateMode);
  if (Error e = WriteFileAtomic(path, text, kPrivateMode)) {
    log_.Warn("could not write the watchdog report", {Attr("err", e)});
  }
}

}  // namespace orv::agent

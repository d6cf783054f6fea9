#include "cmd/orvmesh/service.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/fileio.h"
#include "base/logfile.h"
#include "base/text.h"
#include "base/u8path.h"
#include "client/config/access.h"
#include "client/config/config.h"

namespace orvmesh {

using orv::Error;
using namespace std::chrono_literals;

std::string serviceStateWord(int state) {
  switch (state) {
    case kServiceStopped:
      return "stopped";
    case kServiceStartPending:
      return "starting";
    case kServiceStopPending:
      return "stopping";
    case kServiceRunning:
      return "running";
    case kServiceContinuePending:
      return "resuming";
    case kServicePausePending:
      return "pausing";
    case kServicePaused:
      return "paused";
    default:
      return "state " + std::to_string(state);
  }
}

orv::Result<std::vector<std::string>> serviceArguments(const std::string& configPath) {
  if (configPath.empty() || configPath == orv::config::DefaultPath())
    return std::vector<std::string>{};
  std::error_code ec;
  auto abs = std::filesystem::absolute(orv::PathFromUtf8(configPath), ec);
  if (ec) return orv::Fail(Error::New("finding the absolute settings path: " + ec.message()));
  return std::vector<std::string>{"-config", orv::Utf8FromPath(abs)};
}

bool ServiceManager::waitFor(int wanted, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = state();
    if (!st) return false;
    if (*st == wanted) return true;
    std::this_thread::sleep_for(300ms);
  }
  return false;
}

namespace {

Error notInstalled(ServiceManager& m) {
  return Error::New("the service " + m.serviceName() + " is not installed");
}

Error installService(ServiceManager& m, const options& o, Io io) {
  auto program = m.programPath();
  if (!program) return program.error();
  if (m.installed()) return Error::New("the service " + m.serviceName() + " is already installed");
  if (auto place = m.writablePlace(*program, o.configPath)) {
    if (!o.allowWritableInstall) return Error::New(writablePlaceRefusal(*place));
    io.err << "warning: installing the service although " << place->what << " " << place->path
           << " may be changed by others (" << place->why << "), as confirmed\n";
  }
  auto args = serviceArguments(o.configPath);
  if (!args) return args.error();
  if (Error e = m.create({*program, *args})) return orv::Wrap(e, "creating the service");
  if (Error e = m.setRestartPolicy()) {
    io.err << "warning: could not set the restart policy: " << e.Message() << "\n";
  }
  io.out << "service " << m.serviceName() << " installed\n";
  return Error();
}

Error uninstallService(ServiceManager& m, Io io) {
  if (!m.installed()) return notInstalled(m);
  if (auto st = m.state(); st && *st != kServiceStopped) {
    // The removal goes ahead either way: a service still stopping is deleted once it has ended.
    if (!m.stop()) (void)m.waitFor(kServiceStopped, 20s);
  }
  if (Error e = m.remove()) return orv::Wrap(e, "removing the service");
  io.out << "service " << m.serviceName() << " removed\n";
  return Error();
}

Error startService(ServiceManager& m, Io io) {
  if (!m.installed()) return notInstalled(m);
  if (Error e = m.start()) return orv::Wrap(e, "starting the service");
  io.out << "service " << m.serviceName() << " started\n";
  return Error();
}

Error stopService(ServiceManager& m, Io io) {
  if (!m.installed()) return notInstalled(m);
  if (Error e = m.stop()) return orv::Wrap(e, "stopping the service");
  (void)m.waitFor(kServiceStopped, 20s);
  io.out << "service " << m.serviceName() << " stopped\n";
  return Error();
}

Error statusService(ServiceManager& m, Io io) {
  if (!m.installed()) {
    io.out << "service " << m.serviceName() << " is not installed\n";
    return Error();
  }
  auto st = m.state();
  if (!st) return st.error();
  io.out << "service " << m.serviceName() << " is " << serviceStateWord(*st) << "\n";
  return Error();
}

}  // namespace

const Error ErrNoServiceManager = Error::New("the service manager is not available");

Error controlService(ServiceManager& m, std::string_view action, const options& o, Io io) {
  if (Error e = m.connect()) {
    if (orv::Is(e, ErrNoServiceManager)) return e;
    return orv::Wrap(e, "connecting to the service manager (run this as administrator)");
  }
  std::string word = orv::AsciiLower(action);
  if (word == "install") return installService(m, o, io);
  if (word == "uninstall" || word == "remove") return uninstallService(m, io);
  if (word == "start") return startService(m, io);
  if (word == "stop") return stopService(m, io);
  if (word == "restart") {
    if (Error e = stopService(m, io)) {
      io.out.flush();
      io.err << "note: " << e.Message() << "\n";
    }
    return startService(m, io);
  }
  if (word == "status") return statusService(m, io);
  return Error::New("unknown service command " + orv::Quote(action) +
                    ": use install, uninstall, start, stop, restart or status");
}

void ServiceRequests::Post(ServiceRequest r) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(r);
  }
  cv_.notify_all();
}

void ServiceRequests::Wake() {
  {
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

std::optional<ServiceRequest> ServiceRequests::Next() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return woken_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  ServiceRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

namespace {
// The run task's result: room for one, so the task never waits on it, even after the handler
// has returned.
struct RunResult {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
};
}  // namespace

int executeService(ServiceHandler& h, const std::shared_ptr<ServiceRequests>& requests,
                   bool* finished) {
  h.report({kServiceStartPending, false});
  auto [ctx, cancel] = orv::Context::WithCancel(orv::Context::Background());
  auto result = std::make_shared<RunResult>();
  std::thread([run = h.run, ctx, result, requests] {
    Error err = run(ctx);
    {
      std::lock_guard lk(result->mu);
      result->err = std::move(err);
    }
    result->cv.notify_all();
    requests->Wake();
  }).detach();
  h.report({kServiceRunning, true});
  ServiceStatus current{kServiceRunning, true};

  auto ended = [&] {
    std::lock_guard lk(result->mu);
    return result->err.has_value();
  };
  auto setFinished = [&] {
    if (finished) *finished = ended();
  };
  for (;;) {
    if (ended()) {
      h.report({kServiceStopPending, false});
      Error err;
      {
        std::lock_guard lk(result->mu);
        err = *result->err;
      }
      setFinished();
      if (!err) return 0;
      h.writeError("error: " + err.Message() + "\n");
      return 1;
    }
    auto req = requests->Next();
    if (!req) continue;  // woken by the run task's end
    switch (*req) {
      case ServiceRequest::Stop:
      case ServiceRequest::Shutdown: {
        h.report({kServiceStopPending, false});
        cancel();
        std::unique_lock lk(result->mu);
        result->cv.wait_for(lk, h.stopWait, [&] { return result->err.has_value(); });
        if (finished) *finished = result->err.has_value();
        return 0;
      }
      case ServiceRequest::Interrogate:
        h.report(current);
        break;
      case ServiceRequest::Other:
        break;
    }
  }
}

namespace {
std::mutex serviceLogMu;
std::shared_ptr<orv::LogSink> serviceLog;
}  // namespace

std::shared_ptr<orv::LogSink> serviceLogSink() {
  std::lock_guard lk(serviceLogMu);
  return serviceLog;
}

void openServiceLog(const std::string& configPath) {
  // The log is the first thing made in the settings folder: the folder is made (or replaced by a
  // fresh one) with its access rules before. What that has to say waits for the log.
  std::vector<std::string> notices;
  orv::config::SetSettingsNotice([&](const std::string& s) { notices.push_back(s); });
  (void)orv::config::PrepareSettingsFolder(configPath, true);
  orv::config::SetSettingsNotice(nullptr);
  std::string path = logFilePath(configPath);
  std::shared_ptr<orv::LogFile> log;
  if (!orv::MkdirAll(orv::DirName(path))) {
    auto opened =
        orv::LogFile::Open(path, {.limit = kServiceLogLimit, .redirectStandardStreams = true});
    if (opened) log = *opened;
  }
  orv::Logger say(orv::Level::Warn, log ? std::shared_ptr<orv::LogSink>(log) : orv::StdoutSink());
  for (const auto& n : notices) say.Warn(n);
  if (!log) return;
  {
    std::lock_guard lk(serviceLogMu);
    serviceLog = log;
  }
  // A folder moved aside later (by the client's own reading of the settings) is told there too.
  orv::config::SetSettingsNotice([say](const std::string& s) { say.Warn(s); });
}

}  // namespace orvmesh

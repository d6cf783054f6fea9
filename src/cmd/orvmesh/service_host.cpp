#include "cmd/orvmesh/service_host.h"

#include <thread>

#include "base/fileio.h"
#include "base/logfile.h"
#include "client/config/access.h"
#include "client/config/config.h"
#include "cmd/orvmesh/frontend.h"

namespace orvmesh {

using orv::Error;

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

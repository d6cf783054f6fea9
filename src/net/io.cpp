#include <fmt/format.h>

#include <boost/asio/ssl/error.hpp>
#include <cctype>

#include "base/wait.h"
#include "net/io_internal.h"

namespace orv::net {

Runtime::Runtime() : work_(asio::make_work_guard(io_)) {}

std::shared_ptr<Runtime> Runtime::Start() {
  auto* raw = new Runtime();
  raw->thread_ = std::thread([raw] {
    for (;;) {
      try {
        raw->io_.run();
        break;
      } catch (...) {
        // A handler threw; the loop goes on so the other connections keep working.
      }
    }
    // Its last owner let go on this thread (see below): the loop has returned, so the Runtime can
    // go now, here.
    if (raw->endsOnItsThread_) delete raw;
  });
  // A handler may hold the last owner (a connection's handle that a posted function keeps): the
  // loop cannot be destroyed under the handler that runs it, so it is stopped, and its thread,
  // let go, destroys the Runtime once the handler has returned. Anywhere else the Runtime stops
  // and joins its thread at once.
  return std::shared_ptr<Runtime>(raw, [](Runtime* rt) {
    if (!rt->OnThread()) {
      delete rt;
      return;
    }
    rt->endsOnItsThread_ = true;
    rt->thread_.detach();
    rt->work_.reset();
    rt->io_.stop();
  });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void Completion::Reset() {
  std::lock_guard lk(mu_);
  done_ = false;
}

void Completion::Finish() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool Completion::Finished() {
  std::lock_guard lk(mu_);
  return done_;
}

Completion::Outcome Completion::Wait(const Context& ctx, std::optional<Clock::time_point> until,
                                     Error* ctxErr) {
  std::unique_lock lk(mu_);
  auto finished = [&] { return done_; };
  switch (CancellableWait(lk, cv_, ctx, until, finished, ctxErr)) {
    case WaitEnd::Ready:
      return Outcome::Finished;
    case WaitEnd::ContextDone:
      return Outcome::ContextDone;
    case WaitEnd::TimedOut:
      break;
  }
  return Outcome::TimedOut;
}

void Completion::WaitFinished() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

std::string IoErrorText(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::ssl::error::stream_truncated || ec == http::error::partial_message ||
      ec == http::error::short_read) {
    return "unexpected EOF";
  }
  // The usual socket failures in the same words on every system: Windows words them differently
  // (and some Windows versions and Wine have no text for them at all).
  static const std::pair<asio::error::basic_errors, const char*> kSocketTexts[] = {
      {asio::error::connection_refused, "connection refused"},
      {asio::error::connection_reset, "connection reset by peer"},
      {asio::error::connection_aborted, "software caused connection abort"},
      {asio::error::address_in_use, "address already in use"},
      {asio::error::address_family_not_supported, "address family not supported by protocol"},
      {asio::error::timed_out, "connection timed out"},
      {asio::error::network_unreachable, "network is unreachable"},
      {asio::error::host_unreachable, "no route to host"},
      {asio::error::network_down, "network is down"},
      {asio::error::broken_pipe, "broken pipe"},
      {asio::error::not_connected, "transport endpoint is not connected"},
      {asio::error::access_denied, "permission denied"},
  };
  for (const auto& [code, text] : kSocketTexts) {
    if (ec == code) return text;
  }
  std::string m = ec.message();
  while (!m.empty() &&
         (m.back() == '.' || m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) {
    m.pop_back();
  }
  if (m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) &&
      !std::isupper(static_cast<unsigned char>(m[1]))) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

Error IoError(std::string_view op, const std::string& local, const std::string& remote,
              const error_code& ec) {
  std::string text = IoErrorText(ec);
  if (text == "EOF" || text == "unexpected EOF") return Error::New(text);
  return Error::WithCode(fmt::format("{} tcp {}->{}: {}: {}", op, local, remote, op, text),
                         ec.value());
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace orv::net

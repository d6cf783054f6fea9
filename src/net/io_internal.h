// Internal to net: the Asio runtime (one io_context and its thread), the bridge that lets a
// blocked caller wait for an operation running on that thread, and the texts of I/O errors.
// Runtime and Completion are safe from any thread; everything touching sockets runs on the
// runtime's thread only.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace orv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// One io_context run by one thread for as long as the Runtime lives. Objects with sockets on it
// must be released (or left only to pending handlers) before the Runtime goes. Its last owner may
// let go anywhere, also in a handler on its own thread (see Start).
class Runtime {
 public:
  static std::shared_ptr<Runtime> Start();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  bool OnThread() { return io_.get_executor().running_in_this_thread(); }

 private:
  Runtime();
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  bool endsOnItsThread_ = false;  // the runtime's thread only
};

// The meeting point of a blocked caller and an operation on the runtime's thread. Reusable: Reset
// before each operation. Held by shared_ptr: the operation may finish it after its caller gave up.
class Completion {
 public:
  enum class Outcome { Finished, ContextDone, TimedOut };

  void Reset();
  void Finish();
  bool Finished();

  // Waits for Finish, the end of ctx, or `until`. On ContextDone, *ctxErr is the context's error.
  Outcome Wait(const Context& ctx, std::optional<Clock::time_point> until, Error* ctxErr);
  // Waits for Finish with no limit (used after the operation was told to stop, which is prompt).
  void WaitFinished();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Texts of low-level failures, in the style of mature network libraries.
// "EOF", "unexpected EOF", or the system's message starting in lower case.
std::string IoErrorText(const error_code& ec);
// "read tcp 127.0.0.1:5000->127.0.0.1:80: read: connection reset by peer" (EOF stays "EOF").
Error IoError(std::string_view op, const std::string& local, const std::string& remote,
              const error_code& ec);
std::string EndpointText(const tcp::endpoint& ep);

// Platform options for a listening socket before bind: address reuse where it only lets a
// restarted server take its port back from connections in TIME_WAIT (not on Windows, where it would
// let two servers share a port).
void PrepareListener(tcp::acceptor& acceptor);

}  // namespace orv::net

// Terminal forwarding: on the server's request (a "forward" control message on the relay link) the
// client connects to the SSH server of its own machine, always 127.0.0.1:22, opens a WebSocket of
// its own to the server for that forwarding session and copies bytes both ways until either side
// ends. When nothing answers on the SSH port, the socket is opened only to say why: one text
// message "refused: " and the reason.
//
// Thread safety: every function may be called from any task. A forward copies what it needs of its
// session when it is requested and from then on depends neither on the relay link, nor on the
// session's task, nor on the Agent's context: it ends when the SSH connection or the forward socket
// ends, when the server stops answering the socket's keep-alive pings, after an hour without a byte
// either way, or when the program stops its background tasks (background.h). At most
// kMaxForwards run at once; a request beyond them is refused the normal way. Each forward has a
// task of its own and one copying task per direction.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "client/agent/timing.h"
#include "net/http.h"
#include "net/websocket.h"

namespace orv::agent {

class session;

// The only place a forward ever connects to, whatever port the server names.
inline constexpr std::string_view kForwardTarget = "127.0.0.1:22";
// The text that starts a refusal on the forward socket.
inline constexpr std::string_view kRefusedPrefix = "refused: ";
// How many forwards may run at once, and the longest message the forward socket accepts.
inline constexpr int kMaxForwards = 8;
inline constexpr size_t kForwardReadLimit = 64 << 10;

// What a forward needs of its session, copied when the request arrives.
struct forwardEnv {
  std::string server;                     // the membership's server address
  std::string token;                      // the membership's node token
  Logger log;                             // the session's logger
  std::shared_ptr<net::HttpClient> http;  // the Agent's shared client (kept alive by the forward)
  // The local address to connect to: kForwardTarget for every forward the engine starts; tests
  // point it elsewhere.
  std::string target = std::string(kForwardTarget);
  // Ends the forward (the socket closes with "going away") when cancelled.
  Context stop;
  // The Agent's durations (the connect, dial and refusal limits, keep-alive, idle end).
  Timing timing;
};

// The environment of a forward for session s (the target is always kForwardTarget).
forwardEnv forwardEnvFor(const session& s);

// Handles a "forward" request: an empty id does nothing; a port other than 0 or 22 is refused with
// a warning (the server is not told); otherwise forward(id) starts on a task of its own, which logs
// a failure as "terminal session ended". Returns at once.
void startForward(const session& s, const std::string& id, int port);
void startForward(forwardEnv env, const std::string& id, int port);

// Connects to the target, opens the forward socket and copies bytes both ways until either side
// ends. No error when a side ended normally (see isExpectedClose).
[[nodiscard]] Error forward(const forwardEnv& env, const std::string& id);

// Opens the forward socket only to send "refused: " and the cause's text, then closes it normally.
// Fails only when the socket cannot be opened.
[[nodiscard]] Error refuseForward(const forwardEnv& env, const std::string& id, const Error& cause);

// Opens the forward socket for session id: <ws base>/api/v1/forward?session=<id> with the
// credential, the user agent and the origin, under a time limit of its own.
[[nodiscard]] Result<std::shared_ptr<net::WebSocket>> dialForward(const forwardEnv& env,
                                                                  const std::string& id);

// Whether err is a normal end of a terminal stream: none, the bare end of stream, a close status
// 1000, 1001 or 1005, or a text saying the connection was closed or reset or ended ("EOF").
bool isExpectedClose(const Error& err);

}  // namespace orv::agent

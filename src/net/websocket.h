// A WebSocket connection, client or server side (the same type either way): whole text and
// binary messages, ping with a wait for its pong, close with a status code.
//
// Thread safety: one reader at a time (Read) and any number of writers at once (WriteText,
// WriteBinary, Ping and Close are serialised inside). Close may be called from any thread, any
// number of times; it ends a blocked Read. Pongs, and the peer's pings and close, are handled while
// a Read is in progress, so a connection that uses Ping keeps a reader running.
//
// A cancelled context or passed deadline interrupts a blocked call; an interrupted read or write
// leaves the connection unusable (the frame stream is broken), so the connection is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orv::net {

// Close status codes used by the system.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseInvalidPayload = 1007;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseMessageTooBig = 1009;
inline constexpr int kCloseInternalError = 1011;

struct WsOptions {
  // The largest message Read accepts; a longer one fails the read (and closes with 1009).
  size_t readLimit = 16u << 20;
  // How long Close waits for the peer to answer the closing handshake before dropping the
  // connection.
  std::chrono::steady_clock::duration closeTimeout = std::chrono::seconds(5);
};

enum class WsMessageType { Text, Binary };

struct WsMessage {
  WsMessageType type = WsMessageType::Binary;
  std::string data;
};

// The close status in a read error caused by the peer's close frame (1000-4999, 1005 when the
// frame had none), looked up through any number of wraps; -1 when err is not such an error.
int CloseStatus(const Error& err);

class WebSocket {
 public:
  class Impl;

  // `keepAlive` is whatever the connection's I/O needs to outlive it (the runtime).
  WebSocket(std::shared_ptr<Impl> impl, std::shared_ptr<void> keepAlive);
  // Drops the connection without a closing handshake if Close was not called.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Reads the next whole message into msg, reusing its buffer. Errors: the peer's close
  // ("websocket: close 1000 (normal closure): reason", see CloseStatus), "websocket: read limit
  // exceeded…", "websocket: invalid UTF-8 in text message", transport failures. After the first
  // error every later read returns the same error.
  [[nodiscard]] Error Read(const Context& ctx, WsMessage& msg);
  [[nodiscard]] Result<WsMessage> Read(const Context& ctx);

  // Text must be valid UTF-8: otherwise "websocket: write: invalid UTF-8 in text message" and
  // nothing is sent (the connection stays usable).
  [[nodiscard]] Error WriteText(const Context& ctx, std::string_view text);
  [[nodiscard]] Error WriteBinary(const Context& ctx, std::span<const std::uint8_t> data);
  [[nodiscard]] Error WriteBinary(const Context& ctx, std::string_view data);
  // The same under a time limit of its own, without deriving a context (nothing is allocated per
  // message): past the limit the write fails with "websocket: write: context deadline exceeded"
  // and the connection is unusable, as after a cancelled write.
  [[nodiscard]] Error WriteBinary(const Context& ctx, std::span<const std::uint8_t> data,
                                  std::chrono::steady_clock::duration limit);

  // Sends a ping and waits up to `limit` (and the context) for its pong.
  [[nodiscard]] Error Ping(const Context& ctx, std::chrono::steady_clock::duration limit);

  // Sends a close frame with the code and reason, waits briefly for the peer's answer and drops
  // the connection. Harmless when already closed. Codes a close frame may not carry (below 1000,
  // 1004-1006, 1015-2999, over 4999) are refused with "websocket: close code N may not be sent",
  // and the connection is left as it was. A reason over 123 bytes is cut to fit, at a character
  // boundary.
  Error Close(int code, std::string_view reason);

  void SetReadLimit(size_t bytes);

  // The peer's close frame, once one has been read: its code (1005 when it carried none) and
  // reason. 0 and empty before that.
  int CloseCode() const;
  std::string CloseReason() const;

  // "ip:port" of the peer.
  std::string RemoteAddress() const;

 private:
  friend std::shared_ptr<Impl> ImplOf(WebSocket& ws);
  std::shared_ptr<void> keepAlive_;  // released last
  std::shared_ptr<Impl> impl_;
};

}  // namespace orv::net

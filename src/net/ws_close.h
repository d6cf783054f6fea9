// Internal to net: WebSocket close status codes, the errors a peer's close turns into, and which
// codes this side may send. Safe from any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "net/websocket.h"

namespace orv::net {

// The codes websocket.h names for other modules, and the rest of the registered range.
inline constexpr int kCloseUnsupportedData = 1003;
inline constexpr int kCloseReserved = 1004;
inline constexpr int kCloseMandatoryExtension = 1010;
inline constexpr int kCloseServiceRestart = 1012;
inline constexpr int kCloseTryAgainLater = 1013;
inline constexpr int kCloseBadGateway = 1014;
inline constexpr int kCloseTlsHandshake = 1015;
// 3000-3999 are registered for libraries and frameworks, 4000-4999 are private use.
inline constexpr int kCloseFirstRegistered = 3000;
inline constexpr int kCloseLastPrivate = 4999;

// The read error for the peer's close frame: "websocket: close 1000 (normal closure): reason".
// CloseStatus finds the code in it again.
Error CloseError(int code, const std::string& reason);

// Whether this side may send the code in a close frame: 1000-1003, 1007-1014 and 3000-4999. The
// rest are reserved, stand for "no code" or "no close frame" on the receiving side, or are not
// assigned.
bool CloseCodeMaySend(int code);

// What every call on a connection that this side closed or dropped returns.
const Error& ErrUseOfClosed();

}  // namespace orv::net

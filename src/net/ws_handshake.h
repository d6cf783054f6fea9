// Internal to net: the client's checks on the server's answer to its opening handshake, beyond
// those Beast makes (the status, Upgrade, Connection and the accept key). Pure functions.
#pragma once

#include "base/error.h"
#include "net/http.h"

namespace orv::net {

// The server may choose only among what the request offered: every extension it names
// (Sec-WebSocket-Extensions) and the subprotocol (Sec-WebSocket-Protocol, one name) must have been
// offered in the request's fields of the same names. This side offers no extension itself.
[[nodiscard]] Error CheckServerChoices(const Headers& request, const Headers& answer);

}  // namespace orv::net

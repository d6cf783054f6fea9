// Small helpers for the server's HTTP handlers: JSON answers and the error body, the bearer
// credential, the path and query of a request target. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/server.h"

namespace orv::devserver {

net::ServerResponse JsonResponse(int status, std::string body);
// {"error": message}
net::ServerResponse ErrorResponse(int status, std::string_view message);
// 204 with no body.
net::ServerResponse NoContent();

// The credential of "Authorization: Bearer <token>" (scheme without regard to case); empty when
// the header is missing or of another scheme.
std::string BearerToken(const net::ServerRequest& req);
// Comparison whose time does not depend on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The path of a target, without the query.
std::string_view TargetPath(std::string_view target);
// The first value of a query parameter, percent-decoded; nullopt when absent or malformed.
std::optional<std::string> QueryParam(std::string_view target, std::string_view key);
// Percent-encodes everything but the unreserved characters of a URL.
std::string EscapePathSegment(std::string_view s);

}  // namespace orv::devserver

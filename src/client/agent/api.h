// The control server's JSON API as the engine calls it: the base-address rule, the WebSocket
// address rule, one request with its headers, credential and time limit, and readable errors for
// failure answers. Stateless apart from the shared HTTP client; safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "net/websocket.h"

namespace orv::agent {

// Every 401 answer; recognised by identity.
extern const Error ErrRejected;

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

// The server address trimmed, without trailing "/", with "https://" in front unless it already
// starts with "http://" or "https://". Empty → "no server address is configured".
[[nodiscard]] Result<std::string> baseURLOf(std::string_view server);
// The base address with its first "http" replaced by "ws", followed by path.
std::string wsURL(std::string_view base, std::string_view path);

// A WebSocket to the control server: to `url`, with the credential, the browser's User-Agent, the
// server's base address as Origin and `extraHeaders`, under `limit` (and ctx). When the server
// answered the upgrade with something else, the error ends with " (server said <status text>)".
struct SocketDial {
  std::string base;  // baseURLOf's result
  std::string url;   // wsURL's, with any query
  std::string token;
  net::Headers extraHeaders;
  std::chrono::steady_clock::duration limit{};
  size_t readLimit = 0;
};
[[nodiscard]] Result<std::shared_ptr<net::WebSocket>> dialSocket(net::HttpClient& http,
                                                                 const Context& ctx,
                                                                 const SocketDial& dial);

// The detail of a failure answer: the JSON "error" member or the plain text, first line, at most
// 200 bytes plus "…"; empty for HTML or nothing readable. Reads at most 8192 bytes of body.
std::string readError(std::string_view body);
std::string trimDetail(std::string_view text);

// The most of an answer's body that is read: of a success answer, and of a failure answer.
inline constexpr size_t kMaxAnswer = 1u << 20;
inline constexpr size_t kMaxErrorBody = 8192;

struct ApiRequest {
  std::string method;
  std::string path;
  std::optional<std::string> body;  // compact JSON
  // The credential: nullopt sends none; a value (even empty) sends "Bearer " + value.
  std::optional<std::string> token;
  // Whether the success answer's body is read; false returns an empty body.
  bool wantBody = true;
  // The limit of the whole exchange.
  std::chrono::steady_clock::duration limit = std::chrono::seconds(30);
};

// Sends one request under its limit and returns the body of a success answer (empty for
// 204 or when the request wants no body). Failure answers become errors as described above.
[[nodiscard]] Result<std::string> callAPI(net::HttpClient& http, const Context& ctx,
                                          std::string_view server, const ApiRequest& req);

}  // namespace orv::agent

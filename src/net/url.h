// URL parsing for the HTTP and WebSocket clients: the parts a request needs (scheme, user info,
// host, port, target), the reference resolution redirects use, and the forms errors print.
// Pure values and functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::net {

struct Url {
  std::string scheme;  // lower case
  bool hasUserInfo = false;
  std::string user;  // percent-decoded
  std::string password;
  bool hasPassword = false;
  std::string host;           // without the brackets of an IPv6 literal
  bool hasAuthority = false;  // "//" was written after the scheme, even with an empty host
  std::string port;           // as written; empty when absent
  std::string path;           // as written (escaped form); may be empty
  bool hasQuery = false;
  std::string rawQuery;

  // The port written, or the scheme's default (80 for http/ws, 443 for https/wss).
  std::string EffectivePort() const;
  // "host:port" with the effective port; IPv6 literals in brackets.
  std::string HostPort() const;
  // The Host header value: the host, and the port when one was written.
  std::string Authority() const;
  // The origin-form target: the path ("/" when empty) and the query.
  std::string Target() const;
  // The URL written out again; the password replaced by "***" when redacted.
  std::string String(bool redactPassword = false) const;
  bool IsTls() const { return scheme == "https" || scheme == "wss"; }
};

// Parses an absolute or relative URL. Errors read `parse "<url>": <reason>`.
[[nodiscard]] Result<Url> ParseUrl(std::string_view text);

// The reference `ref` resolved against `base` (used for the Location of a redirect).
[[nodiscard]] Result<Url> ResolveReference(const Url& base, std::string_view ref);

// True when host is an IP address literal (v4 or v6, without brackets).
bool IsIpLiteral(std::string_view host);

// "%q" of the URL text without its user information, as errors show it.
std::string QuoteUrlForError(const Url& u);

// A URL text (or a bare "user:password@host:port") with the user information of its authority
// removed, for every place that prints an address: errors, logs, the status report, the console.
// Texts without user information come back unchanged.
std::string WithoutUserInfo(std::string_view text);

}  // namespace orv::net

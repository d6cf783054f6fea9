/*
 * Builds the server's small HTTP answers and takes request headers and targets apart. JSON bodies,
 * errors included, pass through JsonResponse, which makes them end in a newline. QueryParam splits
 * the raw target first and decodes each name and value afterwards, so an escaped "&" or "=" inside
 * a value does not cut it. A bad escape travels up from hexValue through percentDecode as nullopt.
 */
#include "devserver/http_util.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace orv::devserver {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must be present: "%4" at the end of the text fails here, "%41" does not.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

net::ServerResponse JsonResponse(int status, std::string body) {
  net::ServerResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  if (r.body.empty() || r.body.back() != '\n') r.body += '\n';
  return r;
}

net::ServerResponse ErrorResponse(int status, std::string_view message) {
  json::Writer w(false);
  w.BeginObject().Key("error").String(message).EndObject();
  return JsonResponse(status, w.Take());
}

net::ServerResponse NoContent() {
  net::ServerResponse r;
  r.status = 204;
  return r;
}

std::string BearerToken(const net::ServerRequest& req) {
  auto value = net::HeaderValue(req.headers, "Authorization");
  if (!value) return "";
  std::string_view v = TrimSpace(*value);
  // The seven characters include the space, so "Bearer" alone, trimmed to six, counts as no
  // credential.
  if (v.size() < 7 || !EqualFold(v.substr(0, 7), "bearer ")) return "";
  return std::string(TrimSpace(v.substr(7)));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // A difference in length sets diff at once, and the loop can only add bits to it, so it still
  // runs over the whole of a.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
  }
  return diff == 0;
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<std::string> QueryParam(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    auto name = percentDecode(pair.substr(0, eq));
    // A name with a bad escape is skipped; a bad escape in the wanted value ends the search with
    // nullopt.
    if (!name || *name != key) continue;
    if (eq == std::string_view::npos) return std::string();
    return percentDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string EscapePathSegment(std::string_view s) {
  std::string out;
  // The bytes must be unsigned, or those above 127 could turn negative and not print as two hex
  // digits.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace orv::devserver

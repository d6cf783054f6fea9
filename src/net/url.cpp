#include "net/url.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "base/text.h"

namespace orv::net {

namespace {

Error parseError(std::string_view text, std::string_view reason) {
  return Error::New(fmt::format("parse {}: {}", Quote(WithoutUserInfo(text)), reason));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Characters that may not appear unescaped in a request target; they are escaped on the way out
// rather than refused, as lenient clients do.
bool needsEscapeInTarget(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
         c == '`' || c == '{' || c == '|' || c == '}';
}

std::string escapeTarget(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (needsEscapeInTarget(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// User information as written in a URL: everything but the unreserved characters and the
// sub-delimiters of RFC 3986 percent-escaped, so that it reads back as the same user and password.
std::string escapeUserInfo(std::string_view s) {
  constexpr std::string_view kPlain = "-._~!$&'()*+,;=";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || (c != 0 && kPlain.find(static_cast<char>(c)) != kPlain.npos)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool validHostChar(unsigned char c) {
  return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~' || c == '%' || c == '!' ||
         c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
         c == ',' || c == ';' || c == '=' || c >= 0x80;
}

// Removes "." and ".." segments (RFC 3986, 5.2.4).
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path[0] == '/';
  size_t i = absolute ? 1 : 0;
  bool trailingSlash = false;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    trailingSlash = false;
    if (seg == ".") {
      trailingSlash = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  if (trailingSlash && !result.empty() && result.back() != '/') result += '/';
  return result;
}

}  // namespace

std::string Url::EffectivePort() const {
  if (!port.empty()) return port;
  if (scheme == "https" || scheme == "wss") return "443";
  return "80";
}

std::string Url::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + EffectivePort();
}

std::string Url::Authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string Url::Target() const {
  std::string t = path.empty() ? "/" : escapeTarget(path);
  if (hasQuery) t += "?" + escapeTarget(rawQuery);
  return t;
}

std::string Url::String(bool redactPassword) const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  // "//" only before an authority, also an empty one that was written ("http:///x"): written after
  // the scheme of a URL without one ("mailto:x"), it would read back with the path's first segment
  // as the host. A path that itself begins with "//" needs the (empty) authority in front for the
  // same reason.
  bool authority =
      hasAuthority || !host.empty() || !port.empty() || hasUserInfo || path.starts_with("//");
  if (authority) {
    s += "//";
    if (hasUserInfo) {
      s += escapeUserInfo(user);
      if (hasPassword) s += ":" + (redactPassword ? std::string("***") : escapeUserInfo(password));
      s += "@";
    }
    s += Authority();
  }
  if (authority && !path.empty() && path[0] != '/') s += "/";
  s += path;
  if (hasQuery) s += "?" + rawQuery;
  return s;
}

bool IsIpLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) {
    host = host.substr(0, host.find('%'));  // a zone ("%eth0") may follow
    for (char c : host) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%')) {
        return false;
      }
    }
    return true;
  }
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    if (j == i || j - i > 3) return false;
    int v = 0;
    for (size_t k = i; k < j; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(host[k]))) return false;
      v = v * 10 + (host[k] - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return Fail(parseError(text, "net/url: invalid control character in URL"));
  }
  Url u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  // Scheme: a letter followed by letters, digits, "+", "-" or ".", then ":".
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    bool isScheme = colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]));
    for (size_t i = 1; isScheme && i < colon; ++i) {
      char c = rest[i];
      isScheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (colon == 0) return Fail(parseError(text, "missing protocol scheme"));
    if (isScheme) {
      u.scheme = AsciiLower(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }

  if (HasPrefix(rest, "//")) {
    u.hasAuthority = true;
    rest = rest.substr(2);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.hasUserInfo = true;
      std::string_view userPart = info, passPart;
      if (auto c = info.find(':'); c != std::string_view::npos) {
        userPart = info.substr(0, c);
        passPart = info.substr(c + 1);
        u.hasPassword = true;
      }
      if (!percentDecode(userPart, u.user) || !percentDecode(passPart, u.password)) {
        return Fail(parseError(text, "net/url: invalid userinfo"));
      }
    }
    std::string_view hostPart = authority, portPart;
    bool hasPort = false;
    if (HasPrefix(authority, "[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) {
        return Fail(parseError(text, "missing ']' in host"));
      }
      hostPart = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') {
          return Fail(parseError(text, fmt::format("invalid port {} after host", Quote(after))));
        }
        hasPort = true;
        portPart = after.substr(1);
      }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      hostPart = authority.substr(0, c);
      portPart = authority.substr(c + 1);
      hasPort = true;
    }
    if (hasPort) {
      for (char c : portPart) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return Fail(parseError(
              text, fmt::format("invalid port {} after host", Quote(":" + std::string(portPart)))));
        }
      }
      if (portPart.size() > 5 || (!portPart.empty() && std::stoi(std::string(portPart)) > 65535)) {
        return Fail(parseError(
            text, fmt::format("invalid port {} after host", Quote(":" + std::string(portPart)))));
      }
    }
    // Inside brackets (an IPv6 literal) colons too; the rest as in a name, so that the host is
    // written out again as it was read.
    bool bracketed = HasPrefix(authority, "[");
    for (unsigned char c : hostPart) {
      if (!validHostChar(c) && !(bracketed && c == ':')) {
        return Fail(parseError(text, fmt::format("invalid character {} in host name",
                                                 Quote(std::string(1, static_cast<char>(c))))));
      }
    }
    u.host = std::string(hostPart);
    u.port = std::string(portPart);
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);
  if (u.scheme.empty() && u.host.empty()) {
    // A relative reference whose first segment holds a colon would read as a scheme.
    std::string_view first = std::string_view(u.path).substr(0, u.path.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Fail(parseError(text, "first path segment in URL cannot contain colon"));
    }
  }
  return u;
}

Result<Url> ResolveReference(const Url& base, std::string_view refText) {
  auto parsed = ParseUrl(refText);
  if (!parsed) return parsed;
  Url ref = std::move(*parsed);
  if (!ref.scheme.empty()) {
    ref.path = removeDotSegments(ref.path);
    return ref;
  }
  Url out = base;
  if (HasPrefix(refText, "//")) {
    ref.scheme = base.scheme;
    ref.path = removeDotSegments(ref.path);
    return ref;
  }
  if (ref.path.empty()) {
    if (ref.hasQuery) {
      out.hasQuery = true;
      out.rawQuery = ref.rawQuery;
    }
    return out;
  }
  if (ref.path[0] == '/') {
    out.path = removeDotSegments(ref.path);
  } else {
    std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    out.path = removeDotSegments(dir + ref.path);
  }
  out.hasQuery = ref.hasQuery;
  out.rawQuery = ref.rawQuery;
  return out;
}

std::string QuoteUrlForError(const Url& u) {
  Url shown = u;
  shown.hasUserInfo = false;
  return Quote(shown.String());
}

std::string WithoutUserInfo(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

}  // namespace orv::net

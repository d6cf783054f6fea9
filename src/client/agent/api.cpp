#include "client/agent/api.h"

#include "base/json.h"
#include "base/text.h"

namespace orv::agent {

const Error ErrRejected = Error::New("the server rejected this machine's credentials");

Result<std::string> baseURLOf(std::string_view server) {
  std::string_view s = TrimRight(TrimSpace(server), '/');
  if (s.empty()) return Fail(Error::New("no server address is configured"));
  if (s.starts_with("http://") || s.starts_with("https://")) return std::string(s);
  return "https://" + std::string(s);
}

std::string wsURL(std::string_view base, std::string_view path) {
  std::string out(base);
  if (auto p = out.find("http"); p != std::string::npos) out.replace(p, 4, "ws");
  out += path;
  return out;
}

Result<std::shared_ptr<net::WebSocket>> dialSocket(net::HttpClient& http, const Context& ctx,
                                                   const SocketDial& dial) {
  net::Headers headers = {
      {"Authorization", "Bearer " + dial.token},
      {"User-Agent", std::string(kUserAgent)},
      {"Origin", dial.base},
  };
  headers.insert(headers.end(), dial.extraHeaders.begin(), dial.extraHeaders.end());
  auto [dialCtx, cancel] = Context::WithTimeout(ctx, dial.limit);
  net::HttpResponse answer;
  net::WsOptions opts;
  opts.readLimit = dial.readLimit;
  auto ws = http.DialWebSocket(dialCtx, dial.url, headers, opts, &answer);
  cancel();
  if (ws || answer.status == 0) return ws;
  return Fail(Error::Wrapped(ws.error().Message() + " (server said " + answer.statusText + ")",
                             ws.error()));
}

std::string trimDetail(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (auto p = t.find_first_of("\r\n"); p != std::string_view::npos) t = t.substr(0, p);
  if (t.size() > 200) return std::string(t.substr(0, 200)) + "\u2026";
  return std::string(t);
}

std::string readError(std::string_view body) {
  if (body.size() > 8192) body = body.substr(0, 8192);
  if (auto v = json::Parse(body); v && v->is_object()) {
    std::string msg;
    if (!json::Get(*v, "error", msg) && !msg.empty()) return trimDetail(msg);
  }
  std::string_view t = TrimSpace(body);
  if (!t.empty() && t[0] != '<') return trimDetail(t);
  return "";
}

Result<std::string> callAPI(net::HttpClient& http, const Context& ctx, std::string_view server,
                            const ApiRequest& req) {
  auto base = baseURLOf(server);
  if (!base) return Fail(base.error());
  auto [callCtx, cancel] = Context::WithTimeout(ctx, req.limit);
  net::HttpRequest r;
  r.method = req.method;
  r.url = *base + req.path;
  r.headers.emplace_back("User-Agent", std::string(kUserAgent));
  r.headers.emplace_back("Accept", "application/json");
  if (req.body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = *req.body;
  }
  if (req.token) r.headers.emplace_back("Authorization", "Bearer " + *req.token);
  // A success body up to its first JSON value and at most 1 MiB (no answer of the API comes near
  // it); a failure body only as far as readError looks.
  r.maxBody = req.wantBody ? kMaxAnswer : 0;
  r.maxErrorBody = kMaxErrorBody;
  r.stopAfterJsonValue = true;
  auto resp = http.Do(callCtx, r);
  cancel();
  if (!resp) return Fail(resp.error());
  if (resp->status == 401) return Fail(ErrRejected);
  if (resp->status < 400) {
    if (!req.wantBody || resp->status == 204) return std::string();
    if (resp->truncated) {
      return Fail(Error::New("the server's answer is longer than " + std::to_string(kMaxAnswer) +
                             " bytes"));
    }
    return std::move(resp->body);
  }
  std::string detail = readError(resp->body);
  if (detail.empty()) return Fail(Error::New(resp->statusText));
  return Fail(Error::New(resp->statusText + ": " + detail));
}

}  // namespace orv::agent

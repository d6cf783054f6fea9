// The admin subcommand: one request to a running server's admin API, its answer on standard
// output.
#include <fmt/format.h>

#include <cstdio>

#include "base/json.h"
#include "base/text.h"
#include "devserver/cli.h"
#include "devserver/http_util.h"
#include "net/http.h"

namespace orv::devserver {

namespace {

struct Call {
  std::string method;
  std::string path;
  std::string body;
};

std::string joinFrom(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

Result<Call> callFor(const CommandLine& cl) {
  const auto& a = cl.adminArgs;
  const std::string& cmd = a[0];
  auto need = [&](size_t min, size_t max) -> Error {
    if (a.size() - 1 < min || a.size() - 1 > max) {
      return Error::New(fmt::format("admin {}: wrong number of arguments (see --help)", cmd));
    }
    return Error();
  };
  auto reasonBody = [&](size_t from) {
    json::Writer w(false);
    w.BeginObject();
    if (a.size() > from) w.Key("reason").String(joinFrom(a, from));
    w.EndObject();
    return w.Take();
  };
  std::string platform = "?platform=" + EscapePathSegment(cl.platform);
  if (cmd == "segments" || cmd == "nodes" || cmd == "forwards") {
    if (Error e = need(0, 0)) return Fail(e);
    return Call{"GET", "/admin/v1/" + cmd, ""};
  }
  if (cmd == "node") {
    if (Error e = need(1, 1)) return Fail(e);
    return Call{"GET", "/admin/v1/nodes/" + EscapePathSegment(a[1]), ""};
  }
  if (cmd == "approve" || cmd == "forget") {
    if (Error e = need(1, 1)) return Fail(e);
    return Call{"POST", fmt::format("/admin/v1/nodes/{}/{}", EscapePathSegment(a[1]), cmd), "{}"};
  }
  if (cmd == "block" || cmd == "bye") {
    if (Error e = need(1, 100)) return Fail(e);
    return Call{"POST", fmt::format("/admin/v1/nodes/{}/{}", EscapePathSegment(a[1]), cmd),
                reasonBody(2)};
  }
  if (cmd == "forward") {
    if (Error e = need(1, 2)) return Fail(e);
    int port = 22;
    if (a.size() > 2) {
      try {
        port = std::stoi(a[2]);
      } catch (...) {
        return Fail(Error::New(fmt::format("admin forward: not a port: {}", Quote(a[2]))));
      }
    }
    return Call{"POST", fmt::format("/admin/v1/nodes/{}/forward", EscapePathSegment(a[1])),
                fmt::format("{{\"port\":{}}}", port)};
  }
  if (cmd == "send") {
    // send NODE text TEXT... | send NODE text-bytes N | send NODE binary-bytes N
    if (Error e = need(3, 100)) return Fail(e);
    json::Writer w(false);
    w.BeginObject();
    if (a[2] == "text") {
      w.Key("text").String(joinFrom(a, 3));
    } else if (a[2] == "text-bytes" || a[2] == "binary-bytes") {
      long long n = -1;
      try {
        size_t used = 0;
        n = std::stoll(a[3], &used);
        if (used != a[3].size()) n = -1;
      } catch (...) {
      }
      if (n < 0 || a.size() > 4)
        return Fail(Error::New(fmt::format("admin send: not a size: {}", Quote(a[3]))));
      w.Key("bytes").Int(n).Key("binary").Bool(a[2] == "binary-bytes");
    } else {
      return Fail(Error::New(
          fmt::format("admin send: {} is not text, text-bytes or binary-bytes", Quote(a[2]))));
    }
    w.EndObject();
    return Call{"POST", fmt::format("/admin/v1/nodes/{}/send", EscapePathSegment(a[1])), w.Take()};
  }
  if (cmd == "offer") {
    if (Error e = need(2, 3)) return Fail(e);
    json::Writer w(false);
    w.BeginObject().Key("version").String(a[1]).Key("package").String(a[2]);
    if (a.size() > 3) w.Key("signature").String(a[3]);
    w.EndObject();
    return Call{"PUT", "/admin/v1/update" + platform, w.Take()};
  }
  if (cmd == "withdraw") {
    if (Error e = need(0, 0)) return Fail(e);
    return Call{"DELETE", "/admin/v1/update" + platform, ""};
  }
  return Fail(Error::New(fmt::format("admin: unknown command {} (see --help)", Quote(cmd))));
}

}  // namespace

int RunAdmin(const CommandLine& cl) {
  auto call = callFor(cl);
  if (!call) {
    std::fprintf(stderr, "error: %s\n", call.error().Message().c_str());
    return 2;
  }
  if (cl.options.adminToken.empty()) {
    std::fprintf(stderr, "error: no admin token: give --admin-token or set ORVMESH_ADMIN_TOKEN\n");
    return 2;
  }
  net::HttpOptions ho;
  ho.insecureTLS = cl.insecure;
  auto client = net::HttpClient::New(ho);
  if (!client) {
    std::fprintf(stderr, "error: %s\n", client.error().Message().c_str());
    return 1;
  }
  net::HttpRequest req;
  req.method = call->method;
  req.url = cl.server + call->path;
  req.headers.emplace_back("Authorization", "Bearer " + cl.options.adminToken);
  if (!call->body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = call->body;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto resp = (*client)->Do(ctx, req);
  cancel();
  if (!resp) {
    std::fprintf(stderr, "error: %s\n", resp.error().Message().c_str());
    return 1;
  }
  if (resp->status >= 400) {
    std::string detail;
    if (auto v = json::Parse(resp->body); v && v->is_object()) {
      (void)json::Get(*v, "error", detail);
    }
    std::fprintf(stderr, "error: %s%s%s\n", resp->statusText.c_str(), detail.empty() ? "" : ": ",
                 detail.c_str());
    return 1;
  }
  std::fwrite(resp->body.data(), 1, resp->body.size(), stdout);
  return 0;
}

}  // namespace orv::devserver

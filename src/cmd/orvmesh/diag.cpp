/*
 * Collects settings, status, logs, tool output, proxy variables and connection checks into one
 * archive and takes the credentials out before cmdDiag writes it. gatherDiagnostics reaches the
 * tools, the environment and the network checks through DiagSources, which realDiagSources fills
 * for normal use. Credentials are handled in two stages: redactSettings blanks them in the
 * settings by key and collects their values, then scrub looks for the collected values in the
 * gathered texts. The list of secrets must therefore be complete before that last pass. Sources
 * that cannot be read leave a note in parentheses, so a broken installation still yields an
 * archive.
 */
#include "cmd/orvmesh/diag.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "base/base64.h"
#include "base/fileio.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "client/agent/api.h"
#include "client/agent/status.h"
#include "client/config/config.h"
#include "client/netcfg/netcfg.h"
#include "client/sysinfo/sysinfo.h"
#include "cmd/orvmesh/commands.h"
#include "net/http.h"
#include "net/probe.h"
#include "net/url.h"
#include "proto/proto.h"
#include "version/version.h"

namespace orvmesh {

using orv::Error;

namespace {

constexpr std::size_t kLogLines = 5000;
// Given to each tool run separately, so several hanging tools add up: three of them may take 90
// seconds.
constexpr auto kToolLimit = std::chrono::seconds(30);
constexpr auto kCheckLimit = std::chrono::seconds(10);

const char* const kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                       "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

// Percent-encoded, leaving letters and digits and, unless `all`, the other unreserved characters
// of RFC 3986 as they are (encoders differ on those).
std::string percentEncoded(std::string_view s, bool lowerHex, bool all = false) {
  std::string out;
  // The byte must be unsigned: std::isalnum is undefined for negative values, which bytes above
  // 0x7f would be where char is signed.
  for (unsigned char c : s) {
    if (std::isalnum(c) || (!all && (c == '-' || c == '.' || c == '_' || c == '~'))) {
      out += static_cast<char>(c);
    } else {
      out += lowerHex ? fmt::format("%{:02x}", c) : fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Every form a secret may take in a text.
std::vector<std::string> formsOf(const std::string& secret) {
  std::vector<std::string> forms = {secret};
  std::string b64 = orv::Base64Encode(secret);
  forms.push_back(b64);
  std::string bare = b64.substr(0, b64.find('='));
  forms.push_back(bare);
  std::string urlSafe = bare;
  std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
  std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
  forms.push_back(urlSafe);
  forms.push_back(percentEncoded(secret, false));
  forms.push_back(percentEncoded(secret, true));
  forms.push_back(percentEncoded(secret, false, true));
  forms.push_back(percentEncoded(secret, true, true));
  forms.push_back(percentEncoded(b64, false));
  // Form encoding writes a space as a plus sign. A plus in the secret itself is already %2B by
  // now, so only spaces are changed here.
  std::string plus = percentEncoded(secret, false);
  for (std::size_t at = 0; (at = plus.find("%20", at)) != std::string::npos;) {
    plus.replace(at, 3, "+");
  }
  forms.push_back(plus);
  // The longest first, so that a form that holds another is replaced whole.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Only neighbours are compared, and the sort goes by length alone; a duplicate that stays merely
  // costs another search.
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

// Whether a settings key names a credential.
bool secretKey(std::string_view key) {
  std::string k = orv::FoldCase(key);
  for (const char* word : {"token", "invite", "password", "secret", "key"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

// Walks the JSON tree and edits it in place. `secret` says whether the key above the value names a
// credential; array items take it over from their array. Removed strings are added to `found`, if
// given, so that scrub can look for them in other texts.
void redactValue(orv::json::Value& v, bool secret, std::vector<std::string>* found) {
  if (v.is_object()) {
    for (auto& [key, member] : v.items()) redactValue(member, secretKey(key), found);
  } else if (v.is_array()) {
    for (auto& item : v) redactValue(item, secret, found);
  } else if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (secret && !s.empty()) {
      if (found) found->push_back(s);
      // The marker takes the value's place, so a reader still sees that the setting was filled in;
      // empty strings and nulls are not marked.
      v = std::string(kRemoved);
    } else if (auto u = orv::net::ParseUrl(s); u && u->hasUserInfo) {
      if (found) {
        if (!u->user.empty()) found->push_back(u->user);
        if (!u->password.empty()) found->push_back(u->password);
      }
      // An address under an ordinary key stays useful for diagnosis, so only its user name and
      // password are taken out.
      v = orv::net::WithoutUserInfo(s);
    }
  } else if (secret && !v.is_null()) {
    v = std::string(kRemoved);
  }
}

// The credentials of the settings and the proxy settings.
std::vector<std::string> secretsOf(const orv::config::Config& cfg, const DiagSources& src) {
  std::vector<std::string> out;
  auto userInfo = [&out](const std::string& address) {
    if (auto u = orv::net::ParseUrl(address); u && u->hasUserInfo) {
      if (!u->user.empty()) out.push_back(u->user);
      if (!u->password.empty()) out.push_back(u->password);
    }
  };
  for (const auto& m : cfg.Memberships) {
    out.push_back(m.NodeToken);
    out.push_back(m.Invite);
    userInfo(m.Server);
  }
  for (const char* name : kProxyVariables) {
    std::string v = src.getenv(name);
    userInfo(v);
    // "host:port" without a scheme is read as an http proxy.
    if (v.find("://") == std::string::npos) userInfo("http://" + v);
  }
  return out;
}

// Walks back from the end one line break at a time. For "a\nb\nc\n" and n = 2 it passes the breaks
// after b and a and returns "b\nc\n". A text with fewer lines comes back whole.
std::string lastLines(const std::string& text, std::size_t n) {
  std::size_t at = text.size();
  // The final line break ends the last line and does not start another, so it must not be counted.
  if (at > 0 && text[at - 1] == '\n') --at;
  while (n > 0 && at > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
    --n;
  }
  return n == 0 ? text.substr(at + 1) : text;
}

// A file that cannot be read gives its error in parentheses, so the archive has the entry either
// way and shows why it has no content.
std::string fileOrNote(const std::string& path) {
  auto text = orv::ReadFile(path);
  if (!text) return "(" + text.error().Message() + ")\n";
  return *text;
}

// Copies only our own part of the hosts file, so the user's entries outside the markers stay out
// of the archive.
std::string hostsBlock(const std::string& path) {
  auto text = orv::ReadFile(path);
  if (!text) return "(" + text.error().Message() + ")\n";
  std::string out;
  bool inside = false;
  for (const auto& line : orv::SplitLines(*text)) {
    std::string_view trimmed = orv::TrimSpace(line);
    if (trimmed.starts_with("# BEGIN ORV-Meshway")) inside = true;
    // Placed between the two checks so that both marker lines are copied along with the block.
    if (inside) out += std::string(line) + "\n";
    if (trimmed == "# END ORV-Meshway") inside = false;
  }
  return out.empty() ? "(no block of ours)\n" : out;
}

std::string timeText(std::time_t t) {
  return orv::FormatRFC3339(orv::InLocal(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::from_time_t(t))),
                            orv::Frac::None);
}

}  // namespace

std::string scrub(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& secret : secrets) {
    // Short values (an empty invitation, a one-letter user name) would take ordinary words with
    // them; credentials are longer.
    if (secret.size() < 4) continue;
    for (const auto& form : formsOf(secret)) {
      for (std::size_t at = 0; (at = out.find(form, at)) != std::string::npos;) {
        out.replace(at, form.size(), kRemoved);
        // Steps past the marker just written. Searching from the same place again would never end
        // if a form occurred in the marker's own text.
        at += kRemoved.size();
      }
    }
  }
  return out;
}

// Text that does not parse is replaced by a note and not passed through, because without keys
// nothing tells which values are credentials.
std::string redactSettings(std::string_view json, std::vector<std::string>* found) {
  auto v = orv::json::Parse(json);
  if (!v) return "(the settings file is not JSON: " + v.error().Message() + ")\n";
  redactValue(*v, false, found);
  return v->dump(2) + "\n";
}

// Builds the texts first, then copies them through scrub into a second Bundle, which is the one
// returned. A failed load does not stop it: its message is added to the settings entry and the
// rest is gathered with the configuration that Load returned.
orv::Result<Bundle> gatherDiagnostics(const options& o, const DiagSources& src) {
  auto [cfg, loadErr] = orv::config::Load(o.configPath);
  std::vector<std::string> secrets = secretsOf(cfg, src);
  Bundle b(src.now);
  auto add = [&](std::string name, const std::string& text) { b.Add(std::move(name), text); };

  std::string settings = fileOrNote(o.configPath);
  // Also extends `secrets`, so it has to run before the scrubbing at the end.
  std::string redacted = redactSettings(settings, &secrets);
  if (loadErr) redacted += "\n(loading the settings: " + loadErr.Message() + ")\n";

  std::string versions = versionLine();
  versions += "system: " + orv::sysinfo::Collect().OSName + "\n";
  versions += "settings: " + o.configPath + "\n";
  versions += "collected: " + timeText(src.now) + "\n";

  std::string tools;
  std::map<std::string, std::string> byFile;
  for (const auto& t : diagTools()) {
    // Tools may share a file; their output is then joined in the order of diagTools, each part
    // headed by its command line.
    std::string& out = byFile[t.file];
    std::string line = "$ " + t.command.program;
    for (const auto& a : t.command.args) line += " " + a;
    out += line + "\n";
    auto ran = src.runner->Run(orv::Context::Background(), t.command, kToolLimit);
    if (!ran) {
      out += "(" + ran.error().Message() + ")\n\n";
      continue;
    }
    out += ran->output;
    // Keeps the exit code note or the blank line that follows from running on from the tool's last
    // line.
    if (!ran->output.empty() && ran->output.back() != '\n') out += "\n";
    if (ran->exitCode != 0) out += fmt::format("(exit code {})\n", ran->exitCode);
    out += "\n";
  }

  std::string proxy;
  for (const char* name : kProxyVariables) {
    std::string v = src.getenv(name);
    if (v.empty()) continue;
    // A value without a scheme gets one for the parsing, and substr(7) takes those seven
    // characters off again: "user:pass@host:3128" is shown as "host:3128".
    std::string shown = v.find("://") == std::string::npos
                            ? orv::net::WithoutUserInfo("http://" + v).substr(7)
                            : orv::net::WithoutUserInfo(v);
    proxy += std::string(name) + "=" + shown + "\n";
  }
  if (proxy.empty()) proxy = "(no proxy variables are set)\n";
  if (auto it = byFile.find("proxy.txt"); it != byFile.end()) {
    proxy += "\n" + it->second;
    // Removed from the map because its text is now part of `proxy`; otherwise the loop over byFile
    // would add a second proxy.txt.
    byFile.erase(it);
  }

  std::string checks;
  for (std::size_t i = 0; i < cfg.Memberships.size(); ++i) {
    const auto& m = cfg.Memberships[i];
    checks +=
        fmt::format("--- {}. {} ({})\n", i + 1, orv::net::WithoutUserInfo(m.Server), m.Adapter);
    if (m.Disabled) checks += "(switched off)\n";
    // Networks that are switched off are checked as well; the note above tells the reader of that
    // state.
    for (const auto& line : src.checks(m.Server, cfg.InsecureTLS)) checks += line + "\n";
    checks += "\n";
  }
  if (cfg.Memberships.empty()) checks = "(this machine has not joined a network)\n";

  add("versions.txt", versions);
  add("settings.json", redacted);
  add("status.json", fileOrNote(orv::agent::StatusFile(o.configPath)));
  add("orvmesh.log", lastLines(fileOrNote(logFilePath(o.configPath)), kLogLines));
  std::string dir = orv::config::StateDir(o.configPath);
  add("watchdog.txt", fileOrNote(orv::JoinPath(dir, "watchdog.txt")));
  add("watchdog.prev.txt", fileOrNote(orv::JoinPath(dir, "watchdog.prev.txt")));
  for (const auto& [file, text] : byFile) add(file, text);
  add("hosts.txt", hostsBlock(src.hostsPath));
  add("proxy.txt", proxy);
  add("connectivity.txt", checks);

  // Whatever a file holds, no credential leaves the machine in it.
  Bundle clean(src.now);
  // The common folder in the names makes the archive unpack into one directory.
  for (const auto& [name, text] : b.Files())
    clean.Add("orvmesh-diag/" + name, scrub(text, secrets));
  return clean;
}

namespace {

std::string checkLine(std::time_t at, const std::string& name, const Error& err,
                      const std::string& detail, std::chrono::steady_clock::duration took) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return fmt::format("{}  {:<16} {} ({} ms){}{}", timeText(at), name, err ? "FAILED" : "ok", ms,
                     err ? ": " + err.Message() : "", detail.empty() ? "" : " \u2014 " + detail);
}

// Runs the probe's steps and then a trial relay upgrade, one line for each. The first failure ends
// the list, so its last line shows how far the connection got.
std::vector<std::string> realChecks(const std::string& server, bool insecureTLS) {
  std::vector<std::string> lines;
  auto base = orv::agent::baseURLOf(server);
  if (!base) return {checkLine(std::time(nullptr), "address", base.error(), "", {})};
  for (const auto& step :
       orv::net::ProbeServer(orv::Context::Background(), *base, insecureTLS, kCheckLimit)) {
    lines.push_back(checkLine(std::time(nullptr), step.name, step.err, step.detail, step.took));
    // The upgrade is not tried after a failed step.
    if (step.err) return lines;
  }
  // The relay's upgrade, through the client's own HTTP stack (and proxy), without credentials:
  // a server that answers 401 has taken the request as far as the credentials.
  orv::net::HttpOptions opts;
  opts.insecureTLS = insecureTLS;
  auto http = orv::net::HttpClient::New(opts);
  auto start = std::chrono::steady_clock::now();
  if (!http) {
    lines.push_back(checkLine(std::time(nullptr), "relay upgrade", http.error(), "", {}));
    return lines;
  }
  auto ws = orv::agent::dialSocket(**http, orv::Context::Background(),
                                   {.base = *base,
                                    .url = orv::agent::wsURL(*base, orv::proto::kStreamPath),
                                    .token = "",
                                    .extraHeaders = {},
                                    .limit = kCheckLimit,
                                    .readLimit = 0});
  auto took = std::chrono::steady_clock::now() - start;
  if (ws) {
    (void)(*ws)->Close(orv::net::kCloseNormal, "");
    lines.push_back(checkLine(std::time(nullptr), "relay upgrade", Error(), "upgraded", took));
  } else if (orv::Is(ws.error(), orv::agent::ErrRejected)) {
    lines.push_back(checkLine(std::time(nullptr), "relay upgrade", Error(),
                              "the server asks for credentials, as it should", took));
  } else {
    lines.push_back(checkLine(std::time(nullptr), "relay upgrade", ws.error(), "", took));
  }
  return lines;
}

}  // namespace

DiagSources realDiagSources() {
  DiagSources s;
  s.runner = orv::SystemRunner();
  s.getenv = [](const char* name) { return orv::Getenv(name); };
  s.checks = realChecks;
  s.hostsPath = orv::netcfg::HostsPath();
  // Read once, so the collection time in versions.txt, the archive entries and the default file
  // name agree.
  s.now = std::time(nullptr);
  return s;
}

// An empty `output` gives a name made from the local time, without a folder, so the file lands in
// the current directory.
Error cmdDiag(const options& o, const std::string& output, Io io) {
  DiagSources src = realDiagSources();
  auto bundle = gatherDiagnostics(o, src);
  if (!bundle) return bundle.error();
  std::string path = output;
  if (path.empty()) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &src.now);
#else
    localtime_r(&src.now, &tm);
#endif
    path =
        fmt::format("orvmesh-diag-{:04}{:02}{:02}-{:02}{:02}{:02}{}", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, kBundleExtension);
  }
  if (Error e = orv::WriteFile(path, bundleBytes(*bundle), 0644)) {
    return orv::Wrap(e, "writing the diagnostics");
  }
  io.out << "diagnostics written to " << path << "\n";
  return Error();
}

}  // namespace orvmesh

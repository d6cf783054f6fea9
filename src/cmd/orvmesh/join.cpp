// The join command: add a membership (or fill in one that waits for a code), or change the server
// of the only membership; then tell a running service to pick up the settings.
#include "base/text.h"
#include "client/config/config.h"
#include "cmd/orvmesh/commands.h"
#include "cmd/orvmesh/membership.h"
#include "cmd/orvmesh/membership_ops.h"

namespace orvmesh {

using orv::Error;

std::string normalServer(std::string_view s) {
  std::string_view t = orv::TrimRight(orv::TrimSpace(s), '/');
  if (t.starts_with("https://")) t.remove_prefix(8);
  if (t.starts_with("http://")) t.remove_prefix(7);
  return orv::AsciiLower(t);
}

bool sameServer(std::string_view a, std::string_view b) { return normalServer(a) == normalServer(b); }

std::string maskCode(std::string_view code) {
  // Counted in characters, so a code with non-ASCII letters is masked one star per letter.
  std::vector<std::string> chars;
  for (size_t i = 0; i < code.size();) {
    size_t start = i;
    (void)orv::DecodeUtf8(code, i);
    chars.emplace_back(code.substr(start, i - start));
  }
  std::string out;
  size_t keep = chars.size() > 4 ? 4 : 0;
  for (size_t i = 0; i < chars.size(); ++i) out += i + keep < chars.size() ? "*" : chars[i];
  return out;
}

namespace {
void reportJoin(const options& o, int index, const orv::config::Config& cfg, Io io,
                const HostOps& host) {
  const auto& m = cfg.Memberships[static_cast<size_t>(index)];
  size_t n = cfg.Memberships.size();
  io.out << "settings saved to " << o.configPath << "\n";
  io.out << "  network " << index + 1 << " of " << n << "\n";
  io.out << "  server: " << m.Server << "\n";
  io.out << "  invitation code: " << maskCode(m.Invite) << "\n";
  io.out << "  virtual adapter: " << m.Adapter << "\n";
  if (n > 1) {
    io.out << "\nA network of its own needs a network card of its own; the service installs\n"
              "one when it next starts. It takes a few seconds and asks nothing of you.\n";
  }
  io.out.flush();
  host.restartService(io);
  io.out << "\nThe client will join and then wait for the administrator to approve this machine.\n"
            "Start it with:  orvmesh -service start      (or run orvmesh with no arguments)\n"
            "Check on it with:  orvmesh status\n";
}
}  // namespace

Error cmdJoin(const options& o, const std::string& server, const std::string& code, Io io) {
  return join(o, server, code, io, realHost());
}

Error join(const options& o, const std::string& server, const std::string& code, Io io,
           const HostOps& host) {
  if (server.empty() && code.empty()) return Error::New("give at least -server or -invite");
  auto [cfg, err] = orv::config::Load(o.configPath);
  if (err) return err;
  std::string use = server;
  if (use.empty()) {
    if (cfg.Memberships.size() != 1) {
      return Error::New("say which server the code is for, with -server");
    }
    use = cfg.Memberships[0].Server;
  }
  if (!code.empty()) {
    for (size_t i = 0; i < cfg.Memberships.size(); ++i) {
      auto& m = cfg.Memberships[i];
      if (m.Joined() || !m.Invite.empty() || !sameServer(m.Server, use)) continue;
      m.Server = use;
      m.Invite = code;
      if (Error e = orv::config::Save(o.configPath, cfg)) return e;
      reportJoin(o, static_cast<int>(i), cfg, io, host);
      return Error();
    }
    auto [index, addErr] = cfg.Add(use, code, "");
    if (addErr) return addErr;
    if (Error e = orv::config::Save(o.configPath, cfg)) return e;
    // Saving normalises; read the stored form back for the report.
    auto [saved, loadErr] = orv::config::Load(o.configPath);
    reportJoin(o, index, loadErr ? cfg : saved, io, host);
    return Error();
  }
  if (cfg.Memberships.size() != 1) return Error::New("give the invitation code as well, with -invite");
  cfg.Memberships[0].Server = use;
  if (Error e = orv::config::Save(o.configPath, cfg)) return e;
  io.out << "the server was changed to " << use << "\n";
  io.out.flush();
  host.restartService(io);
  return Error();
}

}  // namespace orvmesh

// The join command: add a membership (or fill in one that waits for a code), or change the server
// of the only membership; then tell a running service to pick up the settings.
#include "base/text.h"
#include "client/config/config.h"
#include "cmd/orvmesh/commands.h"
#include "cmd/orvmesh/membership.h"
#include "cmd/orvmesh/membership_ops.h"
#include "net/url.h"

namespace orvmesh {

using orv::Error;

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
  io.out << "  server: " << orv::net::WithoutUserInfo(m.Server) << "\n";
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
  // Loading first creates a missing file and reports an unreadable one as every command does.
  if (auto [loaded, err] = orv::config::Load(o.configPath); err) return err;
  // Decided on the file as it is under the writers' lock, so that a running client's stores and
  // other commands are neither undone nor undo this.
  int index = -1;
  std::string use;
  orv::config::Config saved;
  Error err = orv::config::Edit(
      o.configPath,
      [&](orv::config::Config& cfg) -> Error {
        use = server;
        if (use.empty()) {
          if (cfg.Memberships.size() != 1) {
            return Error::New("say which server the code is for, with -server");
          }
          use = cfg.Memberships[0].Server;
        }
        if (code.empty()) {
          if (cfg.Memberships.size() != 1) {
            return Error::New("give the invitation code as well, with -invite");
          }
          cfg.Memberships[0].Server = use;
          return Error();
        }
        for (size_t i = 0; i < cfg.Memberships.size(); ++i) {
          auto& m = cfg.Memberships[i];
          if (m.Joined() || !m.Invite.empty() || !orv::config::SameServer(m.Server, use)) continue;
          m.Server = use;
          m.Invite = code;
          index = static_cast<int>(i);
          return Error();
        }
        auto [added, addErr] = cfg.Add(use, code, "");
        index = added;
        return addErr;
      },
      &saved);
  if (err) return err;
  if (!code.empty()) {
    reportJoin(o, index, saved, io, host);
    return Error();
  }
  io.out << "the server was changed to " << orv::net::WithoutUserInfo(use) << "\n";
  io.out.flush();
  host.restartService(io);
  return Error();
}

}  // namespace orvmesh

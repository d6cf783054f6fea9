// The network command (switch one membership off or back on, keeping it) and the autoupdate
// command (the machine-wide automatic-update switch).
#include <fmt/format.h>

#include "base/text.h"
#include "cmd/orvmesh/commands.h"
#include "cmd/orvmesh/membership_ops.h"
#include "net/url.h"

namespace orvmesh {

using orv::Error;

namespace {
bool blank(std::string_view word) { return orv::TrimSpace(word).empty(); }

Error notOnOrOff(const std::string& word) {
  return Error::New("say on or off, not " + orv::Quote(word));
}
}  // namespace

Error setNetwork(const options& o, const std::string& selector, const std::string& word, Io io,
                 const HostOps& host) {
  auto [cfg, err] = orv::config::Load(o.configPath);
  if (err) return err;
  if (selector.empty())
    return Error::New("say which network, by its number from: orvmesh segments");
  auto [index, findErr] = findMembership(o, selector, cfg);
  if (findErr) return findErr;
  orv::config::Membership m = cfg.Memberships[static_cast<size_t>(index)];
  if (blank(word)) {
    io.out << (m.Disabled ? "off \u2014 this network is switched off; the membership is kept\n"
                          : "on \u2014 this network is in use\n");
    return Error();
  }
  auto on = onOffWord(word);
  if (!on) return notOnOrOff(word);
  // Set in the file as it is now, under the writers' lock; the selector finds the membership there
  // again.
  Error edited = orv::config::Edit(o.configPath, [&](orv::config::Config& now) {
    auto [i, e] = findMembership(o, selector, now);
    if (e) return e;
    now.Memberships[static_cast<size_t>(i)].Disabled = !*on;
    m = now.Memberships[static_cast<size_t>(i)];
    return Error();
  });
  if (edited) return edited;
  if (m.Disabled) {
    io.out << fmt::format("switched off: {} on {}\n", m.Adapter,
                          orv::net::WithoutUserInfo(m.Server));
    io.out << "the membership is kept; switch it back on with: orvmesh network " << selector
           << " on\n";
    if (Error e = host.resetAdapter(m.Adapter)) {
      io.err << "warning: could not reset the adapter: " << e.Message() << "\n";
    }
  } else {
    io.out << fmt::format("switched on: {} on {}\n", m.Adapter,
                          orv::net::WithoutUserInfo(m.Server));
  }
  io.out.flush();
  host.restartService(io);
  return Error();
}

Error cmdNetwork(const options& o, const std::string& selector, const std::string& word, Io io) {
  return setNetwork(o, selector, word, io, realHost());
}

Error cmdAutoUpdate(const options& o, const std::string& word, Io io) {
  auto [cfg, err] = orv::config::Load(o.configPath);
  if (err) return err;
  if (blank(word)) {
    io.out << (cfg.UpdatesAutomatically()
                   ? "on \u2014 this machine installs a newer client by itself\n"
                   : "off \u2014 updates are installed by hand\n");
    return Error();
  }
  auto on = onOffWord(word);
  if (!on) return notOnOrOff(word);
  if (Error e = orv::config::Edit(o.configPath, [&](orv::config::Config& now) {
        now.AutoUpdate = *on;  // an explicit false, not left out
        return Error();
      })) {
    return e;
  }
  io.out << (*on ? "on" : "off") << " \u2014 takes effect when the service restarts\n";
  return Error();
}

}  // namespace orvmesh

// The segments (networks) command: every membership with what the running client last reported
// about it.
#include <fmt/format.h>

#include "base/json.h"
#include "cmd/orvmesh/commands.h"
#include "cmd/orvmesh/membership_ops.h"
#include "net/url.h"

namespace orvmesh {

using orv::Error;

namespace {

// One document: {"segments": [...]}, an entry per membership in the settings' order, with what the
// running client last reported about it.
std::string segmentsJSON(const orv::config::Config& cfg,
                         const std::map<std::string, orv::agent::SegmentStatus>& live) {
  orv::json::Writer w(true);
  w.BeginObject().Key("segments").BeginArray();
  for (size_t i = 0; i < cfg.Memberships.size(); ++i) {
    const auto& m = cfg.Memberships[i];
    orv::agent::SegmentStatus s;
    if (auto it = live.find(m.Adapter); it != live.end()) s = it->second;
    auto optional = [&w](const char* key, const std::string& v) {
      if (!v.empty()) w.Key(key).String(v);
    };
    w.BeginObject();
    w.Key("number").Uint(i + 1);
    optional("name", s.Segment);
    w.Key("server").String(orv::net::WithoutUserInfo(m.Server));
    w.Key("adapter").String(m.Adapter);
    optional("segmentId", m.SegmentID);
    w.Key("joined").Bool(m.Joined());
    w.Key("switchedOff").Bool(m.Disabled);
    optional("address", s.Address);
    optional("state", m.Disabled ? std::string(orv::agent::kStateSwitchedOff) : s.State);
    if (!m.Disabled) optional("detail", s.Detail);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take() + "\n";
}

}  // namespace

Error cmdSegments(const options& o, Io io) {
  auto [cfg, err] = orv::config::Load(o.configPath);
  if (err) return err;
  if (o.json) {
    io.out << segmentsJSON(cfg, liveSegments(o));
    return Error();
  }
  if (cfg.Memberships.empty()) {
    io.out << "this machine has not joined a network\n";
    printNextSteps(o, io);
    return Error();
  }
  auto live = liveSegments(o);
  for (size_t i = 0; i < cfg.Memberships.size(); ++i) {
    const auto& m = cfg.Memberships[i];
    size_t k = i + 1;
    orv::agent::SegmentStatus s;
    if (auto it = live.find(m.Adapter); it != live.end()) s = it->second;
    std::string name = s.Segment.empty() ? "(not connected yet)" : printable(s.Segment);
    io.out << fmt::format("{}. {}{}\n", k, name, m.Disabled ? "   [off]" : "");
    io.out << "     server:  " << printable(orv::net::WithoutUserInfo(m.Server)) << "\n";
    io.out << "     adapter: " << printable(m.Adapter) << "\n";
    if (!s.Address.empty()) io.out << "     address: " << printable(s.Address) << "\n";
    if (m.Disabled) {
      io.out << fmt::format(
          "     state:   switched off \u2014 turn it back on with: orvmesh network {} on\n", k);
    } else if (!s.State.empty()) {
      io.out << "     state:   " << printable(s.State) << "\n";
      if (!s.Detail.empty()) io.out << "     detail:  " << printable(s.Detail) << "\n";
    }
  }
  return Error();
}

}  // namespace orvmesh

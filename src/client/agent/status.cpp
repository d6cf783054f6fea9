#include "client/agent/status.h"

#include <random>

#include "base/fileio.h"
#include "base/json.h"

namespace orv::agent {

std::string StatusFile(std::string_view configPath) {
  return JoinPath(DirName(configPath), "status.json");
}

namespace {

std::string timeText(const Time& t) { return FormatRFC3339(t, Frac::NanoTrimmed); }

void optional(json::Writer& w, const char* key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

Error getTime(const json::Value& v, std::string_view key, Time& out);

// The members of one SegmentStatus, into the object being written.
void writeMembers(json::Writer& w, const SegmentStatus& s) {
  w.Key("state").String(s.State);
  optional(w, "detail", s.Detail);
  optional(w, "server", s.Server);
  optional(w, "name", s.Name);
  optional(w, "segment", s.Segment);
  optional(w, "segmentId", s.SegmentID);
  optional(w, "address", s.Address);
  optional(w, "mac", s.MAC);
  optional(w, "adapter", s.Adapter);
  if (!s.Peers.empty()) {
    w.Key("peers").BeginArray();
    for (const auto& p : s.Peers) {
      w.BeginObject().Key("name").String(p.Name).Key("address").String(p.Address);
      w.Key("online").Bool(p.Online).EndObject();
    }
    w.EndArray();
  }
  w.Key("connectedAt").String(timeText(s.ConnectedAt));
  if (s.Traffic) {
    const TrafficStatus& t = *s.Traffic;
    w.Key("traffic").BeginObject();
    w.Key("framesIn").Uint(t.FramesIn).Key("bytesIn").Uint(t.BytesIn);
    w.Key("framesOut").Uint(t.FramesOut).Key("bytesOut").Uint(t.BytesOut);
    w.Key("dropped").BeginObject();
    w.Key("tooShort").Uint(t.DroppedShort).Key("tooLong").Uint(t.DroppedLong);
    w.Key("refused").Uint(t.DroppedRefused).Key("backlog").Uint(t.DroppedBacklog);
    w.EndObject();
    w.Key("reconnects").Uint(t.Reconnects);
    optional(w, "lastError", t.LastError);
    if (!t.LastErrorAt.IsZero()) w.Key("lastErrorAt").String(timeText(t.LastErrorAt));
    if (t.RetryDelayMs > 0) w.Key("retryDelayMs").Int(t.RetryDelayMs);
    if (t.RelayRttMs >= 0) w.Key("relayRttMs").Float64(t.RelayRttMs);
    w.EndObject();
  }
}

Error readTraffic(const json::Value& v, TrafficStatus& t) {
  auto count = [](const json::Value& obj, const char* key, uint64_t& out) -> Error {
    int64_t n = 0;
    if (Error e = json::Get(obj, key, n)) return e;
    out = n > 0 ? static_cast<uint64_t>(n) : 0;
    return Error();
  };
  for (auto [key, field] : {std::pair{"framesIn", &t.FramesIn},
                            {"bytesIn", &t.BytesIn},
                            {"framesOut", &t.FramesOut},
                            {"bytesOut", &t.BytesOut},
                            {"reconnects", &t.Reconnects}}) {
    if (Error e = count(v, key, *field)) return e;
  }
  if (const json::Value* d = json::Find(v, "dropped"); d && d->is_object()) {
    for (auto [key, field] : {std::pair{"tooShort", &t.DroppedShort},
                              {"tooLong", &t.DroppedLong},
                              {"refused", &t.DroppedRefused},
                              {"backlog", &t.DroppedBacklog}}) {
      if (Error e = count(*d, key, *field)) return e;
    }
  }
  if (Error e = json::Get(v, "lastError", t.LastError)) return e;
  if (Error e = getTime(v, "lastErrorAt", t.LastErrorAt)) return e;
  if (Error e = json::Get(v, "retryDelayMs", t.RetryDelayMs)) return e;
  return json::Get(v, "relayRttMs", t.RelayRttMs);
}

Error getTime(const json::Value& v, std::string_view key, Time& out) {
  std::string text;
  if (Error e = json::Get(v, key, text)) return e;
  if (text.empty()) return Error();
  auto t = ParseRFC3339(text);
  if (!t) return Error::New("status: " + std::string(key) + " is not a time: " + text);
  out = *t;
  return Error();
}

Error readMembers(const json::Value& v, SegmentStatus& s) {
  for (auto [key, field] : {std::pair{"state", &s.State},
                            {"detail", &s.Detail},
                            {"server", &s.Server},
                            {"name", &s.Name},
                            {"segment", &s.Segment},
                            {"segmentId", &s.SegmentID},
                            {"address", &s.Address},
                            {"mac", &s.MAC},
                            {"adapter", &s.Adapter}}) {
    if (Error e = json::Get(v, key, *field)) return e;
  }
  if (const json::Value* peers = json::Find(v, "peers"); peers && peers->is_array()) {
    for (const auto& p : *peers) {
      Peer peer;
      if (Error e = json::Get(p, "name", peer.Name)) return e;
      if (Error e = json::Get(p, "address", peer.Address)) return e;
      if (Error e = json::Get(p, "online", peer.Online)) return e;
      s.Peers.push_back(std::move(peer));
    }
  }
  if (const json::Value* t = json::Find(v, "traffic"); t && t->is_object()) {
    s.Traffic.emplace();
    if (Error e = readTraffic(*t, *s.Traffic)) return e;
  }
  return getTime(v, "connectedAt", s.ConnectedAt);
}

}  // namespace

std::string EncodeStatus(const Status& s) {
  json::Writer w(true);
  w.BeginObject();
  writeMembers(w, s.Overall);
  if (!s.Segments.empty()) {
    w.Key("segments").BeginArray();
    for (const auto& seg : s.Segments) {
      w.BeginObject();
      writeMembers(w, seg);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("updatedAt").String(timeText(s.UpdatedAt));
  w.Key("updates").BeginObject();
  w.Key("checkedAt").String(timeText(s.Updates.CheckedAt));
  optional(w, "offered", s.Updates.Offered);
  optional(w, "installing", s.Updates.Installing);
  optional(w, "error", s.Updates.Err);
  optional(w, "off", s.Updates.Off);
  w.EndObject();
  w.EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

Result<Status> DecodeStatus(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  const json::Value& v = *parsed;
  if (!v.is_object()) return Fail(Error::New("status: the report is not a JSON object"));
  Status s;
  if (Error e = readMembers(v, s.Overall)) return Fail(e);
  if (const json::Value* segs = json::Find(v, "segments"); segs && segs->is_array()) {
    for (const auto& item : *segs) {
      SegmentStatus seg;
      if (Error e = readMembers(item, seg)) return Fail(e);
      s.Segments.push_back(std::move(seg));
    }
  }
  if (Error e = getTime(v, "updatedAt", s.UpdatedAt)) return Fail(e);
  if (const json::Value* u = json::Find(v, "updates"); u && u->is_object()) {
    if (Error e = getTime(*u, "checkedAt", s.Updates.CheckedAt)) return Fail(e);
    for (auto [key, field] : {std::pair{"offered", &s.Updates.Offered},
                              {"installing", &s.Updates.Installing},
                              {"error", &s.Updates.Err},
                              {"off", &s.Updates.Off}}) {
      if (Error e = json::Get(*u, key, *field)) return Fail(e);
    }
  }
  return s;
}

Error WriteStatus(const std::string& configPath, const Status& s) {
  // A complete new file renamed over the report, tried once: a reader that holds the report open
  // so that it cannot be replaced (another user's program, say) costs this write, not a wait on
  // the writer's task (the relay's event loop among them). The next write, at the next change or
  // refresh, tries again.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string path = StatusFile(configPath);
  std::string tmp = JoinPath(DirName(path), ".status-" + std::to_string(rng() % 10000000000ULL));
  Error err = WriteFile(tmp, EncodeStatus(s), 0644);
  if (!err) err = RenameReplacing(tmp, path);
  if (err) (void)RemoveFile(tmp);
  return err;
}

Result<Status> ReadStatus(const std::string& configPath) {
  auto text = ReadFile(StatusFile(configPath));
  if (!text) return Fail(text.error());
  return DecodeStatus(*text);
}

}  // namespace orv::agent

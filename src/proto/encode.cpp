/*
 * Writes the records of proto.h as compact JSON. Encode creates a writer, hands it to the Write
 * overload of the record and takes the finished text. A Write overload adds one complete object
 * wherever the writer stands, which lets records nest by calling each other's overload. Keys
 * appear in the order of the calls, so moving a line changes the text on the wire.
 */
#include "proto/proto.h"

namespace orv::proto {

namespace {

// Writers for keys that are left out when empty.
void textIf(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
// Only 0 is left out; a negative number is written.
void intIf(json::Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
// An empty list leaves no trace in the text, so a reader that decodes onto a filled record keeps
// its old list.
void peersIf(json::Writer& w, std::string_view key, const std::vector<PeerInfo>& peers) {
  if (peers.empty()) return;
  w.Key(key).BeginArray();
  for (const PeerInfo& p : peers) Write(w, p);
  w.EndArray();
}

// Overload resolution picks the Write for T, so a new record needs its own Write before it can be
// encoded here.
template <typename T>
std::string encode(const T& record) {
  json::Writer w(false);
  Write(w, record);
  return w.Take();
}

}  // namespace

void Write(json::Writer& w, const EnrollRequest& r) {
  w.BeginObject();
  w.Key("protocol").Int(r.Protocol);
  w.Key("invite").String(r.Invite);
  w.Key("name").String(r.Name);
  w.Key("platform").String(r.Platform);
  w.Key("version").String(r.Version);
  w.Key("hwid").String(r.HWID);
  textIf(w, "hwidLegacy", r.HWIDLegacy);
  textIf(w, "segment", r.Segment);
  textIf(w, "previous", r.Previous);
  // The value can be a constant because the key exists only when the flag is set.
  if (r.Forgotten) w.Key("forgotten").Bool(true);
  w.EndObject();
}

void Write(json::Writer& w, const EnrollResponse& r) {
  w.BeginObject();
  w.Key("nodeId").String(r.NodeID);
  w.Key("nodeToken").String(r.NodeToken);
  w.Key("segmentId").String(r.SegmentID);
  w.Key("segment").String(r.Segment);
  w.Key("state").String(r.State);
  w.EndObject();
}

void Write(json::Writer& w, const SegmentInfo& s) {
  w.BeginObject();
  w.Key("id").String(s.ID);
  w.Key("name").String(s.Name);
  w.Key("cidr").String(s.CIDR);
  w.Key("prefix").Int(s.Prefix);
  w.EndObject();
}

void Write(json::Writer& w, const PeerInfo& p) {
  w.BeginObject();
  w.Key("nodeId").String(p.NodeID);
  w.Key("name").String(p.Name);
  w.Key("address").String(p.Address);
  w.Key("mac").String(p.MAC);
  w.Key("online").Bool(p.Online);
  w.EndObject();
}

void Write(json::Writer& w, const NodeConfig& c) {
  w.BeginObject();
  w.Key("protocol").Int(c.Protocol);
  w.Key("state").String(c.State);
  textIf(w, "reason", c.Reason);
  textIf(w, "nodeId", c.NodeID);
  textIf(w, "name", c.Name);
  // The key waits for its value, which the nested Write supplies; nothing may be written between
  // the two.
  w.Key("segment");
  Write(w, c.Segment);
  textIf(w, "address", c.Address);
  textIf(w, "mac", c.MAC);
  intIf(w, "mtu", c.MTU);
  peersIf(w, "peers", c.Peers);
  intIf(w, "pollSeconds", c.PollSeconds);
  w.EndObject();
}

void Write(json::Writer& w, const SysInfo& s) {
  w.BeginObject();
  textIf(w, "osName", s.OSName);
  // Uint instead of intIf: a size above 2^63 - 1 would turn negative on its way through int64_t.
  if (s.MemTotal != 0) w.Key("memTotal").Uint(s.MemTotal);
  if (s.MemUsed != 0) w.Key("memUsed").Uint(s.MemUsed);
  // -0.0 compares equal to 0 and is left out as well. Float32 keeps 0.1f as 0.1 instead of the
  // longer digits of its double value.
  if (s.CPUPct != 0) w.Key("cpuPct").Float32(s.CPUPct);
  intIf(w, "at", s.At);
  w.EndObject();
}

void Write(json::Writer& w, const Control& c) {
  w.BeginObject();
  w.Key("t").String(c.Type);
  textIf(w, "reason", c.Reason);
  peersIf(w, "peers", c.Peers);
  w.Key("segment");
  Write(w, c.Segment);
  textIf(w, "mac", c.MAC);
  textIf(w, "address", c.Address);
  intIf(w, "mtu", c.MTU);
  textIf(w, "session", c.Session);
  intIf(w, "port", c.Port);
  // Tests presence, not content: facts that are all empty still give "sys":{}, while no facts give
  // no key.
  if (c.Sys) {
    w.Key("sys");
    Write(w, *c.Sys);
  }
  w.EndObject();
}

void Write(json::Writer& w, const AdapterReport& a) {
  w.BeginObject();
  w.Key("mac").String(a.MAC);
  intIf(w, "mtu", a.MTU);
  textIf(w, "version", a.Version);
  w.EndObject();
}

void Write(json::Writer& w, const UpdateInfo& u) {
  w.BeginObject();
  w.Key("version").String(u.Version);
  w.Key("url").String(u.URL);
  // Written even when 0, as is a false "available", so an empty offer still shows both keys.
  w.Key("size").Int(u.Size);
  w.Key("available").Bool(u.Available);
  textIf(w, "signature", u.Signature);
  w.EndObject();
}

std::string Encode(const EnrollRequest& r) { return encode(r); }
std::string Encode(const EnrollResponse& r) { return encode(r); }
std::string Encode(const SegmentInfo& r) { return encode(r); }
std::string Encode(const PeerInfo& r) { return encode(r); }
std::string Encode(const NodeConfig& r) { return encode(r); }
std::string Encode(const SysInfo& r) { return encode(r); }
std::string Encode(const Control& r) { return encode(r); }
std::string Encode(const AdapterReport& r) { return encode(r); }
std::string Encode(const UpdateInfo& r) { return encode(r); }

}  // namespace orv::proto

#include <cmath>
#include <limits>

#include "proto/proto.h"

namespace orv::proto {

namespace {

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

Error mismatch(std::string_view key, const json::Value& v, std::string_view want) {
  return Error::New("json: cannot read " + std::string(json::TypeName(v)) + " into field " +
                    quoted(key) + " of type " + std::string(want));
}

// A record's value must be an object; null means "nothing to decode".
Error expectObject(const json::Value& v, std::string_view record) {
  if (v.is_object() || v.is_null()) return Error();
  return Error::New("json: cannot read " + std::string(json::TypeName(v)) + " into record " +
                    std::string(record));
}

// Reads the fields of one object in turn and keeps the first error; later reads are skipped.
class Fields {
 public:
  explicit Fields(const json::Value& obj) : obj_(obj) {}

  template <typename T>
  Fields& operator()(std::string_view key, T& out) {
    if (!err_) err_ = json::Get(obj_, key, out);
    return *this;
  }

  Fields& operator()(std::string_view key, uint64_t& out) {
    if (err_) return *this;
    const json::Value* v = json::Find(obj_, key);
    if (!v || v->is_null()) return *this;
    if (v->is_number_unsigned()) {
      out = v->get<uint64_t>();
    } else if (v->is_number_integer()) {  // only negative integers land here
      err_ = Error::New("json: number " + v->dump() + " overflows field " + quoted(key));
    } else if (v->is_number_float()) {
      err_ = Error::New("json: number " + v->dump() + " is not an integer (field " + quoted(key) +
                        ")");
    } else {
      err_ = mismatch(key, *v, "integer");
    }
    return *this;
  }

  // Single precision: a number beyond its range is refused rather than turned into infinity.
  Fields& operator()(std::string_view key, float& out) {
    if (err_) return *this;
    double d = out;
    if ((err_ = json::Get(obj_, key, d))) return *this;
    if (std::fabs(d) > std::numeric_limits<float>::max()) {
      err_ = Error::New("json: number " + json::Find(obj_, key)->dump() + " overflows field " +
                        quoted(key));
      return *this;
    }
    out = static_cast<float>(d);
    return *this;
  }

  Fields& operator()(std::string_view key, SegmentInfo& out) { return nested(key, out); }

  Fields& operator()(std::string_view key, std::optional<SysInfo>& out) {
    if (err_) return *this;
    const json::Value* v = json::Find(obj_, key);
    if (!v) return *this;
    if (v->is_null()) {
      out.reset();
      return *this;
    }
    if (!v->is_object()) {
      err_ = mismatch(key, *v, "object");
      return *this;
    }
    if (!out) out.emplace();
    return nested(key, *out);
  }

  Fields& operator()(std::string_view key, std::vector<PeerInfo>& out) {
    if (err_) return *this;
    const json::Value* v = json::Find(obj_, key);
    if (!v) return *this;
    if (v->is_null()) {
      out.clear();
      return *this;
    }
    if (!v->is_array()) {
      err_ = mismatch(key, *v, "array");
      return *this;
    }
    out.assign(v->size(), PeerInfo{});
    for (size_t i = 0; i < v->size(); ++i) {
      if (Error e = Decode((*v)[i], out[i])) {
        err_ = Wrap(e, "reading " + quoted(key) + " item " + std::to_string(i));
        return *this;
      }
    }
    return *this;
  }

  Error Done() { return err_; }

 private:
  template <typename Record>
  Fields& nested(std::string_view key, Record& out) {
    if (err_) return *this;
    const json::Value* v = json::Find(obj_, key);
    if (!v || v->is_null()) return *this;
    if (!v->is_object()) {
      err_ = mismatch(key, *v, "object");
      return *this;
    }
    if (Error e = Decode(*v, out)) err_ = Wrap(e, "reading " + quoted(key));
    return *this;
  }

  const json::Value& obj_;
  Error err_;
};

template <typename Record>
Result<Record> decodeText(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v) return Fail(v.error());
  Record out;
  if (Error e = Decode(*v, out)) return Fail(e);
  return out;
}

}  // namespace

Error Decode(const json::Value& v, EnrollRequest& r) {
  if (Error e = expectObject(v, "EnrollRequest")) return e;
  return Fields(v)("protocol", r.Protocol)("invite", r.Invite)("name", r.Name)(
             "platform", r.Platform)("version", r.Version)("hwid", r.HWID)(
             "hwidLegacy", r.HWIDLegacy)("segment", r.Segment)("previous", r.Previous)(
             "forgotten", r.Forgotten)
      .Done();
}

Error Decode(const json::Value& v, EnrollResponse& r) {
  if (Error e = expectObject(v, "EnrollResponse")) return e;
  return Fields(v)("nodeId", r.NodeID)("nodeToken", r.NodeToken)("segmentId", r.SegmentID)(
             "segment", r.Segment)("state", r.State)
      .Done();
}

Error Decode(const json::Value& v, SegmentInfo& s) {
  if (Error e = expectObject(v, "SegmentInfo")) return e;
  return Fields(v)("id", s.ID)("name", s.Name)("cidr", s.CIDR)("prefix", s.Prefix).Done();
}

Error Decode(const json::Value& v, PeerInfo& p) {
  if (Error e = expectObject(v, "PeerInfo")) return e;
  return Fields(v)("nodeId", p.NodeID)("name", p.Name)("address", p.Address)("mac", p.MAC)(
             "online", p.Online)
      .Done();
}

Error Decode(const json::Value& v, NodeConfig& c) {
  if (Error e = expectObject(v, "NodeConfig")) return e;
  return Fields(v)("protocol", c.Protocol)("state", c.State)("reason", c.Reason)(
             "nodeId", c.NodeID)("name", c.Name)("segment", c.Segment)("address", c.Address)(
             "mac", c.MAC)("mtu", c.MTU)("peers", c.Peers)("pollSeconds", c.PollSeconds)
      .Done();
}

Error Decode(const json::Value& v, SysInfo& s) {
  if (Error e = expectObject(v, "SysInfo")) return e;
  return Fields(v)("osName", s.OSName)("memTotal", s.MemTotal)("memUsed", s.MemUsed)(
             "cpuPct", s.CPUPct)("at", s.At)
      .Done();
}

Error Decode(const json::Value& v, Control& c) {
  if (Error e = expectObject(v, "Control")) return e;
  return Fields(v)("t", c.Type)("reason", c.Reason)("peers", c.Peers)("segment", c.Segment)(
             "mac", c.MAC)("address", c.Address)("mtu", c.MTU)("session", c.Session)(
             "port", c.Port)("sys", c.Sys)
      .Done();
}

Error Decode(const json::Value& v, AdapterReport& a) {
  if (Error e = expectObject(v, "AdapterReport")) return e;
  return Fields(v)("mac", a.MAC)("mtu", a.MTU)("version", a.Version).Done();
}

Error Decode(const json::Value& v, UpdateInfo& u) {
  if (Error e = expectObject(v, "UpdateInfo")) return e;
  return Fields(v)("version", u.Version)("url", u.URL)("size", u.Size)("available", u.Available)(
             "signature", u.Signature)
      .Done();
}

Result<EnrollRequest> DecodeEnrollRequest(std::string_view t) { return decodeText<EnrollRequest>(t); }
Result<EnrollResponse> DecodeEnrollResponse(std::string_view t) {
  return decodeText<EnrollResponse>(t);
}
Result<SegmentInfo> DecodeSegmentInfo(std::string_view t) { return decodeText<SegmentInfo>(t); }
Result<PeerInfo> DecodePeerInfo(std::string_view t) { return decodeText<PeerInfo>(t); }
Result<NodeConfig> DecodeNodeConfig(std::string_view t) { return decodeText<NodeConfig>(t); }
Result<SysInfo> DecodeSysInfo(std::string_view t) { return decodeText<SysInfo>(t); }
Result<Control> DecodeControl(std::string_view t) { return decodeText<Control>(t); }
Result<AdapterReport> DecodeAdapterReport(std::string_view t) { return decodeText<AdapterReport>(t); }
Result<UpdateInfo> DecodeUpdateInfo(std::string_view t) { return decodeText<UpdateInfo>(t); }

}  // namespace orv::proto

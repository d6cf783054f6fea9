/*
 * Turns JSON text or an already parsed value into the records of proto.h. The text functions parse
 * first and pass the result to the Decode overload of their record. That overload refuses anything
 * but an object or null, then names its keys in turn to a Fields reader, which picks a conversion
 * by the C++ type of the field. Nested records and list items go back through Decode, so an error
 * from deep inside gains a "reading ..." prefix at each level on its way out. Fields read before
 * an error stay changed in the caller's record.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "proto/proto.h"

namespace orv::proto {

namespace {

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// The text "1400" sent for mtu gives: json: cannot read string into field "mtu" of type integer.
// The tests compare these messages word for word.
Error mismatch(std::string_view key, const json::Value& v, std::string_view want) {
  return Error::New("json: cannot read " + std::string(json::TypeName(v)) + " into field " +
                    quoted(key) + " of type " + std::string(want));
}

// A record's value must be an object; null means "nothing to decode".
Error expectObject(const json::Value& v, std::string_view record) {
  // A default Error means success and tests false, which is what the "if (Error e = ...)" checks
  // below rely on.
  if (v.is_object() || v.is_null()) return Error();
  return Error::New("json: cannot read " + std::string(json::TypeName(v)) + " into record " +
                    std::string(record));
}

// Reads the fields of one object in turn and keeps the first error; later reads are skipped.
class Fields {
 public:
  // Keeps a reference, not a copy, so the parsed value must outlive the reader.
  explicit Fields(const json::Value& obj) : obj_(obj) {}

  // Serves the types without an overload of their own here, such as text, bool and int64_t. For an
  // exact match a plain overload wins over this template, so adding one changes how all fields of
  // that type are read.
  template <typename T>
  void operator()(std::string_view key, T& out) {
    if (!err_) err_ = json::Get(obj_, key, out);
    return;
  }

  // Unsigned 64-bit fields keep the full range: 18446744073709551615 is stored digit for digit,
  // while -1 is an error rather than a wrap to a huge number.
  void operator()(std::string_view key, uint64_t& out) {
    if (err_) return;
    const json::Value* v = json::Find(obj_, key);
    if (!v || v->is_null()) return;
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
    return;
  }

  // The 32-bit fields (MTU, prefix, poll seconds, port, protocol) are read wide and a value beyond
  // 32 bits is pinned to the nearest end, which lies outside every range those fields accept: the
  // users' fallbacks (an MTU of 1400, no prefix, a refused port) then apply instead of the whole
  // record failing. A number with a fractional part is still refused.
  void operator()(std::string_view key, int& out) {
    if (err_) return;
    const json::Value* v = json::Find(obj_, key);
    if (!v || v->is_null()) return;
    constexpr int64_t kMin = std::numeric_limits<int>::min(),
                      kMax = std::numeric_limits<int>::max();
    if (v->is_number_unsigned()) {
      // Pinning happens before the cast, so 4294967318 (2^32 + 22) becomes 2147483647 and not 22.
      // The unsigned case has its own branch because values above 2^63 - 1 do not fit the int64_t
      // read below.
      out = static_cast<int>(std::min<uint64_t>(v->get<uint64_t>(), kMax));
    } else if (v->is_number_integer()) {
      out = static_cast<int>(std::clamp<int64_t>(v->get<int64_t>(), kMin, kMax));
    } else if (v->is_number_float()) {
      double d = v->get<double>();
      if (std::isfinite(d) && d != std::trunc(d)) {
        err_ = Error::New("json: number " + v->dump() + " is not an integer (field " + quoted(key) +
                          ")");
        return;
      }
      // Integral values too large for 64 bits arrive as floating point.
      out = d < 0 ? static_cast<int>(kMin) : static_cast<int>(kMax);
      // The cast runs only within the range of int, since converting a larger double is undefined.
      // 1500.0 gives 1500 and 1e30 keeps the pinned maximum. -2147483648.0 fails this test too,
      // but the pinned minimum is the same number.
      if (std::fabs(d) <= static_cast<double>(kMax)) out = static_cast<int>(d);
    } else {
      err_ = mismatch(key, *v, "integer");
    }
  }

  // Single precision: a number beyond its range is refused rather than turned into infinity.
  void operator()(std::string_view key, float& out) {
    if (err_) return;
    // Starts from the current value, so an absent key, which leaves d alone, writes the same
    // number back.
    double d = out;
    if ((err_ = json::Get(obj_, key, d))) return;
    if (std::fabs(d) > std::numeric_limits<float>::max()) {
      err_ = Error::New("json: number " + json::Find(obj_, key)->dump() + " overflows field " +
                        quoted(key));
      return;
    }
    out = static_cast<float>(d);
    return;
  }

  void operator()(std::string_view key, SegmentInfo& out) { return nested(key, out); }

  // Absent and null differ here: an absent key keeps the facts already held, null drops them.
  void operator()(std::string_view key, std::optional<SysInfo>& out) {
    if (err_) return;
    const json::Value* v = json::Find(obj_, key);
    if (!v) return;
    if (v->is_null()) {
      out.reset();
      return;
    }
    if (!v->is_object()) {
      err_ = mismatch(key, *v, "object");
      return;
    }
    // Created only when there is none yet, so an object that names some keys updates those and
    // keeps the other facts.
    if (!out) out.emplace();
    return nested(key, *out);
  }

  void operator()(std::string_view key, std::vector<PeerInfo>& out) {
    if (err_) return;
    const json::Value* v = json::Find(obj_, key);
    if (!v) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    if (!v->is_array()) {
      err_ = mismatch(key, *v, "array");
      return;
    }
    // The old list goes before the first item is read, and each item is decoded onto a blank peer,
    // so nothing of a former peer shows through. After an error in item i the list keeps its new
    // length, with the items after i still blank.
    out.assign(v->size(), PeerInfo{});
    for (size_t i = 0; i < v->size(); ++i) {
      if (Error e = Decode((*v)[i], out[i])) {
        err_ = Wrap(e, "reading " + quoted(key) + " item " + std::to_string(i));
        return;
      }
    }
    return;
  }

  // To be asked after the last read; the reads themselves return nothing, so a caller that skips
  // this loses the error.
  Error Done() { return err_; }

 private:
  // Checks for an object before calling Decode, so a wrong type is reported against the key, as in
  // field "segment", and not against the record type. Null returns early and leaves the record as
  // it was.
  template <typename Record>
  void nested(std::string_view key, Record& out) {
    if (err_) return;
    const json::Value* v = json::Find(obj_, key);
    if (!v || v->is_null()) return;
    if (!v->is_object()) {
      err_ = mismatch(key, *v, "object");
      return;
    }
    if (Error e = Decode(*v, out)) err_ = Wrap(e, "reading " + quoted(key));
    return;
  }

  const json::Value& obj_;
  Error err_;
};

// The record starts from its defaults, so absent keys read as empty. On an error the half-filled
// record is dropped and only the error is returned.
template <typename Record>
Result<Record> decodeText(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v) return Fail(v.error());
  Record out;
  if (Error e = Decode(*v, out)) return Fail(e);
  return out;
}

}  // namespace

// When several keys are wrong, the order of these calls decides which one is reported.
Error Decode(const json::Value& v, EnrollRequest& r) {
  if (Error e = expectObject(v, "EnrollRequest")) return e;
  Fields f(v);
  f("protocol", r.Protocol);
  f("invite", r.Invite);
  f("name", r.Name);
  f("platform", r.Platform);
  f("version", r.Version);
  f("hwid", r.HWID);
  f("hwidLegacy", r.HWIDLegacy);
  f("segment", r.Segment);
  f("previous", r.Previous);
  f("forgotten", r.Forgotten);
  return f.Done();
}

Error Decode(const json::Value& v, EnrollResponse& r) {
  if (Error e = expectObject(v, "EnrollResponse")) return e;
  Fields f(v);
  f("nodeId", r.NodeID);
  f("nodeToken", r.NodeToken);
  f("segmentId", r.SegmentID);
  // Plain text here, unlike the "segment" of NodeConfig and Control, which is an object.
  f("segment", r.Segment);
  f("state", r.State);
  return f.Done();
}

Error Decode(const json::Value& v, SegmentInfo& s) {
  if (Error e = expectObject(v, "SegmentInfo")) return e;
  Fields f(v);
  f("id", s.ID);
  f("name", s.Name);
  f("cidr", s.CIDR);
  f("prefix", s.Prefix);
  return f.Done();
}

Error Decode(const json::Value& v, PeerInfo& p) {
  if (Error e = expectObject(v, "PeerInfo")) return e;
  Fields f(v);
  f("nodeId", p.NodeID);
  f("name", p.Name);
  f("address", p.Address);
  f("mac", p.MAC);
  f("online", p.Online);
  return f.Done();
}

Error Decode(const json::Value& v, NodeConfig& c) {
  if (Error e = expectObject(v, "NodeConfig")) return e;
  Fields f(v);
  f("protocol", c.Protocol);
  f("state", c.State);
  f("reason", c.Reason);
  f("nodeId", c.NodeID);
  f("name", c.Name);
  f("segment", c.Segment);
  f("address", c.Address);
  f("mac", c.MAC);
  f("mtu", c.MTU);
  f("peers", c.Peers);
  f("pollSeconds", c.PollSeconds);
  return f.Done();
}

// The two memory sizes take the unsigned overload and refuse negative numbers; "at" is signed and
// may lie before 1970.
Error Decode(const json::Value& v, SysInfo& s) {
  if (Error e = expectObject(v, "SysInfo")) return e;
  Fields f(v);
  f("osName", s.OSName);
  f("memTotal", s.MemTotal);
  f("memUsed", s.MemUsed);
  f("cpuPct", s.CPUPct);
  f("at", s.At);
  return f.Done();
}

Error Decode(const json::Value& v, Control& c) {
  if (Error e = expectObject(v, "Control")) return e;
  Fields f(v);
  f("t", c.Type);
  f("reason", c.Reason);
  f("peers", c.Peers);
  f("segment", c.Segment);
  f("mac", c.MAC);
  f("address", c.Address);
  f("mtu", c.MTU);
  f("session", c.Session);
  f("port", c.Port);
  // Read last, so an error in an earlier key leaves the facts held by c untouched.
  f("sys", c.Sys);
  return f.Done();
}

Error Decode(const json::Value& v, AdapterReport& a) {
  if (Error e = expectObject(v, "AdapterReport")) return e;
  Fields f(v);
  f("mac", a.MAC);
  f("mtu", a.MTU);
  f("version", a.Version);
  return f.Done();
}

Error Decode(const json::Value& v, UpdateInfo& u) {
  if (Error e = expectObject(v, "UpdateInfo")) return e;
  Fields f(v);
  f("version", u.Version);
  f("url", u.URL);
  // Signed 64-bit through json::Get, so an out-of-range size is an error and is not pinned as the
  // 32-bit fields are.
  f("size", u.Size);
  f("available", u.Available);
  f("signature", u.Signature);
  return f.Done();
}

Result<EnrollRequest> DecodeEnrollRequest(std::string_view t) {
  return decodeText<EnrollRequest>(t);
}
Result<EnrollResponse> DecodeEnrollResponse(std::string_view t) {
  return decodeText<EnrollResponse>(t);
}
Result<SegmentInfo> DecodeSegmentInfo(std::string_view t) { return decodeText<SegmentInfo>(t); }
Result<PeerInfo> DecodePeerInfo(std::string_view t) { return decodeText<PeerInfo>(t); }
Result<NodeConfig> DecodeNodeConfig(std::string_view t) { return decodeText<NodeConfig>(t); }
Result<SysInfo> DecodeSysInfo(std::string_view t) { return decodeText<SysInfo>(t); }
Result<Control> DecodeControl(std::string_view t) { return decodeText<Control>(t); }
Result<AdapterReport> DecodeAdapterReport(std::string_view t) {
  return decodeText<AdapterReport>(t);
}
Result<UpdateInfo> DecodeUpdateInfo(std::string_view t) { return decodeText<UpdateInfo>(t); }

}  // namespace orv::proto

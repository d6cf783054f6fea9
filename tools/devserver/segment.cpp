/*
 * Turns segment descriptions from JSON or a comma-separated flag into Segment values, checks them,
 * and does the IPv4 and MAC arithmetic for their nodes. The two parsers fill in the fields as
 * given and leave network and prefix at zero, so Validate or ValidateAll has to run before those
 * two are used. Validate sends the CIDR text through ParseCidr and ParseIpv4 and writes the
 * normalised result back into the segment. Problems come back as Result or Error values whose text
 * names the setting or segment at fault.
 */
#include "devserver/segment.h"

#include <fmt/format.h>

#include <charconv>
#include <set>

#include "base/json.h"
#include "base/text.h"

namespace orv::devserver {

namespace {

// Takes the whole text or nothing. from_chars skips no spaces and accepts no plus sign, the end
// pointer check refuses "12x", and a number too large for int comes back as an error code.
std::optional<int> parseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool idCharOk(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Empty text means Admin, which is what a JSON segment without an "approval" key ends up with. The
// error quotes the text as it was given, before trimming and lower-casing.
Result<Approval> parseApproval(std::string_view text) {
  std::string t = AsciiLower(TrimSpace(text));
  if (t.empty() || t == "admin" || t == "administrator" || t == "manual") return Approval::Admin;
  if (t == "auto" || t == "automatic") return Approval::Auto;
  return Fail(
      Error::New(fmt::format("approval must be \"auto\" or \"admin\", not {}", Quote(text))));
}

}  // namespace

const char* ApprovalName(Approval a) { return a == Approval::Auto ? "auto" : "admin"; }

std::optional<uint32_t> ParseIpv4(std::string_view text) {
  uint32_t out = 0;
  int parts = 0;
  size_t i = 0;
  for (;;) {
    size_t j = text.find('.', i);
    std::string_view part =
        text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // Leading zeros are refused: some tools read them as octal.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    auto v = parseInt(part);
    // Three digits still allow 256 to 999, hence the range check. Counting the part here stops
    // "10.0.0.0.1" before a fifth shift drops the first byte out of the result.
    if (!v || *v < 0 || *v > 255 || ++parts > 4) return std::nullopt;
    out = (out << 8) | static_cast<uint32_t>(*v);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // Too few parts, as in "10.0.0", end the loop normally and are caught only here.
  if (parts != 4) return std::nullopt;
  return out;
}

std::string FormatIpv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

Result<Ipv4Net> ParseCidr(std::string_view text) {
  auto bad = [&] { return Fail(Error::New(fmt::format("invalid CIDR address: {}", text))); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto addr = ParseIpv4(text.substr(0, slash));
  auto prefix = parseInt(text.substr(slash + 1));
  if (!addr || !prefix || *prefix < 0 || *prefix > 32) return bad();
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /25 the
  // shift is 7 and the mask 0xffffff80, which turns a last byte of 130 into 128.
  uint32_t mask = *prefix == 0 ? 0 : ~uint32_t{0} << (32 - *prefix);
  return Ipv4Net{*addr & mask, *prefix};
}

// A /30 has 4 addresses and gives 2. The 64-bit shift is needed for /0, where 2^32 does not fit in
// 32 bits.
uint64_t HostCount(const Ipv4Net& net) {
  if (net.prefix >= 31) return 0;
  return (uint64_t{1} << (32 - net.prefix)) - 2;
}

// Index 0 is the network address plus one. The index is not checked here; the caller keeps it
// below HostCount.
uint32_t HostAddress(const Ipv4Net& net, uint64_t index) {
  return net.network + static_cast<uint32_t>(index + 1);
}

std::string MacForAddress(uint32_t a) {
  return fmt::format("02:00:{:02x}:{:02x}:{:02x}:{:02x}", a >> 24, (a >> 16) & 0xff,
                     (a >> 8) & 0xff, a & 0xff);
}

std::optional<std::string> NormaliseMac(std::string_view text) {
  // Six digit pairs and five separators make 17 characters. Checking the length first also makes
  // the read of text[2] valid.
  if (text.size() != 17) return std::nullopt;
  char sep = text[2];
  if (sep != ':' && sep != '-') return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 17; ++i) {
    char c = text[i];
    // Positions 2, 5, 8, 11 and 14 hold separators, and each must equal the first, so a mix of ":"
    // and "-" is refused.
    if (i % 3 == 2) {
      if (c != sep) return std::nullopt;
      out += ':';
      continue;
    }
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out += c;
  }
  return out;
}

// Stops at the first problem. The segment is changed along the way, so after an error the name or
// the CIDR may already have been rewritten.
Error Validate(Segment& s) {
  auto fail = [&](std::string_view what) {
    return Error::New(fmt::format("segment {}: {}", Quote(s.id), what));
  };
  if (s.id.empty()) return Error::New("a segment needs an identifier (id)");
  for (char c : s.id) {
    if (!idCharOk(c))
      return fail("the identifier may hold only letters, digits, \".\", \"-\" and \"_\"");
  }
  if (s.name.empty()) s.name = s.id;
  auto net = ParseCidr(s.cidr);
  if (!net) return fail(net.error().Message());
  // ParseCidr accepts /31 and /32, but HostCount is 0 for both, so no node could get an address.
  if (net->prefix > 30)
    return fail("the network must have room for at least two nodes (/30 or larger)");
  s.network = net->network;
  s.prefix = net->prefix;
  s.cidr = fmt::format("{}/{}", FormatIpv4(s.network), s.prefix);
  if (s.mtu < 576 || s.mtu > 1500)
    return fail(fmt::format("the MTU {} is outside 576 to 1500", s.mtu));
  if (s.pollSeconds < 1) return fail("the poll interval must be at least one second");
  for (const auto& code : s.invites) {
    if (TrimSpace(code).empty()) return fail("an invitation code is empty");
  }
  return Error();
}

// The two sets span the whole list. When a value turns up again, the error names the later
// segment, the one being looked at.
Error ValidateAll(std::vector<Segment>& segments) {
  std::set<std::string> ids, invites;
  for (auto& s : segments) {
    if (Error e = Validate(s)) return e;
    if (!ids.insert(s.id).second)
      return Error::New(fmt::format("segment {} is given twice", Quote(s.id)));
    for (const auto& code : s.invites) {
      if (!invites.insert(code).second) {
        return Error::New(
            fmt::format("segment {}: an invitation code is used by another segment", Quote(s.id)));
      }
    }
  }
  return Error();
}

Result<std::vector<Segment>> ParseSegmentsJson(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  // Points into doc, which therefore has to stay alive until the loop below is done.
  const json::Value* list = &*doc;
  if (doc->is_object()) {
    list = json::Find(*doc, "segments");
    if (!list) return Fail(Error::New("the segments file has no \"segments\" list"));
  }
  if (!list->is_array()) return Fail(Error::New("\"segments\" must be a list"));
  std::vector<Segment> out;
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& v = (*list)[i];
    // Counts from 1 and uses the position, since the identifier may be missing or unreadable at
    // this point.
    auto where = [&](const Error& e) { return Wrap(e, fmt::format("segment {}", i + 1)); };
    if (!v.is_object()) return Fail(where(Error::New("not an object")));
    Segment s;
    std::string approval;
    // All six reads run before the first result is looked at; the error reported is the first in
    // this order. A key that is absent is no error, and the field keeps its default.
    for (Error e :
         {json::Get(v, "id", s.id), json::Get(v, "name", s.name), json::Get(v, "cidr", s.cidr),
          json::Get(v, "mtu", s.mtu), json::Get(v, "pollSeconds", s.pollSeconds),
          json::Get(v, "approval", approval)}) {
      if (e) return Fail(where(e));
    }
    // A null "invites" is treated like a missing one.
    if (const auto* inv = json::Find(v, "invites"); inv && !inv->is_null()) {
      if (!inv->is_array()) return Fail(where(Error::New("\"invites\" must be a list of texts")));
      for (const auto& code : *inv) {
        if (!code.is_string())
          return Fail(where(Error::New("\"invites\" must be a list of texts")));
        s.invites.push_back(code.get<std::string>());
      }
    }
    auto a = parseApproval(approval);
    if (!a) return Fail(where(a.error()));
    s.approval = *a;
    out.push_back(std::move(s));
  }
  return out;
}

// Only the form of the settings is checked here. Empty text gives a Segment with its defaults,
// which Validate then refuses for lack of an identifier.
Result<Segment> ParseSegmentFlag(std::string_view spec) {
  Segment s;
  size_t i = 0;
  // After the last pair i is size + 1, which ends the loop. With i equal to size, as after a
  // trailing comma, the pair is empty and is skipped.
  while (i <= spec.size()) {
    size_t j = spec.find(',', i);
    if (j == std::string_view::npos) j = spec.size();
    std::string_view pair = spec.substr(i, j - i);
    i = j + 1;
    if (TrimSpace(pair).empty()) continue;
    // Splits at the first "=", so a value may contain more of them: "invite=a=b" gives "a=b". A
    // comma always ends the value.
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return Fail(Error::New(fmt::format("segment setting {} lacks \"=\"", Quote(pair))));
    }
    std::string key = AsciiLower(TrimSpace(pair.substr(0, eq)));
    std::string_view value = TrimSpace(pair.substr(eq + 1));
    auto number = [&](int& out) -> Error {
      auto v = parseInt(value);
      if (!v)
        return Error::New(fmt::format("segment setting {}: not a number: {}", key, Quote(value)));
      out = *v;
      return Error();
    };
    Error err;
    if (key == "id") {
      // A repeated key overwrites the earlier value; invite is the exception and adds to the list.
      s.id = value;
    } else if (key == "name") {
      s.name = value;
    } else if (key == "cidr") {
      s.cidr = value;
    } else if (key == "mtu") {
      err = number(s.mtu);
    } else if (key == "poll" || key == "pollseconds") {
      // The key has been lower-cased, so the JSON spelling "pollSeconds" matches here too.
      err = number(s.pollSeconds);
    } else if (key == "invite") {
      s.invites.emplace_back(value);
    } else if (key == "approval") {
      auto a = parseApproval(value);
      if (!a) return Fail(a.error());
      s.approval = *a;
    } else {
      return Fail(Error::New(fmt::format("unknown segment setting {}", Quote(key))));
    }
    if (err) return Fail(err);
  }
  return s;
}

}  // namespace orv::devserver

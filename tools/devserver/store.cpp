/*
 * Decides which machines may join a segment and keeps a record, a token and an address for those
 * it takes in. Enroll either refreshes a stored node or adds one, and both paths end in a new
 * token; later calls find a node by that token or by its identifier. Nodes live in one map keyed
 * by number, and a second map leads from token to number, so the two must change together under
 * the same mutex. Helpers ending in Locked expect the caller to hold it already. SaveJson and
 * LoadJson carry this state across a restart.
 */
#include "devserver/store.h"

#include <fmt/format.h>

#include <set>

#include "base/json.h"
#include "base/text.h"
#include "net/crypto/crypto.h"

namespace orv::devserver {

namespace {

constexpr std::string_view kApproved = proto::kStateApproved;

// Two records name the same machine when any of their machine identifiers agree.
bool sameMachine(const Node& n, const proto::EnrollRequest& req) {
  for (const std::string* a : {&n.hwid, &n.hwidLegacy}) {
    // An empty identifier proves nothing: without this skip, a node stored without one would match
    // a request that also leaves it out.
    if (a->empty()) continue;
    // The comparison is crosswise, so a value stored as the current identifier still matches when
    // the machine now sends it as the legacy one, and the other way round.
    if (*a == req.HWID || *a == req.HWIDLegacy) return true;
  }
  return false;
}

// Reads the number out of a node identifier: "node-42" goes through 4 to 42. Anything but plain
// decimal digits after the prefix gives nullopt.
std::optional<uint64_t> seqFromId(std::string_view id) {
  if (!HasPrefix(id, "node-") || id.size() == 5) return std::nullopt;
  uint64_t v = 0;
  for (char c : id.substr(5)) {
    // The bound is tested before multiplying, so v * 10 + 9 can't wrap around for whatever digit
    // follows.
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Zero and leading zeros are refused, so each number has one spelling: "node-7" finds a node and
  // "node-07" does not.
  if (v == 0 || id[5] == '0') return std::nullopt;
  return v;
}

}  // namespace

Store::Store(std::vector<Segment> segments) : segments_(std::move(segments)) {}

// Needs no lock, because the segment list does not change after construction; the pointer stays
// good as long as the store does. Null when no segment has the identifier.
const Segment* Store::FindSegment(std::string_view id) const {
  for (const auto& s : segments_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Null for a malformed identifier as well as an unknown one. The pointer leads into nodes_, so use
// it only while the mutex is held and the node has not been erased.
Node* Store::byIdLocked(std::string_view id) {
  auto seq = seqFromId(id);
  if (!seq) return nullptr;
  auto it = nodes_.find(*seq);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Picks the lowest free host address, so an address given up by a forgotten node is handed out
// again. Pending and blocked nodes keep theirs occupied. With host indexes 0 and 2 taken, index 1
// is returned; nullopt means the segment is full.
std::optional<std::string> Store::allocateLocked(const Segment& seg) const {
  std::set<uint32_t> used;
  for (const auto& [seq, n] : nodes_) {
    if (n.segment != seg.id) continue;
    if (auto a = ParseIpv4(n.address)) used.insert(*a);
  }
  Ipv4Net net{seg.network, seg.prefix};
  uint64_t count = HostCount(net);
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t a = HostAddress(net, i);
    if (!used.contains(a)) return FormatIpv4(a);
  }
  return std::nullopt;
}

ApiResult<std::string> Store::issueTokenLocked(Node& n) {
  // The random bytes come first, so a failure here leaves the node's present token working. 24
  // bytes become 48 hex digits.
  auto raw = crypto::RandomBytes(24);
  if (!raw) return Refuse(500, "the server could not make a token");
  // The old index entry has to go before n.token is overwritten, or the earlier token would still
  // lead to this node.
  if (!n.token.empty()) byToken_.erase(n.token);
  n.token = HexLower(*raw);
  byToken_[n.token] = n.seq;
  return n.token;
}

ApiResult<Node*> Store::newNodeLocked(const Segment& seg, const proto::EnrollRequest& req,
                                      bool pending) {
  auto address = allocateLocked(seg);
  if (!address)
    return Refuse(409, fmt::format("the segment {} has no free address", Quote(seg.name)));
  Node n;
  // The number is taken only once an address is found. It is not given back if the token fails
  // below, which leaves a gap but never a repeated identifier.
  n.seq = nextSeq_++;
  n.id = fmt::format("node-{}", n.seq);
  n.segment = seg.id;
  n.name = req.Name;
  n.platform = req.Platform;
  n.version = req.Version;
  n.hwid = req.HWID;
  n.hwidLegacy = req.HWIDLegacy;
  n.state = pending ? std::string(proto::kStatePending) : std::string(kApproved);
  n.address = *address;
  n.mac = MacForAddress(*ParseIpv4(*address));
  // The node enters the map before it gets its token, because the token index must refer to a
  // stored node. std::map does not move its elements, so the returned pointer survives later
  // insertions.
  auto [it, ok] = nodes_.emplace(n.seq, std::move(n));
  if (auto t = issueTokenLocked(it->second); !t) {
    // Takes the half-made node out again, which frees its address; no token was indexed for it
    // yet.
    nodes_.erase(it);
    return std::unexpected(t.error());
  }
  return &it->second;
}

// Tries three routes in fixed order: an invitation, then a named segment, then recognition by
// machine identifier. The first one the request fills in decides alone, so a wrong invitation code
// is refused even if a segment is named too.
ApiResult<Enrolment> Store::Enroll(const proto::EnrollRequest& req) {
  std::lock_guard lk(mu_);
  std::string invite(TrimSpace(req.Invite));
  Node* node = nullptr;
  std::string how;
  // Updates a known node from the request and replaces its token. Identifier, segment, address and
  // state are left alone, so a pending or blocked node stays so. An empty name, version, platform
  // or hwid keeps the stored value.
  auto refresh = [&](Node& n) -> ApiResult<Node*> {
    if (!req.Name.empty()) n.name = req.Name;
    if (!req.Version.empty()) n.version = req.Version;
    if (!req.Platform.empty()) n.platform = req.Platform;
    if (!req.HWID.empty()) n.hwid = req.HWID;
    n.hwidLegacy = req.HWIDLegacy;
    if (auto t = issueTokenLocked(n); !t) return std::unexpected(t.error());
    return &n;
  };

  if (!invite.empty()) {
    const Segment* seg = nullptr;
    for (const auto& s : segments_) {
      for (const auto& code : s.invites) {
        if (code == invite) seg = &s;
      }
    }
    if (!seg) return Refuse(403, "the invitation code is not valid");
    // The same machine joining again keeps its node, its address and its state: an invitation
    // does not lift a block.
    for (auto& [seq, n] : nodes_) {
      if (n.segment == seg->id && sameMachine(n, req)) {
        node = &n;
        break;
      }
    }
    how = node ? "rejoined" : "invitation";
    // Only a newly made node depends on the segment's approval setting: it starts pending where
    // the administrator must approve, otherwise approved.
    ApiResult<Node*> r =
        node ? refresh(*node) : newNodeLocked(*seg, req, seg->approval == Approval::Admin);
    if (!r) return std::unexpected(r.error());
    node = *r;
  } else if (!req.Segment.empty()) {
    const Segment* seg = FindSegment(req.Segment);
    if (!seg)
      return Refuse(404, fmt::format("there is no segment {} on this server", Quote(req.Segment)));
    Node* prev = byIdLocked(req.Previous);
    // The previous identifier is not enough by itself, since identifiers are just consecutive
    // numbers; the segment and the machine must agree as well. Otherwise the request becomes a new
    // pending node.
    if (prev && prev->segment == seg->id && sameMachine(*prev, req)) {
      auto r = refresh(*prev);
      if (!r) return std::unexpected(r.error());
      node = *r;
      how = "let back in";
    } else {
      // Without an invitation only the administrator can let a machine in.
      auto r = newNodeLocked(*seg, req, true);
      if (!r) return std::unexpected(r.error());
      node = *r;
      how = "asked back in";
    }
  } else if (req.Forgotten) {
    // With both identifiers empty no node could match, so the request is refused as malformed
    // instead of being reported as an unknown machine.
    if (req.HWID.empty() && req.HWIDLegacy.empty())
      return Refuse(400, "the request names no machine");
    // Searches all segments in order of enrolment, so a machine enrolled in several gets its
    // earliest node.
    for (auto& [seq, n] : nodes_) {
      if (sameMachine(n, req)) {
        node = &n;
        break;
      }
    }
    if (!node) return Refuse(404, "this machine is not known to the server");
    auto r = refresh(*node);
    if (!r) return std::unexpected(r.error());
    how = "recognised";
  } else {
    return Refuse(400, "the request carries no invitation code");
  }
  return Enrolment{*node, how};
}

std::optional<Node> Store::ByToken(std::string_view token) const {
  std::lock_guard lk(mu_);
  if (token.empty()) return std::nullopt;
  auto it = byToken_.find(std::string(token));
  if (it == byToken_.end()) return std::nullopt;
  // at() relies on every indexed token having its node; an entry left behind by a removed node
  // would make it throw.
  return nodes_.at(it->second);
}

std::optional<Node> Store::ById(std::string_view id) const {
  std::lock_guard lk(mu_);
  // byIdLocked is not const because it hands out a writable pointer; here the node is only copied.
  Node* n = const_cast<Store*>(this)->byIdLocked(id);
  if (!n) return std::nullopt;
  return *n;
}

std::vector<Node> Store::Nodes() const {
  std::lock_guard lk(mu_);
  std::vector<Node> out;
  for (const auto& [seq, n] : nodes_) out.push_back(n);
  return out;
}

std::vector<Node> Store::NodesOf(std::string_view segment) const {
  std::lock_guard lk(mu_);
  std::vector<Node> out;
  for (const auto& [seq, n] : nodes_) {
    if (n.segment == segment) out.push_back(n);
  }
  return out;
}

std::optional<proto::NodeConfig> Store::ConfigFor(std::string_view token) const {
  // The mutex must not be held here: ByToken and NodesOf each lock it, and std::mutex can't be
  // locked twice by one thread. The node and its peers are therefore two separate snapshots.
  auto self = ByToken(token);
  if (!self) return std::nullopt;
  const Segment* seg = FindSegment(self->segment);
  proto::NodeConfig c;
  c.Protocol = proto::kProtocolVersion;
  c.State = self->state;
  if (proto::IsBlocked(self->state)) c.Reason = self->reason;
  c.NodeID = self->id;
  c.Name = self->name;
  if (seg) c.Segment = proto::SegmentInfo{seg->id, seg->name, seg->cidr, seg->prefix};
  c.Address = self->address;
  c.MAC = self->mac;
  c.MTU = seg ? seg->mtu : 0;
  c.PollSeconds = seg ? seg->pollSeconds : 0;
  for (const auto& n : NodesOf(self->segment)) {
    if (n.id == self->id || n.state != kApproved) continue;
    c.Peers.push_back(proto::PeerInfo{n.id, n.name, n.address, n.mac, false});
  }
  return c;
}

bool Store::Approve(std::string_view id) {
  std::lock_guard lk(mu_);
  Node* n = byIdLocked(id);
  if (!n) return false;
  n->state = kApproved;
  // Approving also lifts a block, so the reason given for it is cleared.
  n->reason.clear();
  return true;
}

// The node keeps its token and address, so it can still fetch its configuration and read there
// that it is blocked and why.
bool Store::Block(std::string_view id, std::string_view reason) {
  std::lock_guard lk(mu_);
  Node* n = byIdLocked(id);
  if (!n) return false;
  n->state = proto::kStateBlocked;
  n->reason = reason;
  return true;
}

std::optional<Node> Store::Forget(std::string_view id) {
  std::lock_guard lk(mu_);
  Node* n = byIdLocked(id);
  if (!n) return std::nullopt;
  // Copied before the erasures, since n points into the map and dangles once the node is gone.
  // nextSeq_ is not lowered, so the identifier is not reused.
  Node out = *n;
  byToken_.erase(n->token);
  nodes_.erase(n->seq);
  return out;
}

bool Store::SetAdapter(std::string_view id, const std::string& mac, int mtu,
                       const std::string& version) {
  std::lock_guard lk(mu_);
  Node* n = byIdLocked(id);
  if (!n) return false;
  // Compared before the new value is stored. A changed MTU or version alone returns false, as does
  // an unknown node.
  bool changed = n->mac != mac;
  n->mac = mac;
  n->mtu = mtu;
  if (!version.empty()) n->version = version;
  return changed;
}

// An unknown identifier is ignored. The report is not part of the saved state, so it is gone after
// a load until the node reports again.
void Store::SetSysInfo(std::string_view id, const proto::SysInfo& sys) {
  std::lock_guard lk(mu_);
  if (Node* n = byIdLocked(id)) n->sys = sys;
}

void Store::SetOffer(UpdateOffer offer) {
  std::lock_guard lk(mu_);
  // One offer per platform, a later one replacing the earlier. The key is read before the contents
  // move, as std::move is only a cast and the move happens in the assignment.
  offers_[offer.platform] = std::move(offer);
}

bool Store::RemoveOffer(std::string_view platform) {
  std::lock_guard lk(mu_);
  return offers_.erase(std::string(platform)) > 0;
}

std::optional<UpdateOffer> Store::Offer(std::string_view platform) const {
  std::lock_guard lk(mu_);
  auto it = offers_.find(std::string(platform));
  if (it == offers_.end()) return std::nullopt;
  return it->second;
}

std::string Store::SaveJson() const {
  std::lock_guard lk(mu_);
  json::Writer w(true);
  // The counter is saved on its own because the highest numbered node may have been forgotten, and
  // its number must not come back after a restart.
  w.BeginObject().Key("nextNode").Uint(nextSeq_).Key("nodes").BeginArray();
  for (const auto& [seq, n] : nodes_) {
    w.BeginObject()
        .Key("id")
        .String(n.id)
        .Key("token")
        .String(n.token)
        .Key("segment")
        .String(n.segment)
        .Key("name")
        .String(n.name)
        .Key("platform")
        .String(n.platform)
        .Key("version")
        .String(n.version)
        .Key("hwid")
        .String(n.hwid)
        .Key("hwidLegacy")
        .String(n.hwidLegacy)
        .Key("state")
        .String(n.state)
        .Key("reason")
        .String(n.reason)
        .Key("address")
        .String(n.address)
        .Key("mac")
        .String(n.mac)
        .Key("mtu")
        .Int(n.mtu)
        .EndObject();
  }
  w.EndArray().Key("offers").BeginArray();
  for (const auto& [platform, o] : offers_) {
    w.BeginObject()
        .Key("platform")
        .String(o.platform)
        .Key("version")
        .String(o.version)
        .Key("package")
        .String(o.packagePath)
        .Key("fileName")
        .String(o.fileName)
        .Key("size")
        .Int(o.size)
        .Key("signature")
        .String(o.signature)
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.Take() + "\n";
}

Error Store::LoadJson(std::string_view text, int* dropped) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error::New("the state file does not hold an object");
  // Everything is built in local containers first, so an error return leaves the store as it was.
  std::map<uint64_t, Node> nodes;
  std::unordered_map<std::string, uint64_t> byToken;
  std::map<std::string, UpdateOffer> offers;
  int64_t next = 1;
  if (Error e = json::Get(*doc, "nextNode", next)) return e;
  int lost = 0;
  if (const auto* list = json::Find(*doc, "nodes"); list && !list->is_null()) {
    if (!list->is_array()) return Error::New("\"nodes\" must be a list");
    for (const auto& v : *list) {
      Node n;
      // The braced list runs all the reads before the first error is tested, so the message can
      // name the node.
      for (Error e : {json::Get(v, "id", n.id), json::Get(v, "token", n.token),
                      json::Get(v, "segment", n.segment), json::Get(v, "name", n.name),
                      json::Get(v, "platform", n.platform), json::Get(v, "version", n.version),
                      json::Get(v, "hwid", n.hwid), json::Get(v, "hwidLegacy", n.hwidLegacy),
                      json::Get(v, "state", n.state), json::Get(v, "reason", n.reason),
                      json::Get(v, "address", n.address), json::Get(v, "mac", n.mac),
                      json::Get(v, "mtu", n.mtu)}) {
        if (e) return Wrap(e, fmt::format("node {}", Quote(n.id)));
      }
      auto seq = seqFromId(n.id);
      if (!seq) return Error::New(fmt::format("node {}: not a node identifier", Quote(n.id)));
      n.seq = *seq;
      const Segment* seg = FindSegment(n.segment);
      auto addr = ParseIpv4(n.address);
      uint32_t mask = seg && seg->prefix > 0 ? ~uint32_t{0} << (32 - seg->prefix) : 0;
      if (!seg || !addr || (*addr & mask) != seg->network) {
        // The segment was removed or renumbered since the state was saved.
        ++lost;
        continue;
      }
      if (n.token.empty()) return Error::New(fmt::format("node {}: it has no token", Quote(n.id)));
      // A shared token would let one node answer for another, so a duplicate fails the whole load.
      if (byToken.contains(n.token) || nodes.contains(n.seq)) {
        return Error::New(
            fmt::format("node {}: its identifier or token is not unique", Quote(n.id)));
      }
      if (n.state != proto::kStatePending && n.state != proto::kStateBlocked) n.state = kApproved;
      if (auto mac = NormaliseMac(n.mac)) {
        n.mac = *mac;
      } else {
        n.mac = MacForAddress(*addr);
      }
      // Keeps the counter above every loaded node: with a saved counter of 3 and a node-7 in the
      // list, the next number is 8.
      next = std::max<int64_t>(next, static_cast<int64_t>(n.seq) + 1);
      // Must precede the next line, which moves the node and its token away.
      byToken[n.token] = n.seq;
      nodes.emplace(n.seq, std::move(n));
    }
  }
  if (const auto* list = json::Find(*doc, "offers"); list && !list->is_null()) {
    if (!list->is_array()) return Error::New("\"offers\" must be a list");
    for (const auto& v : *list) {
      UpdateOffer o;
      for (Error e : {json::Get(v, "platform", o.platform), json::Get(v, "version", o.version),
                      json::Get(v, "package", o.packagePath), json::Get(v, "fileName", o.fileName),
                      json::Get(v, "size", o.size), json::Get(v, "signature", o.signature)}) {
        if (e) return Wrap(e, "update offer");
      }
      if (!o.platform.empty()) offers[o.platform] = std::move(o);
    }
  }
  // Locked only now, after the parsing, so other calls wait just for the swap and see either the
  // old contents or the new.
  std::lock_guard lk(mu_);
  nodes_ = std::move(nodes);
  byToken_ = std::move(byToken);
  offers_ = std::move(offers);
  nextSeq_ = static_cast<uint64_t>(std::max<int64_t>(next, 1));
  if (dropped) *dropped = lost;
  return Error();
}

}  // namespace orv::devserver

// The server's records: the configured segments, the nodes enrolled in them with their tokens,
// states and addresses, and the update offers. It decides enrolments and hands out addresses;
// it knows nothing of connections. Its contents can be saved to and loaded from a JSON file so
// that a restart keeps nodes and tokens.
//
// Thread-safe: every operation takes the store's own lock and returns copies. It never calls out
// while holding the lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "devserver/segment.h"
#include "proto/proto.h"

namespace orv::devserver {

struct Node {
  std::string id;  // "node-<n>", n counting up from 1 over the server's life
  std::string token;
  std::string segment;  // segment identifier
  std::string name;
  std::string platform;
  std::string version;
  std::string hwid;
  std::string hwidLegacy;
  std::string state;  // "pending", "approved" or "blocked"
  std::string reason;
  std::string address;
  std::string mac;
  int mtu = 0;  // as the adapter report said
  std::optional<proto::SysInfo> sys;
  uint64_t seq = 0;
};

struct UpdateOffer {
  std::string platform;
  std::string version;
  std::string packagePath;
  std::string fileName;  // the package's file name, as the download path names it
  int64_t size = 0;
  std::string signature;
};

// A refused API request: the HTTP status and the text for the error body.
struct ApiError {
  int status = 400;
  std::string message;
};
template <typename T>
using ApiResult = std::expected<T, ApiError>;
inline std::unexpected<ApiError> Refuse(int status, std::string message) {
  return std::unexpected<ApiError>(ApiError{status, std::move(message)});
}

struct Enrolment {
  Node node;
  // How the request was matched, for the log: "invitation", "rejoined", "let back in",
  // "asked back in", "recognised".
  std::string how;
};

class Store {
 public:
  explicit Store(std::vector<Segment> segments);

  const std::vector<Segment>& Segments() const { return segments_; }
  const Segment* FindSegment(std::string_view id) const;

  // Decides an enrolment request. Each success issues a fresh token (an earlier one stops
  // working).
  [[nodiscard]] ApiResult<Enrolment> Enroll(const proto::EnrollRequest& req);

  std::optional<Node> ByToken(std::string_view token) const;
  std::optional<Node> ById(std::string_view id) const;
  std::vector<Node> Nodes() const;
  std::vector<Node> NodesOf(std::string_view segment) const;

  // The configuration a node fetches; peers are the segment's other approved nodes, all shown
  // offline (the caller marks the online ones).
  std::optional<proto::NodeConfig> ConfigFor(std::string_view token) const;

  // State changes by the administrator. False when there is no such node.
  bool Approve(std::string_view id);
  bool Block(std::string_view id, std::string_view reason);
  // Removes the node; its token and address are free again. The removed node, if any.
  std::optional<Node> Forget(std::string_view id);

  // The adapter the node reported. True when its MAC address changed.
  bool SetAdapter(std::string_view id, const std::string& mac, int mtu, const std::string& version);
  void SetSysInfo(std::string_view id, const proto::SysInfo& sys);

  void SetOffer(UpdateOffer offer);
  bool RemoveOffer(std::string_view platform);
  std::optional<UpdateOffer> Offer(std::string_view platform) const;

  // The state file: nodes (with tokens), the node counter and the offers. Segments are not in
  // it; nodes of segments no longer configured are dropped on load (and counted in *dropped).
  std::string SaveJson() const;
  [[nodiscard]] Error LoadJson(std::string_view text, int* dropped = nullptr);

 private:
  Node* byIdLocked(std::string_view id);
  std::optional<std::string> allocateLocked(const Segment& seg) const;
  [[nodiscard]] ApiResult<Node*> newNodeLocked(const Segment& seg, const proto::EnrollRequest& req,
                                               bool pending);
  [[nodiscard]] ApiResult<std::string> issueTokenLocked(Node& n);

  std::vector<Segment> segments_;  // fixed at construction

  mutable std::mutex mu_;
  std::map<uint64_t, Node> nodes_;  // by seq: enrolment order
  std::unordered_map<std::string, uint64_t> byToken_;
  uint64_t nextSeq_ = 1;
  std::map<std::string, UpdateOffer> offers_;
};

}  // namespace orv::devserver

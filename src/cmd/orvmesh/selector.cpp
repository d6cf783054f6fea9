// Naming one membership on the command line, the live segment map behind segment names, and the
// on/off words.
#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "base/text.h"
#include "client/config/config.h"
#include "cmd/orvmesh/membership.h"
#include "cmd/orvmesh/membership_ops.h"

namespace orvmesh {

using orv::Error;

namespace {
// A decimal integer with an optional sign, as a whole; nullopt for anything else or out of range.
std::optional<int64_t> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}
}  // namespace

std::map<std::string, orv::agent::SegmentStatus> liveSegments(const options& o) {
  std::map<std::string, orv::agent::SegmentStatus> live;
  auto report = orv::agent::ReadStatus(o.configPath);
  if (!report) return live;
  std::vector<orv::agent::SegmentStatus> list = report->Segments;
  if (list.empty()) list.push_back(report->Overall);
  for (auto& s : list) {
    if (!s.Adapter.empty()) live[s.Adapter] = std::move(s);
  }
  return live;
}

std::pair<int, Error> findMembership(const options& o, const std::string& selector,
                                     const orv::config::Config& cfg) {
  const auto& ms = cfg.Memberships;
  std::string_view trimmed = orv::TrimSpace(selector);
  if (auto n = parseInteger(trimmed)) {
    if (*n >= 1 && static_cast<uint64_t>(*n) <= ms.size())
      return {static_cast<int>(*n - 1), Error()};
    return {-1, Error::New(fmt::format("there is no network {}; there are {}", *n, ms.size()))};
  }
  auto live = liveSegments(o);
  std::string key = orv::FoldCase(trimmed);
  std::vector<int> matches;
  for (size_t i = 0; i < ms.size(); ++i) {
    const auto& m = ms[i];
    bool match = (!m.SegmentID.empty() && orv::EqualFold(m.SegmentID, key)) ||
                 orv::EqualFold(m.Adapter, key) || orv::config::SameServer(m.Server, selector);
    if (!match) {
      auto it = live.find(m.Adapter);
      match = it != live.end() && !it->second.Segment.empty() &&
              orv::EqualFold(it->second.Segment, key);
    }
    if (match) matches.push_back(static_cast<int>(i));
  }
  if (matches.size() == 1) return {matches[0], Error()};
  if (matches.size() > 1) {
    return {-1,
            Error::New(orv::Quote(selector) +
                       " matches more than one network; give its number from: orvmesh segments")};
  }
  return {-1, Error::New("no network here is called " + orv::Quote(selector) +
                         "; run: orvmesh segments")};
}

std::optional<bool> onOffWord(std::string_view word) {
  std::string w = orv::AsciiLower(orv::TrimSpace(word));
  if (w == "1" || w == "on" || w == "yes" || w == "true") return true;
  if (w == "0" || w == "off" || w == "no" || w == "false") return false;
  return std::nullopt;
}

}  // namespace orvmesh

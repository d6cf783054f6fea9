// The status command: what the running client last wrote to its status report, for people. It
// never contacts the service or a server, so it is as fresh as the last report.
#include <fmt/format.h>

#include "base/fileio.h"
#include "base/text.h"
#include "client/agent/status.h"
#include "client/config/config.h"
#include "cmd/orvmesh/commands.h"
#include "cmd/orvmesh/membership_ops.h"
#include "net/url.h"
#include "version/version.h"

namespace orvmesh {

using orv::Error;

std::string padRight(std::string_view s, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++chars) (void)orv::DecodeUtf8(s, i);
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    bool valid;
    char32_t c = orv::DecodeUtf8(s, i, &valid);
    if (!valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
               (c >= 0x2066 && c <= 0x2069)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string reportTime(const orv::Time& t) {
  // The report keeps only the offset. When it is the machine's own offset at that instant the
  // time was recorded in the machine's zone, so the zone's abbreviation is shown again (the
  // engine writes local times, and a zero offset as "Z"). Instant() covers only the years 1678 to
  // 2261; other times keep what they have.
  orv::Time shown = t;
  auto year = static_cast<int>(
      std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t.sec)).year());
  if (year > 1678 && year < 2261) {
    orv::Time local = orv::InLocal(t.Instant());
    if (local.offset == t.offset && !local.zone.empty()) shown.zone = local.zone;
  }
  return orv::FormatRFC1123(shown);
}

std::string byteCount(uint64_t n) {
  if (n < 1000) return fmt::format("{} B", n);
  const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  for (v /= 1000; v >= 999.95 && u + 1 < std::size(units); v /= 1000) ++u;
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string trafficLine(const orv::agent::TrafficStatus& t) {
  std::string line = fmt::format("{} in, {} out, {} dropped", byteCount(t.BytesIn),
                                 byteCount(t.BytesOut), t.Dropped());
  if (t.RelayRttMs >= 0) {
    line += t.RelayRttMs < 10 ? fmt::format(" \u00b7 relay {:.1f} ms", t.RelayRttMs)
                              : fmt::format(" \u00b7 relay {:.0f} ms", t.RelayRttMs);
  }
  return line;
}

void printSegment(const orv::agent::SegmentStatus& s, Io io) {
  io.out << "state:    " << printable(s.State) << "\n";
  if (!s.Detail.empty()) io.out << "detail:   " << printable(s.Detail) << "\n";
  if (!s.Server.empty()) {
    io.out << "server:   " << printable(orv::net::WithoutUserInfo(s.Server)) << "\n";
  }
  if (!s.Segment.empty()) io.out << "segment:  " << printable(s.Segment) << "\n";
  if (!s.Address.empty()) {
    io.out << fmt::format("address:  {} on {} ({})\n", printable(s.Address), printable(s.Adapter),
                          printable(s.MAC));
  }
  if (!s.ConnectedAt.IsZero()) io.out << "since:    " << reportTime(s.ConnectedAt) << "\n";
  if (s.Traffic) io.out << "traffic:  " << trafficLine(*s.Traffic) << "\n";
  if (s.Peers.empty()) return;
  io.out << "peers:\n";
  for (const auto& p : s.Peers) {
    io.out << "  " << padRight(printable(p.Address), 15) << " " << padRight(printable(p.Name), 24)
           << " " << (p.Online ? "online" : "offline") << "\n";
  }
}

void printUpdates(const orv::agent::UpdateStatus& u, Io io) {
  if (!u.Off.empty()) {
    io.out << "\nupdates:  not checked \u2014 " << printable(u.Off) << "\n";
  } else if (u.CheckedAt.IsZero()) {
    io.out << "\nupdates:  not checked yet\n";
  } else if (!u.Err.empty()) {
    io.out << "\nupdates:  last tried " << reportTime(u.CheckedAt) << " \u2014 " << printable(u.Err)
           << "\n";
  } else if (!u.Installing.empty()) {
    io.out << fmt::format("\nupdates:  installing {} (checked {})\n", printable(u.Installing),
                          reportTime(u.CheckedAt));
  } else {
    io.out << fmt::format("\nupdates:  checked {}, the server has {}, this is {}\n",
                          reportTime(u.CheckedAt), printable(u.Offered), orv::version::kVersion);
  }
}

void printNextSteps(const options& o, Io io) {
  auto [cfg, err] = orv::config::Load(o.configPath);
  if (!err && cfg.Joined()) return;
  std::string server = "https://your-server";
  if (!err && !cfg.Primary().Server.empty())
    server = orv::net::WithoutUserInfo(cfg.Primary().Server);
  io.out << fmt::format(
      "\nThis computer has not joined a network yet. To join one:\n\n"
      "    {} join -server {} -invite ORV-XXXX-XXXX-XXXX\n    {}\n\n"
      "Then wait for the administrator to approve it.\n",
      "orvmesh", server, "orvmesh -service restart");
}

std::string statusJSON(orv::agent::Status report) {
  // The report's own keys, read and written again: one well-formed document whatever version of
  // the client wrote the file, with no password in a server's address.
  report.Overall.Server = orv::net::WithoutUserInfo(report.Overall.Server);
  for (auto& s : report.Segments) s.Server = orv::net::WithoutUserInfo(s.Server);
  return orv::agent::EncodeStatus(report);
}

Error cmdStatus(const options& o, Io io) {
  auto text = orv::ReadFile(orv::agent::StatusFile(o.configPath));
  if (!text) {
    if (!orv::Is(text.error(), orv::ErrNotExist)) return text.error();
    if (o.json) {
      orv::agent::Status none;
      none.Overall.State = std::string(orv::agent::kStateNotConfigured);
      none.Overall.Detail = "the client has not run yet";
      io.out << statusJSON(none);
      return Error();
    }
    io.out << "the client has not run yet\n";
    printNextSteps(o, io);
    return Error();
  }
  auto report = orv::agent::DecodeStatus(*text);
  if (!report) return report.error();
  if (o.json) {
    io.out << statusJSON(*report);
    return Error();
  }
  std::vector<orv::agent::SegmentStatus> list = report->Segments;
  if (list.empty()) list.push_back(report->Overall);
  for (size_t k = 0; k < list.size(); ++k) {
    const auto& s = list[k];
    if (list.size() > 1) {
      io.out << fmt::format(
          "--- {}. {}\n", k + 1,
          printable(s.Segment.empty() ? orv::net::WithoutUserInfo(s.Server) : s.Segment));
    }
    printSegment(s, io);
    if (k + 1 < list.size()) io.out << "\n";
  }
  printUpdates(report->Updates, io);
  io.out << "\nreported: " << reportTime(report->UpdatedAt) << "\n";
  if (report->Overall.State == orv::agent::kStateNotConfigured) printNextSteps(o, io);
  return Error();
}

}  // namespace orvmesh

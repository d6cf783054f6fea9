#include "cmd/orvmesh-tray/menu_model.h"

#include <cctype>

#include "base/fileio.h"
#include "base/text.h"
#include "client/config/config.h"
#include "cmd/orvmesh-tray/state.h"
#include "cmd/orvmesh-tray/texts.h"

namespace orv::tray {

namespace {

// Characters no dashboard address holds: control characters (C0, DEL, C1, the bidirectional and
// zero-width ones), white space, and what the shell or a browser reads as a path or a boundary.
bool refusedInAddress(char32_t c) {
  if (c <= 0x20 || (c >= 0x7f && c <= 0xa0)) return true;
  if (c < 0x80)
    return std::string_view("\\\"'<>`{}|^").find(static_cast<char>(c)) != std::string_view::npos;
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f) ||
         (c >= 0x205f && c <= 0x206f) || c == 0x3000 || c == 0xfeff;
}

// host[:port] or [v6]:port; no credentials.
bool plausibleAuthority(std::string_view a) {
  std::string_view host = a, port;
  if (HasPrefix(a, "[")) {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : a.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    std::string_view after = a.substr(close + 1);
    if (!after.empty() && !HasPrefix(after, ":")) return false;
    port = after.empty() ? std::string_view() : after.substr(1);
    if (!after.empty() && port.empty()) return false;
  } else {
    size_t colon = a.find(':');
    if (colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x80 && !std::isalnum(u) && c != '-' && c != '.' && c != '_') return false;
    }
  }
  if (port.size() > 5) return false;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return port.empty() || std::stoi(std::string(port)) <= 65535;
}

}  // namespace

std::optional<std::string> dashboardAddress(std::string_view server) {
  std::string_view s = TrimSpace(server);
  if (s.empty() || !ValidUtf8(s)) return std::nullopt;
  for (size_t i = 0; i < s.size();) {
    if (refusedInAddress(DecodeUtf8(s, i))) return std::nullopt;
  }
  const std::string head = AsciiLower(s.substr(0, 8));
  std::string_view rest = s;
  std::string address;
  if (HasPrefix(head, "https://")) {
    rest = s.substr(8);
    address = s;
  } else if (HasPrefix(head, "http://")) {
    rest = s.substr(7);
    address = s;
  } else {
    address = "https://" + std::string(s);
  }
  if (!plausibleAuthority(rest.substr(0, rest.find_first_of("/?#")))) return std::nullopt;
  return address;
}

std::vector<MenuItem> menuItems(const agent::Status& s, int serviceState, bool notify,
                                bool autoUpdate) {
  std::vector<MenuItem> items;
  auto add = [&](unsigned id, unsigned flags, std::string t) {
    items.push_back({id, flags, std::move(t)});
  };
  auto separator = [&] { add(0, kMenuSeparator, ""); };

  const agent::SegmentStatus& top = s.Overall;
  if (s.Segments.size() < 2) {
    add(kCmdState, kMenuGrayed, stateLine(top));
    if (!top.Address.empty()) {
      add(kCmdAddress, kMenuGrayed, format("%s: %s", {text("menuAddress"), top.Address}));
    }
    if (!top.Segment.empty()) {
      add(kCmdSegment, kMenuGrayed, format("%s: %s", {text("menuSegment"), top.Segment}));
    }
    if (!top.Peers.empty()) {
      int online = 0;
      for (const auto& p : top.Peers) online += p.Online;
      add(kCmdPeers, kMenuGrayed,
          format("%s: %d %s %d",
                 {text("menuPeers"), online, text("menuOf"), static_cast<int>(top.Peers.size())}));
    }
  } else {
    for (const auto& seg : s.Segments) {
      std::string line =
          format("%s — %s", {seg.Segment.empty() ? seg.Server : seg.Segment, stateLine(seg)});
      if (!seg.Address.empty()) line += " · " + seg.Address;
      add(kCmdState, kMenuGrayed, std::move(line));
    }
  }

  switch (serviceState) {
    case kServiceStopped:
      separator();
      add(kCmdStartService, kMenuString, text("menuStartService"));
      break;
    case kServiceRunning:
      separator();
      add(kCmdStopService, kMenuString, text("menuStopService"));
      break;
    case kServiceBusy:
      separator();
      add(kCmdStartService, kMenuGrayed, text("menuServiceBusy"));
      break;
    default:
      break;
  }

  separator();
  add(kCmdNotifications, notify ? kMenuChecked : kMenuString, text("menuNotifications"));
  add(kCmdAutoUpdate, autoUpdate ? kMenuChecked : kMenuString, text("menuAutoUpdate"));
  add(kCmdNetworks, kMenuString, text("menuSettings"));
  add(kCmdCheckUpdate, kMenuString, text("menuUpdate"));
  add(kCmdDiagnostics, kMenuString, text("menuDiagnostics"));
  if (!top.Server.empty()) add(kCmdDashboard, kMenuString, text("menuPanel"));
  separator();
  add(kCmdAbout, kMenuString, text("menuAbout"));
  add(kCmdExit, kMenuString, text("menuExit"));
  return items;
}

std::string diagnosticsPath(std::string_view temp, const std::tm& at) {
  return fmt::format("{}ORV-Meshway diagnostics\\orvmesh-diag-{:04}{:02}{:02}-{:02}{:02}{:02}.zip",
                     temp, at.tm_year + 1900, at.tm_mon + 1, at.tm_mday, at.tm_hour, at.tm_min,
                     at.tm_sec);
}

std::string diagnosticsCommand(std::string_view path) {
  // A path holds no double quote on Windows, and ends in ".zip", not a backslash: quoting it
  // whole is enough for the client's command line.
  return fmt::format("diag -o \"{}\"", path);
}

std::string buildTimeText(const Time& local) {
  auto shown = std::chrono::sys_seconds(local.sec + std::chrono::seconds(local.offset));
  auto day = std::chrono::floor<std::chrono::days>(shown);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(shown - day);
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", static_cast<unsigned>(ymd.day()),
                     static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count());
}

std::string aboutText(const agent::Status& s, std::string_view version,
                      const std::pair<Time, bool>& built) {
  std::string when =
      built.second ? buildTimeText(InLocal(built.first.Instant())) : text("aboutNoBuildTime");
  std::vector<std::string> lines = {"ORV-Meshway", "",
                                    format("%s: %s", {text("aboutVersion"), version}),
                                    format("%s: %s", {text("aboutBuilt"), when})};
  if (!s.Overall.Server.empty()) {
    lines.push_back(format("%s: %s", {text("aboutServer"), s.Overall.Server}));
  }
  if (!s.Overall.Name.empty()) {
    lines.push_back(format("%s: %s", {text("aboutNode"), s.Overall.Name}));
  }
  lines.push_back("");
  lines.push_back(text("aboutBlurb"));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

UpdateSetting readUpdateSetting(const std::string& configPath, const agent::Status& report,
                                const std::function<void(const std::string&)>& debug) {
  auto text = ReadFile(configPath);
  Error err;
  if (!text) {
    // The client has not run yet; its defaults apply. The tray runs unelevated and never makes
    // the file or its folder.
    if (Is(text.error(), ErrNotExist)) return {config::Defaults().UpdatesAutomatically(), false};
    err = text.error();
  } else {
    auto cfg = config::Decode(*text, configPath);
    if (cfg) return {cfg->UpdatesAutomatically(), false};
    err = cfg.error();
  }
  if (debug) debug(format("could not read the client configuration: %v", {err}));
  return {report.Updates.Off.empty(), true};
}

bool clientUpdatesItself(const std::string& configPath, const agent::Status& report,
                         const std::function<void(const std::string&)>& debug) {
  return readUpdateSetting(configPath, report, debug).on;
}

UpdateTick updateTick(const UpdateSetting& read, int stored) {
  if (stored < 0 || !read.fromReport || read.on == (stored != 0)) return {read.on, -1};
  return {stored != 0, stored};
}

Options parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (const auto& a : args) {
    if (a == "-silent") o.silent = true;
    if (a == "-show") o.show = true;
    if (a == "-networks") o.networks = true;
    if (a == "-installed") o.installed = true;
  }
  return o;
}

}  // namespace orv::tray

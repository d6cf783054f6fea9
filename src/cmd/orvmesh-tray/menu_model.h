// What the tray's menu and About box show, as plain data: the menu's items in order (id, flags,
// text) for a report, a service state and the two switches; the About box's text; and the client's
// automatic-update setting as the tray can tell it. Pure apart from clientUpdatesItself, which
// reads the settings file (never writes it). Safe from any thread.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "client/agent/status.h"
#include "version/names.h"

namespace orv::tray {

// Command and menu item ids.
enum CommandId : unsigned {
  kCmdState = 100,
  kCmdAddress = 101,
  kCmdSegment = 102,
  kCmdPeers = 103,
  kCmdStartService = 104,
  kCmdStopService = 105,
  kCmdNotifications = 106,
  kCmdAutoUpdate = 107,
  kCmdNetworks = 108,
  kCmdCheckUpdate = 109,
  kCmdDashboard = 110,
  kCmdAbout = 111,
  kCmdExit = 112,
  kCmdDiagnostics = 113,
  kCmdMenu = 199,
};
// The setup helper ends running trays with this command.
static_assert(kCmdExit == orv::version::kTrayExitCommand);

// AppendMenuW flags.
inline constexpr unsigned kMenuString = 0;
inline constexpr unsigned kMenuGrayed = 1;
inline constexpr unsigned kMenuChecked = 8;
inline constexpr unsigned kMenuSeparator = 0x800;

// The service query's answers.
enum ServiceState : int {
  kServiceUnknown = 0,
  kServiceStopped = 1,
  kServiceRunning = 2,
  kServiceBusy = 3,
};

struct MenuItem {
  unsigned id;
  unsigned flags;
  std::string text;
  bool operator==(const MenuItem&) const = default;
};

std::vector<MenuItem> menuItems(const agent::Status& s, int serviceState, bool notify,
                                bool autoUpdate);

// The address "Open the dashboard" hands to the shell for a server address from the report: an
// http or https address (scheme in any case) as it is, a bare host name (with a port and a path if
// given) behind "https://" as the client reaches it; nothing for anything else the shell would act
// on otherwise (a file, a share, a program, another scheme such as file: or javascript:), an
// address with credentials, and any text holding control characters, white space, quotes,
// backslashes or angle brackets.
std::optional<std::string> dashboardAddress(std::string_view server);

// A build time in the machine's zone as "05.03.2025 14:07".
std::string buildTimeText(const Time& local);
// The About box's text; `built` as Part of the version stamp (time and whether it is set).
std::string aboutText(const agent::Status& s, std::string_view version,
                      const std::pair<Time, bool>& built);

// Whether the client updates itself. The settings file at `configPath` decides when it can be read
// (absent "autoUpdate" means on); a missing file means the client has not run yet (on, and the file
// is not created); a file the tray cannot read or decode (readable by administrators only) leaves
// it to the report's update part, where the client says "off" when it does not update itself.
// `debug` receives the line about an unreadable file.
bool clientUpdatesItself(const std::string& configPath, const agent::Status& report,
                         const std::function<void(const std::string&)>& debug);

// The same with where the answer came from: the settings file (or the client's defaults), or the
// report's update part.
struct UpdateSetting {
  bool on;
  bool fromReport;
};
UpdateSetting readUpdateSetting(const std::string& configPath, const agent::Status& report,
                                const std::function<void(const std::string&)>& debug);

// What the menu ticks for automatic updates, given the setting as read and the one this tray
// stored last with a successful switch (-1: none), and what to keep as stored. The client writes
// its report's update part only when it starts, so a report read just after a switch still tells
// the old setting: the stored one is shown until the report says the same. The settings file, when
// it can be read, holds what was stored and decides.
struct UpdateTick {
  bool on;
  int stored;
};
UpdateTick updateTick(const UpdateSetting& read, int stored);

// Where "Collect diagnostics…" has the client write its bundle: a folder of its own in the user's
// temporary folder `temp` (given with its final backslash), named by the local time `at`; and the
// client's command line for it.
std::string diagnosticsPath(std::string_view temp, const std::tm& at);
std::string diagnosticsCommand(std::string_view path);

// The tray's options.
struct Options {
  bool silent = false;
  bool show = false;
  bool networks = false;
  bool installed = false;
  bool operator==(const Options&) const = default;
};
Options parseOptions(const std::vector<std::string>& args);  // without the program name

}  // namespace orv::tray

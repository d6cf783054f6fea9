// Names the programs and the setup helper share with the system: written once here.
#pragma once

namespace orv::version {

// The Windows service's name in the service control manager (the setup script's SERVICE define
// spells it too).
#define ORV_SERVICE_NAME "ORVMeshway"
inline constexpr char kServiceName[] = ORV_SERVICE_NAME;
inline constexpr wchar_t kServiceNameW[] = L"" ORV_SERVICE_NAME;

// The tray's main window class, and the menu command that ends the tray: the setup helper closes
// running trays with it before it replaces their program.
inline constexpr wchar_t kTrayClassW[] = L"OrvMeshwayTray";
inline constexpr unsigned kTrayExitCommand = 112;

}  // namespace orv::version

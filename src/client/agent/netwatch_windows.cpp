// The Windows watcher: the IP helper's change notifications for interfaces
// (NotifyIpInterfaceChange) and unicast addresses (NotifyUnicastIpAddressChange), whose callbacks
// come on the system's own threads, and a look at the clocks every second. Resume comes from the
// service's power events (NotifyResume).
// iphlpapi.h needs winsock2.h first.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>
// clang-format on

#include <cstdio>

#include "base/error.h"
#include "base/win32.h"
#include "client/agent/netwatch.h"
#include "client/agent/netwatch_internal.h"

namespace orv::agent {

namespace {

// The interface's GUID in braces, as AdapterGUID gives it; empty when it cannot be had.
std::string guidOf(const NET_LUID& luid) {
  GUID g;
  if (ConvertInterfaceLuidToGuid(&luid, &g) != NO_ERROR) return "";
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

void CALLBACK interfaceChanged(PVOID context, PMIB_IPINTERFACE_ROW row,
                               MIB_NOTIFICATION_TYPE type) {
  if (type == MibInitialNotification || !row) return;
  (*static_cast<const NetEventSink*>(context))({"interface change", guidOf(row->InterfaceLuid)});
}

void CALLBACK addressChanged(PVOID context, PMIB_UNICASTIPADDRESS_ROW row,
                             MIB_NOTIFICATION_TYPE type) {
  if (type == MibInitialNotification || !row) return;
  (*static_cast<const NetEventSink*>(context))({"address change", guidOf(row->InterfaceLuid)});
}

}  // namespace

void WatchNetwork(const Context& ctx, const NetEventSink& sink,
                  const std::function<void(std::string_view)>& problem) {
  ResumeListener resume(sink);
  // The callbacks get the sink itself; CancelMibChangeNotify2 returns only once no callback runs
  // any more, so the sink outlives every call.
  auto* context = const_cast<NetEventSink*>(&sink);
  HANDLE interfaces = nullptr, addresses = nullptr;
  if (DWORD rc = NotifyIpInterfaceChange(AF_UNSPEC, interfaceChanged, context, FALSE, &interfaces);
      rc != NO_ERROR) {
    interfaces = nullptr;
    if (problem) problem(FromWin32("watching interface changes", rc).Message());
  }
  if (DWORD rc =
          NotifyUnicastIpAddressChange(AF_UNSPEC, addressChanged, context, FALSE, &addresses);
      rc != NO_ERROR) {
    addresses = nullptr;
    if (problem) problem(FromWin32("watching address changes", rc).Message());
  }
  ClockJump clock(kClockJumpThreshold);
  (void)clock.Look(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  while (ctx.SleepFor(kClockLook)) {
    if (clock.Look(std::chrono::system_clock::now(), std::chrono::steady_clock::now())) {
      sink({"clock jump", ""});
    }
  }
  if (interfaces) CancelMibChangeNotify2(interfaces);
  if (addresses) CancelMibChangeNotify2(addresses);
}

}  // namespace orv::agent

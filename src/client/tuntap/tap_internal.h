// The platform-independent parts of adapter choice and installation, with the system reached only
// through the functions passed in, so tests can stand in for the registry, the driver and the tool.
// Pure apart from what the passed functions do; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "client/tuntap/tuntap.h"

namespace orv::tuntap {

// How long installation waits. Tests scale these down.
struct InstallTiming {
  // How long after the driver reported success the new adapter may take to be listed.
  Clock::duration appearWithin = std::chrono::seconds(20);
  Clock::duration pollEvery = std::chrono::milliseconds(500);
  // Driver installation may wait on the system for a while, but not for ever (a prompt nobody
  // can see, a stuck device installation).
  Clock::duration toolLimit = std::chrono::minutes(5);
};

using ListFn = std::function<Result<std::vector<Adapter>>()>;

// The outcome of trying one candidate adapter. When tryNext is set, err is the system's reason the
// adapter could not be opened and the next candidate is tried; otherwise err (if any) ends Open.
struct Attach {
  std::unique_ptr<Device> device;
  Error err;
  bool tryNext = false;
};
using AttachFn = std::function<Attach(const Adapter&, const OpenOptions&)>;

// The adapters Open may take, in the order it tries them: those named options.Name, then the rest
// not reserved by other memberships (options.Name itself is never reserved), each group in listing
// order.
std::vector<Adapter> candidates(const std::vector<Adapter>& all, const OpenOptions& options);

[[nodiscard]] Result<std::unique_ptr<Device>> openWith(const OpenOptions& options,
                                                       const ListFn& list, const AttachFn& attach);

// Adds one adapter; true when Windows must restart to finish.
using AddFn = std::function<Result<bool>()>;
// Lists, adds one adapter through `add`, then polls the listing until an adapter not listed before
// appears or the time runs out (ErrRestartNeeded then, when `add` said a restart is needed). ctx
// ends the polling.
[[nodiscard]] Result<Adapter> installWith(const Context& ctx, const ListFn& list, const AddFn& add,
                                          const InstallTiming& timing);

// The text up to its first carriage return or line feed.
std::string firstLine(std::string_view text);

// Runs "driver\tapinstall.exe install <driver>\OemVista.inf tap0901" from beside the program in
// programDir (by its full path), after checking the tool is there. Exit status 0 is success, 1 is
// success that needs a restart (true), any other a failure.
[[nodiscard]] Result<bool> runInstallTool(const Context& ctx, Runner& runner,
                                          const std::string& programDir, Clock::duration limit);

// "exit status 3", the failure text of a program that ended with a non-zero code.
std::string exitStatusText(int code);

// Windows: where the adapter listing reads the registry. Tests point it at keys of their own under
// the current user.
struct RegistryPlaces {
  bool currentUser = false;  // HKEY_CURRENT_USER instead of HKEY_LOCAL_MACHINE
  std::string classKey =
      "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
  std::string networkKey =
      "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
};
[[nodiscard]] Result<std::vector<Adapter>> listAdaptersAt(const RegistryPlaces& places);
std::string connectionNameAt(const RegistryPlaces& places, const std::string& guid);
[[nodiscard]] Result<std::unique_ptr<Device>> openAt(const RegistryPlaces& places,
                                                     const OpenOptions& options);
// Windows: the system's device-control call (DeviceIoControl, with plain types); tests stand in for
// the driver with one of their own.
using DeviceControlFn = int (*)(void* handle, unsigned long code, void* in, unsigned long inSize,
                                void* out, unsigned long outSize, unsigned long* returned,
                                void* overlapped);
// The device over an adapter's handle opened for overlapped I/O, with its link brought up and its
// MAC read through `deviceControl` (the system's when null). The device owns the handle from here
// on, also on failure.
[[nodiscard]] Result<std::unique_ptr<Device>> bringUp(void* handle, const std::string& name,
                                                      const std::string& guid, int mtu,
                                                      DeviceControlFn deviceControl);
// A device over a handle already opened for overlapped I/O (the adapter's, or any other in
// tests); the device owns the handle from here on, also on failure. No driver control is sent.
[[nodiscard]] Result<std::unique_ptr<Device>> wrapHandle(void* handle, const std::string& name,
                                                         const std::string& guid, int mtu);

}  // namespace orv::tuntap

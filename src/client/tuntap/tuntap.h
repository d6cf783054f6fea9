// Virtual Ethernet adapters: listing the installed ones, choosing and opening one for a membership,
// and installing one more. An open Device carries whole Ethernet frames: one Read returns one
// frame, one Write hands over one frame.
//
// Thread safety: ListAdapters, Open and InstallAdapter may be called from any thread (callers
// serialise adapter choice and installation themselves). A Device allows one blocking reader and
// one blocking writer at the same time; Close may be called from any thread while they are
// blocked, releases both, and is harmless when called again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace orv::tuntap {

using HardwareAddr = orv::HardwareAddr;

// One installed adapter. GUID identifies it to the system (the registry instance id with braces on
// Windows, the kernel interface name on Linux); Name is the connection name people see, the GUID
// itself when none is recorded.
struct Adapter {
  std::string GUID;
  std::string Name;
  // Set by InstallAdapter when the installer finished but Windows must restart to complete it.
  bool RestartNeeded = false;
  bool operator==(const Adapter&) const = default;
};

// What the caller asks of Open.
struct OpenOptions {
  std::string Name;                  // the adapter this membership wants: tried first
  std::vector<std::string> Exclude;  // adapters of the other memberships: never taken
  HardwareAddr MAC;                  // the address the server assigned; adapters keep their own
  int MTU = 0;                       // reported by Device::MTU
  orv::Prefix Prefix;                // the membership's address (unset: !Valid()); not applied here
};

// Recognised through wrapping.
extern const Error ErrNoAdapter;        // "no virtual network adapter is installed"
extern const Error ErrAllAdaptersBusy;  // "every virtual network adapter is already in use"
// The installer finished, but Windows must restart before the new adapter appears.
extern const Error ErrRestartNeeded;  // "the adapter is installed; Windows must restart to finish"
// What Read and Write report during and after Close: "use of closed network connection".
extern const Error ErrClosed;

// Offered by devices that an event loop can drive itself (see net/frame_link.h), through
// Device::LoopSource. While a loop drives the handle, Read and Write must not be called; Close
// still ends the device once the loop has let go of it.
class LoopHandleSource {
 public:
  virtual ~LoopHandleSource() = default;
  // Linux: the non-blocking descriptor. Windows: the HANDLE, opened for overlapped I/O.
  virtual std::intptr_t LoopHandle() const = 0;
  // The error Read (reading) or Write would have returned where the loop saw the system's code
  // (errno, or a Win32 error; 0 for the end of the handle).
  virtual Error LoopError(bool reading, int code) const = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // Releases the adapter; blocked Read and Write calls return ErrClosed. A second call does nothing
  // and succeeds.
  virtual Error Close() = 0;
  virtual HardwareAddr MAC() const = 0;
  virtual int MTU() const = 0;
  virtual std::string Name() const = 0;
  // Blocks until one frame arrives and copies it into buf (a frame longer than buf is cut).
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  [[nodiscard]] virtual Result<std::size_t> Write(std::span<const std::uint8_t> frame) = 0;
  // The handle an event loop can drive, when the device offers one; otherwise frames are pumped
  // with Read and Write.
  virtual LoopHandleSource* LoopSource() { return nullptr; }
};

// Offered by devices that know their adapter's GUID; test for it with dynamic_cast.
class GUIDSource {
 public:
  virtual ~GUIDSource() = default;
  virtual std::string GUID() const = 0;
};

// The GUID of the device's adapter, empty when the device does not offer one.
std::string AdapterGUID(const Device& d);

// Every installed adapter of ours, in the system's enumeration order.
[[nodiscard]] Result<std::vector<Adapter>> ListAdapters();

// Picks, opens and brings up one adapter: adapters named options.Name first, then any other not in
// options.Exclude. An adapter already held open is skipped.
[[nodiscard]] Result<std::unique_ptr<Device>> Open(const OpenOptions& options);

// Installs one more adapter and returns it as ListAdapters then lists it (RestartNeeded set when
// Windows must restart to finish). The installer has a time limit of its own; ctx ends it and the
// wait for the adapter at once. ErrRestartNeeded when the adapter only appears after a restart.
[[nodiscard]] Result<Adapter> InstallAdapter(const Context& ctx);
[[nodiscard]] Result<Adapter> InstallAdapter();

}  // namespace orv::tuntap

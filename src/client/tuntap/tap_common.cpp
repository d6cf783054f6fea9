/*
 * Holds the adapter logic that does not depend on the platform; listing, attaching and adding come
 * in as functions or a Runner. Opening lists the adapters, orders them with candidates and tries
 * each until one attaches or a failure ends the search. Installing lists before and after the add
 * step and returns the adapter that is new. runInstallTool is an add step, whose true result means
 * that a restart is needed.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/fileio.h"
#include "base/text.h"
#include "client/tuntap/tap_internal.h"

namespace orv::tuntap {

// Callers recognise these by identity, not text, so a wrapped one can still be found with Is.
const Error ErrNoAdapter = Error::New("no virtual network adapter is installed");
const Error ErrAllAdaptersBusy = Error::New("every virtual network adapter is already in use");
const Error ErrRestartNeeded =
    Error::New("the adapter is installed; Windows must restart to finish");
const Error ErrClosed = Error::New("use of closed network connection");

// Empty when the device does not offer a GUID.
std::string AdapterGUID(const Device& d) {
  if (const auto* g = dynamic_cast<const GUIDSource*>(&d)) return g->GUID();
  return "";
}

// Adapters with the wanted name come first, then the rest in listing order without the excluded
// ones. The wanted name is never excluded, even when options.Exclude holds it.
std::vector<Adapter> candidates(const std::vector<Adapter>& all, const OpenOptions& options) {
  std::set<std::string> excluded;
  for (const auto& name : options.Exclude) {
    if (name != options.Name) excluded.insert(name);
  }
  std::vector<Adapter> out;
  for (const auto& a : all) {
    if (a.Name == options.Name) out.push_back(a);
  }
  for (const auto& a : all) {
    if (a.Name != options.Name && !excluded.contains(a.Name)) out.push_back(a);
  }
  return out;
}

// An attach has three outcomes: a device ends the search with success, tryNext moves on, and any
// other failure is returned as it is.
Result<std::unique_ptr<Device>> openWith(const OpenOptions& options, const ListFn& list,
                                         const AttachFn& attach) {
  auto all = list();
  if (!all) return Fail(all.error());
  if (all->empty()) return Fail(ErrNoAdapter);
  std::vector<Adapter> tries = candidates(*all, options);
  if (tries.empty()) return Fail(ErrAllAdaptersBusy);
  // Always set when the loop runs out, because tries is not empty and each refusal replaces it.
  Error last;
  for (const auto& a : tries) {
    Attach at = attach(a, options);
    if (at.device) return std::move(at.device);
    if (!at.tryNext) return Fail(at.err);
    last = Error::Wrapped(
        fmt::format("opening the adapter {}: {} (is another program already using it?)",
                    Quote(a.Name), at.err.Message()),
        at.err);
  }
  return Fail(last);
}

// The first listing must come before add, or the new adapter would already count as known.
Result<Adapter> installWith(const Context& ctx, const ListFn& list, const AddFn& add,
                            const InstallTiming& timing) {
  auto before = list();
  if (!before) return Fail(before.error());
  std::set<std::string> known;
  for (const auto& a : *before) known.insert(a.GUID);
  auto added = add();
  if (!added) return Fail(added.error());
  bool restart = *added;
  // Counted from the end of add, so a slow installer does not use up the wait.
  auto deadline = Clock::now() + timing.appearWithin;
  for (;;) {
    auto now = list();
    if (!now) return Fail(now.error());
    for (const auto& a : *now) {
      // Compared by GUID, so neither the name nor the place in the list matters.
      if (!known.contains(a.GUID)) {
        Adapter found = a;
        found.RestartNeeded = restart;
        return found;
      }
    }
    // Checked after the listing, so the adapters are looked at once more after add even with no
    // time allowed.
    if (Clock::now() > deadline) {
      if (restart) return Fail(ErrRestartNeeded);
      return Fail(Error::New("the driver reported success but no new adapter appeared"));
    }
    // A false result means that the context ended during the wait.
    if (!ctx.SleepFor(timing.pollEvery)) return Fail(ctx.Err());
  }
}

std::string firstLine(std::string_view text) {
  // With no line end, find_first_of gives npos and substr takes the whole text.
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

std::string exitStatusText(int code) { return fmt::format("exit status {}", code); }

Result<bool> runInstallTool(const Context& ctx, Runner& runner, const std::string& dir,
                            Clock::duration limit) {
  std::string driverDir = JoinPath(dir, "driver");
  std::string tool = JoinPath(driverDir, "tapinstall.exe");
  std::string inf = JoinPath(driverDir, "OemVista.inf");
  // Checked first, so that a missing driver gives advice instead of a failed start.
  if (!FileExists(tool)) {
    return Fail(Error::New(fmt::format(
        "the adapter driver is missing from {}\n\nInstall the TAP-Windows6 adapter and run this "
        "again. It ships with OpenVPN,\nand the setup package for this product installs it for "
        "you.",
        driverDir)));
  }
  // The driver description goes by its full path, so the tool finds it (and the driver files
  // beside it) whatever folder it starts in.
  auto res = runner.Run(ctx, Command{tool, {"install", inf, "tap0901"}}, limit);
  if (!res) {
    return Fail(Error::Wrapped(fmt::format("installing the adapter: {} ()", res.error().Message()),
                               res.error()));
  }
  // The device installation tool's exit status 1 means "installed; restart to finish".
  if (res->exitCode == 1) return true;
  if (res->exitCode != 0) {
    return Fail(Error::New(fmt::format("installing the adapter: {} ({})",
                                       exitStatusText(res->exitCode), firstLine(res->output))));
  }
  return false;
}

}  // namespace orv::tuntap

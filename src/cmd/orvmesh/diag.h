// `orvmesh diag`: what support needs, in one file. The settings with every credential replaced by
// "(removed)", the status report, the end of the service log, the watchdog reports, versions, the
// adapters, routes and firewall rules of the machine, the hosts-file block, the proxy settings
// and the client's own look at the way to each membership's server. Every text that goes in is
// searched for the credentials the settings and the proxy settings hold (as they are, in base64
// and URL-encoded) and those are replaced as well. Runs once on the main thread.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "cmd/orvmesh/bundle.h"
#include "cmd/orvmesh/frontend.h"

namespace orvmesh {

inline constexpr std::string_view kRemoved = "(removed)";

// What the gathering reads of the machine, replaceable in tests.
struct DiagSources {
  std::shared_ptr<orv::Runner> runner;
  std::function<std::string(const char* name)> getenv;
  // The checks of one server ("name resolution", "TCP connect", "TLS handshake", "relay
  // upgrade"): one line each, with its time.
  std::function<std::vector<std::string>(const std::string& server, bool insecureTLS)> checks;
  std::string hostsPath;
  std::time_t now = 0;
};

DiagSources realDiagSources();

// One system tool's output for the bundle: the file it goes to and the command.
struct DiagTool {
  std::string file;
  orv::Command command;
};
// The platform's tools (diag_linux.cpp, diag_windows.cpp).
std::vector<DiagTool> diagTools();
// The archive's form and its file name's ending: ".tar.gz" on Linux, ".zip" on Windows.
std::string bundleBytes(const Bundle& b);
extern const std::string_view kBundleExtension;

// Replaces every secret in text, as it is, in base64 (with and without padding, standard and URL
// alphabets) and URL-encoded, by "(removed)".
std::string scrub(std::string_view text, const std::vector<std::string>& secrets);
// The settings file's JSON with the value of every key that names a credential (token, invite,
// password, secret, key) replaced by "(removed)" and user information taken out of addresses; the
// values replaced are appended to *found. Text that is not JSON is replaced as a whole.
std::string redactSettings(std::string_view json, std::vector<std::string>* found);

// Gathers the bundle's files.
[[nodiscard]] orv::Result<Bundle> gatherDiagnostics(const options& o, const DiagSources& src);

}  // namespace orvmesh

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>

#include "client/agent/platform.h"

namespace orv::agent {

std::string_view platformWord() { return "linux"; }

const bool kRemoveStartedPackage = false;

Result<std::string> packageVersion(const std::string&) { return std::string(); }

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Linux has no machine-wide identifier of the kind Windows has that is stable and safe to share;
// the host name is the stable fallback.
std::string machineID() { return "host-" + hostName(); }

std::string nativeStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  if (!names) return "";
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "    ";
    out += names[i];
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace orv::agent

#include <unistd.h>

#include "cmd/orvmesh/service_paths.h"

namespace orvmesh {

std::string runningProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace orvmesh

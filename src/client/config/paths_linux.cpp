#include "base/fileio.h"
#include "client/config/config.h"

namespace orv::config {

std::string DefaultPath() {
  std::string base = Getenv("ProgramData");
  if (base.empty()) base = "/var/lib";
  return JoinPath(JoinPath(base, "ORV-Meshway"), "config.json");
}

}  // namespace orv::config

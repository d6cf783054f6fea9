// Commands whose work lands in later changes. Each says so plainly instead of pretending to work.
#include "cmd/orvmesh/commands.h"

namespace orvmesh {

namespace {
orv::Error notYet(const std::string& what) {
  return orv::Error::New(what + " is not available in this build yet");
}
}  // namespace

bool startedAsService() { return false; }
orv::Error runService(const options&) { return notYet("running as a service"); }
orv::Error serviceAction(const std::string&, const options&, Io) {
  return notYet("managing the service");
}

}  // namespace orvmesh

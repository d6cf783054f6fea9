// Commands whose work lands in later changes. Each says so plainly instead of pretending to work.
#include "cmd/orvmesh/commands.h"

namespace orvmesh {

namespace {
orv::Error notYet(const std::string& what) {
  return orv::Error::New(what + " is not available in this build yet");
}
}  // namespace

orv::Error cmdLeave(const options&, const std::string&, Io) { return notYet("the leave command"); }
orv::Error cmdStatus(const options&, Io) { return notYet("the status command"); }
orv::Error cmdCleanup(const options&, Io) { return notYet("the cleanup command"); }
orv::Error cmdNetwork(const options&, const std::string&, const std::string&, Io) {
  return notYet("the network command");
}
orv::Error cmdSegments(const options&, Io) { return notYet("the segments command"); }
orv::Error cmdAutoUpdate(const options&, const std::string&, Io) {
  return notYet("the autoupdate command");
}

bool startedAsService() { return false; }
orv::Error runService(const options&) { return notYet("running as a service"); }
orv::Error serviceAction(const std::string&, const options&, Io) {
  return notYet("managing the service");
}

}  // namespace orvmesh

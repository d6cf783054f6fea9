// Helpers the membership commands share.
#pragma once

#include <string>
#include <string_view>

#include "cmd/orvmesh/frontend.h"

namespace orvmesh {

// Every character but the last four as "*"; four or fewer: all "*".
std::string maskCode(std::string_view code);

// Restarts the running service of this program so it reads the new settings; silent when there
// is none. Problems are printed as warnings; it never fails the command.
void restartRunningService(Io io);

}  // namespace orvmesh

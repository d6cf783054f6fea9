// Helpers the membership commands share.
#pragma once

#include <string>
#include <string_view>

#include "cmd/orvmesh/frontend.h"

namespace orvmesh {

// Two server addresses name the same server: trimmed, trailing "/" and a lower-case "https://" or
// "http://" removed, compared in lower case.
bool sameServer(std::string_view a, std::string_view b);
// Every character but the last four as "*"; four or fewer: all "*".
std::string maskCode(std::string_view code);

// Restarts the running service of this program so it reads the new settings; silent when there
// is none. Problems are printed as warnings; it never fails the command.
void restartRunningService(Io io);

}  // namespace orvmesh

// The Windows judgement of install_place.h on a security descriptor, for tests with SDDL texts.
// Include only from *_windows.cpp.
#pragma once

#include <windows.h>

#include <string>

#include "cmd/orvmesh/install_place.h"

namespace orvmesh {

// Why someone other than SYSTEM, the Administrators, the system's installer or the elevated user
// running this may change a place with these owner and rules in this role; empty when nobody else
// may.
std::string judgeSecurity(PSECURITY_DESCRIPTOR sd, PlaceRole role);
std::string judgeSddl(const std::string& sddl, PlaceRole role);

}  // namespace orvmesh

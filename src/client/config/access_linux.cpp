#include "client/config/access.h"

namespace orv::config {

const Error ErrNeedsAdministrator = Error::New("only an administrator may create the settings");

// The settings file is created with mode 0600 and its folder by root: nothing more to do here.
Error PrepareSettings(const std::string&, bool) { return Error(); }

}  // namespace orv::config

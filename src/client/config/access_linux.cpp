#include "client/config/access.h"

namespace orv::config {

const Error ErrNeedsAdministrator = Error::New("only an administrator may create the settings");

// The settings file is created with mode 0600 and its folder by root: nothing more to do here.
Error PrepareSettingsFolder(const std::string&, bool) { return Error(); }
Error SecureSettingsFile(const std::string&) { return Error(); }
bool SettingsFileNeedsSecuring(const std::string&) { return false; }

}  // namespace orv::config

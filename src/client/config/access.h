// Who may reach the settings: the settings folder (the client's state folder) and the settings file
// are the machine's, not any one user's. On Windows an elevated process (or the service) creates
// the folder with access rules that let other users list and read it but change nothing, and the
// settings file (which holds the credentials) for SYSTEM and the Administrators only; a folder or
// file that anyone else owns or whose rules differ is taken over and reset before it is trusted.
// A process without elevation never creates either. Elsewhere the file's mode bits do this work
// and nothing here applies.
//
// Thread safety: safe from any thread; two processes repairing at once both end with the same
// rules.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::config {

// Recognised through wrapping: only an administrator may create the settings.
extern const Error ErrNeedsAdministrator;

// The folder rules apply to the machine's settings folder (DefaultPath's); for a settings file
// elsewhere only the file is kept private. Settings are prepared in two steps because a writer
// holds the settings lock ("<file>.lock", in the folder) while it replaces the file:
// PrepareSettingsFolder before the lock is taken, SecureSettingsFile while it is held, so that the
// file's rules are never being set while another writer renames a new file over it.
//
// PrepareSettingsFolder: call before the settings at `path` are read (writing false) or written
// (writing true), and before anything else is created beside them (the service log). Errors:
// ErrNeedsAdministrator, wrapped as "the settings folder <dir> does not exist yet, and only an
// administrator may create it: run this command as an administrator" (or "… the settings file
// …"); or the system's error while securing the folder.
[[nodiscard]] Error PrepareSettingsFolder(const std::string& path, bool writing);

// Makes the settings file private if this process may (elevated) and it is not already; a link
// or second name found there is removed. Call with the settings lock held.
[[nodiscard]] Error SecureSettingsFile(const std::string& path);

// Whether SecureSettingsFile has anything to do: a reader takes the lock only then.
bool SettingsFileNeedsSecuring(const std::string& path);

}  // namespace orv::config

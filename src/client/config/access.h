// Who may reach the settings: the settings folder (the client's state folder) and the settings file
// are the machine's, not any one user's. On Windows an elevated process (or the service) creates
// the folder with access rules that let other users list and read it but change nothing, and the
// settings file (which holds the credentials) for SYSTEM and the Administrators only; on Linux
// root makes the folder, 0755, and the file, 0600. A process without those rights never creates
// either.
//
// A settings folder that someone else made is never repaired in place: what it holds (its
// memberships could name a server of the planter's choosing) is not taken over. It is moved aside
// under a name that says so ("<folder>.untrusted-<UTC time>"), a fresh, empty folder takes its
// place, and the notice handler is told. In a folder of ours, an entry someone else owns (left
// while an older build kept the folder open), a link and a second name of another file are
// removed, and the rules of our own entries are put right. All of it goes through handles opened
// without following links, never by path after a check.
//
// Thread safety: safe from any thread; two processes preparing at once both end with the same
// folder (the second finds the first's fresh folder).
#pragma once

#include <functional>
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

// Whether the settings lock file is to be for SYSTEM and the Administrators only (root's, 0600):
// the machine's settings in a process with those rights.
bool SettingsLockIsPrivate(const std::string& path);

// Who is told that a settings folder was moved aside (one sentence, no "warning: " prefix). By
// default a "warning: <sentence>" line on standard error; the service sends it to its log.
void SetSettingsNotice(std::function<void(const std::string&)> tell);

}  // namespace orv::config

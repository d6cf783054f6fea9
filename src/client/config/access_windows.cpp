// The Windows headers need windows.h before them: the order below is kept as written.
// clang-format off
#include "base/fileio.h"
#include "base/text.h"
#include "base/win32.h"
#include "client/config/access.h"
#include "client/config/access_internal.h"
#include "client/config/config.h"

#include <sddl.h>
// clang-format on

namespace orv::config {

namespace {

// The machine's own settings folder is ours to make and to keep. A settings file someone asked
// for elsewhere lives in a folder of theirs (a user's own, or one they shared on purpose): that
// folder is never taken over, only the file with the credentials kept private.
bool inMachineFolder(const std::string& path) {
  return EqualFold(StateDir(path), StateDir(DefaultPath()));
}

Error needsAdministrator(const std::string& what, const std::string& path) {
  return Error::Wrapped(what + " " + path +
                            " does not exist yet, and only an administrator may create it: run "
                            "this command as an administrator",
                        ErrNeedsAdministrator);
}

DWORD attributesOf(const std::string& path) { return GetFileAttributesW(Widen(path).c_str()); }

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return "unknown";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

// What may be done through the handle of an entry being checked: read its rules, give it ours,
// remove it or move it.
constexpr DWORD kTakeOver = READ_CONTROL | WRITE_DAC | WRITE_OWNER | DELETE;

// The rules a new entry of ours is made with: owned by the Administrators (whoever made it), so
// that "owned by SYSTEM or the Administrators" tells our entries from anyone else's.
Result<SecurityDescriptor> rulesOwnedByAdministrators(StateAccess kind) {
  return MakeSecurityDescriptor("O:BA" + StateAccessSddl(kind));
}

Error createFolder(const std::string& dir) {
  auto rules = rulesOwnedByAdministrators(StateAccess::Folder);
  if (!rules) return rules.error();
  std::string parent = DirName(dir);
  if (parent != dir && parent != ".") {
    if (Error e = MkdirAll(parent)) return e;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, rules->get(), FALSE};
  if (CreateDirectoryW(Widen(dir).c_str(), &sa)) return Error();
  if (GetLastError() != ERROR_INVALID_OWNER) return LastWin32("mkdir " + dir);
  // A process that may not name the Administrators as owner (not one of them) owns it itself.
  auto plain = MakeSecurityDescriptor(StateAccessSddl(StateAccess::Folder));
  if (!plain) return plain.error();
  sa.lpSecurityDescriptor = plain->get();
  if (!CreateDirectoryW(Widen(dir).c_str(), &sa)) return LastWin32("mkdir " + dir);
  return Error();
}

// An entry of ours keeps the rules it was made with: the private ones, or nothing of its own
// (what the folder passes on). Anything else is made private, which never opens it further.
bool entryRulesOk(const SecurityDescriptor& sd, const SecurityDescriptor& privateRules) {
  if (DaclMatches(sd, privateRules)) return true;
  PACL acl = sd.Dacl();
  if (!acl || sd.DaclProtected()) return false;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) return false;
    if (!(static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE)) return false;
  }
  return true;
}

// One entry of a folder of ours, through its own handle: a link, a second name of another file or
// an entry someone else owns is removed (a folder someone else owns that holds something is moved
// out beside the settings folder instead); our own entries get their rules put right. The settings
// file and its lock are left to SecureSettingsFile and the lock; entries in use (a temporary file
// being written) are passed over.
Error sweepEntry(const std::string& dir, const std::string& name, const std::string& settingsFile,
                 const SecurityDescriptor& privateRules) {
  std::string entry = JoinPath(dir, name);
  if (EqualFold(entry, settingsFile) || EqualFold(entry, settingsFile + ".lock")) return Error();
  auto h = OpenNoFollow(entry, kTakeOver);
  if (!h) {
    DWORD code = static_cast<DWORD>(h.error().Code());
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_FILE_NOT_FOUND ||
        code == ERROR_PATH_NOT_FOUND) {
      return Error();
    }
    return h.error();
  }
  auto facts = FactsOf(h->get(), entry);
  if (!facts) return facts.error();
  if (facts->Link() || (!facts->Directory() && facts->links > 1)) {
    return DeleteByHandle(h->get(), entry);
  }
  auto sd = ReadSecurity(h->get(), entry);
  if (!sd) return sd.error();
  if (!IsTrustedOwner(sd->Owner())) {
    if (!facts->Directory()) return DeleteByHandle(h->get(), entry);
    if (!DeleteByHandle(h->get(), entry)) return Error();
    return RenameByHandle(h->get(), entry, untrustedName(dir + "-" + name));
  }
  if (facts->Directory() || entryRulesOk(*sd, privateRules)) return Error();
  return SetSecurity(h->get(), entry, &privateRules);
}

Error sweepFolder(const std::string& dir, const std::string& settingsFile) {
  auto privateRules = MakeSecurityDescriptor(StateAccessSddl(StateAccess::Private));
  if (!privateRules) return privateRules.error();
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW(Widen(JoinPath(dir, "*")).c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return Error();
  Error first;
  do {
    std::string name = Narrow(fd.cFileName);
    if (name == "." || name == "..") continue;
    Error e = sweepEntry(dir, name, settingsFile, *privateRules);
    if (e && !first) first = e;
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  return first;
}

// The settings folder, checked through its own handle. A link or junction where it belongs is
// removed (the link, never what it leads to); a folder (or file) someone else owns is moved aside;
// a folder of ours whose rules were opened gets them back.
Error takeFolder(const std::string& dir, const std::string& settingsFile) {
  EnableTakeOverPrivileges();
  auto h = OpenNoFollow(dir, kTakeOver);
  if (!h) {
    if (attributesOf(dir) != INVALID_FILE_ATTRIBUTES) return h.error();
    return Wrap(createFolder(dir), "creating the settings folder");
  }
  auto facts = FactsOf(h->get(), dir);
  if (!facts) return facts.error();
  if (facts->Link()) {
    if (Error e = DeleteByHandle(h->get(), dir)) return e;
    h->reset();
    return Wrap(createFolder(dir), "creating the settings folder");
  }
  auto sd = ReadSecurity(h->get(), dir);
  if (!sd) return sd.error();
  if (!facts->Directory() || !IsTrustedOwner(sd->Owner())) {
    std::string aside = untrustedName(dir);
    if (Error e = RenameByHandle(h->get(), dir, aside)) {
      return Wrap(e, "the settings folder " + dir +
                         " belongs to someone other than the administrators and could not be "
                         "moved aside");
    }
    h->reset();
    if (Error e = Wrap(createFolder(dir), "creating the settings folder")) return e;
    std::string why = facts->Directory()
                          ? "was made by someone other than the administrators (its owner is " +
                                sidText(sd->Owner()) + ")"
                          : "was a file, not a folder";
    tellNotice(movedAsideNotice(dir, why, aside));
    return Error();
  }
  auto folderRules = MakeSecurityDescriptor(StateAccessSddl(StateAccess::Folder));
  if (!folderRules) return folderRules.error();
  if (!DaclMatches(*sd, *folderRules)) {
    if (Error e = SetSecurity(h->get(), dir, &*folderRules)) return e;
  }
  return sweepFolder(dir, settingsFile);
}

}  // namespace

Error prepareFolderAs(const std::string& path, bool writing, bool elevated) {
  std::string dir = StateDir(path);
  if (dir == "." || dir.empty()) return Error();
  if (!elevated) {
    if (!writing) return Error();
    if (attributesOf(dir) == INVALID_FILE_ATTRIBUTES) {
      return needsAdministrator("the settings folder", dir);
    }
    if (!FileExists(path)) return needsAdministrator("the settings file", path);
    return Error();
  }
  return Wrap(takeFolder(dir, path), "securing the settings folder");
}

bool fileNeedsSecuringAs(const std::string& path, bool elevated) {
  if (!elevated || attributesOf(path) == INVALID_FILE_ATTRIBUTES) return false;
  auto privateRules = MakeSecurityDescriptor(StateAccessSddl(StateAccess::Private));
  auto sd = ReadSecurity(path);
  // Without the wanted rules there is no telling; securing the file reports why.
  return !privateRules || !sd || !IsTrustedOwner(sd->Owner()) || !DaclMatches(*sd, *privateRules);
}

Error secureFileAs(const std::string& path, bool elevated) {
  if (!elevated || attributesOf(path) == INVALID_FILE_ATTRIBUTES) return Error();
  auto privateRules = MakeSecurityDescriptor(StateAccessSddl(StateAccess::Private));
  if (!privateRules) return privateRules.error();
  EnableTakeOverPrivileges();
  auto h = OpenNoFollow(path, kTakeOver);
  if (!h) return Wrap(h.error(), "securing the settings file");
  auto facts = FactsOf(h->get(), path);
  if (!facts) return Wrap(facts.error(), "securing the settings file");
  // A folder where the file belongs is left as it is: writing the settings fails with its own
  // error, and nothing in it is touched.
  if (facts->Directory() && !facts->Link()) return Error();
  // A link or a second name leads to a file that is not ours to change: the name goes.
  if (facts->Link() || facts->links > 1) {
    return Wrap(DeleteByHandle(h->get(), path), "securing the settings file");
  }
  auto sd = ReadSecurity(h->get(), path);
  if (!sd) return Wrap(sd.error(), "securing the settings file");
  if (!IsTrustedOwner(sd->Owner()) && inMachineFolder(path)) {
    // Someone else's settings (memberships that may name a server of their choosing) are never
    // used: the file is moved out of the folder, and a new one is made when needed.
    std::string dir = StateDir(path);
    std::string aside = untrustedName(dir + "-config.json");
    if (Error e = RenameByHandle(h->get(), path, aside)) {
      return Wrap(e, "securing the settings file");
    }
    tellNotice("the settings file " + path +
               " was made by someone other than the administrators (its owner is " +
               sidText(sd->Owner()) + "); it was moved to " + aside + " and nothing in it is used");
    return Error();
  }
  if (IsTrustedOwner(sd->Owner()) && DaclMatches(*sd, *privateRules)) return Error();
  return Wrap(SetSecurity(h->get(), path, &*privateRules), "securing the settings file");
}

Error prepareSettingsAs(const std::string& path, bool writing, bool elevated) {
  if (Error e = prepareFolderAs(path, writing, elevated)) return e;
  return secureFileAs(path, elevated);
}

Error PrepareSettingsFolder(const std::string& path, bool writing) {
  if (!inMachineFolder(path)) return Error();
  return prepareFolderAs(path, writing, RunningElevated());
}

Error SecureSettingsFile(const std::string& path) { return secureFileAs(path, RunningElevated()); }

bool SettingsFileNeedsSecuring(const std::string& path) {
  return fileNeedsSecuringAs(path, RunningElevated());
}

bool SettingsLockIsPrivate(const std::string& path) {
  return inMachineFolder(path) && RunningElevated();
}

}  // namespace orv::config

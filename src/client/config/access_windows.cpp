#include "base/fileio.h"
#include "base/text.h"
#include "base/win32.h"
#include "client/config/access.h"
#include "client/config/access_internal.h"
#include "client/config/config.h"

namespace orv::config {

const Error ErrNeedsAdministrator = Error::New("only an administrator may create the settings");

namespace {

Error needsAdministrator(const std::string& what, const std::string& path) {
  return Error::Wrapped(what + " " + path +
                            " does not exist yet, and only an administrator may create it: run "
                            "this command as an administrator",
                        ErrNeedsAdministrator);
}

DWORD attributesOf(const std::string& path) { return GetFileAttributesW(Widen(path).c_str()); }

// Links lead elsewhere, and a file with several names may be someone else's file too: such an
// entry in a folder we take over is removed, never re-owned.
bool isLinkOrShared(const std::string& path, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return true;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return false;
  UniqueHandle h(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  return h.valid() && GetFileInformationByHandle(h.get(), &info) && info.nNumberOfLinks > 1;
}

Error removeEntry(const std::string& path, DWORD attrs) {
  std::wstring w = Widen(path);
  BOOL ok =
      (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
  return ok ? Error() : LastWin32("removing " + path);
}

bool trusted(const std::string& path, const SecurityDescriptor& want) {
  auto sd = ReadSecurity(path);
  return sd && IsTrustedOwner(sd->Owner()) && DaclMatches(*sd, want);
}

Error createFolder(const std::string& dir, const SecurityDescriptor& rules) {
  std::string parent = DirName(dir);
  if (parent != dir && parent != ".") {
    if (Error e = MkdirAll(parent)) return e;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, rules.get(), FALSE};
  if (!CreateDirectoryW(Widen(dir).c_str(), &sa)) return LastWin32("mkdir " + dir);
  return Error();
}

// Takes over a folder someone else owns or opened up: its rules, then everything in it (the
// settings file private, the rest reading what the folder gives).
Error repairFolder(const std::string& dir, const std::string& settingsFile,
                   const SecurityDescriptor& folderRules, const SecurityDescriptor& privateRules) {
  if (Error e = TakeOwnershipAndSet(dir, folderRules)) return e;
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW(Widen(JoinPath(dir, "*")).c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return Error();
  Error first;
  do {
    std::string name = Narrow(fd.cFileName);
    if (name == "." || name == "..") continue;
    std::string entry = JoinPath(dir, name);
    Error e;
    if (isLinkOrShared(entry, fd.dwFileAttributes)) {
      e = removeEntry(entry, fd.dwFileAttributes);
    } else if (EqualFold(entry, settingsFile)) {
      e = TakeOwnershipAndSet(entry, privateRules);
    } else {
      e = TakeOwnershipAndInherit(entry);
    }
    if (e && !first) first = e;
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  return first;
}

}  // namespace

Error prepareFolderAs(const std::string& path, bool writing, bool elevated) {
  std::string dir = StateDir(path);
  if (dir == "." || dir.empty()) return Error();
  DWORD dirAttrs = attributesOf(dir);
  if (!elevated) {
    if (!writing) return Error();
    if (dirAttrs == INVALID_FILE_ATTRIBUTES) return needsAdministrator("the settings folder", dir);
    if (!FileExists(path)) return needsAdministrator("the settings file", path);
    return Error();
  }
  auto folderRules = MakeSecurityDescriptor(StateAccessSddl(StateAccess::Folder));
  if (!folderRules) return folderRules.error();
  if (dirAttrs != INVALID_FILE_ATTRIBUTES && (dirAttrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // A junction planted where the folder belongs: the link goes, a real folder comes.
    if (Error e = removeEntry(dir, dirAttrs)) return Wrap(e, "securing the settings folder");
    dirAttrs = INVALID_FILE_ATTRIBUTES;
  }
  if (dirAttrs == INVALID_FILE_ATTRIBUTES) {
    return Wrap(createFolder(dir, *folderRules), "creating the settings folder");
  }
  if (trusted(dir, *folderRules)) return Error();
  auto privateRules = MakeSecurityDescriptor(StateAccessSddl(StateAccess::Private));
  if (!privateRules) return privateRules.error();
  return Wrap(repairFolder(dir, path, *folderRules, *privateRules), "securing the settings folder");
}

bool fileNeedsSecuringAs(const std::string& path, bool elevated) {
  if (!elevated || attributesOf(path) == INVALID_FILE_ATTRIBUTES) return false;
  auto privateRules = MakeSecurityDescriptor(StateAccessSddl(StateAccess::Private));
  // Without the wanted rules there is no telling; securing the file reports why.
  return !privateRules || !trusted(path, *privateRules);
}

Error secureFileAs(const std::string& path, bool elevated) {
  DWORD attrs = attributesOf(path);
  if (!elevated || attrs == INVALID_FILE_ATTRIBUTES) return Error();
  auto privateRules = MakeSecurityDescriptor(StateAccessSddl(StateAccess::Private));
  if (!privateRules) return privateRules.error();
  if (trusted(path, *privateRules)) return Error();
  if (isLinkOrShared(path, attrs)) {
    return Wrap(removeEntry(path, attrs), "securing the settings file");
  }
  return Wrap(TakeOwnershipAndSet(path, *privateRules), "securing the settings file");
}

Error prepareSettingsAs(const std::string& path, bool writing, bool elevated) {
  if (Error e = prepareFolderAs(path, writing, elevated)) return e;
  return secureFileAs(path, elevated);
}

namespace {
// The machine's own settings folder is ours to make and to keep. A settings file someone asked
// for elsewhere lives in a folder of theirs (a user's own, or one they shared on purpose): that
// folder is never taken over, only the file with the credentials kept private.
bool inMachineFolder(const std::string& path) {
  return EqualFold(StateDir(path), StateDir(DefaultPath()));
}
}  // namespace

Error PrepareSettingsFolder(const std::string& path, bool writing) {
  if (!inMachineFolder(path)) return Error();
  return prepareFolderAs(path, writing, RunningElevated());
}

Error SecureSettingsFile(const std::string& path) { return secureFileAs(path, RunningElevated()); }

bool SettingsFileNeedsSecuring(const std::string& path) {
  return fileNeedsSecuringAs(path, RunningElevated());
}

}  // namespace orv::config

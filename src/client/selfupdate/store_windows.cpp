// The Windows headers need windows.h before them: the order below is kept as written.
// clang-format off
#include "base/win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "base/fileio.h"
#include "client/selfupdate/selfupdate_internal.h"
// clang-format on

namespace orv::selfupdate {

namespace {
// "S-1-5-21-…" of the user this process runs as; empty when it is LocalSystem or unknown.
std::string userSidUnlessSystem() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  BYTE buf[512];
  DWORD size = sizeof buf;
  BOOL ok = GetTokenInformation(token, TokenUser, buf, size, &size);
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
  if (!ok || IsWellKnownSid(sid, WinLocalSystemSid)) return "";
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}
}  // namespace

// SYSTEM and the Administrators, for what is inside too; nothing from the parent folder.
constexpr const char* kAdministratorsOnly = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

namespace {

// Package folders hold one file; anything deeper than this is not of our making.
constexpr int kMaxDepth = 8;
// The entry itself, a link rather than what it points at; a folder as well as a file.
constexpr DWORD kNoFollow = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// Opens an entry itself for deleting and, when it is a folder, listing. While it is open nobody
// else may delete or rename it, so the name cannot be made to lead elsewhere meanwhile.
UniqueHandle openEntry(const std::string& path, DWORD access = DELETE) {
  return UniqueHandle(CreateFileW(
      Widen(path).c_str(), access | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, kNoFollow, nullptr));
}

// Marks the open entry for deletion: its name goes when the last handle closes. Opened with
// FILE_FLAG_OPEN_REPARSE_POINT, a junction or symbolic link is deleted itself.
bool deleteThrough(HANDLE h) {
  FILE_DISPOSITION_INFO d{};
  d.DeleteFile = TRUE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d);
}

// The names in the open folder, read through its handle (without "." and "..").
std::vector<std::string> namesIn(HANDLE folder) {
  std::vector<std::string> out;
  alignas(8) unsigned char buf[16384];
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(folder, kind, buf, sizeof buf)) {
    kind = FileIdBothDirectoryInfo;
    for (size_t at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf + at);
      std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") out.push_back(Narrow(name));
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  return out;
}

}  // namespace

EntryKind entryKind(unsigned long attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
  return EntryKind::File;
}

namespace {

// Removes the open entry (path names it, for its children): what the handle is decides, not
// what the name looked like when it was listed.
void removeOpened(HANDLE h, const std::string& path, int depth) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return;
  if (entryKind(info.dwFileAttributes) == EntryKind::Folder) {
    if (depth >= kMaxDepth) return;
    for (const std::string& name : namesIn(h)) {
      std::string child = JoinPath(path, name);
      UniqueHandle c = openEntry(child);
      if (c.valid()) removeOpened(c.get(), child, depth + 1);
    }
  }
  // A link goes itself, never what it points at; a file with other names (a hard link) keeps
  // them.
  deleteThrough(h);
}

// The folder at path, open for listing when it is a real folder and not a link.
UniqueHandle openFolder(const std::string& path) {
  UniqueHandle h = openEntry(path, 0);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || !GetFileInformationByHandle(h.get(), &info) ||
      entryKind(info.dwFileAttributes) != EntryKind::Folder) {
    return UniqueHandle();
  }
  return h;
}

}  // namespace

void removeTree(const std::string& path) {
  // The folder that holds it stays open meanwhile: it cannot be renamed or replaced by a link.
  UniqueHandle parent = openFolder(DirName(path));
  if (!parent.valid()) return;
  UniqueHandle h = openEntry(path);
  if (h.valid()) removeOpened(h.get(), path, 0);
}

void removeLeftoversIn(const std::string& dir) {
  UniqueHandle folder = openFolder(dir);
  if (!folder.valid()) return;
  for (const std::string& name : namesIn(folder.get())) {
    if (!name.starts_with(kDirPrefix)) continue;
    std::string path = JoinPath(dir, name);
    UniqueHandle h = openEntry(path);
    BY_HANDLE_FILE_INFORMATION info{};
    // Package folders are ours to remove, and links in their place; a file of that name is not.
    if (!h.valid() || !GetFileInformationByHandle(h.get(), &info) ||
        entryKind(info.dwFileAttributes) == EntryKind::File) {
      continue;
    }
    removeOpened(h.get(), path, 0);
  }
}

Error makePrivateDir(const std::string& path, bool userMayWrite) {
  // Protected from the parent's rules (in a temporary folder: "users may create files"), so no
  // one can plant a library beside the installer that then runs elevated. The user running this
  // is let in only where asked: an elevated administrator's own programs without elevation run as
  // that same user.
  std::string sddl = kAdministratorsOnly;
  if (std::string user = userMayWrite ? userSidUnlessSystem() : ""; !user.empty()) {
    sddl += "(A;OICI;FA;;;" + user + ")";
  }
  auto sd = MakeSecurityDescriptor(sddl);
  if (!sd) return sd.error();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  // Fails when the folder exists.
  if (!CreateDirectoryW(Widen(path).c_str(), &sa)) return LastWin32("mkdir " + path);
  return Error();
}

Error PreparePackagesDir(const std::string& dir) {
  auto rules = MakeSecurityDescriptor(kAdministratorsOnly);
  if (!rules) return rules.error();
  for (int attempt = 0; attempt < 3; ++attempt) {
    SECURITY_ATTRIBUTES sa{sizeof sa, rules->get(), FALSE};
    if (CreateDirectoryW(Widen(dir).c_str(), &sa)) return Error();
    if (GetLastError() != ERROR_ALREADY_EXISTS) return LastWin32("mkdir " + dir);
    UniqueHandle h(CreateFileW(
        Widen(dir).c_str(), READ_CONTROL | WRITE_DAC | DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, kNoFollow, nullptr));
    if (!h.valid()) return LastWin32("open " + dir);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return LastWin32("open " + dir);
    switch (entryKind(info.dwFileAttributes)) {
      case EntryKind::Link:
        // A junction where the folder belongs: the link goes, never what it points at, and a
        // real folder comes.
        if (!deleteThrough(h.get())) return LastWin32("removing " + dir);
        continue;
      case EntryKind::File:
        return Error::New("the update folder " + dir + " is a file; it is not used");
      case EntryKind::Folder:
        break;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR held = nullptr;
    DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                               nullptr, nullptr, &held);
    if (rc != ERROR_SUCCESS) return FromWin32("reading the owner of " + dir, rc);
    SecurityDescriptor ownerSd(held);
    if (!IsTrustedOwner(owner)) {
      return Error::New("the update folder " + dir + " belongs to another user; it is not used");
    }
    // Its rules put right through the handle that was checked, never by name after the check.
    rc = SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, rules->Dacl(), nullptr);
    if (rc != ERROR_SUCCESS) return FromWin32("securing " + dir, rc);
    return Error();
  }
  return Error::New("the update folder " + dir + " keeps being replaced; it is not used");
}

Result<intptr_t> openHeld(const std::string& path) {
  // Reading only is shared: no one may write, rename or delete the package while it is held, and
  // the system's loader (which opens it for reading and running) still can.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastWin32("open " + path));
  return reinterpret_cast<intptr_t>(h);
}

Result<std::string> readHeld(intptr_t handle, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle), buf, sizeof buf, &n, nullptr)) {
      return Fail(LastWin32("read " + path));
    }
    if (n == 0) return out;
    if (n > limit - out.size()) {
      return Fail(Error::New("read " + path + ": larger than " + std::to_string(limit) + " bytes"));
    }
    out.append(buf, n);
  }
}

void closeHeld(intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

Error writeNewFile(const std::string& path, std::string_view data) {
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return LastWin32("open " + path);
  Error writeErr;
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(h.get(), data.data(), chunk, &n, nullptr)) {
      writeErr = LastWin32("write " + path);
      break;
    }
    data.remove_prefix(n);
  }
  Error closeErr;
  if (!CloseHandle(h.release())) closeErr = LastWin32("close " + path);
  return joinErrors(writeErr, closeErr);
}

std::string systemTempDir() {
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring dir(buf, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return Narrow(dir);
}

}  // namespace orv::selfupdate

// The Windows headers need windows.h before them: the order below is kept as written.
// clang-format off
#include "base/win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>
// clang-format on

namespace orv {

Error FromWin32(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n > 0 && buf) {
    msg = Narrow(std::wstring_view(buf, n));
    while (!msg.empty() && (msg.back() == '\r' || msg.back() == '\n' || msg.back() == ' ')) {
      msg.pop_back();
    }
  }
  if (buf) LocalFree(buf);
  if (msg.empty()) msg = "Windows error " + std::to_string(code);
  return Error::WithCode(std::move(msg), static_cast<long>(code));
}

std::string DecodeCodePage(std::string_view bytes, unsigned codePage) {
  if (bytes.empty()) return "";
  int n =
      MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::string(bytes);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return Narrow(wide);
}

Error FromWin32(std::string_view context, unsigned long code) {
  return Wrap(FromWin32(code), context);
}

PACL SecurityDescriptor::Dacl() const {
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!sd_ || !GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted) || !present) {
    return nullptr;
  }
  return acl;
}

PSID SecurityDescriptor::Owner() const {
  BOOL defaulted = FALSE;
  PSID owner = nullptr;
  if (!sd_ || !GetSecurityDescriptorOwner(sd_, &owner, &defaulted)) return nullptr;
  return owner;
}

bool SecurityDescriptor::DaclProtected() const {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!sd_ || !GetSecurityDescriptorControl(sd_, &control, &revision)) return false;
  return (control & SE_DACL_PROTECTED) != 0;
}

std::string StateAccessSddl(StateAccess kind) {
  // FA: full control; 0x1200a9: list, read and execute (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE).
  // SY: LocalSystem; BA: Administrators; BU: Users. OICI: inherited by files and folders inside.
  switch (kind) {
    case StateAccess::Folder:
      return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
    case StateAccess::Private:
      return "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  }
  return "";
}

Result<SecurityDescriptor> MakeSecurityDescriptor(const std::string& sddl) {
  SecurityDescriptor sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1,
                                                            sd.put(), nullptr)) {
    return Fail(LastWin32("making the access rules " + sddl));
  }
  return sd;
}

Result<SecurityDescriptor> ReadSecurity(const std::string& path) {
  SecurityDescriptor sd;
  DWORD rc = GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, nullptr, nullptr, sd.put());
  if (rc != ERROR_SUCCESS) return Fail(FromWin32("reading the access rules of " + path, rc));
  return sd;
}

bool DaclMatches(const SecurityDescriptor& actual, const SecurityDescriptor& want) {
  PACL a = actual.Dacl(), w = want.Dacl();
  if (!a || !w || !actual.DaclProtected()) return false;
  std::vector<ACCESS_ALLOWED_ACE*> own;
  for (DWORD i = 0; i < a->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(a, i, &ace)) return false;
    auto* h = static_cast<ACE_HEADER*>(ace);
    if (h->AceFlags & INHERITED_ACE) continue;
    if (h->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    own.push_back(static_cast<ACCESS_ALLOWED_ACE*>(ace));
  }
  if (own.size() != w->AceCount) return false;
  for (DWORD i = 0; i < w->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(w, i, &ace)) return false;
    auto* want = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    auto* got = own[i];
    if (got->Header.AceFlags != want->Header.AceFlags || got->Mask != want->Mask ||
        !EqualSid(&got->SidStart, &want->SidStart)) {
      return false;
    }
  }
  return true;
}

bool IsSystemOrAdministrators(PSID sid) {
  return sid && (IsWellKnownSid(sid, WinLocalSystemSid) ||
                 IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

bool IsTrustedOwner(PSID sid) {
  if (IsSystemOrAdministrators(sid)) return true;
  if (!sid || !RunningElevated()) return false;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  BYTE buf[512];
  DWORD size = sizeof buf;
  BOOL ok = GetTokenInformation(token, TokenUser, buf, size, &size);
  CloseHandle(token);
  return ok && EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
}

namespace {
// Enables a privilege the process token holds; harmless when it does not hold it.
void enablePrivilege(const wchar_t* name) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
    AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
  }
  CloseHandle(token);
}
}  // namespace

void EnableTakeOverPrivileges() {
  enablePrivilege(SE_TAKE_OWNERSHIP_NAME);
  enablePrivilege(SE_BACKUP_NAME);
  enablePrivilege(SE_RESTORE_NAME);
}

Result<UniqueHandle> OpenNoFollow(const std::string& path, DWORD access, DWORD share) {
  UniqueHandle h(CreateFileW(Widen(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(LastWin32("open " + path));
  return h;
}

Result<EntryFacts> FactsOf(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Fail(LastWin32("inspecting " + path));
  return EntryFacts{info.dwFileAttributes, info.nNumberOfLinks};
}

Result<SecurityDescriptor> ReadSecurity(HANDLE h, const std::string& path) {
  SecurityDescriptor sd;
  DWORD rc =
      GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, nullptr, nullptr, sd.put());
  if (rc != ERROR_SUCCESS) return Fail(FromWin32("reading the access rules of " + path, rc));
  return sd;
}

Error SetSecurity(HANDLE h, const std::string& path, const SecurityDescriptor* sd) {
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) {
    return LastWin32("naming the Administrators");
  }
  ACL empty{};
  PACL dacl = sd ? sd->Dacl() : &empty;
  if (!sd && !InitializeAcl(&empty, sizeof empty, ACL_REVISION)) {
    return LastWin32("making an access list");
  }
  SECURITY_INFORMATION what =
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
      (sd ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  DWORD rc = SetSecurityInfo(h, SE_FILE_OBJECT, what, admins, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return FromWin32("setting the access rules of " + path, rc);
  return Error();
}

Error DeleteByHandle(HANDLE h, const std::string& path) {
  FILE_DISPOSITION_INFO del{TRUE};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del)) {
    return LastWin32("removing " + path);
  }
  return Error();
}

Error RenameByHandle(HANDLE h, const std::string& path, const std::string& to) {
  std::wstring name = Widen(to);
  // FILE_RENAME_INFO ends in a name of variable length.
  std::vector<BYTE> buf(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  info->FileName[name.size()] = L'\0';
  if (!SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size()))) {
    return LastWin32("moving " + path + " to " + to);
  }
  return Error();
}

bool RunningElevated() {
  BYTE buf[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buf;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buf, &size)) return false;
  BOOL member = FALSE;
  return CheckTokenMembership(nullptr, buf, &member) && member;
}

}  // namespace orv

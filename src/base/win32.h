// Small helpers for the Windows implementation files: wide strings at the call, Win32 error values
// and RAII for handles. Include only from *_windows.cpp.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "base/unique.h"

namespace orv {

inline std::wstring Widen(std::string_view s) {
  std::u16string u = Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

inline std::string Narrow(std::wstring_view s) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

// Text in a Windows code page (the OEM one console tools write in, for instance) as UTF-8. Bytes
// the code page does not define become U+FFFD.
std::string DecodeCodePage(std::string_view bytes, unsigned codePage);

// The system's text for a Win32 error code, as an Error carrying the code.
Error FromWin32(unsigned long code);
Error FromWin32(std::string_view context, unsigned long code);
inline Error LastWin32(std::string_view context) { return FromWin32(context, GetLastError()); }

struct CloseScHandle {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
// A service-manager handle (of the manager or of a service).
using UniqueScHandle = UniqueResource<SC_HANDLE, nullptr, CloseScHandle>;

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// A self-relative security descriptor (from SDDL or from the system), freed with LocalFree.
class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  explicit SecurityDescriptor(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  SecurityDescriptor(SecurityDescriptor&& o) noexcept : sd_(o.sd_) { o.sd_ = nullptr; }
  SecurityDescriptor& operator=(SecurityDescriptor&& o) noexcept {
    if (this != &o) {
      if (sd_) LocalFree(sd_);
      sd_ = o.sd_;
      o.sd_ = nullptr;
    }
    return *this;
  }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor() {
    if (sd_) LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR get() const { return sd_; }
  PSECURITY_DESCRIPTOR* put() { return &sd_; }
  PACL Dacl() const;
  PSID Owner() const;
  bool DaclProtected() const;

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// The access rules of the machine-wide state (the settings folder and what lies in it): SYSTEM and
// the Administrators have full control of everything; other users may list the folder and read
// what it holds, create or change nothing in it, and not even read a private file (the settings,
// which hold the credentials). Nothing is inherited from the folder's parent.
enum class StateAccess {
  Folder,   // the folder; what is created in it inherits "others may read"
  Private,  // a file for SYSTEM and the Administrators only
};
std::string StateAccessSddl(StateAccess kind);
[[nodiscard]] Result<SecurityDescriptor> MakeSecurityDescriptor(const std::string& sddl);

// The owner and access list of a file or folder as the system has them.
[[nodiscard]] Result<SecurityDescriptor> ReadSecurity(const std::string& path);
// Whether sd has exactly these access entries (inherited ones ignored, order kept) and is
// protected from inheritance.
bool DaclMatches(const SecurityDescriptor& actual, const SecurityDescriptor& want);
// Whether the SID is LocalSystem or the Administrators group.
bool IsSystemOrAdministrators(PSID sid);
// An owner an elevated process may trust: LocalSystem, the Administrators, or (when this process
// is elevated) the user it runs as, who owns what it creates where the system's policy says so.
bool IsTrustedOwner(PSID sid);
// Work on files and folders that others may have had a hand in goes through handles: the entry is
// opened without following a link or junction at its end (FILE_FLAG_OPEN_REPARSE_POINT, with
// FILE_FLAG_BACKUP_SEMANTICS so that folders open too and an administrator's backup and restore
// rights apply), checked through the handle, and changed through the same handle, so that an entry
// swapped between the check and the change is never the one changed.
//
// Enables the privileges that let an administrator open and take over what others own (take
// ownership, backup, restore); harmless for a process that does not hold them.
void EnableTakeOverPrivileges();
// Opens an existing entry as above. Errors: the system's, as "open <path>: <reason>".
[[nodiscard]] Result<UniqueHandle> OpenNoFollow(const std::string& path, DWORD access,
                                                DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                              FILE_SHARE_DELETE);
// What the handle is: its attributes and its number of names.
struct EntryFacts {
  DWORD attributes = 0;
  DWORD links = 0;
  bool Directory() const { return attributes & FILE_ATTRIBUTE_DIRECTORY; }
  bool Link() const { return attributes & FILE_ATTRIBUTE_REPARSE_POINT; }
};
[[nodiscard]] Result<EntryFacts> FactsOf(HANDLE h, const std::string& path);
// The owner and access list of the entry behind h (opened with READ_CONTROL).
[[nodiscard]] Result<SecurityDescriptor> ReadSecurity(HANDLE h, const std::string& path);
// Makes the Administrators the owner of the entry behind h (opened with WRITE_OWNER and
// WRITE_DAC) and gives it sd's access list, protected from the folder's; with no sd, an empty list
// of its own that takes what its folder passes on.
[[nodiscard]] Error SetSecurity(HANDLE h, const std::string& path, const SecurityDescriptor* sd);
// Deletes the entry behind h (opened with DELETE) once the handle closes; a folder must be empty.
[[nodiscard]] Error DeleteByHandle(HANDLE h, const std::string& path);
// Renames the entry behind h (opened with DELETE) to the full path `to`, never over another entry.
[[nodiscard]] Error RenameByHandle(HANDLE h, const std::string& path, const std::string& to);

// Whether this process runs with the Administrators' rights in force (elevated, or as a service
// account that has them).
bool RunningElevated();

class UniqueHKey {
 public:
  UniqueHKey() = default;
  explicit UniqueHKey(HKEY k) : k_(k) {}
  UniqueHKey(UniqueHKey&& o) noexcept : k_(o.k_) { o.k_ = nullptr; }
  UniqueHKey& operator=(UniqueHKey&& o) noexcept {
    if (this != &o) {
      reset();
      k_ = o.k_;
      o.k_ = nullptr;
    }
    return *this;
  }
  UniqueHKey(const UniqueHKey&) = delete;
  UniqueHKey& operator=(const UniqueHKey&) = delete;
  ~UniqueHKey() { reset(); }
  HKEY get() const { return k_; }
  HKEY* put() {
    reset();
    return &k_;
  }
  void reset() {
    if (k_) RegCloseKey(k_);
    k_ = nullptr;
  }

 private:
  HKEY k_ = nullptr;
};

}  // namespace orv

// The Windows headers need windows.h before them: the order below is kept as written.
// clang-format off
#include "base/win32.h"
#include "cmd/orvmesh/install_place.h"
#include "cmd/orvmesh/install_place_windows.h"

#include <sddl.h>
// clang-format on

namespace orvmesh {

namespace {

// The principals that may change what the service runs: the system, the Administrators, the
// system's installer service, and the administrator installing it (who may own what they made,
// where the system's policy says so).
bool trustedSid(PSID sid) {
  if (orv::IsTrustedOwner(sid)) return true;
  PSID installer = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1849952153-2271478464",
                              &installer)) {
    return false;
  }
  bool same = EqualSid(sid, installer);
  LocalFree(installer);
  return same;
}

std::string nameOf(PSID sid) {
  const struct {
    WELL_KNOWN_SID_TYPE type;
    const char* name;
  } names[] = {
      {WinBuiltinUsersSid, "Users"},
      {WinAuthenticatedUserSid, "Authenticated Users"},
      {WinWorldSid, "Everyone"},
      {WinInteractiveSid, "INTERACTIVE"},
      {WinCreatorOwnerSid, "CREATOR OWNER"},
      {WinBuiltinGuestsSid, "Guests"},
      {WinBuiltinPowerUsersSid, "Power Users"},
  };
  for (const auto& n : names) {
    if (IsWellKnownSid(sid, n.type)) return n.name;
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown user";
  std::string out = orv::Narrow(text);
  LocalFree(text);
  return "the user " + out;
}

// The rights that let someone change what the service runs, by the place's role.
ACCESS_MASK dangerousRights(PlaceRole role) {
  constexpr ACCESS_MASK common = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
  switch (role) {
    case PlaceRole::File:
      return common | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE;
    case PlaceRole::Folder:
      return common | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | GENERIC_WRITE;
    case PlaceRole::Above:
      // Adding something new above is harmless (the system drive lets every user make folders);
      // removing or renaming what is there is not.
      return common | FILE_DELETE_CHILD;
  }
  return common;
}

}  // namespace

std::string judgeSecurity(PSECURITY_DESCRIPTOR sd, PlaceRole role) {
  BOOL defaulted = FALSE, present = FALSE;
  PSID owner = nullptr;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !owner) {
    return "its owner cannot be read";
  }
  if (!trustedSid(owner)) return "it belongs to " + nameOf(owner);
  PACL acl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted)) {
    return "its access rules cannot be read";
  }
  if (!present || !acl) return "it has no access rules, so everyone may change it";
  ACCESS_MASK bad = dangerousRights(role);
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) return "its access rules cannot be read";
    auto* h = static_cast<ACE_HEADER*>(ace);
    // Only what applies to the place itself counts; rules it passes on are judged where they land.
    if (h->AceType != ACCESS_ALLOWED_ACE_TYPE || (h->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID who = &allowed->SidStart;
    if (trustedSid(who) || IsWellKnownSid(who, WinCreatorOwnerSid)) continue;
    if (allowed->Mask & bad) return nameOf(who) + " may change it";
  }
  return "";
}

std::string judgeSddl(const std::string& sddl, PlaceRole role) {
  auto sd = orv::MakeSecurityDescriptor(sddl);
  if (!sd) return sd.error().Message();
  return judgeSecurity(sd->get(), role);
}

namespace install_place_internal {

std::string judgePlace(const std::string& path, PlaceRole role, unsigned) {
  auto h = orv::OpenNoFollow(path, READ_CONTROL);
  if (!h) return "";  // nothing there to judge; a missing program fails later with its own text
  auto sd = orv::ReadSecurity(h->get(), path);
  if (!sd) return "its access rules cannot be read";
  return judgeSecurity(sd->get(), role);
}

}  // namespace install_place_internal
}  // namespace orvmesh

#include <sys/stat.h>

#include "cmd/orvmesh/install_place.h"

namespace orvmesh::install_place_internal {

std::string judgePlace(const std::string& path, PlaceRole role, unsigned trustedOwner) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";  // a missing program fails later on its own
  if (S_ISLNK(st.st_mode)) {
    // The link's own owner decides where it leads; what it leads to is judged when run.
    if (st.st_uid != trustedOwner)
      return "it is a link that belongs to user id " + std::to_string(st.st_uid);
    return "";
  }
  if (st.st_uid != trustedOwner) return "it belongs to user id " + std::to_string(st.st_uid);
  // A folder above with the sticky bit lets others add entries but not remove or rename ours.
  bool stickyAbove = role == PlaceRole::Above && (st.st_mode & S_ISVTX);
  if ((st.st_mode & S_IWOTH) && !stickyAbove) return "everyone may write to it";
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0 && !stickyAbove) {
    return "group id " + std::to_string(st.st_gid) + " may write to it";
  }
  return "";
}

}  // namespace orvmesh::install_place_internal
